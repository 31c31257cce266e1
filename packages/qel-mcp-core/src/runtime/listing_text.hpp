#pragma once
// Where mcp_list's answer is written: a text in the answer's form (see
// TextForm). The listing writes its quotes through it, so that in the form
// of a string's contents each comes out escaped as it is written, and a
// listing of some MiB is never escaped in a pass of its own.
#include <string>
#include <string_view>

#include "qel/json/writer.hpp"
#include "qel/mcp/runtime.hpp"

namespace qel::mcp {

class ListingText {
 public:
  ListingText(std::string& out, TextForm form) : out_(out), form_(form) {}

  [[nodiscard]] TextForm form() const { return form_; }
  [[nodiscard]] std::string& text() { return out_; }

  // JSON text that holds no quote and no backslash: punctuation, numbers,
  // words, what stands between the quotes of a plain string.
  void plain(std::string_view text) { out_ += text; }
  void plain(char c) { out_ += c; }
  void quote() {
    if (form_ == TextForm::kStringContents) out_ += '\\';
    out_ += '"';
  }
  // A string that needs no escape, with its quotes.
  void quoted(std::string_view plain_text) {
    quote();
    out_ += plain_text;
    quote();
  }
  // Text another ListingText of the same form wrote.
  void in_form(std::string_view text) { out_ += text; }
  // Any JSON text.
  void json(std::string_view text) {
    if (form_ == TextForm::kStringContents)
      json::write_string_contents(text, out_);
    else
      out_ += text;
  }

 private:
  std::string& out_;
  TextForm form_;
};

}  // namespace qel::mcp

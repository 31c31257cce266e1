#include "listed_tools.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "qel/json/pull.hpp"
#include "qel/json/reader.hpp"
#include "qel/json/value.hpp"
#include "qel/json/writer.hpp"

namespace qel::mcp {
namespace {

using json::PullReader;
using PullKind = PullReader::Kind;

// Keys of one object compared for a repeat; an object with more goes to the
// tree, whose index finds its repeats without comparing every pair.
constexpr size_t kKeysCompared = 64;

// A string as the writer writes it: one of plain printable ASCII, as it
// stood in the text, is written as it was read; any other goes through
// `scratch`.
void write_text(std::string_view text, bool in_text, ListingText& out, std::string& scratch) {
  if (in_text) {
    out.quoted(text);
    return;
  }
  scratch.clear();
  json::write_string(text, scratch);
  out.json(scratch);
}

// An integer of up to 18 digits fits every integer class and is written as
// it was read (-0 reads as a float); every other number is written from its
// value.
bool is_plain_integer(std::string_view literal) {
  if (literal == "-0") return false;
  const std::string_view digits = literal.starts_with('-') ? literal.substr(1) : literal;
  if (digits.empty() || digits.size() > 18) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool write_number(std::string_view literal, ListingText& out) {
  if (is_plain_integer(literal)) {
    out.plain(literal);
    return true;
  }
  auto value = json::parse(literal);
  if (!value) return false;
  out.plain(json::write(*value));
  return true;
}

// One name or description: a view of the page's text, or the decoded copy.
class ReadText {
 public:
  void take(const PullReader& reader) {
    in_text_ = reader.string_in_text();
    if (in_text_) {
      view_ = reader.string();
      return;
    }
    owned_.assign(reader.string());
    view_ = owned_;
  }
  void write(ListingText& out, std::string& scratch) const {
    write_text(view_, in_text_, out, scratch);
  }

 private:
  bool in_text_ = false;
  std::string_view view_;
  std::string owned_;
};

class PageWalk {
 public:
  PageWalk(std::string_view page, TextForm form) : schema_out_(schema_, form) {
    reader_.reset(page);
  }

  // The page's tools appended to `out`; false where the tree must read it.
  bool run(bool first, ListingText& out, ListedPage& listed) {
    json::SeenKeys seen;
    bool has_tools = false;
    PullKind kind;
    const bool read = members([&](std::string_view key) {
      if (key == "tools") {
        if (!seen.first(0) || !reader_.value(kind) || kind != PullKind::Array) return false;
        has_tools = true;
        return tools(first, out, listed);
      }
      if (key == "nextCursor") {
        if (!seen.first(1) || !reader_.value(kind) || kind != PullKind::String) return false;
        listed.next_cursor = std::string(reader_.string());
        return true;
      }
      return reader_.skip_value();
    });
    return read && has_tools && reader_.end();
  }

 private:
  bool tools(bool first, ListingText& out, ListedPage& listed) {
    for (;;) {
      bool more = false;
      if (!reader_.element(more)) return false;
      if (!more) return true;
      if (!tool()) return false;
      if (!first || listed.tools != 0) out.plain(',');
      out.plain('{');
      member_key("name", out);
      name_.write(out, scratch_);
      out.plain(',');
      member_key("description", out);
      if (has_description_)
        description_.write(out, scratch_);
      else
        out.quoted("");
      out.plain(',');
      member_key("inputSchema", out);
      if (has_schema_)
        out.in_form(schema_);
      else
        out.plain("null");
      out.plain('}');
      ++listed.tools;
    }
  }

  static void member_key(std::string_view name, ListingText& out) {
    out.quoted(name);
    out.plain(':');
  }

  // Reads one tool into name_, description_ and schema_.
  bool tool() {
    json::SeenKeys seen;
    bool has_name = false;
    has_description_ = false;
    has_schema_ = false;
    PullKind kind;
    const bool read = members([&](std::string_view key) {
      if (key == "name") {
        if (!seen.first(0) || !reader_.value(kind) || kind != PullKind::String) return false;
        name_.take(reader_);
        has_name = true;
        return true;
      }
      if (key == "description") {
        if (!seen.first(1) || !reader_.value(kind) || kind != PullKind::String) return false;
        description_.take(reader_);
        has_description_ = true;
        return true;
      }
      if (key == "inputSchema") {
        if (!seen.first(2) || !reader_.value(kind)) return false;
        schema_.clear();
        keys_.clear();
        if (!copy(kind)) return false;
        has_schema_ = true;
        return true;
      }
      return reader_.skip_value();
    });
    return read && has_name;
  }

  // Reads the object the reader is at, handing each member's key to
  // `on_member`, which reads the member's value; false where the object is
  // no object, or `on_member` answers false, as the tree must read it then.
  template <class OnMember>
  bool members(OnMember on_member) {
    PullKind kind;
    if (!reader_.value(kind) || kind != PullKind::Object) return false;
    for (;;) {
      bool more = false;
      if (!reader_.member(more)) return false;
      if (!more) return true;
      if (!on_member(reader_.string())) return false;
    }
  }

  // Writes into schema_ the value whose kind value() gave, as the writer
  // writes the tree of it; false where a repeated key leaves it to the tree.
  bool copy(PullKind kind) {
    bool more = false;
    switch (kind) {
      case PullKind::Object: {
        schema_out_.plain('{');
        const size_t level = keys_.size();
        for (;;) {
          if (!reader_.member(more)) return false;
          if (!more) break;
          if (keys_.size() != level) schema_out_.plain(',');
          if (!key(level)) return false;
          schema_out_.plain(':');
          PullKind inner;
          if (!reader_.value(inner) || !copy(inner)) return false;
        }
        keys_.resize(level);
        schema_out_.plain('}');
        return true;
      }
      case PullKind::Array: {
        schema_out_.plain('[');
        bool first = true;
        for (;;) {
          if (!reader_.element(more)) return false;
          if (!more) break;
          if (!first) schema_out_.plain(',');
          first = false;
          PullKind inner;
          if (!reader_.value(inner) || !copy(inner)) return false;
        }
        schema_out_.plain(']');
        return true;
      }
      case PullKind::String:
        write_read_string();
        return true;
      case PullKind::Number:
        return write_number(reader_.literal(), schema_out_);
      case PullKind::True:
        schema_out_.plain("true");
        return true;
      case PullKind::False:
        schema_out_.plain("false");
        return true;
      case PullKind::Null:
        schema_out_.plain("null");
        return true;
    }
    return false;
  }

  void write_read_string() {
    write_text(reader_.string(), reader_.string_in_text(), schema_out_, scratch_);
  }

  // Writes the key just read; false when it repeats one of its object's
  // keys (the keys from `level` on), compared as written (in either form,
  // two keys are written alike only when they are the same).
  bool key(size_t level) {
    const size_t at = schema_.size();
    write_read_string();
    const std::string_view written(schema_.data() + at, schema_.size() - at);
    if (keys_.size() - level >= kKeysCompared) return false;
    for (size_t i = level; i < keys_.size(); ++i) {
      if (std::string_view(schema_.data() + keys_[i].first, keys_[i].second) == written)
        return false;
    }
    keys_.emplace_back(at, written.size());
    return true;
  }

  PullReader reader_;
  ReadText name_;
  ReadText description_;
  bool has_description_ = false;
  bool has_schema_ = false;
  std::string schema_;  // in the listing's form
  ListingText schema_out_;
  std::string scratch_;  // a string that is not plain, written before its escape
  // Where each key of the open objects stands in schema_.
  std::vector<std::pair<size_t, size_t>> keys_;
};

}  // namespace

std::optional<ListedPage> write_listed_tools(std::string_view page, bool first, ListingText& out) {
  const size_t before = out.text().size();
  ListedPage listed;
  if (PageWalk(page, out.form()).run(first, out, listed)) return listed;
  out.text().resize(before);
  return std::nullopt;
}

}  // namespace qel::mcp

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
// stood in the text, is written as it was read.
void write_text(std::string_view text, bool in_text, std::string& out) {
  if (!in_text) {
    json::write_string(text, out);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void write_read_string(const PullReader& reader, std::string& out) {
  write_text(reader.string(), reader.string_in_text(), out);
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

bool write_number(std::string_view literal, std::string& out) {
  if (is_plain_integer(literal)) {
    out += literal;
    return true;
  }
  auto value = json::parse(literal);
  if (!value) return false;
  json::write(*value, out);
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
  void write(std::string& out) const { write_text(view_, in_text_, out); }

 private:
  bool in_text_ = false;
  std::string_view view_;
  std::string owned_;
};

class PageWalk {
 public:
  explicit PageWalk(std::string_view page) { reader_.reset(page); }

  // The page's tools appended to `out`; false where the tree must read it.
  bool run(bool first, std::string& out, ListedPage& listed) {
    PullKind kind;
    if (!reader_.value(kind) || kind != PullKind::Object) return false;
    json::SeenKeys seen;
    bool has_tools = false;
    for (;;) {
      bool more = false;
      if (!reader_.member(more)) return false;
      if (!more) break;
      const std::string_view key = reader_.string();
      if (key == "tools") {
        if (!seen.first(0) || !reader_.value(kind) || kind != PullKind::Array) return false;
        if (!tools(first, out, listed)) return false;
        has_tools = true;
      } else if (key == "nextCursor") {
        if (!seen.first(1) || !reader_.value(kind) || kind != PullKind::String) return false;
        listed.next_cursor = std::string(reader_.string());
      } else if (!reader_.skip_value()) {
        return false;
      }
    }
    return has_tools && reader_.end();
  }

 private:
  bool tools(bool first, std::string& out, ListedPage& listed) {
    for (;;) {
      bool more = false;
      if (!reader_.element(more)) return false;
      if (!more) return true;
      if (!tool()) return false;
      if (!first || listed.tools != 0) out += ',';
      out += R"({"name":)";
      name_.write(out);
      out += R"(,"description":)";
      if (has_description_)
        description_.write(out);
      else
        out += R"("")";
      out += R"(,"inputSchema":)";
      out += has_schema_ ? std::string_view(schema_) : std::string_view("null");
      out += '}';
      ++listed.tools;
    }
  }

  // Reads one tool into name_, description_ and schema_.
  bool tool() {
    PullKind kind;
    if (!reader_.value(kind) || kind != PullKind::Object) return false;
    json::SeenKeys seen;
    bool has_name = false;
    has_description_ = false;
    has_schema_ = false;
    for (;;) {
      bool more = false;
      if (!reader_.member(more)) return false;
      if (!more) break;
      const std::string_view key = reader_.string();
      if (key == "name") {
        if (!seen.first(0) || !reader_.value(kind) || kind != PullKind::String) return false;
        name_.take(reader_);
        has_name = true;
      } else if (key == "description") {
        if (!seen.first(1) || !reader_.value(kind) || kind != PullKind::String) return false;
        description_.take(reader_);
        has_description_ = true;
      } else if (key == "inputSchema") {
        if (!seen.first(2) || !reader_.value(kind)) return false;
        schema_.clear();
        keys_.clear();
        if (!copy(kind)) return false;
        has_schema_ = true;
      } else if (!reader_.skip_value()) {
        return false;
      }
    }
    return has_name;
  }

  // Writes into schema_ the value whose kind value() gave, as the writer
  // writes the tree of it; false where a repeated key leaves it to the tree.
  bool copy(PullKind kind) {
    bool more = false;
    switch (kind) {
      case PullKind::Object: {
        schema_ += '{';
        const size_t level = keys_.size();
        for (;;) {
          if (!reader_.member(more)) return false;
          if (!more) break;
          if (keys_.size() != level) schema_ += ',';
          if (!key(level)) return false;
          schema_ += ':';
          PullKind inner;
          if (!reader_.value(inner) || !copy(inner)) return false;
        }
        keys_.resize(level);
        schema_ += '}';
        return true;
      }
      case PullKind::Array: {
        schema_ += '[';
        bool first = true;
        for (;;) {
          if (!reader_.element(more)) return false;
          if (!more) break;
          if (!first) schema_ += ',';
          first = false;
          PullKind inner;
          if (!reader_.value(inner) || !copy(inner)) return false;
        }
        schema_ += ']';
        return true;
      }
      case PullKind::String:
        write_read_string(reader_, schema_);
        return true;
      case PullKind::Number:
        return write_number(reader_.literal(), schema_);
      case PullKind::True:
        schema_ += "true";
        return true;
      case PullKind::False:
        schema_ += "false";
        return true;
      case PullKind::Null:
        schema_ += "null";
        return true;
    }
    return false;
  }

  // Writes the key just read; false when it repeats one of its object's
  // keys (the keys from `level` on), compared as written.
  bool key(size_t level) {
    const size_t at = schema_.size();
    write_read_string(reader_, schema_);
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
  std::string schema_;
  // Where each key of the open objects stands in schema_.
  std::vector<std::pair<size_t, size_t>> keys_;
};

}  // namespace

std::optional<ListedPage> write_listed_tools(std::string_view page, bool first, std::string& out) {
  const size_t before = out.size();
  ListedPage listed;
  if (PageWalk(page).run(first, out, listed)) return listed;
  out.resize(before);
  return std::nullopt;
}

}  // namespace qel::mcp

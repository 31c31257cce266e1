#include <vector>

#include "qel/json/value.hpp"
#include "qel/json/writer.hpp"

namespace qel::json {

// Open containers are kept on a list of their own rather than the call
// stack, as the compact writer does, so that any depth is written.
void write_indented(const Value& root, std::size_t indent, std::string& out) {
  struct Open {
    Value::const_iterator at;
    Value::const_iterator end;
    bool object;
    bool first;
  };
  std::vector<Open> open;
  const auto new_line = [&](std::size_t depth) {
    out += '\n';
    out.append(depth * indent, ' ');
  };
  const Value* pending = &root;
  while (true) {
    if (pending != nullptr) {
      const Value& value = *pending;
      pending = nullptr;
      if (value.is_structured() && !value.empty()) {
        out += value.is_object() ? '{' : '[';
        open.push_back({value.cbegin(), value.cend(), value.is_object(), true});
      } else {
        write(value, out);  // a leaf, {} or []
      }
    }
    if (open.empty()) return;
    Open& top = open.back();
    if (top.at == top.end) {
      new_line(open.size() - 1);
      out += top.object ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (!top.first) out += ',';
    top.first = false;
    new_line(open.size());
    if (top.object) {
      write_string(top.at.key(), out);
      out += ": ";
    }
    pending = &*top.at;
    ++top.at;
  }
}

std::string write_indented(const Value& value, std::size_t indent) {
  std::string out;
  write_indented(value, indent, out);
  return out;
}

}  // namespace qel::json

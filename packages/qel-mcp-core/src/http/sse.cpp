#include "qel/mcp/http_transport.hpp"

namespace qel::mcp {

Status SseEventReader::finish_line() {
  std::string line = std::move(line_);
  line_.clear();
  if (auto valid = check_utf8(line); !valid) return fail("invalid SSE UTF-8", valid.error());
  if (!first_line_seen_) {
    first_line_seen_ = true;
    while (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
  }
  if (line.empty()) {
    std::string event;
    for (size_t i = 0; i < data_.size(); ++i) {
      if (i > 0) event += '\n';
      event += data_[i];
    }
    data_.clear();
    // Empty data is no message: servers open a stream with such an event,
    // carrying only an id and a retry hint, so that a client can resume it.
    if (!event.empty()) done_.push_back(std::move(event));
    return ok_status();
  }
  if (line == "data") {
    data_.emplace_back();
  } else if (line.starts_with("data:")) {
    std::string_view rest = std::string_view(line).substr(5);
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    data_.emplace_back(rest);
  }
  return ok_status();
}

Result<std::vector<std::string>> SseEventReader::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (last_was_cr_) {
      last_was_cr_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      last_was_cr_ = c == '\r';
      if (auto finished = finish_line(); !finished) return std::move(finished).take_error();
      continue;
    }
    line_ += c;
  }
  std::vector<std::string> out;
  out.swap(done_);
  return out;
}

}  // namespace qel::mcp

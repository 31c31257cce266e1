// The event stream of a Streamable HTTP response, split into messages;
// its lines must be UTF-8.
#include "qel/mcp/http_transport.hpp"

namespace qel::mcp {
namespace {

http::SseOptions reader_options() {
  http::SseOptions options;
  options.invalid_utf8 = http::SseOptions::InvalidUtf8::Fail;
  options.byte_order_mark = http::SseOptions::ByteOrderMark::Strip;
  return options;
}

}  // namespace

SseEventReader::SseEventReader() : splitter_(reader_options()) {}

Result<std::vector<std::string>> SseEventReader::feed(std::string_view bytes) {
  splitter_.feed(bytes);
  std::vector<std::string> out;
  while (true) {
    auto next = splitter_.next();
    // The stream has no pending limit here: only a line's UTF-8 can fail it.
    if (!next) return fail("invalid SSE UTF-8", check_utf8(next.fault().line).error());
    if (!*next) return out;
    // Empty data is no message: servers open a stream with such an event,
    // carrying only an id and a retry hint, so that a client can resume it.
    if (!(*next)->data.empty()) out.push_back(std::move((*next)->data));
  }
}

}  // namespace qel::mcp

// Buffers that cross the host boundary. Plug-in buffers come from malloc
// and hold exactly their length, so whoever releases one (free_result, or
// the host with free() for a command reply, which has no release function
// of its own) needs nothing but the pointer.
#include "qel/sdk/boundary.hpp"

#include <cstdlib>
#include <cstring>

#include "qel/sdk/guard.hpp"

namespace qel::sdk {

namespace {

// Never dereferenced: marks an empty text that owns no memory.
const char* const kEmptyText = reinterpret_cast<const char*>(1);

}  // namespace

abi::HostStr into_host_string(std::string_view text) {
  if (text.empty()) return abi::HostStr{kEmptyText, 0};
  auto* buffer = static_cast<char*>(std::malloc(text.size()));
  if (buffer == nullptr) fatal("out of memory handing a text to the host");
  std::memcpy(buffer, text.data(), text.size());
  return abi::HostStr{buffer, text.size()};
}

abi::HostStr into_host_string(std::string text) {
  return into_host_string(std::string_view(text));
}

std::string string_from_host(const abi::HostStr* text) {
  if (text->ptr == nullptr || text->len == 0) return {};
  return text::utf8_lossy(std::string_view(text->ptr, text->len));
}

void release_host_buffer(const char* ptr, uint64_t len, abi::QelFreeFn free_fn) {
  if (len == 0 || free_fn == nullptr) return;
  const abi::HostStr temporary{ptr, len};
  free_fn(&temporary);
}

extern "C" void free_result(const abi::HostStr* text) noexcept {
  guarded("free_result", [&] {
    if (text == nullptr || text->ptr == nullptr || text->len == 0) return;
    std::free(const_cast<char*>(text->ptr));
  });
}

}  // namespace qel::sdk

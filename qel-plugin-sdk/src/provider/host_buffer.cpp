/*
 * Moves provider texts across the C boundary: host input is checked as UTF-8 and viewed in place,
 * while output is put in malloc'd memory that free_result can release.
 */
#include "qel/sdk/provider/host_buffer.hpp"

#include <cstdlib>

#include "qel/sdk/boundary.hpp"
#include "qel/sdk/guard.hpp"
#include "qel/text/utf8.hpp"

namespace qel::sdk::provider {

// The view borrows the host's bytes, so it must not outlive them.
std::string_view host_utf8_or_fault(const abi::HostStr* text) {
  if (text == nullptr || text->ptr == nullptr || text->len == 0) return {};
  const std::string_view bytes(text->ptr, text->len);
  if (text::first_ill_formed(bytes)) throw ProviderFault("ABI string input must be valid UTF-8");
  return bytes;
}

abi::HostStr into_host_buffer_null_if_empty(std::string bytes) {
  // An empty text becomes a null pointer here, where into_host_string would give a non-null
  // marker.
  if (bytes.empty()) return abi::HostStr{nullptr, 0};
  return into_host_string(std::move(bytes));
}

// malloc, as into_host_string allocates: free_result releases both alike.
char* allocate_host_buffer(std::size_t size) {
  auto* buffer = static_cast<char*>(std::malloc(size));
  if (buffer == nullptr) fatal("out of memory handing a text to the host");
  return buffer;
}

}  // namespace qel::sdk::provider

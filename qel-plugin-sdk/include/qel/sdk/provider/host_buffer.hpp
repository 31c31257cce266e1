#pragma once
// The provider side's two boundary functions: reading a host text that must
// be UTF-8 already, and handing an owned buffer to the host.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "qel/sdk/abi.hpp"

namespace qel::sdk::provider {

// An internal fault of the provider side: answered by the boundary that
// catches it (a stream handler with its fault status, the export with
// abi::kRegisterFaultCaught; a lifecycle callback returns normally).
struct ProviderFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A borrowed view of the host's text: a null record, a null pointer or a
// zero length give the empty text. Bytes that are not valid UTF-8 throw
// ProviderFault("ABI string input must be valid UTF-8"), where the tool
// side's string_from_host repairs them.
std::string_view host_utf8_or_fault(const abi::HostStr* text);

// The bytes as an exact-size plug-in buffer for the host, released later by
// free_result; an empty text allocates nothing and is {null, 0}, where the
// tool side's into_host_string gives a non-null pointer.
abi::HostStr into_host_buffer_null_if_empty(std::string bytes);

// An uninitialised plug-in buffer of exactly `size` bytes (above 0), for a
// text written straight into it and handed to the host like the above. An
// allocation failure ends the process.
char* allocate_host_buffer(std::size_t size);

// A borrowed record over a text, for the duration of one host call.
inline abi::HostStr borrowed(std::string_view text) {
  return abi::HostStr{text.data(), text.size()};
}

}  // namespace qel::sdk::provider

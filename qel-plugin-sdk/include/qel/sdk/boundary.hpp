#pragma once
// Strings and buffers at the host boundary. Every text the plug-in hands to
// the host is an exact-size buffer (its allocation holds exactly `len`
// bytes), so the releasing side needs only pointer and length.
#include <string>
#include <string_view>

#include "qel/sdk/abi.hpp"
#include "qel/text/utf8.hpp"

namespace qel::sdk {

// Gives up an owned text as an exact-size plug-in buffer, released later by
// free_result (or never, for tool definitions). An empty text owns no
// memory and yields the never-dereferenced pointer 1 with length 0. An
// allocation failure ends the process.
abi::HostStr into_host_string(std::string text);
abi::HostStr into_host_string(std::string_view text);
// A literal would match both forms above.
inline abi::HostStr into_host_string(const char* text) {
  return into_host_string(std::string_view(text));
}

// Copies host text, replacing each maximal ill-formed UTF-8 subsequence with
// one U+FFFD. {null, n} and {p, 0} give the empty text. `text` must not be
// null; the host's buffer is neither touched nor released.
std::string string_from_host(const abi::HostStr* text);

// Calls `free_fn` with a temporary {ptr, len} when len != 0 and free_fn is
// not null; otherwise nothing. `ptr` is not tested.
void release_host_buffer(const char* ptr, uint64_t len, abi::QelFreeFn free_fn);

// The plug-in's free_result: releases a buffer this plug-in handed out.
// {null, n} and {p, 0} do nothing. Hidden so that every plug-in in one
// process releases only through its own copy.
extern "C" __attribute__((visibility("hidden"))) void free_result(
    const abi::HostStr* text) noexcept;

}  // namespace qel::sdk

#pragma once
// Local sockets that carry descriptors along with their bytes, for a
// process that hands a child the ends of a channel it made itself.
//
// Errors: the failing call's system error text, as for fd.hpp.
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/platform/fd.hpp"
#include "qel/result.hpp"

namespace qel::platform {

enum class SocketKind {
  kStream,    // a byte stream, like a pipe in each direction
  kMessages,  // each send arrives as one message, whole, or not at all
};

// A connected pair of local sockets, neither inherited by an exec.
[[nodiscard]] Result<std::pair<UniqueFd, UniqueFd>> socket_pair(SocketKind kind);

// The most descriptors one message carries here.
inline constexpr size_t kMaxPassedFds = 4;

// Sends `bytes` (at least one) and a copy of each of `fds` as one message;
// the sender's descriptors stay its own. A peer that has gone fails with
// EPIPE's text, never SIGPIPE.
[[nodiscard]] Status send_with_fds(NativeFd socket, std::string_view bytes,
                                   std::span<const NativeFd> fds);

// Receives one message of at most out.size() bytes; 0 means the peer has
// gone. The descriptors that came with it are appended to `fds`, never
// inherited by an exec; a message that carried more than kMaxPassedFds, or
// was cut short, fails and leaves no descriptor behind.
[[nodiscard]] Result<size_t> receive_with_fds(NativeFd socket, std::span<char> out,
                                              std::vector<UniqueFd>& fds);

}  // namespace qel::platform

/*
 * Makes Unix socket pairs and carries open descriptors across them beside ordinary bytes, as
 * SCM_RIGHTS control data. The sender keeps its own descriptors open; the receiver gets new ones,
 * held by owning handles from the moment they are unpacked.
 */
#include "qel/platform/fd_passing.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "qel/platform/os_error.hpp"

namespace qel::platform {

namespace {

// The header member gives the byte buffer the alignment that the CMSG macros rely on.
union ControlSpace {
  cmsghdr header;
  char bytes[CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
};

}  // namespace

Result<std::pair<UniqueFd, UniqueFd>> socket_pair(SocketKind kind) {
  const int type = kind == SocketKind::kStream ? SOCK_STREAM : SOCK_SEQPACKET;
  int ends[2];
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0) return fail(os_error_text(errno));
  return std::pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

Status send_with_fds(NativeFd socket, std::string_view bytes, std::span<const NativeFd> fds) {
  // At least one byte must go along, because a stream socket does not deliver control data without
  // any.
  if (bytes.empty() || fds.size() > kMaxPassedFds) return fail(os_error_text(EINVAL));
  iovec data{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  ControlSpace control{};
  if (!fds.empty()) {
    message.msg_control = control.bytes;
    // The space counts trailing padding and cmsg_len below does not: one descriptor on 64-bit
    // Linux takes 24 and 20 bytes.
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  }
  for (;;) {
    const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(bytes.size())) return ok_status();
    // After a short send on a stream socket the descriptors have already gone with the first part,
    // so sending again would pass them twice.
    if (sent >= 0) return fail(os_error_text(EMSGSIZE));
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

Result<size_t> receive_with_fds(NativeFd socket, std::span<char> out, std::vector<UniqueFd>& fds) {
  iovec data{out.data(), out.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  ControlSpace control{};
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  ssize_t got;
  do {
    got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(os_error_text(errno));
  // Owned here first, so that the error return below closes whatever arrived and leaves the
  // caller's list unchanged.
  std::vector<UniqueFd> came;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // With three descriptors on 64-bit Linux, cmsg_len is 28 and the header 16, leaving 12 bytes,
    // or 3 integers.
    const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      came.emplace_back(fd);
    }
  }
  if ((message.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0) return fail(os_error_text(EMSGSIZE));
  for (UniqueFd& fd : came) fds.push_back(std::move(fd));
  return static_cast<size_t>(got);
}

}  // namespace qel::platform

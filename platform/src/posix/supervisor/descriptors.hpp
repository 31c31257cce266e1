#pragma once
// Closing every descriptor but a few, for the job supervisor and the
// hand-over's probe, which start with a copy of the host's whole table and
// must keep nothing of it: a copy of one of the host's pipe ends would keep
// that pipe open, a copy of anything else would outlive its closing there.
//
// close_range does it in one call where the kernel has it (5.9 and later)
// and the sandbox allows it; elsewhere the descriptors are read from
// /proc/self/fd and closed one by one. Raw system calls only, as in
// job_loop.hpp; only child_entry.cpp includes this header.
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>

#include "system_call.hpp"

namespace {

struct CloseFailure {
  long close_range = 0;  // close_range's result, when it failed
  long listing = 0;      // opening or reading /proc/self/fd, when that failed too
};

QEL_NO_SANITIZE bool kept(long fd, const long* keep, int count) {
  for (int i = 0; i < count; ++i) {
    if (keep[i] == fd) return true;
  }
  return false;
}

// The gaps between the kept descriptors (in increasing order, each at
// `from` or above), closed with close_range; its failed result, or 0.
QEL_NO_SANITIZE long close_gaps(unsigned from, const long* keep, int count) {
  unsigned low = from;
  for (int i = 0; i < count; ++i) {
    const unsigned next = static_cast<unsigned>(keep[i]);
    if (next > low) {
      const long result = sys(SYS_close_range, low, next - 1, 0);
      if (result < 0) return result;
    }
    low = next + 1;
  }
  return sys(SYS_close_range, low, ~0U, 0);
}

// One look through /proc/self/fd, closing what it lists; the number closed,
// or the failed call's result.
QEL_NO_SANITIZE long close_listed(long directory, unsigned from, const long* keep, int count) {
  if (const long rewound = sys(SYS_lseek, directory, 0, 0); rewound < 0) return rewound;
  long closed = 0;
  alignas(8) char entries[2048];
  for (;;) {
    const long got =
        sys(SYS_getdents64, directory, reinterpret_cast<long>(entries), sizeof entries);
    if (got < 0) return got;
    if (got == 0) return closed;
    for (long offset = 0; offset < got;) {
      const char* entry = entries + offset;
      offset += *reinterpret_cast<const unsigned short*>(entry + 16);
      const char* name = entry + 19;
      if (*name < '0' || *name > '9') continue;  // "." and ".."
      long fd = 0;
      for (const char* c = name; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
      if (fd < static_cast<long>(from) || fd == directory || kept(fd, keep, count)) continue;
      sys(SYS_close, fd);
      ++closed;
    }
  }
}

// Closes every descriptor from `from` up but the `count` in `keep`, which
// are in increasing order and each at `from` or above. False, with what
// failed in `failure`, when neither way could be taken.
QEL_NO_SANITIZE bool close_all_but(unsigned from, const long* keep, int count,
                                   CloseFailure& failure) {
  failure.close_range = close_gaps(from, keep, count);
  if (failure.close_range == 0) return true;
  const long directory = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    failure.listing = directory;
    return false;
  }
  // The listing follows the table by number, so one look finds them all;
  // the second proves it.
  long closed;
  while ((closed = close_listed(directory, from, keep, count)) > 0) {
  }
  sys(SYS_close, directory);
  failure.listing = closed;
  return closed == 0;
}

}  // namespace

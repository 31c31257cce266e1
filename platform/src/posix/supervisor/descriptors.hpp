#pragma once
// Closing every descriptor but a few, for the job supervisor and the
// hand-over's probe, which start with a copy of the host's whole table and
// must keep nothing of it: a copy of one of the host's pipe ends would keep
// that pipe open, a copy of anything else would outlive its closing there.
//
// close_range does it in one call where the kernel has it (5.9 and later)
// and the sandbox allows it. Elsewhere polls over the table, up to its size
// (/proc/self/status), find what is open, which is then closed one by one:
// a fraction of a microsecond for each descriptor, where listing
// /proc/self/fd costs several. Where the size cannot be read, the listing
// it is. Raw system calls only, as in job_loop.hpp; only child_entry.cpp
// includes this header.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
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

// The number of slots in this process's descriptor table, from the
// "FDSize:" line of /proc/self/status (among its first lines); the failed
// call's result, or -ENOENT when the line is not there.
QEL_NO_SANITIZE long table_size() {
  const long status =
      sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/status"), O_RDONLY | O_CLOEXEC);
  if (status < 0) return status;
  char text[1024];
  long got;
  while ((got = sys(SYS_read, status, reinterpret_cast<long>(text), sizeof text)) == -EINTR) {
  }
  sys(SYS_close, status);
  if (got < 0) return got;
  const char key[] = "\nFDSize:";
  const long key_length = sizeof key - 1;
  for (long at = 0; at + key_length <= got; ++at) {
    long matched = 0;
    while (matched < key_length && text[at + matched] == key[matched]) ++matched;
    if (matched < key_length) continue;
    long size = 0;
    for (long c = at + key_length; c < got && text[c] != '\n'; ++c) {
      if (text[c] >= '0' && text[c] <= '9') size = size * 10 + (text[c] - '0');
    }
    return size > 0 ? size : -ENOENT;
  }
  return -ENOENT;
}

// Closes every open descriptor from `from` up to `end` but the `count` in
// `keep`. One poll with no wait asks about a slice of the table at once, and
// names each slot that holds nothing (POLLNVAL), so that only what is open
// costs a call of its own. A slice longer than the descriptor limit is
// refused (EINVAL), so a refused slice is halved. The failed call's result,
// or 0.
QEL_NO_SANITIZE long close_polled(unsigned from, long end, const long* keep, int count) {
  struct Slot {
    int fd;
    short events;
    short revents;
  };
  constexpr long kSlice = 256;
  Slot slots[kSlice];
  long slice = kSlice;
  const long no_wait[2] = {0, 0};
  for (long low = from; low < end;) {
    const long length = end - low < slice ? end - low : slice;
    for (long i = 0; i < length; ++i) slots[i] = {static_cast<int>(low + i), 0, 0};
    const long polled = sys(SYS_ppoll, reinterpret_cast<long>(slots), length,
                            reinterpret_cast<long>(no_wait), 0, 0);
    if (polled == -EINTR) continue;
    if (polled == -EINVAL && slice > 1) {
      slice /= 2;
      continue;
    }
    if (polled < 0) return polled;
    for (long i = 0; i < length; ++i) {
      const long fd = low + i;
      if ((slots[i].revents & POLLNVAL) == 0 && !kept(fd, keep, count)) sys(SYS_close, fd);
    }
    low += length;
  }
  return 0;
}

// Closes every descriptor from `from` up but the `count` in `keep`, which
// are in increasing order and each at `from` or above. False, with what
// failed in `failure`, when neither way could be taken.
QEL_NO_SANITIZE bool close_all_but(unsigned from, const long* keep, int count,
                                   CloseFailure& failure) {
  failure.close_range = close_gaps(from, keep, count);
  if (failure.close_range == 0) return true;
  if (const long size = table_size(); size > 0 && close_polled(from, size, keep, count) == 0) {
    return true;
  }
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

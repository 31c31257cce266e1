#pragma once
// One raw system call, for code that may use neither the C library nor
// errno: the job supervisor and the new command's code before its exec,
// which share the host's memory, and its thread's errno and thread-local
// storage, with code running at the same time.

// For every function of that code: a sanitizer's bookkeeping would run in
// the host's memory on the host thread's behalf.
#define QEL_NO_SANITIZE __attribute__((no_sanitize("address", "thread", "undefined")))

// Internal linkage, so that every program and every file built with other
// flags keeps its own copy.
namespace {

// -errno on failure.
[[maybe_unused]] __attribute__((always_inline,
                                no_sanitize("address", "thread", "undefined"))) inline long
sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  long result;
#if defined(__x86_64__)
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
#elif defined(__aarch64__)
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc 0"
                   : "+r"(x0)
                   : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                   : "memory");
  result = x0;
#else
#error "the process layer knows the system-call convention of x86-64 and AArch64 only"
#endif
  return result;
}

}  // namespace

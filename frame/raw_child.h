// What code may use between clone and exec, where it shares its parent's
// memory (or is a copy of it taken at any moment): system calls only, and
// none of the library's state or the sanitizers' bookkeeping, which belong
// to the parent. It is also where the program's standard files are put on
// 0 to 2, and where a standard descriptor the process holds closed
// (frame/descriptors.h) is closed for the program.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

// Keeps the sanitizers' checks out of such code: their state is the
// parent's.
#define KEZ_RAW __attribute__((no_sanitize("address", "undefined")))

namespace kez {

// The kernel's own record for rt_sigaction. The library's sigaction keeps
// state of its own and refuses the signals it reserves; the system call
// takes every signal.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// rt_sigaction with the kernel's record; 0, or -1 with errno.
KEZ_RAW inline long kernelSigaction(long sig, const KernelSigaction* act, KernelSigaction* old) {
  return syscall(SYS_rt_sigaction, sig, act, old, static_cast<long>(sizeof(uint64_t)));
}

}  // namespace kez

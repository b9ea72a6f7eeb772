// The seccomp filter of the hardened applets, in classic BPF for x86-64.
//
// The program kills the whole process on system calls that the filtered
// applets never make: starting programs, tracing or reading other processes,
// mounting, loading kernel code, and every socket but three netlink
// protocols. Calls of another architecture or of the x32 numbering are killed
// too, so the number checks cannot be sidestepped. Everything else is allowed.
#pragma once

#include <array>
#include <cstdint>

#include "frame/error.h"

namespace kez {

// One classic BPF instruction, laid out as the kernel reads it.
struct sockFilter {
  uint16_t code;
  uint8_t jt;  // instructions to skip when the test holds
  uint8_t jf;  // instructions to skip when it does not
  uint32_t k;
};
static_assert(sizeof(sockFilter) == 8);

// execve, execveat, ptrace, socketpair, connect, accept, accept4, listen,
// mount, umount2, pivot_root, init_module, finit_module, delete_module,
// kexec_load, kexec_file_load, process_vm_readv, process_vm_writev.
inline constexpr std::array<uint32_t, 18> seccompDeniedSyscalls = {
    59, 322, 101, 53, 42, 43, 288, 50, 165, 166, 155, 175, 313, 176, 246, 320, 310, 311};

// The netlink protocols a socket may use: routing, netfilter, socket diagnostics.
inline constexpr std::array<uint32_t, 3> seccompNetlinkProtocols = {0, 12, 4};

inline constexpr size_t kSeccompProgramLength =
    15 + seccompNetlinkProtocols.size() + seccompDeniedSyscalls.size() + 2;

// The filter program.
std::array<sockFilter, kSeccompProgramLength> seccompProgram();

// Installs the filter for every thread of the process (SECCOMP_FILTER_FLAG_TSYNC).
// The caller must have set no-new-privileges first.
Error installSeccompFilter();

}  // namespace kez

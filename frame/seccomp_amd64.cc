#include "frame/seccomp_amd64.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "frame/output.h"

namespace kez {

namespace {

constexpr uint16_t kLoadWordAbs = BPF_LD | BPF_W | BPF_ABS;  // 0x20
constexpr uint16_t kJumpEqual = BPF_JMP | BPF_JEQ | BPF_K;   // 0x15
constexpr uint16_t kAnd = BPF_ALU | BPF_AND | BPF_K;         // 0x54
constexpr uint16_t kReturn = BPF_RET | BPF_K;                // 0x06

// Offsets in the kernel's seccomp_data record. Loads are 32 bits wide, so an
// argument is compared by its low half (little-endian: the first word).
constexpr uint32_t kNrOffset = offsetof(seccomp_data, nr);
constexpr uint32_t kArchOffset = offsetof(seccomp_data, arch);
constexpr uint32_t kArg0Offset = offsetof(seccomp_data, args[0]);
constexpr uint32_t kArg2Offset = offsetof(seccomp_data, args[2]);

constexpr uint32_t kX32Bit = 0x40000000;
constexpr uint32_t kSocket = 41;
constexpr uint32_t kAfNetlink = 16;

static_assert(kNrOffset == 0 && kArchOffset == 4 && kArg0Offset == 16 && kArg2Offset == 32);
static_assert(AUDIT_ARCH_X86_64 == 0xC000003E);
static_assert(SECCOMP_RET_KILL_PROCESS == 0x80000000 && SECCOMP_RET_ALLOW == 0x7FFF0000);
static_assert(sizeof(sockFilter) == sizeof(sock_filter));

constexpr sockFilter stmt(uint16_t code, uint32_t k) { return {code, 0, 0, k}; }
constexpr sockFilter jump(uint16_t code, uint32_t k, size_t jt, size_t jf) {
  return {code, static_cast<uint8_t>(jt), static_cast<uint8_t>(jf), k};
}

}  // namespace

// Hot: part of every start (see kezMain).
[[gnu::hot]] std::array<sockFilter, kSeccompProgramLength> seccompProgram() {
  std::array<sockFilter, kSeccompProgramLength> p{};
  size_t n = 0;
  // A foreign architecture has other numbers for the same calls.
  p[n++] = stmt(kLoadWordAbs, kArchOffset);
  p[n++] = jump(kJumpEqual, AUDIT_ARCH_X86_64, 1, 0);
  p[n++] = stmt(kReturn, SECCOMP_RET_KILL_PROCESS);
  // The x32 numbering reaches the same calls under other numbers.
  p[n++] = stmt(kLoadWordAbs, kNrOffset);
  p[n++] = stmt(kAnd, kX32Bit);
  p[n++] = jump(kJumpEqual, 0, 1, 0);
  p[n++] = stmt(kReturn, SECCOMP_RET_KILL_PROCESS);
  // socket: netlink of the listed protocols only; the type is not looked at.
  constexpr size_t protocols = seccompNetlinkProtocols.size();
  p[n++] = stmt(kLoadWordAbs, kNrOffset);
  p[n++] = jump(kJumpEqual, kSocket, 0, protocols + 5);
  p[n++] = stmt(kLoadWordAbs, kArg0Offset);
  p[n++] = jump(kJumpEqual, kAfNetlink, 0, protocols + 2);
  p[n++] = stmt(kLoadWordAbs, kArg2Offset);
  for (size_t i = 0; i < protocols; ++i) {
    bool last = i + 1 == protocols;
    p[n++] = jump(kJumpEqual, seccompNetlinkProtocols[i], protocols - 1 - i, last ? 1 : 0);
  }
  p[n++] = stmt(kReturn, SECCOMP_RET_ALLOW);
  p[n++] = stmt(kReturn, SECCOMP_RET_KILL_PROCESS);
  // The denied calls all land on the final kill.
  p[n++] = stmt(kLoadWordAbs, kNrOffset);
  constexpr size_t denied = seccompDeniedSyscalls.size();
  for (size_t i = 0; i < denied; ++i) {
    p[n++] = jump(kJumpEqual, seccompDeniedSyscalls[i], denied - i, 0);
  }
  p[n++] = stmt(kReturn, SECCOMP_RET_ALLOW);
  p[n++] = stmt(kReturn, SECCOMP_RET_KILL_PROCESS);
  return p;
}

[[gnu::hot]] Error installSeccompFilter() {
  auto program = seccompProgram();
  sock_fprog prog{};
  prog.len = static_cast<unsigned short>(program.size());
  prog.filter = reinterpret_cast<sock_filter*>(program.data());
  long r = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog);
  if (r < 0) return Error::fromErrno();
  // With TSYNC a positive result names a thread that could not take the filter.
  if (r > 0) return Error::text(strf("thread %ld cannot take the filter", r));
  return {};
}

}  // namespace kez

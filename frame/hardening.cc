#include "frame/hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "frame/output.h"
#include "frame/seccomp_amd64.h"

namespace kez {

namespace {

constexpr std::array<std::string_view, 23> kUnrestricted = {
    "nc",     "sh",     "dig",     "env",      "mtr",      "ping",       "wget",       "curl",
    "init",   "rmmod",  "watch",   "xargs",    "login",    "mount",      "udhcpc",     "umount",
    "chroot", "insmod", "timeout", "modprobe", "nslookup", "traceroute", "switch_root"};

// These start other programs, which the flag and the filter would hamper.
constexpr std::array<std::string_view, 8> kProgramStarters = {
    "sh", "env", "login", "watch", "xargs", "chroot", "timeout", "switch_root"};

bool contains(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

bool appletNeedsUnrestrictedSyscalls(std::string_view name) {
  return contains(kUnrestricted, name);
}

HardeningProfile hardeningForApplet(std::string_view name, bool seccompOption, pid_t pid) {
  if (name == "init" && (pid == -1 ? getpid() : pid) == 1) return {};
  if (contains(kProgramStarters, name)) return {};
  return {true, seccompOption && !appletNeedsUnrestrictedSyscalls(name)};
}

Error setNoNewPrivs() {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Error::fromErrno();
  return {};
}

void disableCoreDumps() {
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit none {};
  (void)setrlimit(RLIMIT_CORE, &none);
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build's leak check at exit stops the process with ptrace,
// which the filter forbids; it is skipped in filtered processes instead of
// hanging them.
static bool filterInstalled = false;
extern "C" int __lsan_is_turned_off() { return filterInstalled ? 1 : 0; }
#endif

HardeningFailure applyHardeningProfile(const HardeningProfile& profile) {
  if (profile.noNewPrivs) {
    if (Error e = setNoNewPrivs()) return {"no_new_privs", e};
  }
  disableCoreDumps();
  if (profile.seccomp) {
    if (Error e = installSeccompFilter()) return {"seccomp", e};
#if defined(__SANITIZE_ADDRESS__)
    filterInstalled = true;
#endif
  }
  return {};
}

int hardeningFatal(std::string_view measure, const Error& err) {
  std::string m(measure);
  fatalf("kez", "cannot enable %s protection: %s", m.c_str(), err.str().c_str());
  return 1;
}

}  // namespace kez

#include "frame/hardening.h"

#include <signal.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "frame/output.h"
#include "frame/seccomp_amd64.h"

namespace kez {

// Hot: part of every start (see kezMain).
[[gnu::hot]] HardeningProfile hardeningForProfile(AppletProfile profile, bool seccompOption,
                                                  pid_t pid) {
  switch (profile) {
    case AppletProfile::kStarter: return {};
    case AppletProfile::kInit:
      if ((pid == -1 ? getpid() : pid) == 1) return {};
      return {true, false};
    case AppletProfile::kUnfiltered: return {true, false};
    case AppletProfile::kFiltered: break;
  }
  return {true, seccompOption};
}

// Hot: part of every start (see kezMain).
[[gnu::hot]] bool startedWithRaisedPrivileges() {
  return getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid();
}

void shedCallerLimits() {
  for (int resource : {RLIMIT_FSIZE, RLIMIT_CPU}) {
    const struct rlimit unlimited { RLIM_INFINITY, RLIM_INFINITY };
    if (setrlimit(resource, &unlimited) == 0) continue;
    struct rlimit held {};
    if (getrlimit(resource, &held) != 0) continue;
    held.rlim_cur = held.rlim_max;
    (void)setrlimit(resource, &held);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)sigaction(SIGXFSZ, &ignore, nullptr);
}

[[gnu::hot]] Error setNoNewPrivs() {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Error::fromErrno();
  return {};
}

[[gnu::hot]] void disableCoreDumps() {
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit none {};
  (void)setrlimit(RLIMIT_CORE, &none);
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build's leak check at exit stops the process with ptrace,
// which the filter forbids; it is skipped in filtered processes instead of
// hanging them. A set-ID process cannot be traced by its own helper either
// (it is not dumpable), nor read its own environment to learn that the check
// is off, so the check is skipped there too.
static bool filterInstalled = false;
extern "C" int __lsan_is_turned_off() {
  return filterInstalled || startedWithRaisedPrivileges() ? 1 : 0;
}
#endif

[[gnu::hot]] HardeningFailure applyHardeningProfile(const HardeningProfile& profile) {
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
  return reportError("kez",
                     Error::wrap("cannot enable " + std::string(measure) + " protection", err));
}

}  // namespace kez

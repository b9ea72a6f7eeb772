// Per-applet process hardening: what the process gives up before an applet
// runs. Core dumps are always switched off; no-new-privileges and the seccomp
// filter depend on the applet's profile.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "frame/error.h"

namespace kez {

struct HardeningProfile {
  bool noNewPrivs = false;
  bool seccomp = false;  // only ever set together with noNewPrivs
  bool operator==(const HardeningProfile&) const = default;
};

// What an applet's row in the applet table says it may keep.
enum class AppletProfile : unsigned char {
  kFiltered,    // no-new-privileges and, while the option is on, the filter (the default)
  kUnfiltered,  // no-new-privileges alone: network clients, kernel-module and mount fronts
  kStarter,     // neither: applets that start other programs
  kInit,        // neither as process 1, else no-new-privileges alone
};

// The measures for a profile and the seccomp option; pid stands in for the
// process's own number (-1: ask the system).
HardeningProfile hardeningForProfile(AppletProfile profile, bool seccompOption, pid_t pid = -1);

// Whether this start gave the process more than its caller had: a real user
// or group ID other than the effective one, or the kernel's mark of a secure
// start (set-ID bits, file capabilities). The caller then must not choose
// what runs, since the caller's arguments, links and environment would act
// with privileges the caller lacks.
bool startedWithRaisedPrivileges();

// What a start with raised privileges does before anything else: it takes
// none of its caller's limits that could end it in the middle of a write.
// The file-size and CPU-time limits go to unlimited where the privileges
// allow it; where they do not, the soft limits rise to the hard ones, and a
// file-size limit that stays makes a write fail (EFBIG) instead of ending
// the process.
void shedCallerLimits();

Error setNoNewPrivs();
// Switches core dumps off for this process and its children; failures are ignored.
void disableCoreDumps();

// A hardening step that failed: the measure ("no_new_privs" or "seccomp") and why.
struct HardeningFailure {
  std::string_view measure;
  Error err;
  explicit operator bool() const { return static_cast<bool>(err); }
};

// Applies a profile in order: no-new-privileges, core dumps off, the filter.
// Stops at the first failure and returns it; the process must then not go on.
HardeningFailure applyHardeningProfile(const HardeningProfile& profile);

// Prints "kez: cannot enable MEASURE protection: ERROR" and returns the exit
// status 1, with which the dispatcher ends the process.
int hardeningFatal(std::string_view measure, const Error& err);

}  // namespace kez

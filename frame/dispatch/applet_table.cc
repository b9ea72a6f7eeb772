/*
 * Expands one applet list into two constant tables, handlers with profiles and help texts, and
 * answers look-ups by name. The public functions go through one binary search, so both tables must
 * stay sorted. Handler and help look-ups report an unknown name as a null pointer, while profile
 * look-ups fall back to the filtered default.
 */
#include "frame/dispatch/applet_table.h"

#include <algorithm>

#include "archive/archive_applets.h"
#include "fileutils/fileutils_applets.h"
#include "frame/dispatch/frame_applets.h"
#include "netconfig/netconfig_applets.h"
#include "nettools/nettools_applets.h"
#include "process/process_applets.h"
#include "storage/storage_applets.h"
#include "sysadmin/sysadmin_applets.h"
#include "text/text_applets.h"

namespace kez {

namespace {

constexpr AppletEntry kApplets[] = {
#define KEZ_APPLET(name, handler, help, profile) {name, handler, AppletProfile::profile},
#include "frame/dispatch/applet_list.inc"
#undef KEZ_APPLET
};

constexpr AppletHelpEntry kAppletHelp[] = {
#define KEZ_APPLET(name, handler, help, profile) {name, help},
#include "frame/dispatch/applet_list.inc"
#undef KEZ_APPLET
};

template <class T, size_t N>
constexpr bool sortedUnique(const T (&table)[N]) {
  for (size_t i = 1; i < N; ++i)
    if (!(table[i - 1].name < table[i].name)) return false;
  return true;
}
// Only kApplets is checked; kAppletHelp is expanded from the same rows in the same order, so the
// result holds for it too.
static_assert(sortedUnique(kApplets), "applet_list.inc must be sorted by name without repeats");

template <class T>
const T* find(std::span<const T> table, std::string_view name) {
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const T& e, std::string_view n) { return e.name < n; });
  // The lower bound of an absent name is the next larger row or the end, so both tests are needed,
  // the end first.
  if (it != table.end() && it->name == name) return &*it;
  return nullptr;
}

}  // namespace

std::span<const AppletEntry> applets() { return kApplets; }
std::span<const AppletHelpEntry> appletHelp() { return kAppletHelp; }

Applet findApplet(std::string_view name) {
  const AppletEntry* e = find(applets(), name);
  return e ? e->handler : nullptr;
}

const char* findAppletHelp(std::string_view name) {
  const AppletHelpEntry* e = find(appletHelp(), name);
  return e ? e->text : nullptr;
}

namespace {
AppletProfile profileOf(std::string_view name) {
  const AppletEntry* e = find(applets(), name);
  // The fallback lets callers ask for a profile before they know whether the word is an applet.
  return e ? e->profile : AppletProfile::kFiltered;
}
}  // namespace

bool appletNeedsUnrestrictedSyscalls(std::string_view name) {
  return profileOf(name) != AppletProfile::kFiltered;
}

HardeningProfile hardeningForApplet(std::string_view name, bool seccompOption, pid_t pid) {
  return hardeningForProfile(profileOf(name), seccompOption, pid);
}

}  // namespace kez

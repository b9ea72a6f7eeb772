/*
 * Expands one applet list four times, each time keeping a single column, and joins the columns by
 * index at compile time into two constant tables, one for starting applets and one for help. Every
 * look-up goes through one binary search over a table, so the order by name is a condition for
 * correct results and is checked when the file is compiled. A name that is not found ends as a
 * null handler, a null help text or the filtered profile, depending on the caller.
 */
#include "program/applet_table.h"

#include <algorithm>
#include <array>

#include "archive/archive_applets.h"
#include "fileutils/fileutils_applets.h"
#include "netconfig/netconfig_applets.h"
#include "nettools/nettools_applets.h"
#include "process/process_applets.h"
#include "program/frame_applets.h"
#include "storage/storage_applets.h"
#include "sysadmin/sysadmin_applets.h"
#include "text/text_applets.h"

namespace kez {

namespace {

// The names are kept together in one block, so that the binary search of a
// start-up reads a page or two instead of literals spread through the binary.
constexpr char kNameBytes[] =
#define KEZ_APPLET(name, handler, help, profile) name "\0"
#include "program/applet_list.inc"
#undef KEZ_APPLET
    ;

// Row i here, in kProfiles, in kHelpTexts and in kNameBytes is the same applet only because each
// expansion reads the same list in the same order.
constexpr Applet kHandlers[] = {
#define KEZ_APPLET(name, handler, help, profile) handler,
#include "program/applet_list.inc"
#undef KEZ_APPLET
};

constexpr AppletProfile kProfiles[] = {
#define KEZ_APPLET(name, handler, help, profile) AppletProfile::profile,
#include "program/applet_list.inc"
#undef KEZ_APPLET
};

constexpr const char* kHelpTexts[] = {
#define KEZ_APPLET(name, handler, help, profile) help,
#include "program/applet_list.inc"
#undef KEZ_APPLET
};

constexpr size_t kAppletCount = std::size(kHandlers);

// The i-th name of kNameBytes.
constexpr std::array<std::string_view, kAppletCount> kNames = [] {
  std::array<std::string_view, kAppletCount> names{};
  size_t at = 0;
  for (size_t i = 0; i < kAppletCount; ++i) {
    // Each name ends at its own zero byte: for "ab\0cd\0" the first pass takes length 2 at 0, and
    // the next starts at 3.
    size_t len = 0;
    while (kNameBytes[at + len] != '\0') ++len;
    names[i] = std::string_view(kNameBytes + at, len);
    at += len + 1;
  }
  return names;
}();

constexpr std::array<AppletEntry, kAppletCount> kApplets = [] {
  std::array<AppletEntry, kAppletCount> table{};
  for (size_t i = 0; i < kAppletCount; ++i) table[i] = {kNames[i], kHandlers[i], kProfiles[i]};
  return table;
}();

constexpr std::array<AppletHelpEntry, kAppletCount> kAppletHelp = [] {
  std::array<AppletHelpEntry, kAppletCount> table{};
  for (size_t i = 0; i < kAppletCount; ++i) table[i] = {kNames[i], kHelpTexts[i]};
  return table;
}();

template <class T, size_t N>
constexpr bool sortedUnique(const std::array<T, N>& table) {
  for (size_t i = 1; i < N; ++i)
    if (!(table[i - 1].name < table[i].name)) return false;
  return true;
}
// This covers kAppletHelp as well, since both tables take their names from kNames in the same
// order.
static_assert(sortedUnique(kApplets), "applet_list.inc must be sorted by name without repeats");

// Hot: part of every start (see kezMain).
template <class T>
[[gnu::hot]] const T* find(std::span<const T> table, std::string_view name) {
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const T& e, std::string_view n) { return e.name < n; });
  // The search gives the first entry not less than name, which may be a greater neighbour or the
  // end, so equality is still to be tested.
  if (it != table.end() && it->name == name) return &*it;
  return nullptr;
}

}  // namespace

std::span<const AppletEntry> applets() { return kApplets; }
std::span<const AppletHelpEntry> appletHelp() { return kAppletHelp; }

[[gnu::hot]] Applet findApplet(std::string_view name) {
  const AppletEntry* e = find(applets(), name);
  return e ? e->handler : nullptr;
}

const char* findAppletHelp(std::string_view name) {
  const AppletHelpEntry* e = find(appletHelp(), name);
  return e ? e->text : nullptr;
}

namespace {
[[gnu::hot]] AppletProfile profileOf(std::string_view name) {
  const AppletEntry* e = find(applets(), name);
  // An unknown name falls back to kFiltered, so it never turns the filter off.
  return e ? e->profile : AppletProfile::kFiltered;
}
}  // namespace

bool appletNeedsUnrestrictedSyscalls(std::string_view name) {
  return profileOf(name) != AppletProfile::kFiltered;
}

[[gnu::hot]] HardeningProfile hardeningForApplet(std::string_view name, bool seccompOption,
                                                 pid_t pid) {
  return hardeningForProfile(profileOf(name), seccompOption, pid);
}

}  // namespace kez

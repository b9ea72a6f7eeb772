// The command line of top: the options record with its constant defaults,
// the splitting of clustered short options, the value readers and the sort
// keys. Everything here runs once, before the first sample.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "process/proc_model.h"

namespace kez {

// A unit of memory figures: 1024 to the power value + 1.
struct TopMemoryUnit {
  uint8_t value = 0;
  std::string_view label() const;
  uint64_t divisor() const { return uint64_t{1} << (10 * (value + 1)); }
  // The label's first letter in lower case.
  char suffix() const;
  bool operator==(const TopMemoryUnit&) const = default;
};
inline constexpr TopMemoryUnit kTopKiB{0}, kTopMiB{1}, kTopGiB{2}, kTopTiB{3}, kTopPiB{4},
    kTopEiB{5};

// The user filter of -u (effective ID only) and -U (any of the four IDs).
struct TopUserFilter {
  uint32_t uid = 0;
  bool any = false;
  bool invert = false;
  bool matches(const ProcessInfo& p) const;
};

enum class TopSortKey : uint8_t {
  kCPU,
  kPID,
  kPPID,
  kUID,
  kUser,
  kPriority,
  kNice,
  kThreads,
  kTime,
  kMemory,
  kVirt,
  kRes,
  kShared,
  kState,
  kCommand,
};

// The names -O lists, in its order.
extern const std::array<std::string_view, 16> kTopFieldNames;

struct TopOptions {
  bool batch = false;
  bool commandLines = false;
  bool threads = false;
  bool hideIdle = false;
  bool cumulative = false;
  bool perCPU = false;
  int64_t iterations = 0;         // 0: no limit
  int64_t delay = 3'000'000'000;  // nanoseconds
  TopMemoryUnit summaryUnit = kTopMiB;
  TopMemoryUnit taskUnit = kTopKiB;
  TopSortKey sortField = TopSortKey::kCPU;
  bool sortDescending = true;
  PidSet pids;
  bool pidsGiven = false;
  std::shared_ptr<const TopUserFilter> user;
  int64_t width = 0;
  bool widthGiven = false;
  bool listFields = false;
  bool version = false;
  bool help = false;
  bool applyDefaults = false;
};

// The record every parse starts from.
TopOptions topDefaults();

// Splits clusters ("-bn5" to -b -n 5); the value of an option that takes one
// is copied whole, whatever it looks like. No errors.
std::vector<std::string> expandTopShortOptions(const std::vector<std::string>& args);
bool topShortOptionNeedsValue(std::string_view arg);
bool topLongOptionNeedsValue(std::string_view arg);

// The whole command line; on error the record is not to be used. selfPid
// stands for the PID 0 of -p; passwdPath is the account file for -u and -U.
Result<TopOptions> parseTopOptions(const std::vector<std::string>& args, int64_t selfPid,
                                   const std::string& passwdPath = "/etc/passwd");

Result<int64_t> parseTopDelay(std::string_view text);
Result<int64_t> parseTopIterations(std::string_view text);
Result<int64_t> parseTopWidth(std::string_view text);
Error addTopPIDs(PidSet* pids, std::string_view text, int64_t selfPid);
Result<TopUserFilter> parseTopUserFilter(std::string_view text, bool any,
                                         const std::string& passwdPath = "/etc/passwd");
Result<TopMemoryUnit> parseTopMemoryUnit(std::string_view text, bool allowExa);

struct TopSort {
  TopSortKey key = TopSortKey::kCPU;
  bool descending = true;
};
Result<TopSort> parseTopSort(std::string_view text);

extern const char kTopHelp[];

}  // namespace kez

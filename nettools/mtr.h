// mtr: repeated route probing with per-hop statistics, shown as a one-shot
// report or as a live full-screen table.
//
// One thread probes, keeps the statistics and draws. The only other threads
// are the key reader of the live display and the reverse lookups started
// for it, which touch nothing but their queue and the name cache.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "frame/bytes.h"
#include "frame/error.h"
#include "frame/output.h"
#include "frame/terminal.h"

namespace kez {

// The settings of one mtr run.
struct MtrOptions {
  int cycles = 0;       // -c: sweeps, 0 unlimited (live display only)
  int maxHops = 30;     // -m: 1 to 255
  int firstHop = 1;     // -f: 1 to 255
  int packetSize = 56;  // -s: data bytes after the ICMP header, 16 to 1400
  std::chrono::nanoseconds interval = std::chrono::seconds(1);  // -i: between sweeps
  std::chrono::nanoseconds timeout = std::chrono::seconds(1);   // -Z: per probe
  int family = 0;                                               // -4, -6; 0 either
  bool numeric = false;                                         // -n: addresses, no names
  bool showIPs = false;                                         // -b: names with their addresses
  bool report = false;                                          // -r, -w
  bool wide = false;  // -w: host column as wide as the widest name
  bool udp = false;   // -u: UDP probes only
  bool icmp = false;  // -I: ICMP echo probes, failing when no ICMP socket opens
};

inline constexpr std::string_view kMtrApplet = "mtr";

// The option words that take a value.
extern const std::array<std::string_view, 12> mtrValueOptions;

// The host and the options, or the command-line error.
Result<std::string> parseMtrOptions(const std::vector<std::string>& args, MtrOptions* options);

struct MtrSplitOption {
  std::string option, value;
  bool ok = false;
};
// A value option that carries its own value: "--name=value", or the first
// two bytes of "-cVALUE" (so -c=5 has the value "=5").
MtrSplitOption splitMtrOption(std::string_view word);

// Sets the field of value option as written to value, checked.
Error applyMtrValue(MtrOptions* options, std::string_view option, std::string_view value);
// An integer from lo to hi.
Error assignMtrCount(int* field, std::string_view option, std::string_view value, int lo, int hi);
// Seconds from lo to hi, kept as nanoseconds.
Error assignMtrSeconds(std::chrono::nanoseconds* field, std::string_view option,
                       std::string_view value, double lo, double hi);

// The statistics of one hop; times in milliseconds.
struct MtrHop {
  std::string address;  // who answered last, "" until someone did
  int sent = 0;
  int received = 0;
  double last = 0, best = 0, worst = 0;
  double total = 0, totalOfSquares = 0;

  void record(std::string_view from, std::chrono::nanoseconds delay);
  double loss() const;
  double average() const;
  double stdev() const;  // the sample standard deviation
  // Loss%, Snt, Last, Avg, Best, Wrst, StDev: 43 characters while they fit.
  std::string fields() const;
};

// The statistics heading over MtrHop::fields.
inline constexpr std::string_view kMtrStatsHeading = " Loss%   Snt   Last   Avg  Best  Wrst StDev";

// Reverse names, each address looked up at most once per run. Shared with
// the lookup tasks of the live display, which may outlive the run.
class MtrResolver : public std::enable_shared_from_this<MtrResolver> {
 public:
  // The platform's reverse lookup: the names of an address, or an error.
  using Lookup = std::function<Result<std::vector<std::string>>(const std::string& address)>;

  // The name of address: cached at once; else with wait looked up now, and
  // without it a lookup task started (once) and the address itself for now.
  std::string name(const std::string& address, bool wait);
  // Looks address up, stores the result and returns it: the first name
  // without one final ".", or the address when there is none.
  std::string lookup(const std::string& address);

  Lookup reverse;  // the system resolver unless set
  std::mutex mutex;
  std::map<std::string, std::string> names;
  std::set<std::string> pending;
};
std::shared_ptr<MtrResolver> newMtrResolver();

class MtrProber;
class MtrKeyQueue;

// One run.
struct MtrSession {
  MtrOptions opts;
  std::string host;  // as typed
  Bytes target;
  int family = 4;
  std::string localName;     // the host name, or "localhost"
  std::string localIP;       // our address towards the target, or ""
  std::vector<MtrHop> hops;  // entry i for hop limit i + 1
  int limit = 0;             // the highest hop limit a sweep probes
  int sequence = 0;          // the label of the last probe
  bool found = false;        // the target answered since the start or reset
  std::shared_ptr<MtrResolver> resolver;
  std::chrono::system_clock::time_point started;

  // One sweep; afterHop (when given) runs after every hop and ends the sweep
  // by returning false. The error of a failed probe.
  Error probeCycle(MtrProber& prober, const std::function<bool()>& afterHop = {});
  // Clears every count and found; addresses, limit and sequence stay.
  void reset();
  // The host column of hop: "???", the address, or its name.
  std::string hopName(const MtrHop& hop) const;
  // First and one past the last hop index to show.
  std::pair<int, int> displayRange() const;
  // The report's host column width.
  int hostColumn() const;
  // Whether names are waited for (the report) or filled in later (live).
  bool waitForNames = true;

  // The live display (mtr_live.cc): the whole screen, and its second line.
  struct LiveState;
  std::string liveFrame(const LiveState& state) const;
  std::string liveFrame(const LiveState& state, TerminalDimensions dims,
                        std::chrono::system_clock::time_point now) const;
  std::string liveHeader(int width, std::chrono::system_clock::time_point now) const;
  // Acts on one key.
  void applyKey(uint8_t key, LiveState& state);
  // Serves keys for span (only those already queued when span is 0) or
  // until quit, calling redraw after each key.
  void waitKeys(MtrKeyQueue& keys, LiveState& state, std::chrono::nanoseconds span,
                const std::function<void()>& redraw);
};

// The flags of the live display, owned by the probing thread.
struct MtrSession::LiveState {
  bool quit = false;
  bool paused = false;
  bool showHelp = false;
  // A stop left the screen (cleared, cursor shown): the next frame starts
  // from a cleared screen with the cursor hidden again.
  bool resumed = false;
};
using MtrLiveState = MtrSession::LiveState;

MtrSession newMtrSession(std::string host, Bytes target, int family, const MtrOptions& opts);
// The local address a datagram to target leaves from, or "".
std::string mtrSourceAddress(ByteView target);

// Cycles sweeps, then the report on standard output; the exit status.
int runMtrReport(MtrSession& session, MtrProber& prober);
// The report; the first write error.
Error writeMtrReport(Writer& out, const MtrSession& session);
// The report's time layout: 2024-05-01T10:20:30+0200 in local time.
std::string mtrTime(std::chrono::system_clock::time_point t);

// Text helpers, widths in bytes.
std::string mtrCenter(std::string_view text, int width);
std::string mtrPad(std::string_view text, int width);
std::string mtrClip(std::string_view text, int width);

// Single key bytes from standard input, read by a task of their own; closed
// at the end of input or a read error. A wake-up (the process went on from a
// stop) is taken before any key.
class MtrKeyQueue {
 public:
  static constexpr size_t kCapacity = 16;
  enum class Take { key, none, closed, woken };
  // Adds a key, waiting while the queue is full.
  void push(uint8_t key);
  void close();
  void wake();
  // The next key, waiting until deadline at most.
  Take take(uint8_t* key, std::chrono::steady_clock::time_point deadline);
  // The next key only if one is queued.
  Take poll(uint8_t* key);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<uint8_t> keys_;
  bool closed_ = false;
  bool woken_ = false;
};

// Starts the key reader on fd (standard input). With resumeFd (a terminal
// guard's readerResumeFd, open for the life of the process) it also wakes
// the queue when the process went on from a stop.
std::shared_ptr<MtrKeyQueue> mtrKeyReader(int fd = 0, int resumeFd = -1);

// The live display; the exit status.
int runMtrLive(MtrSession& session, MtrProber& prober);

extern const char* const mtrHelpLines[8];

}  // namespace kez

// mtr's live display: a full-screen table redrawn after every probe and
// every key, with single-key commands served between the probes.
#include <unistd.h>

#include <optional>
#include <thread>
#include <utility>

#include "frame/terminal_guard.h"
#include "netconfig/ip_literal.h"
#include "nettools/mtr.h"
#include "nettools/mtr_probe.h"

namespace kez {

// Probes, draws and acts on keys in one thread, while a detached reader passes typed bytes to it
// through a bounded queue. That queue is served after every hop and between sweeps: each key
// changes the session or the display flags, and the next frame is built from both. Session and
// flags therefore need no lock against the reader. The terminal mode must be taken before the
// reader starts, and is given back before a probe error is reported.
const char* const mtrHelpLines[8] = {
    "Command:",
    "  h ?    this help",
    "  n      toggle DNS resolution on and off",
    "  p      pause probing (SPACE resumes)",
    "  r      restart statistics",
    "  q      quit",
    "",
    "Press any key to continue ...",
};

// ---- the key queue ----

void MtrKeyQueue::push(uint8_t key) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Closing also ends this wait, so a reader blocked on a full queue gets out; its key is then
  // dropped.
  changed_.wait(lock, [&] { return keys_.size() < kCapacity || closed_; });
  if (closed_) return;
  keys_.push_back(key);
  // One condition variable serves both a pusher waiting for room and a taker waiting for a key, so
  // all waiters are notified.
  changed_.notify_all();
}

void MtrKeyQueue::wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  woken_ = true;
  changed_.notify_all();
}

void MtrKeyQueue::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

MtrKeyQueue::Take MtrKeyQueue::take(uint8_t* key, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return !keys_.empty() || closed_ || woken_; });
  // A flag, not a count: several wakes before the next take are reported once, and queued keys
  // stay for later calls.
  if (woken_) {
    woken_ = false;
    return Take::woken;
  }
  if (!keys_.empty()) {
    *key = keys_.front();
    keys_.pop_front();
    changed_.notify_all();
    return Take::key;
  }
  // Reached with no key left, so keys typed before the end of input still act before the close is
  // seen.
  return closed_ ? Take::closed : Take::none;
}

MtrKeyQueue::Take MtrKeyQueue::poll(uint8_t* key) {
  // The predicate is tested before any waiting, so a deadline long past still yields a queued key.
  return take(key, std::chrono::steady_clock::time_point::min());
}

std::shared_ptr<MtrKeyQueue> mtrKeyReader(int fd, int resumeFd) {
  auto queue = std::make_shared<MtrKeyQueue>();
  // Not stopped when the display ends: a blocked read cannot be called back,
  // and the process ends soon after. The terminal guard's signals stay with
  // the display's thread.
  GuardSignalsBlocked forTheReader;
  // The thread inherits the signal mask in force at its creation, so the blocking object must
  // already exist. The captured shared_ptr keeps the queue alive after the display has let go of
  // it.
  std::thread([queue, fd, resumeFd] {
    for (;;) {
      Result<int> key = readTerminalByte(fd, resumeFd);
      if (!key.ok()) break;
      if (key.value == RawModeGuard::kCameBack) {
        queue->wake();
        continue;
      }
      queue->push(static_cast<uint8_t>(key.value));
    }
    queue->close();
  }).detach();
  return queue;
}

// ---- keys ----

void MtrSession::applyKey(uint8_t key, LiveState& st) {
  // 3 is the byte Ctrl-C sends when the terminal doesn't turn it into a signal.
  bool quitKey = key == 'q' || key == 'Q' || key == 3;
  // The key that closes the help page is used up, unless it quits: "hn" leaves numeric alone, "hq"
  // ends the run.
  if (st.showHelp) {
    st.showHelp = false;
    if (!quitKey) return;
  }
  switch (key) {
    case 'q':
    case 'Q':
    case 3: st.quit = true; break;
    case ' ': st.paused = false; break;
    case 'p':
    case 'P': st.paused = true; break;
    case 'h':
    case 'H':
    case '?': st.showHelp = true; break;
    case 'n':
    case 'N': opts.numeric = !opts.numeric; break;
    case 'r':
    case 'R': reset(); break;
    default: break;
  }
}

void MtrSession::waitKeys(MtrKeyQueue& keys, LiveState& st, std::chrono::nanoseconds span,
                          const std::function<void()>& redraw) {
  // Fixed once, so keys handled on the way don't lengthen the wait.
  auto deadline = std::chrono::steady_clock::now() + span;
  while (!st.quit) {
    uint8_t key = 0;
    MtrKeyQueue::Take got =
        std::chrono::steady_clock::now() < deadline ? keys.take(&key, deadline) : keys.poll(&key);
    if (got == MtrKeyQueue::Take::none) return;
    // A closed, empty queue answers at once every time, so going on would spin until the deadline.
    if (got == MtrKeyQueue::Take::closed) {
      st.quit = true;
      return;
    }
    if (got == MtrKeyQueue::Take::woken) {
      // Set before redraw, which clears the screen when it finds the flag.
      st.resumed = true;
      redraw();
      continue;
    }
    applyKey(key, st);
    redraw();
  }
}

// ---- the frame ----

std::string MtrSession::liveHeader(int w, std::chrono::system_clock::time_point now) const {
  std::string left = localName;
  if (!localIP.empty()) left.append(" (").append(localIP).append(")");
  left.append(" -> ").append(host).append(" (").append(formatIP(target)).append(")");
  std::string time = mtrTime(now);
  // With w 99, a left part of 36 and a time of 24 bytes, 39 blanks put the time at the right edge.
  // Signed, because long names can make it negative.
  int room = w - static_cast<int>(left.size()) - static_cast<int>(time.size());
  if (room >= 1) return left + std::string(static_cast<size_t>(room), ' ') + time;
  return mtrClip(left + " " + time, w);
}

std::string MtrSession::liveFrame(const LiveState& st) const {
  return liveFrame(st, terminalDimensions(1), std::chrono::system_clock::now());
}

std::string MtrSession::liveFrame(const LiveState& st, TerminalDimensions dims,
                                  std::chrono::system_clock::time_point now) const {
  int w = 79;
  int height = 23;
  if (dims.ok) {
    // The spare column avoids wrapping at the right edge; the spare row keeps the last line's CR
    // LF from scrolling the screen.
    w = dims.cols - 1;
    height = dims.rows - 1;
  }
  // Leaves 8 columns for the host beside the 43 of statistics, and keeps the blank counts below
  // from going negative.
  w = std::max(w, 51);
  std::vector<std::string> lines;
  lines.push_back(mtrCenter("My traceroute  [kez]", w));
  lines.push_back(liveHeader(w, now));
  std::string keysLine = "Keys:  Help   Toggle DNS   Restart statistics   Pause   quit";
  if (st.paused) keysLine += "   [paused]";
  lines.push_back(keysLine);
  if (st.showHelp) {
    lines.emplace_back();
    for (const char* l : mtrHelpLines) lines.emplace_back(l);
  } else {
    int c = w - 43;
    lines.push_back(std::string(static_cast<size_t>(c), ' ') + "   Packets               Pings");
    lines.push_back(" Host" + std::string(static_cast<size_t>(w - 48), ' ') +
                    std::string(kMtrStatsHeading));
    auto [first, end] = displayRange();
    // The five heading lines count towards height: 24 terminal rows give 23 lines, so 18 hops at
    // most.
    for (int i = first; i < end && static_cast<int>(lines.size()) < height; ++i) {
      const MtrHop& h = hops[static_cast<size_t>(i)];
      std::string row = strf("%2d. ", i + 1) + hopName(h);
      lines.push_back(mtrClip(mtrPad(row, c), c) + h.fields());
    }
  }
  std::string out = "\033[H";
  // Overwriting and erasing each line's tail removes old text without blanking the whole screen
  // first.
  for (const std::string& l : lines) out.append(mtrClip(l, w)).append("\033[K\r\n");
  out.append("\033[J");
  return out;
}

// ---- the display ----

int runMtrLive(MtrSession& s, MtrProber& prober) {
  // Raw mode, and the first frame, only once the group has the terminal: a
  // run started in the background waits as a stopped job, also where
  // SIGTTOU is ignored and a setting from there would go through.
  std::optional<RawModeGuard> taken;
  taken.emplace(0, rawSettings, "\033[2J\033[H\033[?25h");
  if (Error e = taken->takeMode()) {
    taken.reset();
    // 0 means unlimited, and a report is written only after its last sweep.
    if (s.opts.cycles == 0) s.opts.cycles = 10;
    return runMtrReport(s, prober);
  }
  RawModeGuard& guard = *taken;
  // A slow reverse lookup must not hold up drawing; the address is shown until the name arrives.
  s.waitForNames = false;
  auto put = [](std::string_view text) { (void)writeAll(1, text, "standard output"); };
  put("\033[?25l\033[2J");
  MtrLiveState st;
  std::shared_ptr<MtrKeyQueue> keys = mtrKeyReader(0, guard.readerResumeFd());
  // A job continued in the background stops again here, before it draws.
  auto redraw = [&] {
    const bool back = guard.returnToForeground();
    // The exchange stands first so the flag is cleared even when back is true; otherwise the next
    // frame would clear the screen again.
    if (std::exchange(st.resumed, false) || back) put("\033[?25l\033[2J");
    put(s.liveFrame(st));
  };
  redraw();

  // After each hop: draw, serve the keys already typed, hold while paused.
  auto afterHop = [&] {
    redraw();
    // Pausing holds the sweep here, between two hops, and SPACE continues it with the next one.
    s.waitKeys(*keys, st, std::chrono::nanoseconds(0), redraw);
    while (st.paused && !st.quit) s.waitKeys(*keys, st, std::chrono::seconds(1), redraw);
    return !st.quit;
  };
  Error err;
  int sweeps = 0;
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    if (st.quit || (s.opts.cycles != 0 && sweeps >= s.opts.cycles)) break;
    auto now = std::chrono::steady_clock::now();
    // The first sweep is due at once. Later, keys are served for whatever is left of the interval,
    // or just drained if the sweep overran it.
    s.waitKeys(*keys, st, due > now ? due - now : std::chrono::nanoseconds(0), redraw);
    // Counted from the start of this sweep, so a late one shifts the schedule instead of causing a
    // burst to catch up.
    due = std::chrono::steady_clock::now() + s.opts.interval;
    if (st.quit) break;
    err = s.probeCycle(prober, afterHop);
    ++sweeps;
    if (err) break;
  }
  put("\033[2J\033[H\033[?25h");
  // Releases the terminal first, so the error message is printed under the restored settings.
  taken.reset();
  if (err) return reportError(kMtrApplet, err);
  return 0;
}

}  // namespace kez

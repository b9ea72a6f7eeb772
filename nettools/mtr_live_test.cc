#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nettools/mtr.h"
#include "tests/cli.h"
#include "tests/namespaces.h"
#include "tests/screen.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

const std::string kTitle = "My traceroute  [kez]";
const std::string kKeys = "Keys:  Help   Toggle DNS   Restart statistics   Pause   quit";

// A run towards 10.0.0.9 with hops hops probed once each, shown by address.
MtrSession probedSession(int hops) {
  MtrOptions o;
  o.numeric = true;
  MtrSession s = newMtrSession("target", {10, 0, 0, 9}, 4, o);
  s.localName = "here";
  s.localIP = "10.0.0.1";
  for (int i = 0; i < hops; ++i) {
    s.hops[static_cast<size_t>(i)].sent = 1;
    s.hops[static_cast<size_t>(i)].record(strf("10.0.%d.1", i + 1), std::chrono::milliseconds(2));
  }
  return s;
}

// The lines of a frame, checking its framing: cursor home first, every line
// ended by erase-to-end and CR LF, erase-below last.
std::vector<std::string> frameLines(const std::string& frame) {
  std::vector<std::string> out;
  EXPECT_TRUE(frame.starts_with("\033[H"));
  EXPECT_TRUE(frame.ends_with("\033[K\r\n\033[J"));
  std::string_view rest(frame);
  rest.remove_prefix(3);
  rest.remove_suffix(3);
  for (size_t end; (end = rest.find("\033[K\r\n")) != std::string_view::npos;) {
    out.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 5);
  }
  EXPECT_EQ(rest, "");
  return out;
}

TEST(MtrLiveFrame, Layout) {
  MtrSession s = probedSession(30);
  MtrLiveState st;
  auto now = std::chrono::system_clock::now();
  const std::string time = mtrTime(now);

  // 100 columns: w 99, the title centred, the time ending at column 99.
  std::vector<std::string> l = frameLines(s.liveFrame(st, {30, 100, true}, now));
  ASSERT_EQ(l.size(), 29u);  // 5 heading lines and 24 hop rows
  EXPECT_EQ(l[0], std::string(39, ' ') + kTitle);
  std::string left = "here (10.0.0.1) -> target (10.0.0.9)";
  EXPECT_EQ(l[1], left + std::string(99 - left.size() - time.size(), ' ') + time);
  EXPECT_EQ(l[2], kKeys);
  EXPECT_EQ(l[3], std::string(56, ' ') + "   Packets               Pings");
  EXPECT_EQ(l[4], " Host" + std::string(51, ' ') + std::string(kMtrStatsHeading));
  EXPECT_EQ(l[5], mtrPad(" 1. 10.0.1.1", 56) + s.hops[0].fields());
  EXPECT_EQ(l[28], mtrPad("24. 10.0.24.1", 56) + s.hops[23].fields());

  // 40 columns and 24 rows: w 51 anyway, 23 lines, so 18 hop rows.
  l = frameLines(s.liveFrame(st, {24, 40, true}, now));
  ASSERT_EQ(l.size(), 23u);
  EXPECT_EQ(l[0], std::string(15, ' ') + kTitle);
  for (const std::string& line : l) EXPECT_LE(line.size(), 51u) << line;
  EXPECT_EQ(l[22], "18. 10.0" + s.hops[17].fields());

  // No window size: 79 columns and 23 lines.
  l = frameLines(s.liveFrame(st, {}, now));
  ASSERT_EQ(l.size(), 23u);
  EXPECT_EQ(l[0], std::string(29, ' ') + kTitle);
  EXPECT_EQ(l[4].size(), 79u);

  // A header wider than w: the left part, one blank and the time, cut.
  s.localName = std::string(60, 'h');
  std::string wide = s.localName + " (10.0.0.1) -> target (10.0.0.9) " + time;
  EXPECT_EQ(s.liveHeader(79, now), wide.substr(0, 79));
  s.localIP = "";
  s.localName = "here";
  EXPECT_EQ(s.liveHeader(60, now),
            "here -> target (10.0.0.9)" + std::string(60 - 25 - time.size(), ' ') + time);

  // Paused, and the help page in place of the table.
  st.paused = true;
  st.showHelp = true;
  l = frameLines(s.liveFrame(st, {30, 100, true}, now));
  ASSERT_EQ(l.size(), 12u);
  EXPECT_EQ(l[2], kKeys + "   [paused]");
  EXPECT_EQ(l[3], "");
  EXPECT_EQ(l[4], "Command:");
  EXPECT_EQ(l[10], "");
  EXPECT_EQ(l[11], "Press any key to continue ...");
}

TEST(MtrLiveKeys, Apply) {
  struct Row {
    std::string keys;
    std::string want;  // "quit paused help numeric sent-of-hop-1"
  };
  const Row rows[] = {
      {"p", "0 1 0 1 1"},  {"P ", "0 0 0 1 1"},   {"h", "0 0 1 1 1"},       {"?x", "0 0 0 1 1"},
      {"Hn", "0 0 0 1 1"}, {"hp", "0 0 0 1 1"},   {"hq", "1 0 0 1 1"},      {"h\x03", "1 0 0 1 1"},
      {"Q", "1 0 0 1 1"},  {"\x03", "1 0 0 1 1"}, {"n", "0 0 0 0 1"},       {"nN", "0 0 0 1 1"},
      {"r", "0 0 0 1 0"},  {"R", "0 0 0 1 0"},    {"x\x1b[A", "0 0 0 1 1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.keys);
    MtrSession s = probedSession(3);
    s.limit = 3;
    MtrLiveState st;
    for (char k : r.keys) s.applyKey(static_cast<uint8_t>(k), st);
    EXPECT_EQ(
        strf("%d %d %d %d %d", st.quit, st.paused, st.showHelp, s.opts.numeric, s.hops[0].sent),
        r.want);
    EXPECT_EQ(s.limit, 3);  // a reset keeps it
  }
}

TEST(MtrLiveKeys, QueueAndWait) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // More than the queue holds: the reader waits for room.
  std::string typed = "pnpnpnpnpnpnpnpnpnpq";
  ASSERT_EQ(write(p[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  close(p[1]);
  std::shared_ptr<MtrKeyQueue> keys = mtrKeyReader(p[0]);
  std::string got;
  uint8_t k = 0;
  for (;;) {
    MtrKeyQueue::Take t = keys->take(&k, std::chrono::steady_clock::now() + std::chrono::hours(1));
    if (t == MtrKeyQueue::Take::closed) break;
    ASSERT_EQ(t, MtrKeyQueue::Take::key);
    got.push_back(static_cast<char>(k));
  }
  EXPECT_EQ(got, typed);
  close(p[0]);

  // waitKeys: the keys already queued, one redraw each, then the end of
  // input quits.
  MtrKeyQueue q;
  q.push('p');
  q.push('n');
  MtrSession s = probedSession(1);
  MtrLiveState st;
  int redraws = 0;
  s.waitKeys(q, st, std::chrono::nanoseconds(0), [&] { ++redraws; });
  EXPECT_EQ(redraws, 2);
  EXPECT_TRUE(st.paused);
  EXPECT_FALSE(s.opts.numeric);
  EXPECT_FALSE(st.quit);
  q.push(' ');
  q.close();
  s.waitKeys(q, st, std::chrono::hours(1), [&] { ++redraws; });
  EXPECT_EQ(redraws, 3);
  EXPECT_FALSE(st.paused);
  EXPECT_TRUE(st.quit);
  // Nothing queued and no time: back at once.
  MtrKeyQueue empty;
  MtrLiveState fresh;
  s.waitKeys(empty, fresh, std::chrono::nanoseconds(0), [&] { ++redraws; });
  EXPECT_EQ(redraws, 3);
  EXPECT_FALSE(fresh.quit);
}

// mtr on a 100 by 30 screen inside a network namespace of the test, where
// 127.0.0.1 is called loop.example.
class MtrScreenTest : public test::ScreenTest {
 protected:
  bool enter() {
    test::NetNamespaceOptions o;
    o.hosts = "127.0.0.1\tloop.example\n";
    std::optional<test::NetNamespace> made = test::NetNamespace::make(dir(), o);
    if (!made) return false;
    ns_ = std::make_unique<test::NetNamespace>(std::move(*made));
    screenOptions(ns_->join());
    return true;
  }
  void start(const std::string& mtrArgs) {
    startScreen("stty -g > before; " + test::kezCommand() + " mtr " + mtrArgs +
                    "; echo $? > status; stty -g > a; mv a after; read x",
                100, 30);
  }
  // Hop 1's row: number, host, loss, sent, ...; empty when not shown.
  static std::vector<std::string> hopRow(const std::vector<std::string>& rows) {
    std::vector<std::string> f;
    for (const std::string& r : rows) {
      if (!r.starts_with(" 1. ")) continue;
      std::stringstream in(r);
      for (std::string w; in >> w;) f.push_back(w);
      break;
    }
    return f;
  }
  static std::string host(const std::vector<std::string>& rows) {
    std::vector<std::string> f = hopRow(rows);
    return f.size() == 9 ? f[1] : "";
  }
  static int sent(const std::vector<std::string>& rows) {
    std::vector<std::string> f = hopRow(rows);
    return f.size() == 9 ? std::stoi(f[3]) : -1;
  }
  // Sends key and waits until the screen shows the state.
  ::testing::AssertionResult press(const std::string& key,
                                   const std::function<bool(const std::vector<std::string>&)>& pred,
                                   const std::string& what,
                                   std::vector<std::string>* last = nullptr) {
    keys({key});
    return shows(pred, what, last);
  }

  std::unique_ptr<test::NetNamespace> ns_;
};

NAMESPACE_TEST_F(MtrScreenTest, ShowsAndEndsAfterTheCycles) {
  if (!enter()) return;
  start("-n -c 3 -i 2 127.0.0.1");
  std::vector<std::string> last;
  ASSERT_TRUE(shows(
      [](const auto& rows) {
        return rows[0] == std::string(39, ' ') + kTitle && rows[2].starts_with(kKeys) &&
               host(rows) == "127.0.0.1";
      },
      "the table with hop 1", &last));
  EXPECT_TRUE(last[1].starts_with("kez-test (127.0.0.1) -> 127.0.0.1 (127.0.0.1) ")) << last[1];
  ASSERT_TRUE(test::waitUntil([&] { return exists("after"); }));
  EXPECT_EQ(readFile("status"), "0\n");
  EXPECT_EQ(readFile("before"), readFile("after"));
  for (const std::string& row : screen()) EXPECT_EQ(row, "");
  EXPECT_EQ(tmux({"display", "-p", "#{cursor_flag}"}).out, "1\n");
  keys({"Enter"});
  EXPECT_TRUE(finished());
}

NAMESPACE_TEST_F(MtrScreenTest, Keys) {
  if (!enter()) return;
  start("-n -c 100000 -i 0.05 127.0.0.1");
  ASSERT_TRUE(shows([](const auto& rows) { return sent(rows) >= 3; }, "a few sweeps"));

  // Paused: the mark shows and probing stops after the hop under way.
  std::vector<std::string> last;
  ASSERT_TRUE(press(
      "p", [](const auto& rows) { return rows[2] == kKeys + "   [paused]"; }, "the pause mark",
      &last));
  int before = sent(last);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(press(
        "h", [](const auto& rows) { return rows[4] == "Command:"; }, "help"));
    ASSERT_TRUE(press(
        "x", [](const auto& rows) { return sent(rows) >= 0; }, "the table", &last));
  }
  EXPECT_LE(sent(last), before + 1);
  EXPECT_EQ(last[2], kKeys + "   [paused]");  // x only closed the help page
  int paused = sent(last);
  ASSERT_TRUE(press(
      "Space", [&](const auto& rows) { return rows[2] == kKeys && sent(rows) > paused + 2; },
      "probing again"));

  // The help page, and a key that only closes it.
  ASSERT_TRUE(press(
      "h",
      [](const auto& rows) {
        return rows[4] == "Command:" && rows[11] == "Press any key to continue ...";
      },
      "the help page"));
  ASSERT_TRUE(press(
      "n", [](const auto& rows) { return hopRow(rows).size() == 9; }, "the table"));
  ASSERT_TRUE(shows([](const auto& rows) { return host(rows) == "127.0.0.1"; }, "addresses"));

  // Names, then a restart of the statistics.
  ASSERT_TRUE(press(
      "n", [](const auto& rows) { return host(rows) == "loop.example"; },
      "the name from the hosts file"));
  // A restart while paused: at most the probe under way counts again, and
  // a hop not probed since shows no row.
  ASSERT_TRUE(shows([](const auto& rows) { return sent(rows) >= 5; }, "five probes"));
  ASSERT_TRUE(press(
      "p", [](const auto& rows) { return rows[2] == kKeys + "   [paused]"; }, "the pause mark"));
  ASSERT_TRUE(press(
      "r", [](const auto& rows) { return rows[4].starts_with(" Host") && sent(rows) <= 1; },
      "counts from zero"));
  ASSERT_TRUE(press(
      "Space", [](const auto& rows) { return rows[2] == kKeys && sent(rows) >= 3; },
      "counting again"));

  // h then q quits.
  keys({"h"});
  ASSERT_TRUE(shows([](const auto& rows) { return rows[4] == "Command:"; }, "help"));
  keys({"q"});
  ASSERT_TRUE(test::waitUntil([&] { return exists("after"); }));
  EXPECT_EQ(readFile("status"), "0\n");
  EXPECT_EQ(readFile("before"), readFile("after"));
  keys({"Enter"});
  EXPECT_TRUE(finished());
}

// Ended by a signal: the terminal settings and the screen come back, and
// the status is the signal's.
NAMESPACE_TEST_F(MtrScreenTest, SignalsRestoreTheTerminal) {
  if (!enter()) return;
  const struct {
    int sig;
    std::string status;
  } rows[] = {{SIGTERM, "143\n"}, {SIGHUP, "129\n"}, {SIGINT, "130\n"}};
  int n = 0;
  for (const auto& c : rows) {
    SCOPED_TRACE("signal " + std::to_string(c.sig));
    std::string where =
        startGuarded(test::kezCommand() + " mtr -n -i 0.05 127.0.0.1", n++, 100, 30);
    ASSERT_TRUE(shows([](const auto& rows) { return host(rows) == "127.0.0.1"; }, "hop 1"));
    expectSignalRestores(where, c.sig, c.status);
    if (HasFatalFailure()) return;
  }
}

// A hang-up: the terminal's other side closes, standard input ends, and the
// display quits with status 0.
CLI_TEST(MtrLive, EndOfInputQuits) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slave = ptsname(master);
  std::string command = "exec " + test::kezCommand() + " mtr -n 127.0.0.1";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Not the controlling terminal: the hang-up sends no signal.
    int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0 || dup2(fd, 0) < 0 || dup2(fd, 1) < 0) _exit(126);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  char buf[4096];
  while (seen.find(kTitle) == std::string::npos) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(seen.find(kTitle), std::string::npos);
  close(master);
  int status = 0;
  if (!test::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "mtr did not end with its input";
  }
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kez

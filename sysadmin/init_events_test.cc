// init's signal queue, filled by the process's own signals: what waits is
// taken in order of first arrival, once each, however many arrived.
#include "sysadmin/init_events.h"

#include <signal.h>

#include <string>
#include <vector>

#include "process/signal_names.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

std::string names(const std::vector<int>& signals) {
  std::string out;
  for (int sig : signals) out += signalName(sig) + " ";
  return out;
}

TEST(InitSignalQueue, EachSignalWaitsOnceInOrderOfFirstArrival) {
  // A boot that ended many entries: far more SIGCHLD than the queue could
  // ever hold one a signal, then the shutdown asked for.
  std::vector<int> manyChildren(1000, SIGCHLD);
  std::vector<int> childrenThenTerm = manyChildren;
  childrenThenTerm.push_back(SIGTERM);
  const struct {
    const char* name;
    std::vector<int> sent;
    std::vector<int> taken;
  } rows[] = {
      {"many children, then a restart", childrenThenTerm, {SIGCHLD, SIGTERM}},
      {"repeats kept at their first place",
       {SIGHUP, SIGCHLD, SIGHUP, SIGTERM, SIGCHLD, SIGTERM, SIGUSR2},
       {SIGHUP, SIGCHLD, SIGTERM, SIGUSR2}},
      {"nothing sent", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::unique_ptr<InitSignalQueue>> queue =
        InitSignalQueue::open({SIGCHLD, SIGHUP, SIGTERM, SIGUSR2});
    ASSERT_TRUE(queue.ok()) << queue.err.str();
    // The handler has run when raise returns: the signal is not blocked.
    for (int sig : row.sent) ASSERT_EQ(raise(sig), 0);
    std::vector<int> taken;
    for (int sig; (sig = queue.value->take()) != 0;) taken.push_back(sig);
    EXPECT_EQ(names(taken), names(row.taken));
  }
}

// Taken, a signal waits again at its next arrival; a shutdown's signal
// shows as waiting from its arrival until it is taken.
TEST(InitSignalQueue, ATakenSignalWaitsAgainAtItsNextArrival) {
  Result<std::unique_ptr<InitSignalQueue>> queue =
      InitSignalQueue::open({SIGCHLD, SIGHUP, SIGTERM, SIGUSR1});
  ASSERT_TRUE(queue.ok()) << queue.err.str();
  InitSignalQueue& q = *queue.value;
  ASSERT_EQ(raise(SIGCHLD), 0);
  ASSERT_EQ(raise(SIGHUP), 0);
  EXPECT_FALSE(initShutdownWaiting());
  ASSERT_EQ(raise(SIGUSR1), 0);
  EXPECT_TRUE(initShutdownWaiting());
  EXPECT_EQ(q.take(), SIGCHLD);
  ASSERT_EQ(raise(SIGCHLD), 0);
  EXPECT_EQ(q.take(), SIGHUP);
  EXPECT_TRUE(initShutdownWaiting());
  EXPECT_EQ(q.take(), SIGUSR1);
  EXPECT_FALSE(initShutdownWaiting());
  EXPECT_EQ(q.take(), SIGCHLD);
  EXPECT_EQ(q.take(), 0);
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_TRUE(initShutdownWaiting());
  EXPECT_EQ(q.take(), SIGTERM);
  EXPECT_FALSE(initShutdownWaiting());
}

}  // namespace
}  // namespace kez

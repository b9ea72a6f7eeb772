// A process of another local user, forked by the test: the last user of a
// terminal, or what a user left behind after logging out. It is the
// hostile side of a test, and it reports what it saw rather than asserting:
// its body runs as that user (no supplementary groups) in a session of its
// own with SIGHUP ignored, so a hang-up of a terminal it holds does not end
// it; it tells the test what it sees one line at a time and may wait for
// the test's word to go on. gtest assertions in the body count nowhere.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace kez::test {

class UserProcess {
 public:
  // Starts body as uid and gid (started() says whether it came to be).
  explicit UserProcess(const std::function<void(UserProcess&)>& body, uid_t uid = 1001,
                       gid_t gid = 1000);
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;
  // Kills and reaps the process, wherever it is.
  ~UserProcess();
  bool started() const { return pid_ > 0; }

  // In the process: tells the test line; waits for its word (ends the
  // process when the test has gone).
  void say(const std::string& line);
  void awaitGo();

  // In the test: waits until text was told (false when the process ended
  // or the deadline passed first); gives the word to go on; all told so far.
  bool awaitSaid(const std::string& text, double deadlineSeconds = 60);
  void go();
  const std::string& said() const { return said_; }

 private:
  pid_t pid_ = -1;
  int report_[2] = {-1, -1}, go_[2] = {-1, -1};
  std::string said_;
};

}  // namespace kez::test

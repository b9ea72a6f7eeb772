/*
 * Mounts faultfs for the length of one test body and turns what happened into a result or a skip.
 * The work runs in a forked child with its own mount namespace; that child forks the server, waits
 * for the mount, runs the body, unmounts and reaps the server. The server's errors come back
 * through a pipe, while the reason for a skip crosses to the test process in shared memory, since
 * the child cannot skip the test itself.
 */
#include "tests/fault_fs.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "tests/namespaces.h"

namespace kez::test {

namespace {

// The mount point as /proc/self/mountinfo writes it.
std::string mountinfoForm(const std::string& path) {
  // Blanks and backslashes become three-digit octal escapes, so a space turns into \040 and a path
  // stays one field when the line is split at blanks. The buffer fits the backslash, three digits
  // and the terminator.
  std::string s;
  for (char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char oct[5];
      snprintf(oct, sizeof oct, "\\%03o", static_cast<unsigned char>(c));
      s += oct;
    } else {
      s += c;
    }
  }
  return s;
}

bool faultFsMounted(const std::string& mountPoint) {
  std::istringstream in(readProcFile("/proc/self/mountinfo"));
  const std::string want = mountinfoForm(mountPoint);
  for (std::string line; std::getline(in, line);) {
    // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [TAGS...] - TYPE SOURCE ...
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    if (point != want) continue;
    // The number of tags before the separator varies, so the type is found by searching. The 13
    // characters compared include the blank after the type, which rules out longer type names.
    size_t dash = line.find(" - ");
    if (dash != std::string::npos && line.compare(dash + 3, 13, "fuse.faultfs ") == 0) return true;
  }
  return false;
}

// Reads until end of file, which comes only when every write end of the pipe is closed: the caller
// must have closed its own copy first.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Where the child leaves the reason for a skip, in memory shared with the
// test process.
struct SkipNote {
  // A fixed array rather than a std::string, whose heap memory would stay private to the child.
  bool skipped;
  char why[1024];
};

void note(SkipNote* n, const std::string& why) {
  n->skipped = true;
  snprintf(n->why, sizeof n->why, "%s", why.c_str());
}

// GTEST_SKIP returns from the function it stands in without a value, so functions that return one
// need this wrapper.
void skipTest(const std::string& why) { GTEST_SKIP() << why; }

// A body may return 77 too, so this status means a skip only together with SkipNote::skipped.
constexpr int kSkipped = 77;

}  // namespace

const std::string& faultFsBinary() {
  static const std::string path = KEZ_FAULTFS_PATH;
  return path;
}

std::vector<std::string> faultFsArgs(const FaultFsOptions& o) {
  std::vector<std::string> a = {"faultfs"};
  if (o.directIo) a.push_back("--direct-io");
  if (o.shortReads) a.push_back("--short-reads=" + std::to_string(o.shortReads));
  for (const FaultFsOptions::Resize& z : o.resizes)
    a.push_back("--resize=" + z.name + ":" + std::to_string(z.at) + ":" + std::to_string(z.size));
  for (const FaultFsOptions::FailRead& f : o.failReads)
    a.push_back("--fail-read=" + f.name + ":" + std::to_string(f.at));
  for (const FaultFsOptions::EarlyEnd& e : o.earlyEnds)
    a.push_back("--early-end=" + e.name + ":" + std::to_string(e.at));
  for (const std::string& n : o.failStats) a.push_back("--fail-stat=" + n);
  if (o.refuseLinks) a.push_back("--refuse-links");
  if (o.refuseRenameFlags) a.push_back("--refuse-rename-flags");
  if (o.busyOpenRenames) a.push_back("--busy-open-renames");
  if (o.delayMicros) a.push_back("--delay-us=" + std::to_string(o.delayMicros));
  a.push_back(o.backing);
  a.push_back(o.mountPoint);
  return a;
}

std::optional<RunResult> withFaultFs(const FaultFsOptions& o, const std::function<int()>& body,
                                     RunOptions opts) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    skipTest(std::string("/dev/fuse: ") + strerror(errno));
    return std::nullopt;
  }
  if (geteuid() != 0) {
    skipTest("mounting faultfs in a mount namespace of the test needs root");
    return std::nullopt;
  }
  void* shared =
      mmap(nullptr, sizeof(SkipNote), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    ADD_FAILURE() << "mmap: " << strerror(errno);
    return std::nullopt;
  }
  // Mapped before the fork in runFunction, so that parent and child see the same note.
  SkipNote* skip = new (shared) SkipNote{};
  const std::vector<std::string> args = faultFsArgs(o);
  opts.newNamespaces |= CLONE_NEWNS;
  RunResult r = runFunction(
      [&]() -> int {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
          note(skip, std::string("pipe: ") + strerror(errno));
          return kSkipped;
        }
        std::vector<char*> argv;
        // The pointers borrow from args, which outlives the exec.
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        fflush(nullptr);
        pid_t server = fork();
        if (server == 0) {
          // If the child running the body dies early, for instance at the time limit, the server
          // gets SIGTERM instead of living on.
          prctl(PR_SET_PDEATHSIG, SIGTERM);
          int null = open("/dev/null", O_RDWR);
          dup2(null, 0);
          dup2(null, 1);
          // The copy made by dup2 lacks close-on-exec, while both original pipe ends vanish at the
          // exec.
          dup2(pipeFds[1], 2);
          execv(faultFsBinary().c_str(), argv.data());
          dprintf(2, "exec %s: %s\n", faultFsBinary().c_str(), strerror(errno));
          _exit(127);
        }
        close(pipeFds[1]);
        if (server < 0) {
          note(skip, std::string("fork: ") + strerror(errno));
          return kSkipped;
        }
        int ws = 0;
        bool ended = false;
        // Polling also notices a server that exits before mounting, so a failed start does not use
        // up the deadline. That waitpid has then reaped it, and it must not be killed or waited
        // for again.
        bool up = waitUntil([&] {
          if (faultFsMounted(o.mountPoint)) return true;
          ended = waitpid(server, &ws, WNOHANG) == server;
          return ended;
        });
        if (!up || ended) {
          if (!ended) {
            kill(server, SIGKILL);
            waitpid(server, &ws, 0);
          }
          std::string said = drain(pipeFds[0]);
          note(skip, "faultfs did not mount: " + (said.empty() ? "no message" : said));
          return kSkipped;
        }
        int status = body();
        fflush(nullptr);
        // A plain unmount ends the server's loop; a body that left a file
        // open keeps the mount busy, so then detach it and end the server.
        if (umount2(o.mountPoint.c_str(), 0) != 0) {
          umount2(o.mountPoint.c_str(), MNT_DETACH);
          kill(server, SIGTERM);
        }
        // Once the server has exited, the last write end is closed and drain can finish.
        waitpid(server, &ws, 0);
        std::string said = drain(pipeFds[0]);
        if (!said.empty()) fprintf(stderr, "faultfs said:\n%s", said.c_str());
        return status;
      },
      opts);
  const bool skipped = skip->skipped && r.status == kSkipped;
  // Copied out because the mapping goes away on the next line.
  const std::string why = skip->why;
  munmap(shared, sizeof(SkipNote));
  if (skipIfRefused(r)) return std::nullopt;
  if (skipped) {
    skipTest(why);
    return std::nullopt;
  }
  return r;
}

}  // namespace kez::test

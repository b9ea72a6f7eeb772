#include "tests/cli.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kez::test {

namespace fs = std::filesystem;

const std::string& kezBinary() {
  static const std::string path = [] {
    const char* env = getenv("KEZ_BINARY");
    return std::string(env && *env ? env : KEZ_BINARY_PATH);
  }();
  return path;
}

bool staticBuild() { return KEZ_STATIC_BUILD != 0; }

static std::string printable(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    if (c == '\n') {
      o += "\\n";
    } else if (c == '\t') {
      o += "\\t";
    } else if (c < 32 || c >= 127) {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", c);
      o += b;
    } else {
      o.push_back(static_cast<char>(c));
    }
  }
  return o;
}

std::ostream& operator<<(std::ostream& os, const RunResult& r) {
  return os << "{status " << r.status << (r.timedOut ? " (timed out)" : "") << ", out \""
            << printable(r.out) << "\", err \"" << printable(r.err) << "\"}";
}

std::ostream& operator<<(std::ostream& os, const Case& c) {
  os << "[";
  for (size_t i = 0; i < c.args.size(); ++i)
    os << (i ? " " : "") << "'" << printable(c.args[i]) << "'";
  return os << "] in \"" << printable(c.in) << "\"";
}

const std::vector<std::string>& harnessGlobalOptions() {
  static const std::vector<std::string> opts =
      staticBuild() ? std::vector<std::string>{} : std::vector<std::string>{"--no-seccomp"};
  return opts;
}

static bool isGlobalOption(const std::string& a) {
  return a == "--seccomp" || a == "--seccomp=on" || a == "--seccomp=enabled" ||
         a == "--no-seccomp" || a == "--seccomp=off" || a == "--seccomp=disabled";
}

static bool isKezBinary(const std::string& path) {
  std::error_code ec;
  return fs::equivalent(path, kezBinary(), ec);
}

// The sanitizer build's adjustment described in cli.h.
static void adjustForSanitizer(const std::string& path, std::vector<std::string>& argv,
                               std::vector<std::pair<std::string, std::string>>& env,
                               bool keepFilter) {
  if (staticBuild() || !isKezBinary(path)) return;
  if (keepFilter || argv.empty()) {
    for (auto& [k, v] : env) {
      if (k == "ASAN_OPTIONS") {
        v += ":detect_leaks=0";
        return;
      }
    }
    env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    return;
  }
  size_t at = 1;
  while (at < argv.size() && isGlobalOption(argv[at])) ++at;
  const auto& extra = harnessGlobalOptions();
  argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
}

RunResult runProgram(const std::string& path, const std::vector<std::string>& argvIn,
                     const RunOptions& optsIn) {
  // A program that exits without reading all its input must not take the
  // test down with it: feeding the rest then fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  RunResult res;
  std::vector<std::string> argv = argvIn;
  RunOptions opts = optsIn;
  adjustForSanitizer(path, argv, opts.env, opts.keepFilter);
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) {
    res.err = "pipe failed";
    return res;
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : opts.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envStrings) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(inPipe[0], 0);
    if (!opts.stdoutFile.empty()) {
      int fd = open(opts.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
    } else {
      dup2(outPipe[1], 1);
    }
    dup2(errPipe[1], 2);
    signal(SIGPIPE, SIG_DFL);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    execve(path.c_str(), cargv.data(), cenv.data());
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  fcntl(inPipe[1], F_SETFL, O_NONBLOCK);

  size_t inPos = 0;
  int inFd = inPipe[1];
  if (opts.in.empty()) {
    close(inFd);
    inFd = -1;
  }
  bool outOpen = true, errOpen = true;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  char buf[65536];
  while (outOpen || errOpen) {
    struct pollfd p[3];
    int n = 0;
    if (outOpen) p[n++] = {outPipe[0], POLLIN, 0};
    if (errOpen) p[n++] = {errPipe[0], POLLIN, 0};
    if (inFd >= 0) p[n++] = {inFd, POLLOUT, 0};
    int r = poll(p, static_cast<nfds_t>(n), 200);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= opts.timeoutSeconds) {
      kill(pid, SIGKILL);
      res.timedOut = true;
      break;
    }
    if (r <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      if (p[i].fd == inFd) {
        ssize_t w = write(inFd, opts.in.data() + inPos, opts.in.size() - inPos);
        if (w > 0) inPos += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) inPos = opts.in.size();
        if (inPos == opts.in.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      ssize_t got = read(p[i].fd, buf, sizeof buf);
      bool isOut = p[i].fd == outPipe[0];
      if (got > 0) {
        (isOut ? res.out : res.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        (isOut ? outOpen : errOpen) = false;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    res.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.status = 128 + WTERMSIG(status);
  }
  return res;
}

std::string kezCommand() {
  std::string s = kezBinary();
  for (const std::string& g : harnessGlobalOptions()) s += " " + g;
  return s;
}

RunResult runToFull(const std::string& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full", kezBinary()};
  for (const auto& g : harnessGlobalOptions()) argv.push_back(g);
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram("/bin/sh", argv, {.in = {}, .env = {}, .cwd = cwd});
}

void CliTest::SetUp() {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kez-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  ASSERT_NE(mkdtemp(buf.data()), nullptr) << strerror(errno);
  root_ = buf.data();
  work_ = root_ + "/work";
  bin_ = root_ + "/bin";
  ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
}

void CliTest::TearDown() {
  if (root_.empty()) return;
  // Tests may leave directories without permissions; give them back first.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           root_, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  chmod(root_.c_str(), 0755);
  fs::remove_all(root_, ec);
}

std::string CliTest::path(std::string_view rel) const { return work_ + "/" + std::string(rel); }

void CliTest::writeFile(std::string_view rel, std::string_view content, unsigned mode) {
  std::string p = path(rel);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.close();
  chmod(p.c_str(), mode);
}

std::string CliTest::readFile(std::string_view rel) const {
  std::ifstream f(path(rel), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void CliTest::makeDir(std::string_view rel, unsigned mode) {
  std::string p = path(rel);
  fs::create_directories(p);
  chmod(p.c_str(), mode);
}

RunOptions CliTest::withDefaults(const RunOptions& opts) const {
  RunOptions o = opts;
  std::vector<std::pair<std::string, std::string>> env = {
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"LC_ALL", "C"},
      {"TZ", "UTC"},
      {"HOME", work_},
  };
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = getenv(keep)) env.emplace_back(keep, v);
  }
  for (const auto& kv : opts.env) {
    bool replaced = false;
    for (auto& e : env) {
      if (e.first == kv.first) {
        e.second = kv.second;
        replaced = true;
      }
    }
    if (!replaced) env.push_back(kv);
  }
  o.env = std::move(env);
  if (o.cwd.empty()) o.cwd = work_;
  return o;
}

RunResult CliTest::kez(const std::vector<std::string>& args, const RunOptions& opts) {
  std::vector<std::string> argv = {"kez"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(kezBinary(), argv, withDefaults(opts));
}

std::string CliTest::linkTo(const std::string& name) {
  std::string link = bin_ + "/" + (name.empty() ? "_" : name);
  struct stat st;
  if (lstat(link.c_str(), &st) != 0) symlink(kezBinary().c_str(), link.c_str());
  return link;
}

pid_t CliTest::start(const std::vector<std::string>& args, const RunOptions& optsIn,
                     const std::string& linkName) {
  std::string path = linkName.empty() ? kezBinary() : linkTo(linkName);
  std::vector<std::string> argv = {linkName.empty() ? std::string("kez") : path};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts = withDefaults(optsIn);
  adjustForSanitizer(path, argv, opts.env, opts.keepFilter);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : opts.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envStrings) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    signal(SIGPIPE, SIG_DFL);
    if (chdir(opts.cwd.c_str()) != 0) _exit(126);
    execve(path.c_str(), cargv.data(), cenv.data());
    _exit(127);
  }
  return pid;
}

int CliTest::waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

RunResult CliTest::linked(const std::string& name, const std::vector<std::string>& args,
                          const RunOptions& opts) {
  std::string link = linkTo(name);
  std::vector<std::string> argv = {link};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(link, argv, withDefaults(opts));
}

RunResult CliTest::run(const std::string& name, const std::vector<std::string>& args,
                       const RunOptions& opts) {
  std::vector<std::string> full = {name};
  full.insert(full.end(), args.begin(), args.end());
  RunResult viaKez = kez(full, opts);
  RunResult viaLink = linked(name, args, opts);
  EXPECT_EQ(viaKez, viaLink) << "'kez " << name << "' and a link named " << name << " differ";
  return viaKez;
}

void CliTest::checkCases(const std::vector<Case>& cases, const RunOptions& opts) {
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c);
    RunOptions o = opts;
    o.in = c.in;
    std::vector<std::string> rest(c.args.begin() + 1, c.args.end());
    RunResult r = run(c.args.at(0), rest, o);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

RunResult CliTest::runIn(const std::string& name, const std::vector<std::string>& args,
                         std::string in) {
  RunOptions o;
  o.in = std::move(in);
  return run(name, args, o);
}

}  // namespace kez::test

#include "archive/compressor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_applets.h"
#include "archive/archive_fixture.h"
#include "archive/interrupt_fixture.h"
#include "frame/temp_file.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunOptions;
using test::RunResult;

// A codec for the frame alone: a "U" and every byte XOR 1. Its reader
// refuses input without the "U".
class XorWriter : public WriteCloser {
 public:
  explicit XorWriter(WriteCloser& out) : out_(out) {}
  Error write(std::string_view d) override {
    std::string s = started_ ? "" : "U";
    started_ = true;
    for (char c : d) s.push_back(static_cast<char>(c ^ 1));
    return out_.write(s);
  }
  Error close() override { return started_ ? Error() : out_.write("U"); }

 private:
  WriteCloser& out_;
  bool started_ = false;
};

class XorReader : public Reader {
 public:
  explicit XorReader(Reader& in) : in_(in) {}
  ssize_t read(char* buf, size_t n, Error* err) override {
    if (!checked_) {
      char c;
      ssize_t k = in_.read(&c, 1, err);
      if (k < 0) return -1;
      if (k == 0 || c != 'U') {
        *err = Error::text("not a test stream");
        return -1;
      }
      checked_ = true;
    }
    ssize_t k = in_.read(buf, n, err);
    for (ssize_t i = 0; i < k; ++i) buf[i] ^= 1;
    return k;
  }

 private:
  Reader& in_;
  bool checked_ = false;
};

Codec testCodec() {
  Codec c;
  c.suffix = ".u";
  c.suffixes = {{".u", ""}, {"x.u", "-x"}, {".tu", ".tar"}};
  c.newWriter = [](WriteCloser& out) -> Result<std::unique_ptr<WriteCloser>> {
    return std::unique_ptr<WriteCloser>(new XorWriter(out));
  };
  c.newReader = [](Reader& in) -> Result<std::unique_ptr<Reader>> {
    return std::unique_ptr<Reader>(new XorReader(in));
  };
  return c;
}

std::string xored(std::string_view s) {
  std::string out = "U";
  for (char c : s) out.push_back(static_cast<char>(c ^ 1));
  return out;
}

class Compressor : public CliTest {
 protected:
  RunResult codec(bool decompress, std::vector<std::string> args, std::string in = {}) {
    RunOptions o;
    o.cwd = dir();
    o.in = std::move(in);
    return test::runFunction(
        [&] {
          umask(022);
          return cmdCodec("tst", testCodec(), decompress, args);
        },
        withDefaults(o));
  }
  std::string files() { return test::dirListing(dir()); }
  // Empties the test's directory.
  void fresh() {
    for (const auto& e : std::filesystem::directory_iterator(dir()))
      std::filesystem::remove_all(e.path());
  }
};

CLI_TEST_F(Compressor, OutputNames) {
  Codec c = testCodec();
  const std::pair<const char*, const char*> rows[] = {
      {"a.u", "a"}, {"ax.u", "a-x"}, {"x.u", "-x"}, {"d/a.tu", "d/a.tar"}, {".u", ""},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(codecOutputName(c, in).value, want) << in;
  EXPECT_EQ(codecOutputName(c, "a.zip").err.str(), "unknown suffix -- use -c");
  EXPECT_EQ(codecOutputName(c, "a.U").err.str(), "unknown suffix -- use -c");
}

CLI_TEST_F(Compressor, ArgumentsAndFiles) {
  struct Row {
    bool decompress;
    std::vector<std::string> args;
    std::string in, out, err;
    int status;
    std::string files;  // the directory afterwards
  };
  const Row rows[] = {
      {false, {"f"}, "", "", "", 0, "f.u g"},
      {false, {"-k", "f"}, "", "", "", 0, "f f.u g"},
      {false, {"f", "-k"}, "", "", "", 0, "f f.u g"},
      {false, {"-kq", "f"}, "", "", "", 0, "f f.u g"},
      {false, {"-x", "f"}, "", "", "tst: invalid option -- 'x'\n", 1, "f g"},
      {false, {"f", "-x"}, "", "", "tst: invalid option -- 'x'\n", 1, "f g"},
      {false, {"f", "--keep"}, "", "", "tst: invalid option -- '-'\n", 1, "f g"},
      {false, {"-k\xc3\xa9", "f"}, "", "", "tst: invalid option -- '\xc3\xa9'\n", 1, "f g"},
      {false, {}, "abc", xored("abc"), "", 0, "f g"},
      {false, {"-"}, "abc", xored("abc"), "", 0, "f g"},
      {false, {"-c", "f", "g"}, "", xored("F") + xored("G"), "", 0, "f g"},
      {false,
       {"g", "-c", "--", "-c"},
       "",
       xored("G"),
       "tst: -c: open -c: no such file or directory\n",
       1,
       "f g"},
      {false,
       {"f", "nosuch", "g"},
       "",
       "",
       "tst: nosuch: open nosuch: no such file or directory\n",
       1,
       "f.u g.u"},
      {true, {"-c"}, xored("abc"), "abc", "", 0, "f g"},
      {true, {"-c"}, "abc", "", "tst: -: not a test stream\n", 1, "f g"},
      {true, {"f"}, "", "", "tst: f: unknown suffix -- use -c\n", 1, "f g"},
      {true, {"-c", "f"}, "", "", "tst: f: not a test stream\n", 1, "f g"},
  };
  for (const Row& r : rows) {
    for (const char* name : {"f", "g", "f.u", "g.u", "-c"}) unlink(path(name).c_str());
    writeFile("f", "F");
    writeFile("g", "G");
    RunResult got = codec(r.decompress, r.args, r.in);
    std::string label;
    for (const std::string& a : r.args) label += a + " ";
    EXPECT_EQ(got.out, r.out) << label;
    EXPECT_EQ(got.err, r.err) << label;
    EXPECT_EQ(got.status, r.status) << label;
    EXPECT_EQ(files(), r.files) << label;
  }
  // A file named like an option, after "--".
  writeFile("-k", "K");
  EXPECT_EQ(codec(false, {"--", "-k"}).status, 0);
  EXPECT_EQ(readFile("-k.u"), xored("K"));
  EXPECT_FALSE(exists("-k"));
}

CLI_TEST_F(Compressor, OutputsAndFailures) {
  writeFile("f", "data");
  writeFile("f.u", "old");
  EXPECT_EQ(codec(false, {"f"}).err, "tst: f: output file exists\n");
  EXPECT_EQ(readFile("f.u"), "old");
  EXPECT_EQ(codec(false, {"-f", "f"}).status, 0);
  EXPECT_EQ(readFile("f.u"), xored("data"));
  EXPECT_FALSE(exists("f"));
  EXPECT_EQ(modeOf("f.u"), 0644u);  // the input's

  // A dangling link counts as there; -f replaces the link, not its target.
  writeFile("h", "hh");
  ASSERT_EQ(symlink("nowhere", path("h.u").c_str()), 0);
  EXPECT_EQ(codec(false, {"h"}).err, "tst: h: output file exists\n");
  EXPECT_EQ(codec(false, {"-f", "h"}).status, 0);
  EXPECT_EQ(linkText("h.u"), "<none>");
  EXPECT_EQ(readFile("h.u"), xored("hh"));
  EXPECT_FALSE(exists("nowhere"));

  // A file that fails to decompress leaves no output and no temporary file.
  writeFile("bad.u", "not it");
  EXPECT_EQ(codec(true, {"bad.u", "f.u"}).err, "tst: bad.u: not a test stream\n");
  EXPECT_EQ(files(), "bad.u f h.u");
  EXPECT_EQ(readFile("f"), "data");

  // Decompressing into an existing name.
  writeFile("f.u", xored("new"));
  EXPECT_EQ(codec(true, {"f.u"}).err, "tst: f.u: output file exists\n");
  EXPECT_EQ(codec(true, {"-kf", "f.u"}).status, 0);
  EXPECT_EQ(readFile("f"), "new");
  EXPECT_TRUE(exists("f.u"));
}

// A named regular input hands its permission bits (set-user-ID and
// set-group-ID dropped), its modification time and, for root, its owner to
// its output, both ways; standard input and output take nothing.
CLI_TEST_F(Compressor, OutputsTakeTheInputsAttributes) {
  const bool root = geteuid() == 0;
  struct Row {
    std::string applet, suffix;
    unsigned mode, want;
    time_t sec;
    long nsec;
  };
  const Row rows[] = {
      {"gzip", ".gz", 04751, 0751, 1000000000, 123456789},
      {"bzip2", ".bz2", 02640, 0640, 1, 0},
      {"xz", ".xz", 0400, 0400, 2000000000, 999999999},
      {"zstd", ".zst", 01777, 01777, 0, 0},
  };
  for (const Row& r : rows) {
    writeFile("m", "data");
    ASSERT_EQ(chmod(path("m").c_str(), r.mode), 0);
    setMtime("m", r.sec, r.nsec);
    if (root) {
      ASSERT_EQ(chown(path("m").c_str(), 4321, 8765), 0);
    }
    RunResult got = kez({r.applet, "m"});
    ASSERT_EQ(got.status, 0) << r.applet << got.err;
    std::string z = "m" + r.suffix;
    struct stat st = info(z);
    EXPECT_EQ(st.st_mode & 07777, r.want) << r.applet;
    EXPECT_EQ(st.st_mtim.tv_sec, r.sec) << r.applet;
    EXPECT_EQ(st.st_mtim.tv_nsec, r.nsec) << r.applet;
    if (root) {
      EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), std::make_pair(4321u, 8765u));
    }

    // And back, from the compressed file's own attributes.
    ASSERT_EQ(chmod(path(z).c_str(), 0705), 0);
    setMtime(z, 1500000000, 5);
    if (root) {
      ASSERT_EQ(chown(path(z).c_str(), 0, 0), 0);
    }
    got = kez({r.applet, "-d", z});
    ASSERT_EQ(got.status, 0) << r.applet << got.err;
    st = info("m");
    EXPECT_EQ(st.st_mode & 07777, 0705u) << r.applet;
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000) << r.applet;
    EXPECT_EQ(st.st_mtim.tv_nsec, 5) << r.applet;
    if (root) {
      EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), std::make_pair(0u, 0u));
    }

    // Standard output is left as the shell made it.
    setMtime("m", 1, 0);
    RunResult sh = test::shellRun(
        dir(), "umask 022; \"$0\" " + r.applet + " -c m >out; \"$0\" " + r.applet + " <m >out2");
    ASSERT_EQ(sh.status, 0) << sh.err;
    for (const char* o : {"out", "out2"}) {
      EXPECT_EQ(modeOf(o), 0644u) << r.applet;
      EXPECT_NE(info(o).st_mtim.tv_sec, 1) << r.applet;
    }
    ASSERT_EQ(unlink(path("m").c_str()), 0);
  }
}

// A derived name that names no file of its own is refused, and nothing
// else is touched ("d/.u" would otherwise write "d/d").
CLI_TEST_F(Compressor, NamesThatCannotBeDerived) {
  makeDir("d");
  writeFile("d/d", "keep");
  const std::pair<std::string, std::string> rows[] = {
      {".u", "tst: .u: cannot derive an output name from \".u\"\n"},
      {"d/.u", "tst: d/.u: cannot derive an output name from \"d/.u\"\n"},
      {"d/..u", "tst: d/..u: cannot derive an output name from \"d/..u\"\n"},
      {"d/...u", "tst: d/...u: cannot derive an output name from \"d/...u\"\n"},
  };
  for (const auto& [name, err] : rows) {
    writeFile(name, xored("data"));
    RunResult r = codec(true, {"-f", name});
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(name), xored("data"));
    unlink(path(name).c_str());
  }
  EXPECT_EQ(files(), "d");
  EXPECT_EQ(test::dirListing(path("d")), "d");
  EXPECT_EQ(readFile("d/d"), "keep");
  // gzip's own endings, and a name that still names a file.
  ASSERT_EQ(test::shellRun(dir(),
                           "printf x | \"$0\" gzip >d/.gz && cp d/.gz d/.tgz && "
                           "cp d/.gz d/..gz && cp d/.gz 'd/ .gz'")
                .status,
            0);
  checkCases({
      {{"gunzip", "-f", "d/.gz"},
       "",
       "",
       "gzip: d/.gz: cannot derive an output name from \"d/.gz\"\n",
       1},
      {{"gzip", "-d", "d/..gz"},
       "",
       "",
       "gzip: d/..gz: cannot derive an output name from \"d/..gz\"\n",
       1},
  });
  EXPECT_EQ(kez({"gunzip", "-k", "d/.tgz", "d/ .gz"}).status, 0);
  EXPECT_EQ(readFile("d/ "), "x");
  EXPECT_EQ(readFile("d/.tar"), "x");
  EXPECT_EQ(readFile("d/d"), "keep");
}

// Only a regular file may become a file of its own; with -c any named input
// is read as a stream. Nothing is written and the node stays.
CLI_TEST_F(Compressor, NamedInputsThatAreNotRegularFiles) {
  ASSERT_EQ(mkfifo(path("p").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(path("p.gz").c_str(), 0644), 0);
  makeDir("d.xz");
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = path("s.zst");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sockPath.data(), sockPath.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(sock);
  struct stat nullBefore;
  ASSERT_EQ(stat("/dev/null", &nullBefore), 0);
  const std::string before = files();

  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"gzip", "p"}, "gzip: p: p is not a regular file\n"},
      {{"gzip", "-d", "p.gz"}, "gzip: p.gz: p.gz is not a regular file\n"},
      {{"gunzip", "-f", "p.gz"}, "gzip: p.gz: p.gz is not a regular file\n"},
      {{"gzip", "-f", "/dev/null"}, "gzip: /dev/null: /dev/null is not a regular file\n"},
      {{"bzip2", "-k", "d.xz"}, "bzip2: d.xz: d.xz is not a regular file\n"},
      {{"bunzip2", "p"}, "bunzip2: p: p is not a regular file\n"},
      {{"xz", "s.zst"}, "xz: s.zst: s.zst is not a regular file\n"},
      {{"unxz", "d.xz"}, "unxz: d.xz: d.xz is not a regular file\n"},
      {{"zstd", "-f", "p", "/dev/null"},
       "zstd: p: p is not a regular file\nzstd: /dev/null: /dev/null is not a regular file\n"},
      {{"unzstd", "s.zst"}, "unzstd: s.zst: s.zst is not a regular file\n"},
  };
  for (const auto& [args, err] : rows) {
    RunResult r = kez(args);
    EXPECT_EQ(r.err, err) << args[0];
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(files(), before) << args[0];
  }
  struct stat nullAfter;
  ASSERT_EQ(stat("/dev/null", &nullAfter), 0);
  EXPECT_EQ(nullAfter.st_rdev, nullBefore.st_rdev);
  EXPECT_TRUE(S_ISCHR(nullAfter.st_mode));

  // With -c the same inputs are streams. A run of its own for each
  // compressor: on a busy machine all of them in one script could outlast
  // the harness's limit of a single run.
  for (const char* z : {"gzip", "bzip2", "xz", "zstd"}) {
    RunResult r = test::shellRun(dir(),
                                 "z=$1; \"$0\" $z -c /dev/null | \"$0\" $z -dc | wc -c;"
                                 "  printf data >p & \"$0\" $z -c p >p.out; wait;"
                                 "  \"$0\" $z -dc <p.out; echo; rm p.out",
                                 {z});
    EXPECT_EQ(r.out, "0\ndata\n") << z << ": " << r.err;
  }
  EXPECT_EQ(files(), before);
}

TEST(CompressorCopy, Limit) {
  class Ones : public Reader {
   public:
    size_t left;
    explicit Ones(size_t n) : left(n) {}
    ssize_t read(char* buf, size_t n, Error*) override {
      size_t k = std::min(n, left);
      memset(buf, '1', k);
      left -= k;
      return static_cast<ssize_t>(k);
    }
  };
  class Count : public WriteCloser {
   public:
    size_t bytes = 0, pieces = 0, largest = 0;
    Error write(std::string_view d) override {
      bytes += d.size();
      ++pieces;
      largest = std::max(largest, d.size());
      return {};
    }
    Error close() override { return {}; }
  };
  for (auto [size, limit, err] : {std::tuple<size_t, uint64_t, const char*>{100000, 100000, ""},
                                  {100001, 100000, "decompressed data exceeds the 64 GiB limit"},
                                  {0, 0, ""},
                                  {1, 0, "decompressed data exceeds the 64 GiB limit"}}) {
    Ones in(size);
    Count out;
    EXPECT_EQ(copyDecompressed(in, out, limit).str(), err) << size;
    EXPECT_EQ(out.bytes, std::min<size_t>(size, limit + 1));
    EXPECT_LE(out.largest, kCodecCopyBlock);
  }
}

// The eight applets as pairs, with their handlers for runs in the test's
// own process.
struct CompressorPair {
  std::string compress, decompress, suffix;
  int (*compressFn)(Args);
  int (*decompressFn)(Args);
};
const CompressorPair kPairs[] = {
    {"gzip", "gunzip", ".gz", cmdGzip, cmdGunzip},
    {"bzip2", "bunzip2", ".bz2", cmdBzip2, cmdBunzip2},
    {"xz", "unxz", ".xz", cmdXz, cmdUnxz},
    {"zstd", "unzstd", ".zst", cmdZstd, cmdUnzstd},
};

// Runs applet (args[0]) through kez, or with named set in a child of the
// test with unnamed files off, so that every output takes a temporary name.
RunResult runWay(bool named, int (*fn)(Args), const std::vector<std::string>& args,
                 const RunOptions& opts) {
  if (!named)
    return test::runProgram(
        test::kezBinary(),
        [&] {
          std::vector<std::string> a = {"kez"};
          for (const std::string& g : test::harnessGlobalOptions()) a.push_back(g);
          a.insert(a.end(), args.begin(), args.end());
          return a;
        }(),
        opts);
  return test::runFunction(
      [&] {
        forceTemporaryNames(true);
        return fn(Args(args.begin() + 1, args.end()));
      },
      opts);
}

// Every output name that fits (up to 255 bytes) can be written, also over
// an existing output with -f (which replaces it through a temporary name),
// both with unnamed files and with temporary names alone; an output name
// that does not fit is refused and leaves nothing. One run takes every
// length from 236 to 255 bytes as its operands.
CLI_TEST_F(Compressor, LongNames) {
  for (bool named : {false, true}) {
    for (const CompressorPair& p : kPairs) {
      SCOPED_TRACE(p.compress + (named ? " named" : " unnamed"));
      fresh();
      RunOptions o = withDefaults({});
      auto content = [](size_t len) { return "data " + std::to_string(len); };
      std::vector<std::string> inputs, packed;
      std::string tooLong;
      size_t fitting = 0;
      for (size_t len = 236; len <= 255; ++len) {
        inputs.push_back(std::string(len, 'c'));
        writeFile(inputs.back(), content(len));
        if (len + p.suffix.size() <= 255) {
          ++fitting;
        } else {
          tooLong += p.compress + ": " + inputs.back() + ": lstat " + inputs.back() + p.suffix +
                     ": file name too long\n";
        }
      }
      // Named, every output takes the same way with and without -f.
      const std::vector<std::string> forces =
          named ? std::vector<std::string>{"-kf"} : std::vector<std::string>{"-k", "-kf"};
      for (const std::string& force : forces) {
        std::vector<std::string> args = {p.compress, force};
        args.insert(args.end(), inputs.begin(), inputs.end());
        RunResult r = runWay(named, p.compressFn, args, o);
        EXPECT_EQ(r.err, tooLong);
        EXPECT_EQ(r.status, 1);
      }
      // Decompressing names of every length (their outputs are shorter).
      for (size_t i = 0; i < fitting; ++i) {
        const size_t len = inputs[i].size();
        packed.push_back(std::string(len - p.suffix.size(), 'd') + p.suffix);
        std::filesystem::rename(path(inputs[i] + p.suffix), path(packed.back()));
      }
      for (const std::string& in : inputs) std::filesystem::remove(path(in));
      for (const std::string& force : forces) {
        std::vector<std::string> args = {p.decompress, force};
        args.insert(args.end(), packed.begin(), packed.end());
        RunResult r = runWay(named, p.decompressFn, args, o);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        for (size_t i = 0; i < fitting; ++i) {
          const size_t len = inputs[i].size();
          EXPECT_EQ(readFile(std::string(len - p.suffix.size(), 'd')), content(len)) << len;
        }
      }
      for (const auto& e : std::filesystem::directory_iterator(dir()))
        EXPECT_FALSE(isTempName(e.path().filename().string())) << files();
    }
  }
}

// A compression or decompression ended by SIGINT, SIGTERM or SIGHUP while
// its output is half written leaves neither the output nor a temporary
// file, and the input as it was: with unnamed files and with temporary
// names. The run is caught while it holds its pending output; an input
// that it finishes before that is made larger and the run tried again.
CLI_TEST_F(Compressor, InterruptedRunsLeaveNothing) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  int next = 0;
  for (bool named : {false, true}) {
    for (const CompressorPair& p : kPairs) {
      for (bool decompress : {false, true}) {
        const std::string applet = decompress ? p.decompress : p.compress;
        const int sig = signals[next++ % 3];
        SCOPED_TRACE(applet + (named ? " named" : " unnamed") + " signal " + std::to_string(sig));
        bool caught = false;
        for (size_t size = 4 << 20; !caught && size <= (size_t{256} << 20); size *= 4) {
          fresh();
          makeDir("w");
          std::string plain;
          for (size_t i = 0; plain.size() < size; ++i) plain += std::to_string(i * 7919) + " ";
          writeFile("w/x", plain);
          std::string input = "x";
          if (decompress) {
            RunOptions o = withDefaults({});
            o.cwd = path("w");
            ASSERT_EQ(runWay(false, p.compressFn, {p.compress, "x"}, o).status, 0);
            input = "x" + p.suffix;
          }
          const std::string before = test::dirListing(path("w"));
          const std::string data = readFile("w/" + input);
          std::vector<std::string> args = {applet, input};
          auto fn = decompress ? p.decompressFn : p.compressFn;
          pid_t pid;
          if (named) {
            pid = test::startNamedWay(path("w"),
                                      [&] { return fn(Args(args.begin() + 1, args.end())); });
          } else {
            RunOptions o;
            o.cwd = path("w");
            pid = start(args, o);
          }
          ASSERT_GT(pid, 0);
          int status = 0;
          test::Interruption how = test::interruptWhilePending(pid, path("w"), sig, &status);
          if (how == test::Interruption::kClosed)
            GTEST_SKIP() << "/proc/PID/fd cannot be read here";
          if (how == test::Interruption::kFinished) continue;
          caught = true;
          EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
          EXPECT_EQ(test::dirListing(path("w")), before);
          EXPECT_EQ(readFile("w/" + input), data);
        }
        EXPECT_TRUE(caught) << "every run ended before it was caught";
      }
    }
  }
}

}  // namespace
}  // namespace kez

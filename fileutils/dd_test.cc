/*
 * Runs dd as a command and checks what it leaves behind: the copied bytes, the record counts on
 * standard error and the exit status. Cases that need no files of their own form a table for
 * checkCases; the other tests set up files with writeFile or makeDir, run kez and read the result
 * back with readFile. Steps within a test can build on one another, because an output file is
 * reused and its earlier bytes belong to the next expected value. The last test runs dd against a
 * filesystem whose reads fail at a chosen offset.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "frame/output.h"
#include "tests/cli.h"
#include "tests/fault_fs.h"
#include "tests/test_kind.h"

namespace kez {
namespace {
using test::RunResult;

// Run options that differ from the defaults only in the text fed to standard input.
test::RunOptions withIn(std::string in) {
  test::RunOptions o;
  o.in = std::move(in);
  return o;
}

class DdTest : public test::CliTest {};

// A row holds the command line, standard input, expected output, expected standard error and exit
// status. Blocks default to 512 bytes, so 1000 bytes make one full record and one of 488, shown as
// 1+1. A block of 64 MiB passes as bs, while 67108865, one byte more, is refused as obs. The skip
// 4611686018427387904 is 2^62, a valid number by itself; times bs=2 it is 2^63, one beyond
// int64_t, so the message speaks of the offset, not the operand.
CLI_TEST_F(DdTest, RecordsAndOperandErrors) {
  const std::string k1000(1000, 'z');
  checkCases({
      {{"dd"}, k1000, k1000, "1+1 records in\n1+1 records out\n1000 bytes copied\n", 0},
      {{"dd", "status=noxfer", "bs=300"}, k1000, k1000, "3+1 records in\n3+1 records out\n", 0},
      {{"dd", "status=none", "ibs=1000", "obs=512"}, k1000, k1000, "", 0},
      {{"dd", "count=0"}, k1000, "", "0+0 records in\n0+0 records out\n0 bytes copied\n", 0},
      {{"dd", "count=1", "bs=1k"},
       k1000,
       k1000,
       "0+1 records in\n0+1 records out\n1000 bytes copied\n",
       0},
      {{"dd", "skip=1", "ibs=600", "status=noxfer"},
       k1000,
       std::string(400, 'z'),
       "0+1 records in\n0+1 records out\n",
       0},
      {{"dd", "skip=2"}, k1000, "", "0+0 records in\n0+0 records out\n0 bytes copied\n", 0},
      {{"dd", "bs=64MiB", "status=none"}, "ab", "ab", "", 0},
      {{"dd", "bs=0"}, "", "", "dd: invalid bs \"0\"\n", 1},
      {{"dd", "obs=67108865"}, "", "", "dd: invalid obs \"67108865\"\n", 1},
      {{"dd", "count=-1"}, "", "", "dd: invalid count \"-1\"\n", 1},
      {{"dd", "skip=1q"}, "", "", "dd: invalid skip \"1q\"\n", 1},
      {{"dd", "--"}, "", "", "dd: unrecognized operand \"--\"\n", 1},
      {{"dd", "iff=x"}, "", "", "dd: unrecognized operand \"iff=x\"\n", 1},
      {{"dd", "conv=sync,"}, "", "", "dd: unsupported conversion \"\"\n", 1},
      {{"dd", "conv=ucase"}, "", "", "dd: unsupported conversion \"ucase\"\n", 1},
      {{"dd", "status=progress"}, "", "", "dd: unsupported status \"progress\"\n", 1},
      {{"dd", "bs=2", "skip=4611686018427387904"},
       "",
       "",
       "dd: skip or seek offset is out of range\n",
       1},
      {{"dd", "seek=1"}, "", "", "dd: cannot seek standard output\n", 1},
      {{"dd", "if=missing"}, "", "", "dd: missing: open missing: no such file or directory\n", 1},
      // The input is opened before standard output is found unable to seek.
      {{"dd", "if=missing", "seek=1"},
       "",
       "",
       "dd: missing: open missing: no such file or directory\n",
       1},
      {{"dd", "bs=2", "skip=4611686018427387904", "seek=1"},
       "",
       "",
       "dd: skip or seek offset is out of range\n",
       1},
  });
}

CLI_TEST_F(DdTest, SyncPadsAndCountsWholeOutputRecords) {
  RunResult r =
      kez({"dd", "of=" + path("f"), "conv=sync", "status=noxfer"}, withIn(std::string(1000, 'a')));
  // Input is counted before padding and output after it: the second block arrives with 488 bytes,
  // a partial record in, and leaves as a full 512 with 24 zero bytes added.
  EXPECT_EQ(r.err, "1+1 records in\n2+0 records out\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(readFile("f"), std::string(1000, 'a') + std::string(24, '\0'));
}

CLI_TEST_F(DdTest, OutputTruncationNotruncAndSeek) {
  writeFile("f", "0123456789");
  // Without conv=notrunc the eight bytes after "ab" would be cut off, as no seek protects them.
  RunResult r = kez({"dd", "of=" + path("f"), "status=none", "conv=notrunc"}, withIn("ab"));
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(readFile("f"), "ab23456789");

  // The seek is counted in output blocks, so writing starts at 1 * 4. The tail "6789" survives
  // although conv=notrunc is not given: with a seek, the file is not cut behind the new data.
  r = kez({"dd", "of=" + path("f"), "status=none", "obs=4", "seek=1"}, withIn("XY"));
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(readFile("f"), "ab23XY6789");

  // seek beyond the end leaves a hole, never shortens.
  r = kez({"dd", "of=" + path("f"), "status=none", "bs=6", "seek=2"}, withIn("Z"));
  // Writing starts at 2 * 6 = 12 in a file of 10 bytes, which leaves two zero bytes between. The
  // explicit length 12 keeps them in the string; a plain literal would end at the first one.
  EXPECT_EQ(readFile("f"), std::string("ab23XY6789\0\0", 12) + "Z");

  // A seek alone makes a regular file seek × obs long, and never shortens it.
  struct Sized {
    std::string before;  // "-" for no file
    std::vector<std::string> operands;
    std::string after;
  } sized[] = {
      {"-", {"bs=4", "seek=3", "count=0"}, std::string(12, '\0')},
      {"ab", {"bs=4", "seek=3", "count=0"}, "ab" + std::string(10, '\0')},
      {"0123456789abcdef", {"bs=4", "seek=3", "count=0"}, "0123456789abcdef"},
      {"0123456789abcdef", {"obs=2", "seek=3", "count=0", "conv=notrunc"}, "0123456789abcdef"},
      {"ab", {"obs=3", "seek=2"}, std::string("ab\0\0\0\0xyz", 9)},
      {"ab", {"bs=1K", "seek=1", "count=0", "conv=notrunc"}, "ab" + std::string(1022, '\0')},
      {"ab", {"bs=4", "seek=0", "count=0"}, ""},
  };
  // Each row starts from a fresh file, so rows may be reordered or added freely. All rows get
  // "xyz" as input, but only the one without count=0 copies it: seek 2 * 3 puts it at offset 6,
  // after "ab" and four zero bytes.
  for (const Sized& row : sized) {
    SCOPED_TRACE(row.before + " " + ::testing::PrintToString(row.operands));
    ::unlink(path("s").c_str());
    if (row.before != "-") writeFile("s", row.before);
    std::vector<std::string> args = {"dd", "of=" + path("s"), "status=none"};
    args.insert(args.end(), row.operands.begin(), row.operands.end());
    r = kez(args, withIn("xyz"));
    EXPECT_EQ(r, (RunResult{"", "", 0}));
    EXPECT_EQ(readFile("s"), row.after);
  }

  // With neither seek nor conv=notrunc the output is emptied even though no block is copied.
  r = kez({"dd", "of=" + path("f"), "count=0"}, withIn("abc"));
  EXPECT_EQ(r.err, "0+0 records in\n0+0 records out\n0 bytes copied\n");
  EXPECT_EQ(readFile("f"), "");

  writeFile("in", "0123456789");
  // Skip and count are in input blocks: 1 * 3 bytes are passed over, then two reads give "345" and
  // "678". The six bytes are regrouped for output into a block of 4 and a rest of 2, hence 1+1
  // records out.
  r = kez({"dd", "if=" + path("in"), "of=" + path("out"), "ibs=3", "obs=4", "skip=1", "count=2"});
  EXPECT_EQ(r.err, "2+0 records in\n1+1 records out\n6 bytes copied\n");
  EXPECT_EQ(readFile("out"), "345678");

  // A skip past the end of a regular file copies nothing.
  r = kez({"dd", "if=" + path("in"), "skip=3", "bs=4"});
  EXPECT_EQ(r.err, "0+0 records in\n0+0 records out\n0 bytes copied\n");
  EXPECT_EQ(r.out, "");
}

CLI_TEST_F(DdTest, ReadAndWriteFailuresStillReport) {
  makeDir("d");
  // A directory opens but cannot be read. Even with conv=noerror the copy has to end here, with a
  // single message and the counts still printed, instead of trying block after block.
  RunResult r = kez({"dd", "if=" + path("d"), "conv=noerror"});
  EXPECT_EQ(r.err, "dd: read error: read " + path("d") +
                       ": is a directory\n0+0 records in\n0+0 records out\n0 bytes copied\n");
  EXPECT_EQ(r.status, 1);

  // The first block is taken into the output buffer; the failure shows when
  // the second one arrives. Records out count only what was written.
  r = kez({"dd", "of=/dev/full"}, withIn(std::string(1000, 'a')));
  EXPECT_EQ(r.err,
            "dd: write error: write /dev/full: no space left on device\n"
            "1+1 records in\n0+0 records out\n0 bytes copied\n");
  EXPECT_EQ(r.status, 1);

  // Here the whole input fits in one short block, so no second block follows to bring the failure
  // out. It must still be reported, with the block counted as read but not as written.
  r = kez({"dd", "of=/dev/full", "bs=2k"}, withIn(std::string(1000, 'a')));
  EXPECT_EQ(r.err,
            "dd: write error: write /dev/full: no space left on device\n"
            "0+1 records in\n0+0 records out\n0 bytes copied\n");
  EXPECT_EQ(r.status, 1);

  // Failing to open the output ends the run before any copying, so no record counts follow the
  // message.
  r = kez({"dd", "of=" + path("no/such")});
  EXPECT_EQ(r.err, "dd: " + path("no/such") + ": open " + path("no/such") +
                       ": no such file or directory\n");
  EXPECT_EQ(r.status, 1);
}

CLI_TEST_F(DdTest, LargeBlocksKeepEveryByte) {
  std::string data;
  // The alphabet repeats every 26 bytes, and none of the block sizes below is a multiple of 26. A
  // block that is lost, doubled or misplaced therefore changes the letters that follow, unless it
  // is the last.
  for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 26);
  writeFile("in", data);
  for (const char* ops : {"bs=65536", "ibs=1000", "obs=70000", "bs=1M"}) {
    RunResult r = kez({"dd", "if=" + path("in"), "of=" + path("out"), ops, "status=none"});
    EXPECT_EQ(r.status, 0) << ops << r;
    EXPECT_EQ(readFile("out"), data) << ops;
  }
}

// A rescue copy of a file with one unreadable block: with noerror the copy
// passes over that block and goes on to the end, every later block at its
// own offset; with sync the lost block is zeros in the output. A read that
// gave part of the block before failing keeps that part.
NAMESPACE_TEST_F(DdTest, NoerrorPassesOverAnUnreadableBlock) {
  const int64_t size = 2 * 1024 * 1024 + 1000;
  std::string data;
  data.reserve(size);
  // The i / 97 term shifts the pattern every 97 bytes; without it the text would repeat every 26.
  for (int64_t i = 0; i < size; ++i) data.push_back(static_cast<char>('a' + (i * 7 + i / 97) % 26));
  makeDir("back");
  makeDir("mnt");
  writeFile("back/f", data);
  struct Row {
    int64_t at;         // the offset whose reads fail
    int64_t bs;         // the block size
    bool sync;          // conv=noerror,sync rather than conv=noerror
    size_t shortReads;  // each read of the file gives at most this much (0: whole)
    int64_t kept;       // bytes of the bad block read before the failure
  };
  // The offsets fall at the very start, inside a block and on a block boundary. In the last two
  // rows, reads of 4096 bytes give one good piece before the failing one: for 70000 the block
  // starts at 65536, the first read reaches 69632 and the second covers 70000, so 4096 bytes are
  // kept.
  const Row rows[] = {
      {0, 65536, true, 0, 0},
      {4096, 65536, true, 0, 0},
      {1048576, 65536, true, 0, 0},
      {0, 65536, false, 0, 0},
      {4096, 65536, false, 0, 0},
      {1048576, 65536, false, 0, 0},
      {1048576, 512, true, 0, 0},
      {1048576, 512, false, 0, 0},
      {5000, 4096, true, 0, 0},
      {5000, 1048576, true, 0, 0},
      {5000, 1048576, false, 0, 0},
      {5000, 65536, true, 4096, 4096},
      {70000, 65536, false, 4096, 4096},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "at " << r.at << " bs " << r.bs << (r.sync ? " sync" : "")
                                    << " short " << r.shortReads);
    // Rounds down to the start of the block holding the bad offset: 5000 with bs 4096 gives 4096.
    const int64_t start = r.at / r.bs * r.bs;
    std::string want = data.substr(0, static_cast<size_t>(start + r.kept));
    if (r.sync) want.append(static_cast<size_t>(r.bs - r.kept), '\0');
    want += data.substr(static_cast<size_t>(start + r.bs));
    // With sync the last, short block is padded too.
    if (r.sync && want.size() % r.bs != 0) want.append(r.bs - want.size() % r.bs, '\0');
    const int64_t written = static_cast<int64_t>(want.size());
    // One full input record is lost to the bad block; it counts as partial if sync pads it or some
    // bytes were kept, otherwise not at all. The 1000 bytes at the end are the other partial
    // record. For offset 70000 with bs 65536 that makes 31+2 in, and the 2036712 bytes written
    // make 31+1 out.
    const std::string records = strf(
        "%lld+%lld records in\n%lld+%lld records out\n", static_cast<long long>(size / r.bs - 1),
        static_cast<long long>((size % r.bs != 0) + (r.sync || r.kept > 0)),
        static_cast<long long>(written / r.bs), static_cast<long long>(written % r.bs != 0));
    test::FaultFsOptions o;
    o.backing = path("back");
    o.mountPoint = path("mnt");
    o.directIo = true;
    o.shortReads = r.shortReads;
    o.failReads.push_back({"f", r.at});
    // The input is read through the faulty mount, while the output lies outside it, so only reads
    // can fail.
    const std::vector<std::string> argv = {"kez",
                                           "dd",
                                           "if=" + path("mnt/f"),
                                           "of=" + path("out"),
                                           "bs=" + std::to_string(r.bs),
                                           r.sync ? "conv=noerror,sync" : "conv=noerror",
                                           "status=noxfer"};
    // The callback passes on dd's standard error and status, which then appear in the result
    // compared below. An empty result ends the test without checking any row.
    std::optional<RunResult> got = test::withFaultFs(o, [&]() -> int {
      RunResult k = test::runProgram(test::kezBinary(), argv, withDefaults({}));
      fputs(k.err.c_str(), stderr);
      return k.status;
    });
    if (!got) return;
    // The status is 1 although the copy reached the end, and the bad block is reported just once.
    EXPECT_EQ(
        *got,
        (RunResult{"", "dd: read error: read " + path("mnt/f") + ": input/output error\n" + records,
                   1}));
    std::string out = readFile("out");
    EXPECT_EQ(out.size(), want.size());
    // Compared as a boolean so that a mismatch does not print two megabytes of text.
    EXPECT_TRUE(out == want);
  }
}

}  // namespace
}  // namespace kez

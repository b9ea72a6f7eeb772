// A file system that misbehaves on demand, for tests of how applets cope
// with file systems kez does not control: build/tests/faultfs (a FUSE file
// system, tests/faultfs.cc) passing everything through to a backing
// directory, mounted inside a private mount namespace of one run, never in
// the machine's own.
//
// Use:
//
//   test::FaultFsOptions o;
//   o.backing = path("back");      // an existing directory of the test
//   o.mountPoint = path("mnt");    // an existing empty directory of the test
//   o.shortReads = 3000;           // and whatever misbehaviour the case needs
//   std::optional<test::RunResult> r = test::withFaultFs(o, [&]() -> int {
//     // Runs in a forked child in the new mount namespace, with the file
//     // system mounted at o.mountPoint. Start kez as a process
//     // (test::runProgram(test::kezBinary(), {"kez", "cp", ...}, opts)) or
//     // call a handler in-process; report by status and output only (gtest
//     // assertions here count nowhere).
//     return status;
//   });
//   if (!r) return;  // skipped: no /dev/fuse, not root, or the mount refused
//   EXPECT_EQ(r->status, 0) << *r;
//   // The backing directory holds what the run left on the file system.
//
// After the body returns, the file system is unmounted and faultfs ends
// before withFaultFs returns. Outside the namespace the mount point stays an
// empty directory. The output and errors of the body are in the result;
// faultfs's own complaints are added to err after a line "faultfs said:".
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli.h"

namespace kez::test {

struct FaultFsOptions {
  std::string backing;     // the directory served
  std::string mountPoint;  // where it appears, inside the run's namespace only
  // Every open file in direct mode: no page cache, each read reaches the
  // file system.
  bool directIo = false;
  // Direct mode, and every read returns at most this many bytes (0: off).
  size_t shortReads = 0;
  // The first read of name (a path below the mount point, "d/f") that
  // reaches offset at makes the file size bytes long before it is served:
  // growing appends bytes 'a' + offset % 26, shrinking truncates.
  struct Resize {
    std::string name;
    off_t at;
    off_t size;
  };
  std::vector<Resize> resizes;
  // Every read of name whose range holds offset at fails with EIO.
  struct FailRead {
    std::string name;
    off_t at;
  };
  std::vector<FailRead> failReads;
  // Every read of name ends at offset at, as if the file ended there, while
  // its size says more (a file system that serves less than it reports).
  struct EarlyEnd {
    std::string name;
    off_t at;
  };
  std::vector<EarlyEnd> earlyEnds;
  // Every attribute request (stat, and so the look-up) of these names fails
  // with EIO; the names are still listed in their directory.
  std::vector<std::string> failStats;
  bool refuseLinks = false;        // link fails with EPERM
  bool refuseRenameFlags = false;  // rename with no-replace or exchange fails with EINVAL
  // A rename of a file still open (opened and not yet closed) fails with
  // EBUSY, as some network shares refuse it; faultfs says each refusal.
  bool busyOpenRenames = false;
  unsigned delayMicros = 0;  // every call of the file system waits this long first
};

// The path of the faultfs program.
const std::string& faultFsBinary();

// The command line faultfs gets for o.
std::vector<std::string> faultFsArgs(const FaultFsOptions& o);

// Runs body in a forked child in a new mount namespace (added to
// opts.newNamespaces, e.g. with CLONE_NEWPID) with faultfs mounted as o
// says; its status and output come back as runFunction's. nullopt with the
// test skipped and the reason when the machine refuses (no /dev/fuse, no
// namespace, faultfs could not mount).
std::optional<RunResult> withFaultFs(const FaultFsOptions& o, const std::function<int()>& body,
                                     RunOptions opts = {});

}  // namespace kez::test

// Fixtures for tests that need namespaces, block devices or a network: a
// child in new namespaces, a loop device over an image file, and a veth pair
// between two network namespaces made for the test.
//
// None of them changes the machine: whatever they make lives in namespaces
// the test made (gone with the last process in them) or is detached and
// removed again when the object goes, also when the test fails or its
// process dies. Mount a loop device only inside a private mount namespace
// (RunOptions::newNamespaces with CLONE_NEWNS).
//
// Each helper that the machine may refuse (not root, no loop devices, no
// veth) marks the test skipped with the reason and returns nothing; the test
// then returns:
//
//   std::optional<RunResult> r = inNamespaces(CLONE_NEWUTS, [] { ... });
//   if (!r) return;  // skipped
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tests/cli.h"

namespace kez::test {

// Marks the test skipped with r.refused when the child could not be set up
// (see RunOptions::newNamespaces); whether it was.
bool skipIfRefused(const RunResult& r);

// Runs fn in a forked child inside new namespaces (CLONE_NEW* flags, added
// to opts.newNamespaces), as runFunction does.
std::optional<RunResult> inNamespaces(int flags, const std::function<int()>& fn,
                                      RunOptions opts = {});

// Writes an image file of size bytes that starts with content (the rest
// reads as zeros).
void makeImage(const std::string& path, std::string_view content, off_t size);

// A loop device over an image file, detached when the object goes (and
// removed again when attaching it made a new device). It is attached with
// autoclear, so it is detached by the kernel too if the test process dies.
class LoopDevice {
 public:
  // Attaches a free loop device to image; nullopt with the test skipped when
  // the machine refuses (not root, no loop driver).
  static std::optional<LoopDevice> attach(const std::string& image, bool readOnly = false);
  LoopDevice(LoopDevice&& o) noexcept;
  LoopDevice& operator=(LoopDevice&&) = delete;
  ~LoopDevice();
  const std::string& path() const { return path_; }  // e.g. "/dev/loop3"
  int number() const { return number_; }

 private:
  LoopDevice() = default;
  int fd_ = -1;
  int number_ = -1;
  bool made_ = false;  // the device did not exist before
  std::string path_;
};

// Two network namespaces, each held open by a forked child of the test,
// joined by a veth pair: side 0 has interface(0) with address(0)/30, side 1
// interface(1) with address(1)/30 (IPv4 link-local addresses, which no
// traffic can leave the pair with); both ends and lo are up. Ending the
// holders (when the object goes, or the test process dies) removes the
// namespaces and the pair with them.
class VethPair {
 public:
  // nullopt with the test skipped when the machine refuses (not root, no
  // network namespaces, no veth driver).
  static std::optional<VethPair> make();
  VethPair(VethPair&& o) noexcept;
  VethPair& operator=(VethPair&&) = delete;
  ~VethPair();
  // The namespace file of a side, for RunOptions::joinNamespaces.
  std::string netns(int side) const;
  std::string interface(int side) const;
  std::string address(int side) const;
  // Runs fn in a forked child inside a side's network namespace.
  RunResult runIn(int side, const std::function<int()>& fn, RunOptions opts = {}) const;

 private:
  VethPair() = default;
  pid_t holder_[2] = {-1, -1};
  int release_[2] = {-1, -1};  // closing it ends the holder
};

}  // namespace kez::test

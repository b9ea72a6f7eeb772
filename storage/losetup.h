// losetup: listing, finding, attaching, showing and detaching loop devices
// through the loop ioctls and the loop attributes in sysfs.
#pragma once

#include <cstdint>
#include <string>

#include "frame/applet.h"
#include "frame/error.h"
#include "frame/output.h"

namespace kez {

struct LosetupOptions {
  bool list = false;
  bool detach = false;
  std::string detachDevice;
  bool find = false;
  bool show = false;
  bool readOnly = false;
  int64_t offset = 0;
  int64_t sizeLimit = 0;  // 0: no limit
  std::vector<std::string> operands;
};

// The options; list stops the walk at once. A value option standing last is
// an error before anything is opened.
Result<LosetupOptions> parseLosetupOptions(const Args& args);

// A loop device with no backing file: the one the control device offers,
// else the first of loop0 to loop255 that reports none.
Result<std::string> findFreeLoop();

// Attaches file to device, both opened with one mode; a failed status call
// detaches again.
Error attachLoop(const std::string& device, const std::string& file, int64_t offset,
                 int64_t sizeLimit, bool readOnly);

// "/dev/NAME: (BACKING)" for each attached loop device under sysBlock, in
// byte order of the names; the status.
int listLoopDevices(Writer& out, const std::string& sysBlock = "/sys/class/block");

// "DEVICE: (BACKING)", or the not-configured message; the status.
int showLoopDevice(Writer& out, const std::string& device,
                   const std::string& sysBlock = "/sys/class/block");

}  // namespace kez

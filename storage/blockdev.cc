// blockdev. The device is opened before the operation word is judged, so a
// missing device is reported first whatever the word; only the requests
// that change a setting open it for writing.
#include "storage/blockdev.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "frame/files.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/unique_fd.h"
#include "storage/format_target.h"
#include "storage/storage_applets.h"

namespace kez {

// A const object at namespace scope has internal linkage by default; extern keeps this text
// reachable from other source files.
extern const char kBlockdevHelp[] =
    "Usage: blockdev OPERATION [VALUE] DEVICE\n"
    "Perform a focused Linux block-device ioctl.\n"
    "\n"
    "Operations:\n"
    "  --getro/--setro/--setrw  query or change read-only state\n"
    "  --getsize64              report the device size in bytes\n"
    "  --getsz                  report the size in 512-byte sectors\n"
    "  --getss/--getbsz         print logical sector/I/O block size\n"
    "  --getra/--setra SECTORS  query or set readahead\n"
    "  --flushbufs/--rereadpt   flush buffers or reread the partition table\n"
    "  --report DEVICE...       display a compact device report";

namespace {

constexpr std::string_view kApplet = "blockdev";

// The enumerators pair up in perform(): two requests that share an argument type or a source share
// a case, and a conditional picks between them.
enum class Op {
  kGetRo,
  kGetRa,
  kGetSs,
  kGetBsz,
  kGetSz,
  kGetSize64,
  kSetRo,
  kSetRw,
  kSetRa,
  kFlush,
  kRereadPt
};

// The writes flag does double duty. It selects the open mode in openDevice(), and runOperation()
// prints a result only when it is false, so a new row must fit both uses.
struct OpRow {
  std::string_view word;
  Op op;
  bool writes;
};

constexpr OpRow kOps[] = {
    {"--getro", Op::kGetRo, false},      {"--getra", Op::kGetRa, false},
    {"--getss", Op::kGetSs, false},      {"--getbsz", Op::kGetBsz, false},
    {"--getsz", Op::kGetSz, false},      {"--getsize64", Op::kGetSize64, false},
    {"--setro", Op::kSetRo, true},       {"--setrw", Op::kSetRw, true},
    {"--setra", Op::kSetRa, true},       {"--flushbufs", Op::kFlush, true},
    {"--rereadpt", Op::kRereadPt, true},
};

// The pointer leads into the static table and stays valid for the whole run. Words are matched
// whole, so an abbreviation such as "--getsize" yields null, which runOperation() reports only
// after it has opened the device.
const OpRow* findOp(std::string_view word) {
  for (const OpRow& r : kOps) {
    if (r.word == word) return &r;
  }
  return nullptr;
}

// O_NOCTTY keeps a terminal named by mistake from becoming the controlling terminal of the
// process.
Result<UniqueFd> openDevice(const std::string& path, bool writes) {
  return openFile(path, (writes ? O_RDWR : O_RDONLY) | O_NOCTTY);
}

// Prints the result line, or the failure; the status.
int finish(const std::string& device, Result<uint64_t> r, bool prints) {
  if (!r.ok()) return reportError(kApplet, Error::wrap(device, r.err));
  if (!prints) return 0;
  Writer out(1);
  out.printf("%llu\n", static_cast<unsigned long long>(r.value));
  return finishOutput(kApplet, out, 0);
}

// Runs one request and gives its number. The setting and flushing requests have no number of their
// own and return 0, which finish() drops because their rows are marked as writing.
Result<uint64_t> perform(int fd, const std::string& device, Op op, uint64_t value) {
  switch (op) {
    case Op::kGetRo:
    case Op::kGetSs: {
      int32_t v = 0;
      if (Error e = ioctlPointer(fd, op == Op::kGetRo ? BLKROGET : BLKSSZGET, &v)) return e;
      // The step through uint32_t prevents sign extension, so a set top bit could not turn into a
      // huge 64-bit number.
      return static_cast<uint64_t>(static_cast<uint32_t>(v));
    }
    case Op::kGetRa:
    case Op::kGetBsz: {
      uint64_t v = 0;
      if (Error e = ioctlPointer(fd, op == Op::kGetRa ? BLKRAGET : BLKBSZGET, &v)) return e;
      return v;
    }
    case Op::kGetSz:
    case Op::kGetSize64: {
      Result<uint64_t> size = deviceSize(fd, device);
      if (!size.ok()) return size.err;
      // The division drops a trailing part sector: 1048576 bytes give 2048 sectors, and 1048577
      // would give 2048 as well.
      return op == Op::kGetSz ? size.value / 512 : size.value;
    }
    case Op::kSetRo:
    case Op::kSetRw: {
      // Both words use the same request, which reads the new state through the pointer: 1 for
      // read-only, 0 for writable.
      int32_t v = op == Op::kSetRo ? 1 : 0;
      if (Error e = ioctlPointer(fd, BLKROSET, &v)) return e;
      return uint64_t{0};
    }
    case Op::kSetRa:
      // The sector count itself is the request's argument, not a pointer.
      if (Error e = ioctlPointer(fd, BLKRASET, reinterpret_cast<void*>(value))) return e;
      return uint64_t{0};
    case Op::kFlush:
    case Op::kRereadPt:
      if (Error e = ioctlNoArg(fd, op == Op::kFlush ? BLKFLSBUF : BLKRRPART)) return e;
      return uint64_t{0};
  }
  // Every enumerator returns inside the switch; this line only gives the function a value on the
  // path after it.
  return uint64_t{0};
}

// One bad device does not end the report: its error is printed, its status is kept, and the loop
// goes on. A later good device leaves that status as it is, while a failed write to standard
// output ends the run at once.
int report(const Args& args) {
  if (args.size() < 2) return reportError(kApplet, Error::text("--report requires a device"));
  Writer out(1);
  out << "RO    RA   SSZ   BSZ        SIZE DEVICE\n";
  // Messages go straight to standard error: keep them after the lines
  // printed before them.
  if (Error e = out.flush()) return reportError(kApplet, writeError(e));
  int status = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& device = args[i];
    Result<UniqueFd> fd = openDevice(device, false);
    if (!fd.ok()) {
      status = reportError(kApplet, Error::wrap(device, fd.err));
      continue;
    }
    Result<BlockDeviceValues> v = blockDeviceValues(fd.value.get(), device.c_str());
    // Nothing below needs the descriptor, so it is closed before any message or output and at most
    // one device is open at a time.
    fd.value.reset();
    if (!v.ok()) {
      status = reportError(kApplet, Error::wrap(device, v.err));
      continue;
    }
    out.printf("%2d %5llu %5d %5llu %11llu %s\n", v.value.readOnly,
               static_cast<unsigned long long>(v.value.readahead), v.value.sectorSize,
               static_cast<unsigned long long>(v.value.blockSize),
               static_cast<unsigned long long>(v.value.bytes), device.c_str());
    // Flushing after each line keeps the order when the next device fails, since its message
    // bypasses this buffer.
    if (Error e = out.flush()) return reportError(kApplet, writeError(e));
  }
  return status;
}

struct BlockdevWords {
  std::string operation;
  std::string value;  // --setra's sector count
  std::string device;
};

// Not an option grammar: the operation is the first word and the device
// stands at a fixed place after it, so "--" is just a word in one of them.
Result<BlockdevWords> parseBlockdevWords(const Args& args) {
  if (args.empty()) return Error::text("missing operation and device");
  BlockdevWords w;
  w.operation = args[0];
  // The device's index also fixes the expected word count, deviceAt + 1: two words normally, three
  // for --setra. Thus "-- --getsz f" has three words where two are allowed and fails on the count,
  // before the operation is looked at.
  size_t deviceAt = 1;
  if (args[0] == "--setra") {
    if (args.size() < 3) return Error::text("--setra requires a value and device");
    w.value = args[1];
    deviceAt = 2;
  }
  if (args.size() != deviceAt + 1) return Error::text("expected exactly one device");
  w.device = args[deviceAt];
  return w;
}

// Checks run in a fixed order that decides which error is shown: open, then operation word, then
// readahead value. An unknown word has no row, so its device is opened read-only.
int runOperation(const BlockdevWords& w) {
  const OpRow* row = findOp(w.operation);
  Result<UniqueFd> fd = openDevice(w.device, row != nullptr && row->writes);
  if (!fd.ok()) return reportError(kApplet, Error::wrap(w.device, fd.err));
  if (row == nullptr)
    return reportError(kApplet, Error::text("unsupported operation " + quote(w.operation)));
  uint64_t value = 0;
  // The value is parsed only for --setra; for the other operations w.value is empty and value
  // stays 0 unused.
  if (row->op == Op::kSetRa && !parseUint64(w.value, &value))
    return reportError(kApplet, Error::text("invalid readahead value " + quote(w.value)));
  bool prints = !row->writes;
  return finish(w.device, perform(fd.value.get(), w.device, row->op, value), prints);
}

}  // namespace

// A failure discards the values already read, so the caller gets all five or none. The name goes
// to deviceSize() alone; report() adds the device to the error itself.
Result<BlockDeviceValues> blockDeviceValues(int fd, const char* name) {
  BlockDeviceValues v;
  if (Error e = ioctlPointer(fd, BLKROGET, &v.readOnly)) return e;
  if (Error e = ioctlPointer(fd, BLKRAGET, &v.readahead)) return e;
  if (Error e = ioctlPointer(fd, BLKSSZGET, &v.sectorSize)) return e;
  if (Error e = ioctlPointer(fd, BLKBSZGET, &v.blockSize)) return e;
  Result<uint64_t> size = deviceSize(fd, name);
  if (!size.ok()) return size.err;
  v.bytes = size.value;
  return v;
}

int cmdBlockdev(Args args) {
  // Only the first word can select the report, and everything after it is taken as a device name,
  // even a word that looks like an operation.
  if (!args.empty() && args[0] == "--report") return report(args);
  Result<BlockdevWords> words = parseBlockdevWords(args);
  if (!words.ok()) return reportError(kApplet, words.err);
  return runOperation(words.value);
}

}  // namespace kez

// mkswap, swapon and swapoff.
#include "storage/swap_area.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame/args.h"
#include "frame/files.h"
#include "frame/input.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/unicode.h"
#include "frame/unique_fd.h"
#include "storage/block_io.h"
#include "storage/byte_order.h"
#include "storage/format_target.h"
#include "storage/storage_applets.h"

namespace kez {

extern const char kMkswapHelp[] =
    "Usage: mkswap [-f [-f]] [-L LABEL] DEVICE_OR_FILE\n"
    "Write a Linux version-1 swap header after validating the target and its size.\n"
    "Mounted targets and active swap are rejected unless -f is given twice (-f -f\n"
    "or -ff).";

extern const char kSwaponHelp[] =
    "Usage: swapon [-a] [-p PRIORITY] [DEVICE]...\n"
    "Enable swap devices using the Linux swapon syscall. -a reads swap entries from\n"
    "/etc/fstab. Requires CAP_SYS_ADMIN.";

extern const char kSwapoffHelp[] =
    "Usage: swapoff [-a] [DEVICE]...\n"
    "Disable swap devices using the Linux swapoff syscall. -a reads /proc/swaps.\n"
    "Requires CAP_SYS_ADMIN.";

namespace {

// Header fields (the page's first 1024 bytes are the boot area, left zero).
constexpr size_t kSwapVersion = 1024, kSwapLastPage = 1028, kSwapBadPages = 1032, kSwapUuid = 1036,
                 kSwapLabel = 1052;
// Ends the header page: its 10 bytes start at 4096 - 10 = 4086.
constexpr std::string_view kSwapMagic = "SWAPSPACE2";

}  // namespace

std::array<uint8_t, kSwapPageSize> buildSwapHeader(uint64_t size, const Uuid& uuid,
                                                   std::string_view label) {
  std::array<uint8_t, kSwapPageSize> page{};
  putLe32(&page[kSwapVersion], 1);
  // Pages count from 0 and a partial last page is dropped: 10000 bytes hold two whole pages, so
  // the last is 1. The largest area, 2^32 pages, gives 0xFFFFFFFF, which just fits the field.
  putLe32(&page[kSwapLastPage], static_cast<uint32_t>(size / kSwapPageSize - 1));
  putLe32(&page[kSwapBadPages], 0);
  // The version bits are set in a copy, so the caller's identifier stays as it was.
  Uuid u = uuid;
  markUuidVersion4(&u);
  std::memcpy(&page[kSwapUuid], u.data(), u.size());
  // A shorter label is padded by the zeros the page started with; one of exactly 16 bytes fills
  // the field and has no terminator.
  std::memcpy(&page[kSwapLabel], label.data(), std::min(label.size(), kSwapLabelLimit));
  std::memcpy(&page[kSwapPageSize - kSwapMagic.size()], kSwapMagic.data(), kSwapMagic.size());
  return page;
}

namespace {

constexpr std::string_view kMkswap = "mkswap";

enum : int { kForce = kArgFirstFreeId, kForceTwice, kLabel, kDash };

constexpr LongOption kMkswapLongs[] = {
    {"-f", kForce},
    {"--force", kForce},
    {"-ff", kForceTwice},
    {"-L", kLabel, ArgValue::kSeparate, "-L requires a label"},
    {"--label", kLabel, ArgValue::kSeparate, "-L requires a label"},
};

// Whole words only, as the formatters read theirs; "-" is no operand.
const ArgSyntax kMkswapSyntax{
    .longs = kMkswapLongs,
    .clusters = false,
    .letterAsWord = true,
    .special = [](std::string_view w) { return w == "-" ? int{kDash} : kArgPass; },
    .invalidWord = "unsupported option %q",
};

struct MkswapOptions {
  Force force = Force::kNone;  // twice passes the in-use test; once changes nothing
  std::string label;
  std::string path;
};

// Turns the words into options before anything is opened, so a bad label or operand count is
// reported even when the target does not exist. A repeated -L replaces the earlier label, while
// each -f raises the force level the previous one left.
Result<MkswapOptions> parseMkswapOptions(const Args& args) {
  MkswapOptions o;
  ArgWalker w(args, kMkswapSyntax);
  while (w.next()) {
    switch (w.id()) {
      case kForce: o.force = forcedOnceMore(o.force); break;
      case kForceTwice: o.force = Force::kTwice; break;
      case kLabel: o.label = w.value(); break;
      case kDash: return w.fail("unsupported option %q");
      default: return w.unknown();
    }
  }
  // The loop also ends when the walker meets a malformed word, such as -L without its label, so
  // the operands count only after this test.
  if (w.failed()) return w.error();
  std::vector<std::string> operands = w.takeOperands();
  if (operands.size() != 1) return Error::text("expected exactly one device or file");
  // The field on disk is padded with NUL bytes, so a NUL inside the label could not be told from
  // its end.
  if (o.label.size() > kSwapLabelLimit || o.label.find('\0') != std::string::npos)
    return Error::text(strf("label must contain at most %zu non-NUL bytes", kSwapLabelLimit));
  o.path = std::move(operands[0]);
  return o;
}

// Opens the target for writing after the checks every formatter makes: an
// existing regular file or block device, not in use unless forced twice
// (one -f, typed by habit, must never cost a mounted filesystem).
Result<UniqueFd> openSwapTarget(const std::string& path, Force force) {
  const Error inUse = Error::text(path + " is mounted or active swap");
  const bool checkUse = force != Force::kTwice;
  // Unless forced twice, a block device is also claimed exclusively, as
  // the formatters claim theirs: the kernel then refuses it while anything
  // holds it, and nothing can take it while the header is written.
  Result<UniqueFd> target = openFile(path, O_RDWR | O_NOCTTY | (checkUse ? O_EXCL : 0));
  if (!target.ok()) {
    const Error& e = target.err;
    struct stat st;
    // The exclusive open reports a held block device as EBUSY; this turns it into the same message
    // the later checks give. Other open errors keep their own text.
    if (e.code() == EBUSY && checkUse && ::stat(path.c_str(), &st) == 0 &&
        isBlockDevice(st.st_mode))
      return inUse;
    return Error::wrap(path, e);
  }
  int fd = target.value.get();
  struct stat st;
  // The type is read from the open descriptor, so it describes the very file that will be written,
  // even if the path has since come to name another.
  if (::fstat(fd, &st) != 0) return Error::wrap(path, Error::fromErrno("stat", path));
  if (!S_ISREG(st.st_mode) && !isBlockDevice(st.st_mode))
    return Error::text(path + " is not a regular file or block device");
  // Unlike the path check below, this one runs at every force level: -ff does not skip it.
  if (S_ISREG(st.st_mode)) {
    Result<bool> used = backsLoopInUse(st);
    if (!used.ok()) return Error::wrap("cannot verify mount status", used.err);
    if (used.value) return inUse;
  }
  if (checkUse) {
    Result<bool> used = pathIsInUse(path);
    // A check that cannot be completed refuses the target, just as a positive answer does.
    if (!used.ok()) return Error::wrap("cannot verify mount status", used.err);
    if (used.value) return inUse;
  }
  return target;
}

// Writes the header (and clears a stale signature further in), then flushes.
Error writeSwapArea(int fd, const std::string& path, const std::string& label) {
  Result<uint64_t> size = deviceSize(fd, path);
  // last_page, the number of the last whole page, has 32 bits.
  if (!size.ok() || size.value < kSwapMinSize || size.value / kSwapPageSize > (uint64_t{1} << 32))
    return Error::text(path + " has an unsupported size");
  Result<Uuid> uuid = randomUuid();
  if (!uuid.ok()) return uuid.err;  // "generate UUID: ..."
  std::array<uint8_t, kSwapPageSize> header = buildSwapHeader(size.value, uuid.value, label);
  Error e = writeFullAt(fd, header.data(), header.size(), 0, path);
  // The second write needs the whole page at 65536 to exist, so it starts at 69632 bytes. Without
  // the test, a smaller regular file would grow, and its length would no longer match the last
  // page in the header.
  if (!e && size.value >= kSwapStaleSignatureOffset + kSwapPageSize) {
    static const std::array<uint8_t, kSwapPageSize> zeros{};
    e = writeFullAt(fd, zeros.data(), zeros.size(), kSwapStaleSignatureOffset, path);
  }
  // Each step runs only if those before it succeeded, and the sync comes last so that it covers
  // both writes and its failure still reaches the caller.
  if (!e) e = syncFile(fd, path);
  if (e) return Error::wrap(path, e);
  return {};
}

}  // namespace

int cmdMkswap(Args args) {
  Result<MkswapOptions> parsed = parseMkswapOptions(args);
  if (!parsed.ok()) return reportError(kMkswap, parsed.err);
  const MkswapOptions& o = parsed.value;
  Result<UniqueFd> target = openSwapTarget(o.path, o.force);
  if (!target.ok()) return reportError(kMkswap, target.err);
  // The target stays open until the function returns, so an exclusive claim on a block device
  // lasts through the final sync.
  if (Error e = writeSwapArea(target.value.get(), o.path, o.label)) return reportError(kMkswap, e);
  return 0;
}

Result<std::vector<std::string>> swapPathsFromFstab(const std::string& fstab) {
  Result<Input> in = openInput(fstab);
  if (!in.ok()) return in.err;
  LineScanner s = newShortLineScanner(in.value);
  std::vector<std::string> paths;
  std::vector<std::string_view> fields;
  std::string_view line;
  while (s.next(&line)) {
    // Everything from the first '#' is dropped, even in the middle of a field: "sw#,noauto" is
    // read as "sw", so that entry stays in the list.
    splitFields(trimSpace(line.substr(0, line.find('#'))), &fields);
    if (fields.size() < 4 || fields[2] != "swap") continue;
    // Commas on both ends let one search match whole options only: ",noauto," is found in
    // ",pri=5,noauto," but not in ",noautox,".
    std::string options;
    options.append(",").append(fields[3]).append(",");
    if (options.find(",noauto,") != std::string::npos) continue;
    // The fields are views into the current line, so the path is copied before the next line is
    // read.
    paths.emplace_back(fields[0]);
  }
  // A read error discards the paths already found, so -a never acts on half a table.
  if (s.err()) return s.err();
  return paths;
}

const SwapCalls& systemSwapCalls() {
  // The calls live in a function-local static because swapCommand takes them by reference as its
  // default argument. Each lambda reads errno directly after its system call, before anything else
  // can change it.
  static const SwapCalls calls{
      [](const char* path, int flags) { return ::swapon(path, flags) == 0 ? 0 : errno; },
      [](const char* path) { return ::swapoff(path) == 0 ? 0 : errno; },
  };
  return calls;
}

namespace {

enum : int { kSwapDash = kArgFirstFreeId };

constexpr LongOption kSwaponLongs[] = {
    {"--all", 'a'},
    {"--priority", 'p', ArgValue::kSeparate, "-p requires a priority"},
};
constexpr LongOption kSwapoffLongs[] = {
    {"--all", 'a'}, {"--priority", 'p'},  // refused: swapoff has no priority to take
};

int swapDash(std::string_view w) { return w == "-" ? int{kSwapDash} : kArgPass; }

const ArgSyntax kSwaponSyntax{
    .letters = "ap",
    .valueLetters = "p",
    .longs = kSwaponLongs,
    .letterAsWord = true,
    .special = swapDash,
    .invalidWord = "unsupported option %q",
    .missingValue = "-p requires a priority",
};
// swapoff knows -p only to refuse it with its own message. The letter takes no value here, so
// "-p5" and a bare "-p" both reach that refusal.
const ArgSyntax kSwapoffSyntax{
    .letters = "ap",
    .longs = kSwapoffLongs,
    .letterAsWord = true,
    .special = swapDash,
    .invalidWord = "unsupported option %q",
};

struct SwapOptions {
  bool all = false;
  int flags = 0;  // swapon's priority, as the system call takes it
  std::vector<std::string> paths;
};

Result<SwapOptions> parseSwapOptions(const Args& args, bool on) {
  SwapOptions o;
  ArgWalker w(args, on ? kSwaponSyntax : kSwapoffSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'a': o.all = true; break;
      case 'p': {
        if (!on) return Error::text("priority is only valid for swapon");
        int64_t priority = 0;
        // The range is tested on the 64-bit value, before the cast to int could cut it.
        if (!parseInt64(w.value(), &priority) || priority < 0 || priority > kSwapMaxPriority)
          return Error::text(fillArgMessage("invalid priority %q", w.value()));
        // Priority 5 gives 0x8005. Plain assignment lets a later -p replace an earlier one, where
        // or-ing them would mix the two numbers. Priority 0 gives 0x8000, which still differs from
        // the 0 passed when no -p was given.
        o.flags = kSwapFlagPrefer | static_cast<int>(priority);
        break;
      }
      default: return w.fail("unsupported option %q");
    }
  }
  if (w.failed()) return w.error();
  o.paths = w.takeOperands();
  if (o.all && !o.paths.empty()) return Error::text("cannot combine --all with explicit devices");
  if (!o.all && o.paths.empty()) return Error::text("missing swap device");
  return o;
}

}  // namespace

// Runs in two stages: all words are parsed before the first call, then each path is tried in turn.
// A failing path sets the status to 1 but does not stop the rest, and an empty list from -a is a
// success.
int swapCommand(std::string_view applet, const Args& args, bool on, const SwapCalls& calls) {
  Result<SwapOptions> parsed = parseSwapOptions(args, on);
  if (!parsed.ok()) return reportError(applet, parsed.err);
  SwapOptions& o = parsed.value;
  if (o.all) {
    Result<std::vector<std::string>> list = on ? swapPathsFromFstab() : activeSwapPaths();
    if (!list.ok()) return reportError(applet, list.err);
    o.paths = std::move(list.value);
  }
  int status = 0;
  for (const std::string& p : o.paths) {
    // The system call takes a C string, which would end at the NUL: "a\0b" would act on "a", a
    // path nobody named.
    if (p.find('\0') != std::string::npos) {
      fatalf(applet, "%s: %s", quote(p).c_str(), errnoText(EINVAL).c_str());
      status = 1;
      continue;
    }
    int err = on ? calls.on(p.c_str(), o.flags) : calls.off(p.c_str());
    if (err != 0) {
      fatalf(applet, "%s: %s", p.c_str(), errnoText(err).c_str());
      status = 1;
    }
  }
  return status;
}

int cmdSwapon(Args args) { return swapCommand("swapon", args, true); }
int cmdSwapoff(Args args) { return swapCommand("swapoff", args, false); }

}  // namespace kez

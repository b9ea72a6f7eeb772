/*
 * Names what a file or device holds by looking for magic bytes at fixed offsets. describeFile
 * first sorts out anything that is not a regular file, then asks probeFilesystem for a filesystem
 * and, when none is recognised, passes the first bytes to describeData. probeFilesystem does the
 * reading and probeBlocks the matching, so the matching works on plain memory. An unrecognised
 * filesystem is an empty type, not an error.
 */
#include "storage/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame/quote.h"
#include "frame/unicode.h"
#include "frame/unique_fd.h"
#include "storage/byte_order.h"

namespace kez {

namespace {

// Must be at least 4096: the swap magic takes the ten bytes from 4086 to 4095.
constexpr size_t kProbeBlock = 4096;
constexpr off_t kSecondBlock = 65536;
constexpr size_t kDataBytes = 8192;

// One positioned read; what it did not fill stays zero and its failure is
// no error.
std::string readBlock(int fd, off_t offset, size_t* got) {
  std::string b(kProbeBlock, '\0');
  ssize_t r;
  do {
    r = pread(fd, b.data(), b.size(), offset);
  } while (r < 0 && errno == EINTR);
  *got = r > 0 ? static_cast<size_t>(r) : 0;
  return b;
}

// The size test comes first because substr throws when the offset lies past the end; a block too
// short for the magic simply does not match.
bool bytesEqual(std::string_view block, size_t offset, std::string_view want) {
  return block.size() >= offset + want.size() && block.substr(offset, want.size()) == want;
}

// A label field without its trailing zero bytes and blanks.
std::string labelOf(std::string_view block, size_t offset, size_t n) {
  std::string_view f = block.substr(offset, n);
  // The explicit length 2 is needed because the set begins with a zero byte, which would otherwise
  // end the literal and leave the set empty.
  size_t end = f.find_last_not_of(std::string_view("\0 ", 2));
  return std::string(end == std::string_view::npos ? std::string_view() : f.substr(0, end + 1));
}

}  // namespace

// Prints the bytes in stored order, unlike formatGPTGUID: 78 56 34 12 gives 78563412 here.
std::string formatUUID(std::string_view b) {
  if (b.size() < 16) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    // Without the cast a byte of 0x80 or more could be negative and index outside kHex.
    auto c = static_cast<unsigned char>(b[i]);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The first match wins, so the order of the tests is part of the result.
ProbeResult probeBlocks(std::string_view block0, std::string_view block64k) {
  std::string b0(block0.substr(0, kProbeBlock));
  // Zero padding keeps the fixed offsets below in range for a short block.
  b0.resize(kProbeBlock, '\0');
  ProbeResult r;
  if (bytesEqual(b0, 1080, "\x53\xEF")) {
    const uint32_t incompat = getLe32(b0.data() + 1120), compat = getLe32(b0.data() + 1116);
    // The incompat bit is tested first, so a volume with both bits set is ext4.
    r.type = incompat & 0x40 ? "ext4" : compat & 0x4 ? "ext3" : "ext2";
    r.label = labelOf(b0, 1144, 16);
    r.uuid = formatUUID(std::string_view(b0).substr(1128, 16));
    return r;
  }
  if (bytesEqual(b0, 0, "XFSB")) {
    r.type = "xfs";
    r.label = labelOf(b0, 108, 12);
    r.uuid = formatUUID(std::string_view(b0).substr(32, 16));
    return r;
  }
  // This block is not padded, so its size is checked before the label is read up to byte 555.
  if (block64k.size() >= kProbeBlock && bytesEqual(block64k, 64, "_BHRfS_M")) {
    r.type = "btrfs";
    r.label = labelOf(block64k, 299, 256);
    r.uuid = formatUUID(block64k.substr(32, 16));
    return r;
  }
  if (bytesEqual(b0, 3, "NTFS    ")) {
    r.type = "ntfs";
  } else if (bytesEqual(b0, 54, "FAT16   ") || bytesEqual(b0, 82, "FAT32   ")) {
    r.type = "vfat";
  } else if (bytesEqual(b0, 0, "LUKS\xBA\xBE")) {
    r.type = "crypto_LUKS";
  } else if (bytesEqual(b0, 4086, "SWAPSPACE2")) {
    r.type = "swap";
  }
  return r;
}

Result<ProbeResult> probeFilesystem(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return Error::fromErrno("open", path);
  size_t got0 = 0, got64 = 0;
  std::string b0 = readBlock(fd.get(), 0, &got0);
  std::string b64 = readBlock(fd.get(), kSecondBlock, &got64);
  // Drops the zero fill, so a device that ends before a full second block fails the size check in
  // probeBlocks.
  b64.resize(got64);
  return probeBlocks(b0, b64);
}

std::string describeData(std::string_view b, mode_t mode) {
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  if (b.empty()) return "empty";
  // The literal is split because E is a hex digit and would be taken into the \x7F escape.
  if (starts("\x7F"
             "ELF"))
    return b.size() >= 5 && b[4] == 2 ? "ELF 64-bit executable or object"
                                      : "ELF 32-bit executable or object";
  if (starts("#!")) {
    std::string_view rest = b.substr(2);
    rest = rest.substr(0, rest.find('\n'));
    std::string out("script, interpreter ");
    out.append(trimSpace(rest));
    return out;
  }
  if (starts("\x1F\x8B")) return "gzip compressed data";
  if (starts("PK\x03\x04")) return "Zip archive data";
  if (starts("\x89PNG\r\n\x1A\n")) return "PNG image data";
  if (starts("\xFF\xD8\xFF")) return "JPEG image data";
  if (starts("%PDF-")) return "PDF document";
  if (b.size() >= 263 && b.substr(257, 5) == "ustar") return "POSIX tar archive";
  // A zero byte is valid UTF-8, so the decoding loop would not catch it.
  if (b.find('\0') != std::string_view::npos) return "data";
  for (size_t i = 0; i < b.size();) {
    size_t len = 0;
    // A length of 1 marks a malformed byte; a real U+FFFD in the text takes three bytes and
    // passes.
    if (decodeRune(b, i, &len) == kReplacementRune && len == 1) return "data";
    i += len;
  }
  return mode & 0111 ? "Unicode text, executable" : "Unicode text";
}

Result<std::string> describeFile(const std::string& path) {
  struct stat st;
  // lstat describes a symbolic link itself, and the switch returns before any open, which on a
  // fifo could block.
  if (lstat(path.c_str(), &st) != 0) return Error::fromErrno("lstat", path);
  switch (st.st_mode & S_IFMT) {
    case S_IFLNK: {
      std::string target(4096, '\0');
      ssize_t n = readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return std::string("symbolic link");
      // readlink adds no terminator, so its count sets the length.
      target.resize(static_cast<size_t>(n));
      return "symbolic link to " + target;
    }
    case S_IFDIR: return std::string("directory");
    case S_IFIFO: return std::string("fifo (named pipe)");
    case S_IFSOCK: return std::string("socket");
    case S_IFCHR: return std::string("character special");
    case S_IFBLK: return std::string("block special");
    case S_IFREG: break;
    default: return std::string("special file");
  }
  // A failed probe is not reported here; the open below meets the same path and returns its own
  // error.
  Result<ProbeResult> probe = probeFilesystem(path);
  if (probe.ok() && !probe.value.type.empty()) {
    std::string out = probe.value.type;
    out.append(" filesystem data");
    if (!probe.value.label.empty()) out.append(", label ").append(quote(probe.value.label));
    return out;
  }
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return Error::fromErrno("open", path);
  std::string buf(kDataBytes, '\0');
  ssize_t n;
  do {
    n = read(fd.get(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::fromErrno("read", path);
  // Leftover zero fill would make a short text file count as data.
  buf.resize(static_cast<size_t>(n));
  return describeData(buf, st.st_mode);
}

}  // namespace kez

/*
 * Reads, prints and builds partition tables from raw sector bytes, both DOS/MBR and GPT. For a
 * disk, listPartitionTable reads sector 0 through the given DiskReader and passes control to
 * printGPT if a protective entry is present, otherwise to renderSfdisk. For writing,
 * parseSfdiskScript turns a script into at most four checked partitions, and buildMbrSector lays
 * them over an existing sector; writing it to the device is left to the caller. No state is kept
 * between calls. The MBR helpers take a bare pointer and need a full 512-byte sector behind it.
 */
#include "storage/partition_table.h"

#include <zlib.h>

#include <cstring>
#include <limits>
#include <memory>

#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/unicode.h"
#include "storage/byte_order.h"

namespace kez {

namespace {

// The signature directly follows the four entries, so this offset also marks the end of the entry
// table in buildMbrSector.
constexpr size_t kMbrSignature = 510;

// GPT header fields (byte offsets from the header's start).
constexpr size_t kGptHeaderSize = 12;
// The checksum covers the header that contains it, so this field has to be zero while the sum is
// computed.
constexpr size_t kGptHeaderCrc = 16;
constexpr size_t kGptCurrentLba = 24;
constexpr size_t kGptBackupLba = 32;
constexpr size_t kGptFirstUsable = 40;
constexpr size_t kGptLastUsable = 48;
constexpr size_t kGptDiskGuid = 56;
constexpr size_t kGptEntryLba = 72;
constexpr size_t kGptEntryCount = 80;
constexpr size_t kGptEntrySize = 84;
constexpr size_t kGptEntryCrc = 88;
// The last field read, the entry checksum at 88, ends at byte 92, so a header of at least this
// size covers all of them.
constexpr uint32_t kGptMinHeader = 92;
// Together with the largest entry size this caps the entry array, and so the allocation in
// printGPT, at 16384 * 4096 bytes, or 64 MiB.
constexpr uint32_t kGptMaxEntries = 16384;
constexpr uint32_t kGptMinEntrySize = 128;
constexpr uint32_t kGptMaxEntrySize = 4096;

// GPT entry fields.
constexpr size_t kEntryUniqueGuid = 16;
constexpr size_t kEntryFirstLba = 32;
constexpr size_t kEntryLastLba = 40;
constexpr size_t kEntryName = 56;

// Bounds the sector buffers allocated from the caller's sector size.
constexpr uint32_t kMaxSectorSize = 65536;

uint32_t crc32Of(const uint8_t* p, size_t n) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt; the entry array can exceed what one call takes
  // on other platforms, so feed it in pieces.
  while (n > 0) {
    // At most 1 GiB goes into each call, which fits a 32-bit uInt; the running crc links the
    // pieces, so the result equals that of one call.
    uInt chunk = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    crc = ::crc32(crc, p, chunk);
    p += chunk;
    n -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

bool allZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

std::string_view bytesView(const uint8_t* p, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

// The slot counts from 0 and is not checked, while the partition numbers shown to users count from
// 1.
const uint8_t* mbrEntry(const uint8_t* sector, size_t slot) {
  return sector + kMbrEntries + slot * kMbrEntrySize;
}

std::string lineError(unsigned line, std::string_view message) {
  return strf("line %u: ", line).append(message);
}

// Digits of base in text, with single underscores between digits; false for
// anything else (no digits, a misplaced underscore, overflow).
bool parseDigits(std::string_view text, unsigned base, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t v = 0;
  bool lastWasDigit = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      // An underscore needs a digit before it and something after it: "1_000" passes, while "_1",
      // "1__0" and "1_" fail.
      if (!lastWasDigit || i + 1 == text.size()) return false;
      lastWasDigit = false;
      continue;
    }
    int d = hexDigitValue(c);
    // One digit table serves all bases, and the comparison with base then refuses "8" in octal or
    // "a" in decimal.
    if (d < 0 || static_cast<unsigned>(d) >= base) return false;
    // Tests v * base + d against the limit by division before computing it, since the unsigned
    // product would wrap silently.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<unsigned>(d)) / base) return false;
    v = v * base + static_cast<unsigned>(d);
    lastWasDigit = true;
  }
  *out = v;
  return true;
}

// The type byte of a script: hexadecimal, one byte, not zero.
bool parseTypeByte(std::string_view text, uint8_t* out) {
  if (text.empty()) return false;
  unsigned v = 0;
  for (char c : text) {
    int d = hexDigitValue(c);
    if (d < 0) return false;
    v = v * 16 + static_cast<unsigned>(d);
    // Checking after each digit keeps v small however long the text is; leading zeros are
    // accepted, so "0083" gives 0x83.
    if (v > 0xFF) return false;
  }
  // Type zero marks an unused slot in an MBR.
  if (v == 0) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

// The caller must already know that s starts with prefix; the length is cut off without comparing.
std::string_view afterPrefix(std::string_view s, std::string_view prefix) {
  return trimSpace(s.substr(prefix.size()));
}

}  // namespace

std::string partitionName(std::string_view device, unsigned number) {
  std::string name(device);
  // Without the "p" a disk name ending in a digit would run into the number: "nvme0n1" and 2 give
  // "nvme0n1p2", while "sda" and 1 give "sda1".
  if (!name.empty() && name.back() >= '0' && name.back() <= '9') name.push_back('p');
  name.append(std::to_string(number));
  return name;
}

bool mbrSignatureValid(const uint8_t* sector) {
  return sector[kMbrSignature] == 0x55 && sector[kMbrSignature + 1] == 0xAA;
}

// Looks only at the type byte of each slot and accepts the entry in any of them. The signature is
// not tested, so callers check mbrIsDosTable first.
bool mbrHasProtectiveEntry(const uint8_t* sector) {
  for (size_t slot = 0; slot < kMbrSlots; ++slot)
    if (mbrEntry(sector, slot)[4] == kMbrProtectiveType) return true;
  return false;
}

bool mbrIsDosTable(const uint8_t* sector) {
  if (!mbrSignatureValid(sector)) return false;
  for (size_t slot = 0; slot < kMbrSlots; ++slot) {
    uint8_t boot = mbrEntry(sector, slot)[0];
    // FAT boot sectors end in the same signature, but their bytes at these places are usually not
    // valid boot flags, so this test tells most of them from a partition table.
    if (boot != 0x00 && boot != kMbrBootable) return false;
  }
  return true;
}

bool renderSfdisk(std::string_view path, uint64_t diskBytes, const uint8_t* sector, bool dump,
                  std::string* out) {
  // On false, nothing has been added to out.
  if (!mbrIsDosTable(sector)) return false;
  std::string p(path);
  if (dump) {
    out->append("label: dos\nunit: sectors\n");
  } else {
    out->append(strf("Disk %s: %llu bytes, %llu sectors\n", p.c_str(),
                     static_cast<unsigned long long>(diskBytes),
                     static_cast<unsigned long long>(diskBytes / 512)));
    out->append("Device Start End Sectors Type Boot\n");
  }
  for (size_t slot = 0; slot < kMbrSlots; ++slot) {
    const uint8_t* e = mbrEntry(sector, slot);
    // The 32-bit fields are widened so that start + count - 1 below cannot wrap at 2^32.
    uint64_t start = getLe32(e + 8);
    uint64_t count = getLe32(e + 12);
    // An empty slot is skipped but still counts: with slots 1 and 3 in use the names end in 1 and
    // 3.
    if (count == 0) continue;
    bool boot = e[0] == kMbrBootable;
    std::string name = partitionName(path, static_cast<unsigned>(slot + 1));
    if (dump) {
      // parseSfdiskScript can read this form back: it drops the name before the colon, takes the
      // named fields, and finds the bare "bootable" in the fourth place, where it expects it.
      out->append(strf("%s : start=%10llu, size=%10llu, type=%02x%s\n", name.c_str(),
                       static_cast<unsigned long long>(start),
                       static_cast<unsigned long long>(count), e[4], boot ? ", bootable" : ""));
    } else {
      // The end is the last sector inside the partition: start 2048 with 100 sectors ends at 2147.
      out->append(strf("%s %llu %llu %llu %02x %s\n", name.c_str(),
                       static_cast<unsigned long long>(start),
                       static_cast<unsigned long long>(start + count - 1),
                       static_cast<unsigned long long>(count), e[4], boot ? "*" : ""));
    }
  }
  return true;
}

int printSfdisk(std::string_view path, uint64_t diskBytes, const uint8_t* sector, bool dump) {
  std::string text;
  // The table is rendered into a string first, so an invalid sector gives only the error and no
  // partial output.
  if (!renderSfdisk(path, diskBytes, sector, dump, &text))
    return reportError("sfdisk", Error::text(std::string(path) + ": no valid DOS partition table"));
  Writer out(1);
  out << text;
  return finishOutput("sfdisk", out, 0);
}

std::string formatGPTGUID(std::string_view bytes) {
  // Fewer than 16 bytes give an empty string instead of reading past the end.
  if (bytes.size() < 16) return {};
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  // The first three groups are stored low byte first and the last eight bytes in reading order, so
  // the bytes 28 73 2a c1 print as c12a7328.
  return strf("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", getLe32(b), getLe16(b + 4),
              getLe16(b + 6), b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string gptTypeName(std::string_view bytes) {
  struct Known {
    std::string_view guid, name;
  };
  static constexpr Known kKnown[] = {
      {"0657fd6d-a4ab-43c4-84e5-0933c84b4f4f", "Linux swap"},
      {"0fc63daf-8483-4772-8e79-3d69d8477de4", "Linux filesystem"},
      {"c12a7328-f81f-11d2-ba4b-00a0c93ec93b", "EFI System"},
  };
  // The comparison is on text, so the GUIDs in the table must be lower case, as formatGPTGUID
  // prints them. An unknown type is shown as its GUID.
  std::string text = formatGPTGUID(bytes);
  for (const Known& k : kKnown)
    if (text == k.guid) return std::string(k.name);
  return text;
}

std::string decodeGPTName(std::string_view bytes) {
  std::string out;
  char32_t high = 0;  // a high surrogate waiting for its partner
  // Units are two bytes, low byte first. An odd last byte is ignored, and a zero unit ends the
  // name early.
  for (size_t i = 0; i + 2 <= bytes.size(); i += 2) {
    char32_t unit = getLe16(bytes.data() + i);
    if (unit == 0) break;
    if (high != 0) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Each half carries ten bits above 0x10000: D83D and DE00 give 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600.
        appendRune(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        high = 0;
        continue;
      }
      // The waiting half found no partner, so it becomes one replacement character; the current
      // unit is then handled on its own below, where it may start a new pair.
      appendRune(out, kReplacementRune);
      high = 0;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      appendRune(out, kReplacementRune);
    } else {
      appendRune(out, unit);
    }
  }
  // A high half at the very end has no following unit to expose it.
  if (high != 0) appendRune(out, kReplacementRune);
  return out;
}

// Checks come in order of dependence: the header's size and checksum, its geometry, the entry
// array's place and checksum, then each entry. The fixed fields are read straight from the buffer,
// so sectorSize must be at least 512, which listPartitionTable ensures. An error in an entry
// leaves the heading and earlier rows in out.
Error printGPT(const DiskReader& read, std::string_view path, uint64_t diskBytes,
               uint32_t sectorSize, std::string* out, bool toTerminal) {
  std::vector<uint8_t> header(sectorSize);
  // The primary header is in sector 1, so its byte offset equals the sector size.
  if (Error e = read(sectorSize, header.data(), sectorSize)) {
    return Error::wrap("read GPT header", e);
  }
  const uint8_t* h = header.data();
  if (std::memcmp(h, "EFI PART", 8) != 0) return Error::text("protective MBR has no GPT header");
  uint32_t headerSize = getLe32(h + kGptHeaderSize);
  // The upper bound keeps the copy and the checksum inside the single sector that was read.
  if (headerSize < kGptMinHeader || headerSize > sectorSize) {
    return Error::text(strf("invalid GPT header size %u", headerSize));
  }
  // Only headerSize bytes are summed, with the checksum field cleared in a copy so that h still
  // holds the stored value for comparison.
  std::vector<uint8_t> copy(h, h + headerSize);
  putLe32(copy.data() + kGptHeaderCrc, 0);
  if (crc32Of(copy.data(), copy.size()) != getLe32(h + kGptHeaderCrc)) {
    return Error::text("invalid GPT header checksum");
  }

  uint64_t sectors = diskBytes / sectorSize;
  uint64_t current = getLe64(h + kGptCurrentLba);
  uint64_t backup = getLe64(h + kGptBackupLba);
  uint64_t firstUsable = getLe64(h + kGptFirstUsable);
  uint64_t lastUsable = getLe64(h + kGptLastUsable);
  // The header must name itself as sector 1, with its backup later on the disk. Usable sectors
  // start at 2 or later, and the last one must be on the disk; the size arithmetic for entries
  // relies on that.
  if (current != 1 || backup <= 1 || backup >= sectors || firstUsable < 2 ||
      lastUsable < firstUsable || lastUsable >= sectors) {
    return Error::text("invalid GPT usable-sector geometry");
  }
  uint32_t count = getLe32(h + kGptEntryCount);
  uint32_t entrySize = getLe32(h + kGptEntrySize);
  if (count < 1 || count > kGptMaxEntries || entrySize < kGptMinEntrySize ||
      entrySize > kGptMaxEntrySize || entrySize % 8 != 0) {
    return Error::text("invalid GPT entry geometry");
  }
  uint64_t entryLba = getLe64(h + kGptEntryLba);
  uint64_t arrayBytes = uint64_t{count} * entrySize;
  constexpr uint64_t kMaxOffset = uint64_t{std::numeric_limits<int64_t>::max()};
  // The order matters. The first test rules out overflow in the multiplication, and the second
  // ensures that the subtraction in the last cannot go below zero.
  if (entryLba > kMaxOffset / sectorSize || entryLba * sectorSize > diskBytes ||
      entryLba * sectorSize > kMaxOffset || arrayBytes > diskBytes - entryLba * sectorSize) {
    return Error::text("GPT entry array lies outside the disk");
  }
  std::vector<uint8_t> entries(arrayBytes);
  if (Error e = read(entryLba * sectorSize, entries.data(), entries.size())) {
    return Error::wrap("read GPT entries", e);
  }
  // The whole array is verified, unused entries included, before any text is produced.
  if (crc32Of(entries.data(), entries.size()) != getLe32(h + kGptEntryCrc)) {
    return Error::text("invalid GPT entry-array checksum");
  }

  std::string p(path);
  out->append(strf("Disk %s: %llu bytes, %llu sectors\n", p.c_str(),
                   static_cast<unsigned long long>(diskBytes),
                   static_cast<unsigned long long>(sectors)));
  out->append("Disklabel type: gpt\nDisk identifier: ");
  out->append(formatGPTGUID(bytesView(h + kGptDiskGuid, 16)));
  out->append("\nDevice Start End Sectors Size Type Name\n");

  std::vector<PartitionRange> shown;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = entries.data() + uint64_t{i} * entrySize;
    unsigned number = i + 1;
    // An all-zero type GUID marks an unused entry. Numbers follow the position in the array, so
    // gaps stay visible in the partition names.
    if (allZero(e, 16)) continue;
    if (allZero(e + kEntryUniqueGuid, 16)) {
      return Error::text(strf("partition %u has no unique GUID", number));
    }
    PartitionRange r{getLe64(e + kEntryFirstLba), getLe64(e + kEntryLastLba)};
    // Refusing an end before the start also guarantees that the sector count below is at least 1.
    if (r.start < firstUsable || r.end < r.start || r.end > lastUsable) {
      return Error::text(strf("partition %u lies outside the disk", number));
    }
    for (const PartitionRange& o : shown) {
      // Both ends are inclusive: 10-19 and 20-29 only touch, while 10-19 and 19-30 share sector 19
      // and are refused.
      if (r.start <= o.end && r.end >= o.start) {
        return Error::text(strf("partition %u overlaps another partition", number));
      }
    }
    shown.push_back(r);
    // The range lies below the disk's sector count, so multiplying by the sector size stays within
    // diskBytes.
    uint64_t n = r.end - r.start + 1;
    out->append(partitionName(path, number));
    out->append(strf(" %llu %llu %llu ", static_cast<unsigned long long>(r.start),
                     static_cast<unsigned long long>(r.end), static_cast<unsigned long long>(n)));
    out->append(humanSizeUint64(n * sectorSize));
    out->push_back(' ');
    out->append(gptTypeName(bytesView(e, 16)));
    out->push_back(' ');
    // The name takes the rest of the entry: 72 bytes, or 36 units, in an entry of 128 bytes, and
    // more in a larger one.
    std::string name = decodeGPTName(bytesView(e + kEntryName, entrySize - kEntryName));
    // The name comes from the disk and can hold control characters, so it is filtered for a
    // terminal and left as it is elsewhere.
    out->append(toTerminal ? terminalSafe(name) : name);
    out->push_back('\n');
  }
  return {};
}

Error listPartitionTable(const DiskReader& read, std::string_view path, uint64_t diskBytes,
                         uint32_t sectorSize, std::string* out, bool toTerminal) {
  // The disk must hold at least two sectors, the second being where a GPT header would be. Halving
  // diskBytes avoids doubling sectorSize in 32 bits.
  if (sectorSize > kMaxSectorSize || sectorSize < kMbrSize || diskBytes / 2 < sectorSize) {
    return Error::text("unsupported disk geometry");
  }
  std::vector<uint8_t> first(sectorSize);
  if (Error e = read(0, first.data(), first.size())) return e;
  if (!mbrIsDosTable(first.data())) return Error::text("no recognized partition table");
  // A GPT disk also passes the DOS test because of its protective MBR, so this check must come
  // before rendering, or the placeholder entry would be listed as a partition.
  if (mbrHasProtectiveEntry(first.data())) {
    return printGPT(read, path, diskBytes, sectorSize, out, toTerminal);
  }
  (void)renderSfdisk(path, diskBytes, first.data(), false, out);
  return {};
}

Result<uint64_t> parseSectorNumber(std::string_view text) {
  const Error bad = Error::text("invalid sector number");
  text = trimSpace(text);
  uint64_t scale = 1;
  if (!text.empty()) {
    // Suffixes are byte units turned into 512-byte sectors: 1K is 2, 1M is 2048 and 1G is 2097152.
    // None of these letters is a hexadecimal digit, so "0x10k" is 16 * 2 = 32.
    switch (text.back()) {
      case 'K':
      case 'k': scale = 2; break;
      case 'M':
      case 'm': scale = 2048; break;
      case 'G':
      case 'g': scale = 2097152; break;
    }
    if (scale != 1) text.remove_suffix(1);
  }
  unsigned base = 10;
  // A lone "0" stays decimal. Any other leading zero chooses a base, so "010" is 8 and "08" is
  // refused.
  if (text.size() >= 2 && text[0] == '0') {
    char p = text[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      text.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      text.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      text.remove_prefix(2);
    } else {
      base = 8;
    }
  }
  uint64_t v = 0;
  if (!parseDigits(text, base, &v)) return bad;
  // Dividing the limit by the scale finds an overflow before the multiplication can wrap.
  if (v > std::numeric_limits<uint64_t>::max() / scale) return bad;
  return v * scale;
}

// Each line that is not blank, a comment or a known header describes one partition, and the result
// keeps the order of the lines. The first problem ends parsing with its line number, so the caller
// gets either a complete list or an error.
Result<std::vector<MbrPartition>> parseSfdiskScript(Reader& in, uint32_t sectorCount) {
  constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
  std::vector<MbrPartition> parts;
  LineScanner scanner = newShortLineScanner(in);
  std::string_view raw;
  unsigned lineNo = 0;
  while (scanner.next(&raw)) {
    ++lineNo;
    std::string_view line = raw.substr(0, raw.find('#'));
    line = trimSpace(line);
    if (line.empty()) continue;
    // Used only to recognize header lines in any case; the fields are cut from the line as
    // written.
    std::string lower = toLowerString(line);
    if (lower.starts_with("label:")) {
      if (afterPrefix(lower, "label:") != "dos") {
        return Error::text(lineError(lineNo, "only a DOS/MBR label is supported"));
      }
      continue;
    }
    if (lower.starts_with("unit:")) {
      if (afterPrefix(lower, "unit:") != "sectors") {
        return Error::text(lineError(lineNo, "unit must be sectors"));
      }
      continue;
    }
    if (lower.starts_with("device:") || lower.starts_with("label-id:") ||
        lower.starts_with("sector-size:")) {
      continue;
    }

    // Everything up to the first colon is a device name and is ignored, so the order of the lines
    // and not the name decides the slot.
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      line = trimSpace(line.substr(colon + 1));
    }
    if (parts.size() == kMbrSlots) {
      return Error::text(lineError(lineNo, "DOS labels support at most four primary partitions"));
    }
    MbrPartition part;
    bool haveStart = false, haveSize = false;
    size_t fieldNo = 0;
    // The field number also advances over empty and named fields, so places stay fixed: in
    // "2048,100,,*" the star is still the fourth field. The position passes the line's size after
    // the last field, which ends the loop.
    for (size_t pos = 0; pos <= line.size(); ++fieldNo) {
      size_t comma = line.find(',', pos);
      if (comma == std::string_view::npos) comma = line.size();
      std::string_view field = trimSpace(line.substr(pos, comma - pos));
      pos = comma + 1;
      if (field.empty()) continue;
      std::string key;
      std::string_view value;
      bool named = false;
      if (size_t eq = field.find('='); eq != std::string_view::npos) {
        key = toLowerString(trimSpace(field.substr(0, eq)));
        value = trimSpace(field.substr(eq + 1));
        named = true;
      } else {
        static constexpr std::string_view kByPosition[] = {"start", "size", "type", "bootable"};
        if (fieldNo >= std::size(kByPosition)) {
          return Error::text(lineError(lineNo, "too many fields"));
        }
        key = kByPosition[fieldNo];
        value = field;
      }
      if (key == "start") {
        Result<uint64_t> n = parseSectorNumber(value);
        // MBR entries store start and size in 32 bits, so larger values are refused here instead
        // of being cut by the cast.
        if (!n.ok() || n.value > kMax32) {
          return Error::text(lineError(lineNo, "invalid start " + quote(value)));
        }
        part.start = static_cast<uint32_t>(n.value);
        haveStart = true;
      } else if (key == "size") {
        Result<uint64_t> n = parseSectorNumber(value);
        if (!n.ok() || n.value == 0 || n.value > kMax32) {
          return Error::text(lineError(lineNo, "invalid size " + quote(value)));
        }
        part.size = static_cast<uint32_t>(n.value);
        haveSize = true;
      } else if (key == "type") {
        std::string t = toLowerString(value);
        std::string_view digits = t;
        if (digits.starts_with("0x")) digits.remove_prefix(2);
        if (!parseTypeByte(digits, &part.kind)) {
          return Error::text(lineError(lineNo, "invalid partition type " + quote(digits)));
        }
      } else if (key == "boot" || key == "bootable") {
        // In the fourth place any bare word, such as "*", sets the flag. With a key only an empty
        // value, "1" or "yes" does, so "bootable=no" is an error and not silently true.
        if (named) {
          std::string v = toLowerString(value);
          if (!v.empty() && v != "1" && v != "yes") {
            return Error::text(lineError(lineNo, "invalid bootable value " + quote(value)));
          }
        }
        part.bootable = true;
      } else {
        return Error::text(lineError(lineNo, "unsupported field " + quote(key)));
      }
    }
    if (!haveStart || !haveSize) {
      return Error::text(lineError(lineNo, "start and size are required"));
    }
    // The sum is made in 64 bits, because two valid 32-bit values can together pass 2^32.
    uint64_t end = uint64_t{part.start} + part.size;  // one past the last sector
    // Sector 0 holds the table itself. A partition may end exactly at sectorCount, since end is
    // one past its last sector.
    if (part.start == 0 || end > sectorCount) {
      return Error::text(lineError(lineNo, "partition lies outside the device"));
    }
    for (const MbrPartition& o : parts) {
      // Here the ends are exclusive, unlike in printGPT: 2048 + 2048 and a start of 4096 only
      // touch.
      if (part.start < uint64_t{o.start} + o.size && o.start < end) {
        return Error::text(lineError(lineNo, "partition overlaps an earlier partition"));
      }
    }
    parts.push_back(part);
  }
  // The scanner also stops on a read error, which must be told from the end of input before the
  // partitions are accepted.
  if (scanner.err()) return scanner.err();
  if (parts.empty()) return Error::text("no partitions specified");
  return parts;
}

// Starts from a copy of old, so the boot code and whatever else precedes the entries are
// preserved. Partitions past the fourth are ignored, and nothing is checked again here.
MbrSector buildMbrSector(const MbrSector& old, const std::vector<MbrPartition>& parts) {
  MbrSector s = old;
  // All four entries are cleared first, so slots without a new partition do not keep their old
  // contents.
  std::memset(s.data() + kMbrEntries, 0, kMbrSignature - kMbrEntries);
  for (size_t i = 0; i < parts.size() && i < kMbrSlots; ++i) {
    uint8_t* e = s.data() + kMbrEntries + i * kMbrEntrySize;
    const MbrPartition& p = parts[i];
    e[0] = p.bootable ? kMbrBootable : 0x00;
    // These three bytes and the three after the type are the old cylinder/head/sector addresses.
    // FE FF FF is the usual value meaning that they cannot express the place and the sector
    // numbers below count.
    e[1] = 0xFE;
    e[2] = 0xFF;
    e[3] = 0xFF;
    e[4] = p.kind;
    e[5] = 0xFE;
    e[6] = 0xFF;
    e[7] = 0xFF;
    putLe32(e + 8, p.start);
    putLe32(e + 12, p.size);
  }
  // Set even when old had no signature, so a blank sector becomes a valid table.
  s[kMbrSignature] = 0x55;
  s[kMbrSignature + 1] = 0xAA;
  return s;
}

}  // namespace kez

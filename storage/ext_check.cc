/*
 * Examines an ext2, ext3 or ext4 filesystem by reading alone and returns the first problem found.
 * The superblock's numbers are tested in an order that lets later steps divide, subtract and
 * multiply them without a zero divisor or a wrap. They fill a geometry record that guides the walk
 * over the group descriptors, which hands back the start of group 0's inode table. From there the
 * root inode leads to the first block of the root directory, by a direct pointer or down the
 * extent tree, and that block must hold valid entries.
 */
#include "storage/ext_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "frame/files.h"
#include "frame/output.h"
#include "frame/unique_fd.h"
#include "storage/block_io.h"
#include "storage/byte_order.h"
#include "storage/ext_layout.h"

namespace kez {

namespace {

// This is the largest signed 64-bit value, the limit of a file offset.
constexpr uint64_t kMaxOffset = (uint64_t{1} << 63) - 1;
// Every incompatible feature the checker understands well enough to read
// the structures it looks at; the journal-recovery bit among them is refused
// by its own test, with a message that says what is needed.
constexpr uint32_t kIncompatAccepted =
    0x2 | 0x4 | 0x40 | 0x80 | 0x100 | 0x200 | 0x2000 | 0x4000 | 0x8000 | 0x10000;
// Index nodes below the inode that the walk reads before it gives up.
constexpr int kMaxExtentDepth = 5;
// The group descriptors are read this many bytes at a time.
constexpr size_t kDescriptorChunk = 64 * 1024;

// Adding the remainder test instead of b - 1 before dividing keeps a large a from wrapping.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// The geometry of a superblock that passed the checks up to the group
// descriptors.
struct ExtGeometry {
  uint32_t blockSize = 0;  // G
  uint64_t blocks = 0;     // B
  uint32_t descSize = 0;   // D
  uint32_t firstDataBlock = 0;
  uint32_t blocksPerGroup = 0;
  uint32_t inodesPerGroup = 0;
  uint32_t inodes = 0;
  uint64_t groups = 0;
};

// Reads every group descriptor (in large chunks: a big filesystem has
// many) and checks where its blocks lie and its free counts; the inode
// table's first block of group 0 goes to *table0.
Error checkGroupDescriptors(int fd, std::string_view name, const ExtGeometry& g, uint64_t* table0) {
  // The descriptors start in the block after the superblock, which lies at byte 1024. With 1 KiB
  // blocks that is block 1, so they begin at 2048; with larger blocks the superblock is inside
  // block 0 and they begin at block 1.
  const uint64_t tableStart = g.blockSize == 1024 ? 2048 : g.blockSize;
  // A small filesystem's table is read whole without a buffer of a full chunk.
  const size_t perChunk = static_cast<size_t>(
      std::min<uint64_t>(g.groups, std::max<size_t>(1, kDescriptorChunk / g.descSize)));
  std::vector<uint8_t> buf(perChunk * g.descSize);
  // Short descriptors have no high halves, and reading those offsets would pick up bytes of the
  // next descriptor or run off the buffer.
  const bool wide = g.descSize >= kExtDescSize64;
  size_t have = 0, used = 0;  // descriptors in buf, and how many of them are done
  Error readErr;
  for (uint64_t group = 0; group < g.groups; ++group, ++used) {
    // Both counters start at zero, so the first pass reads too.
    if (used == have) {
      // An error from a partial read waits until the descriptors that did arrive are checked. If
      // 400 of 1000 arrive, groups 0 to 399 are examined and the error names group 400.
      if (readErr)
        return Error::wrap(strf("read group %llu descriptor", (unsigned long long)group), readErr);
      size_t want = static_cast<size_t>(std::min<uint64_t>(perChunk, g.groups - group));
      // Only a device of 2^63 bytes gets this far, but the offset must not wrap.
      Result<size_t> got{0, Error::sys(EINVAL, "read", name)};
      // Dividing the limit avoids the overflow that the product could cause. If the test fails,
      // got keeps the EINVAL it was set up with.
      if (group <= (kMaxOffset - tableStart) / g.descSize)
        got = readUpTo(fd, buf.data(), want * g.descSize, tableStart + group * g.descSize, name);
      // The division drops a descriptor that was cut off at the end of the data.
      have = got.value / g.descSize;
      used = 0;
      // A short read with no error of its own means the end of the file, and this is kept as the
      // error for the next refill; a full read clears it below.
      readErr = got.err ? got.err : Error::text("EOF");
      if (have == 0)
        return Error::wrap(strf("read group %llu descriptor", (unsigned long long)group), readErr);
      if (have == want) readErr = Error();
    }
    const uint8_t* d = buf.data() + used * g.descSize;
    auto wide32 = [&](size_t lo, size_t hi) {
      return uint64_t{getLe32(d + lo)} | (wide ? uint64_t{getLe32(d + hi)} << 32 : 0);
    };
    auto wide16 = [&](size_t lo, size_t hi) {
      return uint32_t{getLe16(d + lo)} | (wide ? uint32_t{getLe16(d + hi)} << 16 : 0);
    };
    const struct {
      uint64_t block;
      const char* what;
    } places[] = {
        {wide32(kGdBlockBitmap, kGdBlockBitmapHi), "block bitmap"},
        {wide32(kGdInodeBitmap, kGdInodeBitmapHi), "inode bitmap"},
        {wide32(kGdInodeTable, kGdInodeTableHi), "inode table"},
    };
    for (const auto& p : places)
      if (p.block < g.firstDataBlock || p.block >= g.blocks)
        return Error::text(strf("group %llu %s block is outside the filesystem",
                                (unsigned long long)group, p.what));
    if (group == 0) *table0 = places[2].block;
    // group < the group count, so neither subtraction can wrap.
    uint64_t blocksHere = std::min<uint64_t>(
        g.blocksPerGroup, g.blocks - g.firstDataBlock - group * g.blocksPerGroup);
    uint64_t inodesHere = std::min<uint64_t>(g.inodesPerGroup, g.inodes - group * g.inodesPerGroup);
    // The last group may be smaller than the rest. With 20000 blocks, first block 1 and 8192 per
    // group, group 2 has 19999 - 16384 = 3615 blocks, and a higher free count is refused.
    if (wide16(kGdFreeBlocks, kGdFreeBlocksHi) > blocksHere ||
        wide16(kGdFreeInodes, kGdFreeInodesHi) > inodesHere)
      return Error::text(
          strf("group %llu has invalid free-space counts", (unsigned long long)group));
  }
  return {};
}

}  // namespace

// Extents are tested first because an ext4 filesystem usually has a journal too and would
// otherwise be called ext3.
std::string_view extKind(uint32_t featureCompat, uint32_t featureIncompat) {
  if (featureIncompat & kIncompatExtents) return "ext4";
  if (featureCompat & kCompatHasJournal) return "ext3";
  return "ext2";
}

// The descriptor belongs to this function and closes on return. O_NOCTTY keeps a terminal given as
// the path from becoming the controlling one.
Error checkExtFilesystem(const std::string& path, std::string_view wanted) {
  Result<UniqueFd> fd = openFile(path, O_RDONLY | O_NOCTTY);
  if (!fd.ok()) return fd.err;
  return checkExtFile(fd.value.get(), path, wanted);
}

// The caller keeps ownership of fd. A wanted value other than "ext2", "ext3" or "ext4" puts no
// demand on the kind.
Error checkExtFile(int fd, std::string_view name, std::string_view wanted) {
  uint8_t sb[kExtSuperblockSize];
  if (Error e = readFullAt(fd, sb, sizeof sb, kExtSuperblockOffset, name))
    return Error::wrap("read superblock", e);
  if (getLe16(sb + kSbMagic) != kExtMagic) return Error::text("invalid ext superblock magic");
  // Before any geometry rule: those rules count blocks, and calling a clean
  // clustered filesystem damaged would be worse than declining it.
  if (uint32_t refused = getLe32(sb + kSbFeatureRoCompat) & kRoCompatBigalloc)
    return Error::text(strf("unsupported read-only compatible feature bits 0x%x", refused));
  uint16_t state = getLe16(sb + kSbState);
  // Both bits count: the valid bit must be set and the error bit clear.
  if (!(state & kExtStateValid) || (state & kExtStateErrors))
    return Error::text("filesystem is not marked clean");
  uint32_t rev = getLe32(sb + kSbRevLevel);
  if (rev > 1) return Error::text(strf("unsupported ext revision %u", rev));
  uint32_t logBlock = getLe32(sb + kSbLogBlockSize);
  // The largest shift gives 1024 << 6 = 65536 bytes; the bound also keeps the shift below defined.
  if (logBlock > 6) return Error::text(strf("invalid block size shift %u", logBlock));

  ExtGeometry g;
  g.blockSize = 1024u << logBlock;
  const uint32_t incompat = getLe32(sb + kSbFeatureIncompat);
  // The high half of the block count has meaning only with the 64-bit feature, so it is ignored
  // without it.
  const bool is64 = incompat & kIncompat64Bit;
  g.blocks =
      getLe32(sb + kSbBlocksCount) | (is64 ? uint64_t{getLe32(sb + kSbBlocksCountHi)} << 32 : 0);
  g.inodes = getLe32(sb + kSbInodesCount);
  g.blocksPerGroup = getLe32(sb + kSbBlocksPerGroup);
  g.inodesPerGroup = getLe32(sb + kSbInodesPerGroup);
  g.firstDataBlock = getLe32(sb + kSbFirstDataBlock);
  // The per-group counts are divisors further down, and the first data block is subtracted from
  // the block count, so zeros and a start at or past the end must be stopped here.
  if (g.blocks == 0 || g.inodes == 0 || g.blocksPerGroup == 0 || g.inodesPerGroup == 0 ||
      g.firstDataBlock >= g.blocks)
    return Error::text("invalid zero or out-of-range geometry");
  // Each group's bitmap is one block with one bit per item, so 4096-byte blocks allow at most
  // 32768 blocks or inodes in a group.
  if (g.blocksPerGroup > 8ull * g.blockSize || g.inodesPerGroup > 8ull * g.blockSize ||
      getLe32(sb + kSbFreeBlocks) > g.blocks || getLe32(sb + kSbFreeInodes) > g.inodes)
    return Error::text("invalid bitmap or free-space geometry");
  // This bound has to precede the size comparison below, whose product of blocks and block size
  // could otherwise wrap. It also covers later offsets built from block numbers below the block
  // count.
  if (g.blocks > kMaxOffset / g.blockSize)
    return Error::text("filesystem exceeds supported file offsets");

  struct stat st;
  if (::fstat(fd, &st) != 0) return Error::fromErrno("stat", name);
  // Only regular files are compared, since st_size does not give the capacity of a block device.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < g.blocks * g.blockSize)
    return Error::text("filesystem extends beyond device");

  if (uint32_t refused = incompat & ~kIncompatAccepted)
    return Error::text(strf("unsupported incompatible feature bits 0x%x", refused));
  // A nonzero orphan field is refused even when the recovery bit is clear, because it marks inodes
  // still awaiting cleanup.
  if ((incompat & kIncompatRecover) || getLe32(sb + kSbLastOrphan) != 0)
    return Error::text("journal replay or orphan cleanup is required");

  std::string_view kind = extKind(getLe32(sb + kSbFeatureCompat), incompat);
  if (wanted == "ext2" && kind != "ext2")
    return Error::text(strf("filesystem is %.*s, not ext2", (int)kind.size(), kind.data()));
  if (wanted == "ext3" && kind != "ext3")
    return Error::text(strf("filesystem is %.*s, not ext3", (int)kind.size(), kind.data()));
  if (wanted == "ext4" && kind != "ext4")
    return Error::text("filesystem does not use ext4 extents");

  g.descSize = is64 ? getLe16(sb + kSbDescSize) : kExtDescSize;
  // Besides making room for the high halves, this keeps the size nonzero for the divisions in
  // checkGroupDescriptors.
  if (is64 && g.descSize < kExtDescSize64)
    return Error::text("64-bit filesystem has a short group descriptor");

  // Blocks before the first data block belong to no group: 20000 blocks starting at 1 with 8192
  // per group make three. The inode count must yield the same number, which is what keeps the
  // inode subtraction in checkGroupDescriptors from wrapping.
  g.groups = ceilDiv(g.blocks - g.firstDataBlock, g.blocksPerGroup);
  if (g.groups == 0 || g.groups != ceilDiv(g.inodes, g.inodesPerGroup))
    return Error::text("inconsistent block and inode group counts");

  uint64_t table0 = 0;
  if (Error e = checkGroupDescriptors(fd, name, g, &table0)) return e;

  // Revision 0 has a fixed inode size, so the superblock field is read only for revision 1.
  const uint32_t inodeSize = rev == 1 ? getLe16(sb + kSbInodeSize) : kExtGoodOldInodeSize;
  if (inodeSize < kExtGoodOldInodeSize || inodeSize > g.blockSize ||
      (inodeSize & (inodeSize - 1)) != 0)
    return Error::text(strf("invalid inode size %u", inodeSize));
  // The root inode begins one inode size into the table, and this form of the test keeps that
  // offset within range without computing an overflowing product.
  if (table0 > (kMaxOffset - inodeSize) / g.blockSize)
    return Error::text("root inode offset overflows");
  std::vector<uint8_t> inode(inodeSize);
  // Inode 2 is the table's second slot.
  if (Error e = readFullAt(fd, inode.data(), inode.size(),
                           table0 * g.blockSize + (kExtRootInode - 1) * inodeSize, name))
    return Error::wrap("read root inode", e);
  // A directory has at least two links, its name and its own "." entry; for the root both come
  // from within itself.
  if ((getLe16(inode.data() + kInMode) & kInodeTypeMask) != kInodeTypeDirectory ||
      getLe16(inode.data() + kInLinks) < 2)
    return Error::text("root inode is not a linked directory");

  Result<uint64_t> root = extRootDirectoryBlock(fd, inode, g.blockSize, g.blocks, g.firstDataBlock,
                                                incompat & kIncompatExtents, name);
  if (!root.ok()) return root.err;
  std::vector<uint8_t> dir(g.blockSize);
  // root < B <= (2^63 - 1) / G: the offset fits.
  if (Error e = readFullAt(fd, dir.data(), dir.size(), root.value * g.blockSize, name))
    return Error::wrap("read root directory", e);
  return validateRootDirectory(dir);
}

// Finds the physical block that holds logical block 0 of the directory, following only the first
// entry at each level. Results are limited to blocks from firstDataBlock up to but not including
// blocks.
Result<uint64_t> extRootDirectoryBlock(int fd, std::span<const uint8_t> inode, uint32_t blockSize,
                                       uint64_t blocks, uint32_t firstDataBlock, bool extents,
                                       std::string_view name) {
  if (inode.size() < kInBlock + kInBlockBytes) return Error::text("invalid root extent header");
  // Extents are used only when both the filesystem and this inode say so; otherwise the first
  // 32-bit word of the block area is the direct pointer.
  if (!extents || !(getLe32(inode.data() + kInFlags) & kInodeFlagExtents)) {
    uint64_t r = getLe32(inode.data() + kInBlock);
    if (r < firstDataBlock || r >= blocks)
      return Error::text("root directory block is outside the filesystem");
    return r;
  }
  // The walk starts on the root node held in the inode. From the next level on, node views buf
  // instead.
  std::span<const uint8_t> node = inode.subspan(kInBlock);
  std::vector<uint8_t> buf;
  for (int below = 0;; ++below) {
    // Depth 0 is the inode, so five nodes below it are examined and a sixth is refused. The limit
    // also ends a walk through index blocks that point back at each other.
    if (below > kMaxExtentDepth) return Error::text("root extent tree is too deep");
    if (node.size() < kExtentHeaderSize || getLe16(node.data() + kEhMagic) != kExtentMagic)
      return Error::text("invalid root extent header");
    uint16_t entries = getLe16(node.data() + kEhEntries);
    // The count is held to the header's own maximum and to the bytes at hand, since a damaged
    // header could make both of its numbers too large. In a 1024-byte node, a 12-byte header
    // leaves room for 84 entries of 12 bytes.
    if (entries == 0 || entries > getLe16(node.data() + kEhMax) ||
        kExtentHeaderSize + kExtentEntrySize * size_t{entries} > node.size())
      return Error::text("invalid root extent count");
    const uint8_t* first = node.data() + kExtentHeaderSize;
    // Index and leaf entries both begin with their logical block, so one test serves before the
    // depth is known. Entries are sorted, so if the first does not start at zero, block zero is
    // not mapped.
    if (getLe32(first + kEiBlock) != 0)
      return Error::text("root extent tree does not begin at logical block zero");
    if (getLe16(node.data() + kEhDepth) == 0) {
      uint16_t len = getLe16(first + kEeLen);
      // Lengths above the limit mark space that is allocated but not yet written, whose contents
      // cannot be read as a directory.
      if (len == 0 || len > kExtentMaxInitLen)
        return Error::text("root directory begins with an uninitialized extent");
      // The block number has 48 bits: the 16-bit high part goes above the 32-bit low part.
      uint64_t r = getLe32(first + kEeStartLo) | uint64_t{getLe16(first + kEeStartHi)} << 32;
      if (r < firstDataBlock || r >= blocks)
        return Error::text("root extent is outside the filesystem");
      return r;
    }
    uint64_t child = getLe32(first + kEiLeafLo) | uint64_t{getLe16(first + kEiLeafHi)} << 32;
    // The offset test stands here as well because this function can be called on its own, without
    // the checks on the superblock that bound the block count.
    if (child < firstDataBlock || child >= blocks || child > kMaxOffset / blockSize)
      return Error::text("root extent index is outside the filesystem");
    // The child number was taken out beforehand, as from the second level on this read overwrites
    // the node being viewed.
    buf.resize(blockSize);
    if (Error e = readFullAt(fd, buf.data(), buf.size(), child * blockSize, name))
      return Error::wrap("read root extent node", e);
    node = buf;
  }
}

// Walks the records of one directory block from end to end. An empty block has no dot entries and
// fails.
Error validateRootDirectory(std::span<const uint8_t> block) {
  bool dot = false, dotDot = false;
  size_t off = 0;
  while (off < block.size()) {
    size_t left = block.size() - off;
    if (left < kDirentHeaderSize) return Error::text("truncated root directory entry");
    const uint8_t* e = block.data() + off;
    uint32_t ino = getLe32(e);
    size_t recLen = getLe16(e + 4);
    size_t nameLen = e[6];
    // A length of at least one header makes the loop advance, and one no greater than what is left
    // makes it end exactly at the block's edge. The name must fit inside its own record.
    if (recLen < kDirentHeaderSize || recLen % 4 != 0 || recLen > left ||
        nameLen > recLen - kDirentHeaderSize)
      return Error::text("invalid root directory entry");
    // Inode 0 marks an unused record: its name is ignored, but its length still leads to the next
    // one.
    if (ino != 0) {
      std::string_view name(reinterpret_cast<const char*>(e + kDirentHeaderSize), nameLen);
      // The root is its own parent, so "." and ".." must both give the root inode; an entry with
      // the right name but another inode does not count.
      if (name == "." && ino == kExtRootInode) dot = true;
      if (name == ".." && ino == kExtRootInode) dotDot = true;
    }
    off += recLen;
  }
  if (!dot || !dotDot) return Error::text("root directory lacks dot entries");
  return {};
}

}  // namespace kez

// The read-only ext2/ext3/ext4 checker: the superblock's geometry and
// feature flags, every group descriptor, the root inode and the first block
// of the root directory. It never writes and never repairs.
//
// The image is hostile input: every count and block number it holds is
// bounded before it is used as an offset or a loop limit, the extent walk
// stops after a fixed depth, and each read is of a size the checker chose
// (at most one block), so a damaged image gives an error, never a crash, an
// overread or an endless loop.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "frame/error.h"

namespace kez {

// What the features make of a filesystem: "ext4" with extents, else "ext3"
// with a journal, else "ext2".
std::string_view extKind(uint32_t featureCompat, uint32_t featureIncompat);

// Checks the filesystem at path; wanted is "", "ext2", "ext3" or "ext4" (a
// kind other than "" must match). No error when it is clean.
Error checkExtFilesystem(const std::string& path, std::string_view wanted);

// The same on an open file; name is for read errors.
Error checkExtFile(int fd, std::string_view name, std::string_view wanted);

// The number of the root directory's first block, from the root inode's
// bytes: its first block pointer, or (with the extents feature and the
// inode's extents flag) the first extent found by walking the extent tree,
// whose nodes below the inode are read from fd. blockSize is G, blocks B;
// name is for read errors.
Result<uint64_t> extRootDirectoryBlock(int fd, std::span<const uint8_t> inode, uint32_t blockSize,
                                       uint64_t blocks, uint32_t firstDataBlock, bool extents,
                                       std::string_view name = {});

// Checks the entries of one directory block: each well formed and inside the
// block, and "." and ".." both naming the root inode.
Error validateRootDirectory(std::span<const uint8_t> block);

}  // namespace kez

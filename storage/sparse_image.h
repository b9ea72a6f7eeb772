// Filesystem images built in memory, in blocks of 4 KiB, where only the
// blocks that hold data take memory: a formatter's metadata is a few blocks
// scattered over megabytes of zeros (inode tables, journals), and touching
// megabytes of fresh memory costs more than all the rest of a format.
//
// Written out, the data blocks go by vectored positioned writes and the long
// zero runs are zeroed by the file system or the device, which moves no
// data and leaves an image file sparse; every block of the range reads back
// as the image either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "frame/error.h"

namespace kez {

// Makes [offset, offset + n) of fd read as zeros without sending them (a
// zero range or punched hole in a regular file, BLKZEROOUT on a block
// device); false when the file system or device cannot.
bool zeroInPlace(int fd, bool blockDevice, uint64_t offset, uint64_t n);

class SparseImage {
 public:
  static constexpr size_t kBlock = 4096;

  SparseImage() = default;
  explicit SparseImage(uint64_t blocks) : blocks_(blocks) {}

  uint64_t blocks() const { return blocks_; }
  // Block b's bytes, zero until written, kept from the first use on; b must
  // be below blocks().
  uint8_t* block(uint64_t b);
  // The byte at an offset of the image, inside its block: what is written
  // there must not cross the block's end.
  uint8_t* at(uint64_t offset) { return block(offset / kBlock) + offset % kBlock; }
  // How many blocks hold memory.
  size_t dataBlocks() const { return data_.size(); }
  // The whole image, zeros included.
  std::vector<uint8_t> bytes() const;

  // Writes the image at offset (a multiple of 4 KiB) of fd: the data blocks
  // and the short zero gaps between them by positioned writes; a run of at
  // least 16 zero blocks by a zero range or a punched hole in a regular
  // file, or BLKZEROOUT on a block device, and as written zeros where
  // neither is supported. Errors are "write NAME: ...".
  Error writeTo(int fd, uint64_t offset, std::string_view name) const;

 private:
  uint64_t blocks_ = 0;
  std::map<uint64_t, std::unique_ptr<uint8_t[]>> data_;
};

}  // namespace kez

// Whole positioned reads and writes on images and block devices, and the
// flush that ends every formatter. Short transfers are retried until the
// whole range is done, so callers never see a partial result as success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frame/error.h"

namespace kez {

// Reads exactly n bytes at offset. An end of the file before the last byte
// is the plain error "EOF"; a failed read is "read NAME: ...".
Error readFullAt(int fd, void* buf, size_t n, uint64_t offset, std::string_view name);

// Reads up to n bytes at offset, stopping early only at the end of the
// file; the count read, with the error that stopped it, if any.
Result<size_t> readUpTo(int fd, void* buf, size_t n, uint64_t offset, std::string_view name);

// Writes all n bytes at offset ("write NAME: ..." on failure).
Error writeFullAt(int fd, const void* buf, size_t n, uint64_t offset, std::string_view name);

// Flushes the file's data and metadata to stable storage ("sync NAME: ...").
Error syncFile(int fd, std::string_view name);

}  // namespace kez

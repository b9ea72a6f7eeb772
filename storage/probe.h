// Recognising what a file or device holds: filesystem signatures with their
// labels and UUIDs (read from two 4 KiB pieces at fixed offsets, so a probe
// costs two reads whatever the target), and a description of any node for
// the file applet. Nothing here writes or prints.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "frame/error.h"

namespace kez {

struct ProbeResult {
  std::string type;  // empty when nothing was recognised
  std::string label;
  std::string uuid;
};

// The filesystem on path (opened with links followed; the open is the only
// error). Short files simply match less.
Result<ProbeResult> probeFilesystem(const std::string& path);

// The same over the first block (block0) and the block at 64 KiB as read:
// block64k counts only when it holds all 4096 bytes. Either may be shorter
// than 4096 bytes (what was not read counts as zero).
ProbeResult probeBlocks(std::string_view block0, std::string_view block64k);

// 16 bytes as 8-4-4-4-12 lower-case hexadecimal; empty for fewer bytes.
std::string formatUUID(std::string_view bytes);

// What the file applet says of path (a final link is not followed).
Result<std::string> describeFile(const std::string& path);

// A guess at a regular file's type from its first bytes and permission bits.
std::string describeData(std::string_view bytes, mode_t mode);

}  // namespace kez

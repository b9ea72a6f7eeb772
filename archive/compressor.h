// The frame of the single-file compressor applets: arguments, output names,
// the temporary output beside the target, the copy with its 64 GiB limit,
// the rename and the removal of the input. gzip and gunzip use it with the
// gzip stream; the other compressors through a codec record.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive_io.h"
#include "frame/applet.h"
#include "frame/error.h"
#include "frame/input.h"
#include "frame/temp_file.h"
#include "frame/unique_fd.h"

namespace kez {

// A compressed format as its applets see it.
struct Codec {
  std::string suffix;  // appended when compressing
  // Name ending -> replacement, when decompressing.
  std::vector<std::pair<std::string, std::string>> suffixes;
  std::function<Result<std::unique_ptr<WriteCloser>>(WriteCloser& out)> newWriter;
  std::function<Result<std::unique_ptr<Reader>>(Reader& in)> newReader;
};

// The records of the codec applets, each made once.
const Codec& bzip2Codec();

// 64 GiB of decompressed data per input; the copy may pass one byte more, so
// that exceeding the limit is told apart from reaching it.
inline constexpr uint64_t kDecompressLimit = uint64_t{64} << 30;
// Each piece handed to a writer is one read of at most this many bytes.
inline constexpr size_t kCodecCopyBlock = 32 * 1024;

// Copies r into out, each piece one read of at most kCodecCopyBlock bytes,
// stopping after limit + 1 bytes: more than limit fails with "decompressed
// data exceeds the 64 GiB limit".
Error copyDecompressed(Reader& r, WriteCloser& out, uint64_t limit = kDecompressLimit);

// A codec applet (bzip2, xz, zstd and their decompressors): every argument
// is read before any file is touched; then each operand is transformed, a
// failure reported as "APPLET: OPERAND: ERROR" and the rest still done.
int cmdCodec(std::string_view applet, const Codec& c, bool decompress, Args args);

Error transformCodecFile(const Codec& c, const std::string& input, bool decompress, bool toStdout,
                         bool force, bool keep);
Error transformGzipFile(const std::string& input, bool decompress, bool toStdout, bool keep,
                        bool force);

// The output name for decompressing input: the longest matching ending
// replaced, or "unknown suffix -- use -c".
Result<std::string> codecOutputName(const Codec& c, const std::string& input);

// Where a transformed file goes: standard output, or a file beside the
// output name that takes that name only when complete (frame/temp_file.h).
struct CodecOutput {
  std::unique_ptr<WriteCloser> writer;
  FdWriter* file = nullptr;  // the writer, when it is the pending file
  UniqueFd dir;              // the output's directory (before pending: it must outlive it)
  PendingFile pending;       // no descriptor for standard output
  std::string finalName, finalPath;
};

// "-" gives standard output. Otherwise an existing path (a dangling link
// included) is refused with "output file exists" unless force is set, and a
// pending file (mode 0600) of the run's files is made in the output's
// directory; where it needs a temporary name, that is ".kez-tmp-" and
// digits, whatever the output's name, so that every output name that fits
// has one that fits too.
Result<CodecOutput> openCodecOutput(const std::string& output, bool force, PendingFiles& files);

}  // namespace kez

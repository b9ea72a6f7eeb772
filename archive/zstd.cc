// zstd and unzstd: the compressor frame over the stored Zstandard subset.
#include "archive/archive_applets.h"
#include "archive/compressor.h"
#include "archive/zstd_raw.h"

namespace kez {

extern const char kZstdHelp[] =
    "Usage: zstd [-cdkfq] [FILE]...\n"
    "Encode Zstandard raw blocks (and RLE blocks for uniform data). -d decodes, -c\n"
    "uses standard output, -k keeps inputs, and -f replaces an existing output.";

extern const char kUnzstdHelp[] =
    "Usage: unzstd [-ckf] [FILE]...\n"
    "Decode Zstandard raw and RLE blocks. -c uses standard output, -k keeps inputs,\n"
    "and -f replaces an existing output.";

namespace {

// The function-local static is built once, on the first call, and both commands share it. The two
// factories listed are the ones that frame and unframe the stream.
const Codec& zstdCodec() {
  static const Codec c{".zst", {{".zst", ""}, {".zstd", ""}}, newZstdWriter, newZstdReader};
  return c;
}

}  // namespace

int cmdZstd(Args args) { return cmdCodec("zstd", zstdCodec(), false, std::move(args)); }

int cmdUnzstd(Args args) {
  // The option goes in front of the user's arguments, so "-c a.zst" is passed on as "-d -c a.zst".
  args.insert(args.begin(), "-d");
  return cmdCodec("unzstd", zstdCodec(), true, std::move(args));
}

}  // namespace kez

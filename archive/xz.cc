// xz and unxz: the compressor frame over the stored xz subset.
#include "archive/archive_applets.h"
#include "archive/compressor.h"
#include "archive/xz_raw.h"

namespace kez {

extern const char kXzHelp[] =
    "Usage: xz [-cdkfq] [FILE]...\n"
    "Encode the stream-compatible raw-LZMA2 XZ subset. -d decodes, -c uses standard\n"
    "output, -k keeps inputs, and -f replaces an existing output.";

extern const char kUnxzHelp[] =
    "Usage: unxz [-ckf] [FILE]...\n"
    "Decode KEZ's stream-compatible XZ raw-LZMA2 subset. -c uses standard output,\n"
    "-k keeps inputs, and -f replaces an existing output.";

namespace {

// Both applets share this one codec, so the suffix and the writer and reader factories cannot
// differ between xz and unxz.
const Codec& xzCodec() {
  // A local static is built on the first call and lives until exit, so the returned reference
  // stays valid.
  static const Codec c{".xz", {{".xz", ""}}, newXZWriter, newXZReader};
  return c;
}

}  // namespace

int cmdXz(Args args) { return cmdCodec("xz", xzCodec(), false, std::move(args)); }

int cmdUnxz(Args args) {
  // Going in front, -d precedes whatever the user typed.
  args.insert(args.begin(), "-d");
  return cmdCodec("unxz", xzCodec(), true, std::move(args));
}

}  // namespace kez

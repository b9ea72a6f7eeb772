// The bzip2 and bunzip2 applets: the compressor frame with kez's own
// encoder for writing and libbz2's decoder for reading.
#include <memory>

#include "archive/archive_applets.h"
#include "archive/bzip2_reader.h"
#include "archive/bzip2_writer.h"
#include "archive/compressor.h"

namespace kez {

extern const char kBzip2Help[] =
    "Usage: bzip2 [-cdkf] [FILE]...\n"
    "Compress files as bzip2 streams. -d decompresses, -c uses standard output, -k\n"
    "keeps inputs, and -f replaces an existing output.";

extern const char kBunzip2Help[] =
    "Usage: bunzip2 [-ckf] [FILE]...\n"
    "Decompress bzip2 streams. -c uses standard output, -k keeps inputs, and -f\n"
    "replaces an existing output.";

// The table is built once, on the first call, and both applets then share the same constant
// object.
const Codec& bzip2Codec() {
  static const Codec c = [] {
    Codec b;
    b.suffix = ".bz2";
    // Each pair is an input ending and what replaces it on decompression: f.bz2 becomes f, a.tbz2
    // becomes a.tar.
    b.suffixes = {{".bz2", ""}, {".tbz", ".tar"}, {".tbz2", ".tar"}};
    b.newWriter = [](WriteCloser& out) -> Result<std::unique_ptr<WriteCloser>> {
      Result<std::unique_ptr<Bzip2Writer>> w = newBzip2Writer(out);
      if (!w.ok()) return w.err;
      return std::unique_ptr<WriteCloser>(std::move(w.value));
    };
    // Building the reader touches no input, so this cannot report a bad stream; that shows at the
    // first read().
    b.newReader = [](Reader& in) -> Result<std::unique_ptr<Reader>> {
      return std::unique_ptr<Reader>(new Bzip2Reader(in));
    };
    return b;
  }();
  return c;
}

int cmdBzip2(Args args) { return cmdCodec("bzip2", bzip2Codec(), false, std::move(args)); }

int cmdBunzip2(Args args) {
  // The option goes in front, since behind a "--" from the user it would count as a file name.
  args.insert(args.begin(), "-d");
  return cmdCodec("bunzip2", bzip2Codec(), true, std::move(args));
}

}  // namespace kez

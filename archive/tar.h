// tar: creating, listing and extracting tar archives, optionally through
// gzip. The parts the applet is made of, for tests and for callers that
// want one of them quietly.
#pragma once

#include <sys/types.h>

#include <memory>

#include "archive/archive_io.h"
#include "archive/archive_safety.h"
#include "archive/archived_file.h"
#include "archive/gzip_stream.h"
#include "archive/tar_format.h"
#include "archive/tar_options.h"
#include "frame/applet.h"
#include "frame/error.h"
#include "frame/input.h"
#include "frame/output.h"

namespace kez {

// The command line; the first word may be letters without a dash ("cvf").
Result<TarOptions> parseTarOptions(const Args& args);

// Each writes the names it handles, with o.verbose, to names (standard
// error in the applet). A regular file that changes while createTar reads
// it keeps the size its header announced and is said to note as "file grew
// while archiving: PATH" (shrank, changed); the run goes on with the next
// file.
Error createTar(const TarOptions& o, Writer& names, const RunNote& note);
Error listTar(const TarOptions& o, Writer& out);
Error extractTar(const TarOptions& o, Writer& names);

// An open archive for reading: the input, the gzip layer with -z, and the
// tar reader over them. close() closes the layers (gzip first).
struct TarSource {
  Input input;
  std::unique_ptr<GzipReader> gzip;
  std::unique_ptr<CombinedReadCloser> combined;  // what the tar reader reads
  std::unique_ptr<TarReader> tar;
  Error close() { return combined ? combined->close() : Error(); }
};
Result<std::unique_ptr<TarSource>> openTarReader(const TarOptions& o);

// One regular member: writeMemberFile with the member's bytes, mode and
// times (temporary names ".kez-tar-"); a non-regular file at the target is
// refused, and with keep anything there.
Error extractTarRegular(Reader& data, const TargetDir& t, const TarHeader& h, mode_t mode,
                        bool keep);
// One symbolic link: made under a reserved temporary name and renamed over
// the target; with keep an existing path is refused. Errors name the member
// (memberName), never the reserved name.
Error extractTarSymlink(const TargetDir& t, const std::string& linkTarget,
                        const std::string& memberName, bool keep);

}  // namespace kez

// The zip and unzip applets' parsed command lines and their steps, for the
// handlers and the tests.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "archive/zip_format.h"
#include "frame/applet.h"
#include "frame/error.h"
#include "frame/output.h"

namespace kez {

struct ZipOptions {
  std::string archive;  // "-": standard output
  bool recurse = false;
  bool store = false;
  std::vector<std::string> files;
};

struct UnzipOptions {
  std::string archive;
  std::string directory = ".";
  bool list = false;
  std::set<std::string> members;  // empty: every entry
};

Result<ZipOptions> parseZipOptions(const Args& args);
// Writes the archive; after a failure the entries so far stay, with their
// central directory.
Error createZip(const ZipOptions& o);
// One operand (and with recurse its tree, each directory sorted by name)
// under the member name; links are stored, never followed.
Error addZipPath(ZipWriter& zw, const std::string& path, const std::string& name, bool recurse,
                 bool store);

Result<UnzipOptions> parseUnzipOptions(const Args& args);
// Lists (on out) or extracts the selected entries in central-directory
// order.
Error runUnzip(const UnzipOptions& o, Writer& out);
// The same over an archive already open (tests, fuzzing).
Error runUnzipFrom(ZipSource& src, const UnzipOptions& o, Writer& out);

}  // namespace kez

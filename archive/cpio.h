// cpio in the newc format: the header written and parsed field by field,
// creation from a list of paths, listing, and extraction by the shared
// safety rules (archive_safety.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_io.h"
#include "archive/archived_file.h"
#include "frame/applet.h"
#include "frame/error.h"
#include "frame/input.h"
#include "frame/output.h"

namespace kez {

struct CpioOptions {
  char op = 0;                  // 0 (none yet), 'o', 'i' or 't'
  std::string archive = "-";    // "-": standard input or output
  std::string directory = ".";  // extraction always goes here
  bool verbose = false;         // names on standard error while creating
};

// One member's header. Every number is 32 bits on disk.
struct CpioHeader {
  uint32_t ino = 0, mode = 0, uid = 0, gid = 0, nlink = 0, mtime = 0, filesize = 0;
  uint32_t devmajor = 0, devminor = 0, rdevmajor = 0, rdevminor = 0;
  std::string name;
};

inline constexpr size_t kCpioHeaderSize = 110;
inline constexpr size_t kCpioMaxNameSize = 65536;  // the name and its NUL
inline constexpr size_t kCpioMaxLinkText = 4096;
inline constexpr std::string_view kCpioTrailerName = "TRAILER!!!";

Result<CpioOptions> parseCpioOptions(const Args& args);

// The paths to archive, one per line: a line loses its newline, one carriage
// return before it and then one more; lines left empty are skipped.
// nextCpioInputPath gives the next of them (false at the end or on the
// scanner's error), cpioInputPaths all of them.
bool nextCpioInputPath(LineScanner& lines, std::string_view* path);
Result<std::vector<std::string>> cpioInputPaths(Reader& r);

// Writes every path of the list on standard input to the archive, then the
// trailer. The first failing path ends the archive where it stands, without
// a trailer; a file that changed while it was read is said to note, and the
// run goes on. Into a file the whole list is read and judged first; to
// standard output ("-") each path is archived as its line is read.
Error createCpio(const CpioOptions& o, const RunNote& note);

// The stored name of an input path: cleaned, leading "/" removed.
std::string cpioMemberName(std::string_view path);

// The archive being written, through a buffer; the first failure sticks.
class CpioSink {
 public:
  explicit CpioSink(WriteCloser& out, size_t bufferSize = 64 * 1024);
  CpioSink(const CpioSink&) = delete;
  CpioSink& operator=(const CpioSink&) = delete;
  Error write(std::string_view data);
  Error flush();

 private:
  WriteCloser& out_;
  size_t cap_;
  std::string buf_;
  Error err_;
};

// Conversions to the header's 32 bits: "WHAT exceeds the newc format limit"
// from 2^32 on, "WHAT is negative" below 0.
Result<uint32_t> cpioUint32(uint64_t v, std::string_view what);
Result<uint32_t> cpioInt64ToUint32(int64_t v, std::string_view what);
Result<uint32_t> cpioIntToUint32(int v, std::string_view what);

// One input path as a member: its header, then its data (a regular file's
// bytes as examined, a link's text) and padding; with verbose its name on
// standard error. Named pipes, devices and sockets are refused, and so is a
// regular file the user may not read, before its header. A regular file
// that changes while it is read keeps the size examined (cut, or made up
// with zero bytes), and *changed becomes "file grew while archiving: PATH"
// (shrank, changed). An empty regular file is opened but not read unless
// readEmpty (forceEmptyFileReads) says so.
Error writeCpioPath(CpioSink& out, const std::string& path, const std::string& name, bool verbose,
                    bool readEmpty, Error* changed);

// The 110 header bytes in upper-case hexadecimal, the name, its NUL and the
// padding. A name that is empty or longer than 65,535 bytes is refused.
Error writeCpioHeader(CpioSink& out, const CpioHeader& h);

// Zero bytes up to the next multiple of 4 after count bytes.
Error writeCpioPadding(CpioSink& out, uint64_t count);

// An archive being read, through a buffer of 4 KiB; reads of that size or
// more go straight to the input.
class CpioSource : public Reader {
 public:
  explicit CpioSource(Reader& in, size_t bufferSize = 4096);
  CpioSource(const CpioSource&) = delete;
  CpioSource& operator=(const CpioSource&) = delete;
  ssize_t read(char* buf, size_t n, Error* err) override;
  // Reads and drops n bytes; an input that ends first is "unexpected EOF".
  Error skip(uint64_t n);

 private:
  Reader& in_;
  std::unique_ptr<char[]> buf_;
  size_t cap_, pos_ = 0, len_ = 0;
};

// The next header and the padding after its name. *end is set, with no
// error, when the input ends cleanly where a header would begin.
Error readCpioHeader(CpioSource& in, CpioHeader* h, bool* end);

// Drops a member's data and the padding after it.
Error skipCpioData(CpioSource& in, uint64_t size);
// Drops the padding after count bytes.
Error skipCpioPadding(CpioSource& in, uint64_t count);

// Lists (op 't': names on out, which the caller flushes) or extracts (op 'i', into o.directory) the
// archive read from in, up to and including its trailer.
Error readCpioFrom(Reader& in, const CpioOptions& o, Writer& out);

// readCpioFrom over the archive o names ("-": standard input).
Error readCpio(const CpioOptions& o, Writer& out);

}  // namespace kez

// The ZIP container over zlib's raw Deflate: kez's own reader and writer.
//
// Writing: every entry gets a local header, its data (Store or Deflate at
// level 5) and, unless it is a directory, a data descriptor with the CRC-32
// and sizes, so that nothing is written twice and the output may be a pipe.
// The local header carries the MS-DOS time and an extended-timestamp field
// (0x5455: flags 1, UTC seconds); the central directory, written by close(),
// repeats them and adds the Unix mode in the upper half of the external
// attributes (creator Unix) with the MS-DOS directory and read-only bits.
// Zip64 records appear only where a size, offset or count needs them; an
// entry whose size is near the 32-bit limit announces zip64 in its local
// header, so that its descriptor carries 64-bit sizes.
//
// Reading: the threat is a hostile archive. The end record is searched back
// over at most a maximal comment, every offset and length is checked against
// the archive's size before it is read, nothing is allocated from a declared
// size (names and extra fields are at most 64 KiB by their format), and the
// central directory is walked in pieces. An entry's data stream stops at the
// declared size and checks the CRC-32 with its last bytes, so a reader that
// copies exactly the declared size sees a damaged entry as an error before
// it has finished.
#pragma once

#include <sys/types.h>
#include <time.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_io.h"
#include "archive/stream_buffers.h"
#include "frame/error.h"
#include "frame/input.h"
#include "frame/unique_fd.h"

namespace kez {

inline constexpr uint16_t kZipStore = 0;
inline constexpr uint16_t kZipDeflate = 8;

// Creator systems ("version made by", upper byte).
inline constexpr uint8_t kZipMsDos = 0;
inline constexpr uint8_t kZipUnix = 3;
inline constexpr uint8_t kZipNtfs = 11;
inline constexpr uint8_t kZipVfat = 14;
inline constexpr uint8_t kZipMacOs = 19;

// MS-DOS attribute bits in the low byte of the external attributes.
inline constexpr uint32_t kZipDosReadOnly = 0x01;
inline constexpr uint32_t kZipDosDirectory = 0x10;

// The MS-DOS date (high 16 bits) and time (low 16 bits) of a UTC time,
// clamped to the years 1980 to 2107 that the format can hold.
uint32_t zipDosTime(time_t t);
// A UTC time from an MS-DOS date and time; both zero gives 0.
time_t zipTimeFromDos(uint16_t date, uint16_t time);

// What the writer stores for one entry.
struct ZipFileHeader {
  std::string name;
  uint16_t method = kZipDeflate;
  mode_t mode = 0;  // the Unix file type and permission bits
  time_t modified = 0;
  // The size the data is expected to have; at or near 4 GiB the entry is
  // written as zip64 from the start. The data may differ from it.
  uint64_t sizeHint = 0;
};

class ZipWriter {
 public:
  // A writer over out (never closed here), through a buffer of bufferSize
  // bytes; larger pieces go straight to out.
  explicit ZipWriter(WriteCloser& out, size_t bufferSize = 4096);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter();

  // Ends the entry before, if any, and writes the local header of the next.
  // A directory (by mode) is stored without data and without descriptor.
  [[nodiscard]] Error create(const ZipFileHeader& h);
  // Data of the current entry; not allowed for a directory.
  [[nodiscard]] Error write(std::string_view data);
  // Ends the current entry, writes the central directory and the end
  // records and flushes. The first error of the writer sticks.
  [[nodiscard]] Error close();

 private:
  struct Central {
    std::string name;
    uint16_t method, flags;
    uint32_t dosTime, crc, external;
    uint32_t mtime;
    uint64_t compressed, size, offset;
    bool zip64Local;
  };
  Error finishEntry();
  Error put(std::string_view bytes);
  Error deflateSome(const char* data, size_t n, int flush);

  BufferedSink out_;
  uint64_t offset_ = 0;
  std::vector<Central> entries_;
  bool open_ = false;  // an entry with data is being written
  bool closed_ = false;
  z_stream z_{};
  bool zReady_ = false;
  std::unique_ptr<unsigned char[]> zbuf_;
  Error err_;
};

// Random access to an archive's bytes.
class ZipSource {
 public:
  virtual ~ZipSource() = default;
  virtual uint64_t size() const = 0;
  // Exactly n bytes at off; beyond the end "zip: unexpected end of archive".
  [[nodiscard]] virtual Error readAt(uint64_t off, char* buf, size_t n) = 0;
};

// An archive in memory (tests, fuzzing).
class ZipMemorySource : public ZipSource {
 public:
  explicit ZipMemorySource(std::string_view data) : data_(data) {}
  uint64_t size() const override { return data_.size(); }
  Error readAt(uint64_t off, char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// An archive file, opened by name; anything but a regular file is refused.
// Small reads are served from a window of kZipReadAhead bytes read at once:
// the local header, name and data of small entries lie one after another.
class ZipFileSource : public ZipSource {
 public:
  static constexpr size_t kZipReadAhead = 64 * 1024;
  static Result<std::unique_ptr<ZipFileSource>> open(const std::string& path);
  uint64_t size() const override { return size_; }
  Error readAt(uint64_t off, char* buf, size_t n) override;
  Error close();

 private:
  ZipFileSource(UniqueFd fd, std::string path, uint64_t size)
      : fd_(std::move(fd)), path_(std::move(path)), size_(size) {}
  // Up to n bytes at off into buf, fewer only where the file ends; *got
  // receives the count.
  Error readSome(uint64_t off, char* buf, size_t n, size_t* got);
  UniqueFd fd_;
  std::string path_;
  uint64_t size_;
  std::unique_ptr<char[]> window_;
  uint64_t windowOff_ = 0;
  size_t windowLen_ = 0;
};

// One entry of the central directory.
struct ZipEntry {
  std::string name;
  uint8_t creator = 0;
  uint16_t flags = 0, method = 0;
  uint32_t crc = 0, external = 0;
  uint64_t compressedSize = 0, size = 0, localOffset = 0;
  struct timespec modified {};  // {0, 0}: none, unless hasTime
  // An extended timestamp was stored (its time may be the epoch), or an
  // MS-DOS time other than zero.
  bool hasTime = false;
  // The mode derived from the creator system: its Unix mode for Unix and
  // macOS, 0777/0666 from the MS-DOS bits for MS-DOS, NTFS and VFAT, else 0;
  // a name ending in "/" is a directory in every case, and one without a
  // stored Unix mode gets 0777 (less the write bits when read-only).
  mode_t mode = 0;
  // False when the mode was made up from MS-DOS bits rather than stored.
  bool unixMode = false;
};

class ZipEntryReader;

// Walks the whole central directory and every local header before anything
// is extracted: "overlapping entries in zip archive" when the local ranges
// (header through data) of two entries overlap, or one overlaps the central
// directory; the errors of next() and of a bad local header (a local name
// that is not the central one included) as openEntry gives them.
[[nodiscard]] Error checkZipLayout(ZipSource& src);

class ZipReader {
 public:
  // Finds and checks the end records; the central directory is read by
  // next(). The source must outlive the reader.
  static Result<std::unique_ptr<ZipReader>> open(ZipSource& src);

  // The next entry of the central directory into *e; false (and no error)
  // after the last one.
  [[nodiscard]] Result<bool> next(ZipEntry* e);

  // The decompressed data of an entry, for as long as the reader lives.
  Result<std::unique_ptr<ZipEntryReader>> openEntry(const ZipEntry& e);

 private:
  friend Error checkZipLayout(ZipSource& src);
  ZipReader(ZipSource& src, uint64_t count, uint64_t cdStart, uint64_t cdEnd)
      : src_(src), left_(count), pos_(cdStart), end_(cdEnd), cdStart_(cdStart), cdEnd_(cdEnd) {}
  Error fetch(size_t n);
  // Where an entry's data begins, after its local header was checked: its
  // signature, its name (the central one) and the data within the archive.
  Result<uint64_t> localDataStart(const ZipEntry& e);

  ZipSource& src_;
  uint64_t left_, pos_, end_;
  const uint64_t cdStart_, cdEnd_;
  std::string buf_;  // central directory bytes from pos_ on
  size_t bufPos_ = 0;
};

// Yields exactly the declared size, then 0. The read that completes it
// fails instead with "checksum mismatch for %q" when the CRC-32 differs.
class ZipEntryReader : public Reader {
 public:
  ~ZipEntryReader() override;
  ssize_t read(char* buf, size_t n, Error* err) override;

 private:
  friend class ZipReader;
  ZipEntryReader(ZipSource& src, const ZipEntry& e, uint64_t dataStart);
  ssize_t fail(Error* err, Error e);

  ZipSource& src_;
  std::string name_;
  uint16_t method_;
  uint32_t wantCrc_, crc_ = 0;
  uint64_t size_, produced_ = 0;
  uint64_t inPos_, inLeft_;  // compressed bytes not yet taken from the source
  z_stream z_{};
  bool zReady_ = false;
  std::unique_ptr<unsigned char[]> in_;
  Error err_;
};

}  // namespace kez

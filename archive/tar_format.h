// The tar format: 512-byte header blocks, each followed by the member's data
// padded to a whole block, and two zero blocks at the end.
//
// The writer picks the plainest form that holds a header: the POSIX USTAR
// header when every field fits its octal or text field (a long name split
// into prefix and name at a "/"); otherwise the USTAR header preceded by a
// PAX extended header ('x') carrying the values that do not fit (path,
// linkpath, uname, gname, size, uid, gid, mtime); otherwise, for numbers no
// PAX record can carry (mode, device numbers), the GNU form with base-256
// numbers and long-name records ('L', 'K'). It rounds the modification time
// to the nearest second and writes no access or change time.
//
// The reader takes all three forms and the old pre-POSIX one. It merges PAX
// records (local 'x' over global 'g' over the header's own fields) and GNU
// long names into the header it yields, and reads octal and base-256
// numbers. A header with a bad checksum, a malformed PAX record, a negative
// size, a special record larger than kMaxSpecialRecord, PAX records held
// (the global ones, or the local ones of one member) of more keys and
// values than that in all, or an archive that
// ends inside a block is an error; it never reads past what the archive
// holds, and every header consumes at least one block, so it always ends.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "archive/archive_io.h"
#include "frame/accounts.h"
#include "frame/error.h"
#include "frame/input.h"

namespace kez {

inline constexpr size_t kTarBlock = 512;
// The largest PAX header or GNU long name the reader holds in memory.
inline constexpr int64_t kMaxSpecialRecord = 1 << 20;

struct TarHeader {
  char typeflag =
      '0';  // '0' file, '1' hard link, '2' symbolic link, '3' '4' devices, '5' dir, '6' FIFO
  std::string name, linkname;
  int64_t size = 0;
  int64_t mode = 0;  // permission bits and 04000, 02000, 01000
  int64_t uid = 0, gid = 0;
  std::string uname, gname;
  struct timespec mtime {};
  bool hasAtime = false;  // reader: the archive recorded an access time
  struct timespec atime {};
  int64_t devmajor = 0, devminor = 0;
  // Reader: the member's data is stored in a sparse layout, which kez does
  // not expand (its data is passed on as stored).
  bool sparse = false;
};

// Whether the type carries no data, whatever its size field says.
bool tarHeaderOnly(char typeflag);

// A header for a file from its lstat: type, mode (permissions and the three
// special bits), owner ids and their names from the account files (empty
// when not found), modification time, size of a regular file, device
// numbers, and the link text given for a symbolic link. The name is left to
// the caller. A socket gives "sockets not supported".
Result<TarHeader> tarHeaderFromStat(const struct stat& st, const std::string& linkText,
                                    AccountCache& accounts);

class TarWriter {
 public:
  // Writes to out, which it never closes, in pieces of bufferSize bytes.
  explicit TarWriter(WriteCloser& out, size_t bufferSize = 128 * 1024);
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Ends the previous member (see finishEntry) and writes the header of the
  // next; its data (h.size bytes for a regular file, none otherwise) follows
  // through write().
  [[nodiscard]] Error writeHeader(const TarHeader& h);
  // Member data; more than the header announced is refused ("write too
  // long") after the bytes that fit.
  [[nodiscard]] Error write(std::string_view data);
  // Pads the member's data to its block. A member given fewer bytes than
  // its header announced is filled with zeros, so the archive stays sound,
  // and reported ("missed writing N bytes").
  [[nodiscard]] Error finishEntry();
  // Ends the last member and writes the end-of-archive marker (two zero
  // blocks); does not close the output. A writer whose output failed
  // writes nothing more.
  [[nodiscard]] Error close();
  // Whether the output has failed (the marker can no longer be written).
  bool broken() const { return static_cast<bool>(err_); }

 private:
  Error put(std::string_view data);
  Error flush();
  Error writeBlock(const char* block);
  Error writeSpecial(char typeflag, const std::string& name, const std::string& data, bool gnu);

  WriteCloser& out_;
  size_t cap_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
  int64_t remaining_ = 0;  // data bytes still due for the current member
  int64_t padding_ = 0;    // zero bytes after them
  bool closed_ = false;
  Error err_;  // the output's failure, sticky
};

class TarReader {
 public:
  // Reads from in, which it never closes, in pieces of bufferSize bytes
  // (reads of member data at least that large go straight through).
  explicit TarReader(Reader& in, size_t bufferSize = 128 * 1024);
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next member's header: true with *h set, false at the end of the
  // archive (*err empty) or on an error. Data of the previous member not
  // read is skipped.
  [[nodiscard]] bool next(TarHeader* h, Error* err);
  // The current member's data: the bytes read, 0 at its end, -1 with *err.
  ssize_t read(char* buf, size_t n, Error* err);
  // The current member's data as a Reader.
  Reader& data() { return data_; }

 private:
  class Data : public Reader {
   public:
    explicit Data(TarReader& r) : r_(r) {}
    ssize_t read(char* buf, size_t n, Error* err) override { return r_.read(buf, n, err); }

   private:
    TarReader& r_;
  };

  // Reads up to n bytes of the archive itself; 0 at its end.
  ssize_t raw(char* buf, size_t n, Error* err);
  // Reads one block: 1 read, 0 at the end of the archive, -1 on an error
  // (a partial block is "unexpected EOF").
  int block(char* b, Error* err);
  // Skips n bytes of the archive.
  Error skip(int64_t n);
  Error readSpecial(int64_t size, std::string* out);

  Reader& in_;
  size_t cap_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  int64_t remaining_ = 0;  // data left in the current member
  int64_t padding_ = 0;
  Data data_;
  std::map<std::string, std::string> global_;  // records of the 'g' headers so far
  size_t globalHeld_ = 0;                      // bytes of their keys and values
  bool ended_ = false;
  Error err_;  // sticky
};

}  // namespace kez

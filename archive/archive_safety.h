// Where archives are written, and how their members are let onto the disk.
//
// The threat: an archive is outside input. Its member names may be absolute
// or climb out with "..", its symbolic links may point anywhere, a member may
// try to reach outside the destination through a link that an earlier member
// (or anyone else who can write there while extraction runs) put in its way,
// and its sizes may be absurd. An archive written by kez must not be one of
// its own inputs.
//
// The design: names are judged lexically before anything is made
// (safeTarTarget, validateTarSymlink); then every directory below the
// destination is examined without following links and opened relative to
// its parent with O_NOFOLLOW (ensureTarParents), and the member is made
// relative to the descriptor of the directory that holds it. So what was
// checked is what is written into: a link swapped in after a check makes the
// open fail instead of leading elsewhere. Regular files are written into a
// file that gets its name only when complete: a new one without a name
// where the kernel allows, else under a fresh temporary name, and renamed
// over a file already at the target, so a failure never leaves half a file
// where the target was. Directories are made 0700 and get
// their archived modes and times only after the whole archive was read
// cleanly, last first (Extraction). The regular data of one archive is
// limited to kExtractionLimit in total.
//
// Nothing here prints; every refusal is an Error for the applet to print.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/archive_io.h"
#include "archive/tar_options.h"
#include "frame/error.h"
#include "frame/input.h"
#include "frame/temp_file.h"
#include "frame/unique_fd.h"

namespace kez {

// 64 GiB: the regular data one archive may extract, inclusive.
inline constexpr int64_t kExtractionLimit = int64_t{64} << 30;

// The output named on a command line: "-" is standard output (close() does
// nothing); any other path is refused with "refusing to replace non-regular
// archive path" when it exists and is not a regular file (a symbolic link
// included), else created 0666 or truncated and written in place.
Result<std::unique_ptr<WriteCloser>> createArchiveOutput(const std::string& path);

// Refuses an archive that would be one of its own inputs or lie inside an
// input directory, before the archive is created. Operands are taken
// relative to base (an absolute path) unless absolute; each must exist. The
// archive path "-" passes at once.
Error validateTarCreateSources(const std::string& base, const TarOptions& o);

// The stored name of a path given to an archiver: cleaned, leading "/"
// removed ("/" gives ""); names that climb stay as they are.
std::string zipMemberName(std::string_view path);

// The absolute target of a member name under destination (absolute and
// clean), or the refusal of an absolute or escaping name. Touches no file.
Result<std::string> safeTarTarget(const std::string& destination, const std::string& name);

// Refuses a symbolic link member whose target is absolute, or climbs with
// ".." anywhere but in its leading components ("." ones ignored), or climbs
// higher than the member's own directory. Touches no file.
Error validateTarSymlink(const std::string& memberName, const std::string& linkTarget);

// What one extraction learns as it writes its members, for the later ones.
struct MemberWriting {
  PendingFiles files;  // whether files are made without a name
  // The last target judged was there: then the next one likely is too (an
  // archive extracted over its earlier extraction), and is judged first.
  bool lastTargetThere = false;
};

// Directories opened one below the other from a base directory, kept open
// for the next path that shares their first components: a walk then opens
// only the components that changed. A level is kept only while no one but
// this process's user can move it (its parent and everything above it up to
// the base are closed to others: owned by this user, writable by no group
// or other, no access list); below the first level open to others nothing
// is kept.
class DirChain {
 public:
  struct Level {
    std::string name;
    std::shared_ptr<const UniqueFd> fd;
    bool closed = false;     // closed to others: what is below it may be kept
    signed char plain = -1;  // plainModesOf, once asked
  };
  // The levels kept that name the first components of parts; the others
  // are let go.
  size_t reuse(const std::vector<std::string_view>& parts);
  std::vector<Level>& levels() { return levels_; }
  void clear() {
    levels_.clear();
    held_.reset();
  }
  // Keeps fd open until the next hold or clear: a level that is not kept,
  // while the walk opens the one below it.
  void hold(std::shared_ptr<const UniqueFd> fd) { held_ = std::move(fd); }

 private:
  std::vector<Level> levels_;
  std::shared_ptr<const UniqueFd> held_;
};

// The destination of one extraction: its absolute, cleaned path, an open
// descriptor of it, and what the run keeps from one member to the next.
class ExtractDestination {
 public:
  // Makes dir absolute, creates it and its missing parents (0755 before the
  // umask) and opens it.
  static Result<ExtractDestination> open(const std::string& dir);
  ExtractDestination() = default;

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // The process umask when the destination was opened.
  mode_t umask() const { return umask_; }

 private:
  friend Result<struct TargetDir> ensureTarParents(const ExtractDestination& dest,
                                                   const std::string& target);
  friend class Extraction;
  // Whether files made in the directory dirfd get exactly their modes less
  // the umask (TargetDir::plainModes): asked once per directory, known by
  // its device and inode, which a rename does not change.
  bool plainModesOf(int dirfd) const;

  std::string path_;
  UniqueFd fd_;
  mode_t umask_ = 0;
  bool plainModes_ = false;  // see TargetDir::plainModes
  bool lookupEach_ = false;  // see forceMemberDirectoryLookups
  bool closed_ = false;      // no one but this user can change its entries
  mutable std::map<std::pair<dev_t, ino_t>, bool> plainDirs_;
  // The directories from the destination down to the last member's, open,
  // as far as they may be kept (see ensureTarParents).
  mutable DirChain chain_;
  std::unique_ptr<MemberWriting> writing_;
};

// Whether a target is the destination itself (a member named "." or "./"):
// a directory member then only gives it its mode and time, and a member of
// any other kind is refused, since it would replace the directory named.
bool isDestination(const ExtractDestination& dest, const std::string& target);

// The directory that holds a target, open, and the target's name in it.
struct TargetDir {
  int fd = -1;  // the directory (held by `held`, or the destination's)
  // Keeps fd open while the TargetDir lives, whatever later look-ups keep;
  // empty when fd is the destination's own.
  std::shared_ptr<const UniqueFd> held;
  std::string name;    // the target's last component
  std::string target;  // the target's absolute path
  std::string dir;     // the directory's absolute path
  // A file made in the directory gets exactly the mode asked for less the
  // umask: no default access list there widens or narrows it. false when
  // unknown.
  bool plainModes = false;
  mode_t umask = 0;                  // the process umask (ExtractDestination::umask)
  MemberWriting* writing = nullptr;  // the extraction's, for writeMemberFile
};

// On, every destination opened from then on reaches each member's
// directory afresh from the destination, also where it could keep the
// levels of the last one (see ensureTarParents), and so does its closing
// pass over the directories: the switch that forces that way for tests.
void forceMemberDirectoryLookups(bool on);

// Makes the parent directories of target below the destination, each
// examined without following links: a link is refused ("archive path
// traverses symbolic link %q"), so is a non-directory ("archive parent is
// not a directory: %q"), a missing one is made 0700 (before the umask).
// The destination itself is never a target here ("archive path escapes
// destination: %q"): its directory lies outside, and nothing outside is
// touched.
//
// A member's directory is reached from the levels kept from the last
// member (DirChain) as far as the two paths share their first components,
// and only the rest is walked, each level opened relative to the one above
// it without following a link: so a deep tree costs what changes from one
// member to the next, not its depth per member. Levels are kept only while
// no one else can move them (DirChain); where nothing may be kept, the
// kernel walks the rest in one call that refuses any link on the way and
// never leaves the directory it starts from (openat2 with
// RESOLVE_NO_SYMLINKS and RESOLVE_BENEATH, in pieces past PATH_MAX); a
// missing parent, a link, a file or an old kernel takes the walk, which
// names what it found. So a directory that someone moves out of the
// destination during the run takes no later member along.
Result<TargetDir> ensureTarParents(const ExtractDestination& dest, const std::string& target);

// lstat of a target's name in its directory: the status, or the error
// ("lstat TARGET: ..."); *missing is set and no error returned when nothing
// is there.
Error statTarget(const TargetDir& t, struct stat* st, bool* missing);

// Makes a symbolic link member: text is judged by the link rules (and may
// hold no zero byte, at which the system would cut it), then the link is
// made directly at target and only where nothing exists. member names the
// member in messages.
Error makeArchiveSymlink(const ExtractDestination& dest, const std::string& target,
                         const std::string& member, const std::string& text);

// What extractArchiveRegular needs of a regular member.
struct ArchiveMember {
  int64_t size = 0;
  // The time the member records, set as it is (the epoch included); none:
  // the file keeps the time it was written.
  std::optional<struct timespec> modified;
  // The member's name as the archive gives it: the name the errors of
  // making its file give. Empty: the target.
  std::string name;
};

// Writes one regular member of cpio or unzip: the size limit, the parents,
// refusal of a non-regular path at the target (by its absolute path), then
// writeMemberFile with exactly the member's bytes, mode & 0777 and its
// time (temporary names ".kez-zip-"), its errors naming m.name.
Error extractArchiveRegular(Reader& data, const ExtractDestination& dest, const std::string& target,
                            const ArchiveMember& m, mode_t mode);

// How writeMemberFile makes a member's file.
struct MemberFile {
  std::string_view tempPrefix;  // kZipTempPrefix, kTarTempPrefix
  int64_t size = 0;             // bytes to copy from the data reader
  mode_t mode = 0;              // set on the file as it is, not reduced by the umask
  bool setTimes = false;
  struct timespec atime {
  }, mtime{};
  // What may stand at the target: a regular file, replaced ("refusing to
  // replace non-regular path %q" for anything else), or with keep nothing
  // at all ("refusing to replace existing path %q"). member is the %q.
  bool keep = false;
  std::string_view member;
  // The member's name as the archive gives it, which every error of making
  // the file gives with its operation ("open sub/f: permission denied"):
  // never a temporary name. Empty: the target.
  std::string_view name;
};

// Copies exactly m.size bytes from data into a new file in t's directory,
// sets the mode and times, and puts it at t's target, replacing a regular
// file there by a rename. An input that ends early fails with "unexpected
// EOF". The target is refused as m says; a refusal comes before any error
// of the data. On failure nothing is left beside the target, and the target
// is as it was.
Error writeMemberFile(Reader& data, const TargetDir& t, const MemberFile& m);

// The frame of one extraction: the destination, the running sum of regular
// sizes, and the directory records applied at the end.
class Extraction {
 public:
  // Makes and opens the destination.
  [[nodiscard]] Error begin(const std::string& dir);
  const ExtractDestination& destination() const { return dest_; }

  // "archive exceeds the 64 GiB extraction limit" when size is negative or
  // above the limit less the sizes added so far.
  [[nodiscard]] Error checkSize(int64_t size) const;
  void addSize(int64_t size) { sum_ += size; }

  // A directory member: parents made, a non-directory at the target refused
  // ("refusing to replace non-directory path %q", the member name), the
  // directory made 0700 when missing, and its mode and time recorded.
  [[nodiscard]] Error extractDirectory(const std::string& memberName, const std::string& target,
                                       mode_t mode, struct timespec modified);

  // Applies the recorded modes and times, last directory first; the first
  // error ends it. Call only after the whole archive was read cleanly.
  [[nodiscard]] Error finish();

 private:
  struct DirectoryMetadata {
    std::string path;
    mode_t mode;
    struct timespec modified;
  };
  ExtractDestination dest_;
  int64_t sum_ = 0;
  std::vector<DirectoryMetadata> dirs_;
  std::unordered_set<std::string> dirPaths_;  // the paths in dirs_
};

}  // namespace kez

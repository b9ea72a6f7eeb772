// The one way a file is made that is renamed over its target when complete
// (archive extraction, the compressors, resolv.conf): a name nobody can
// guess, created exclusively beside the target.
//
// PendingFile is how partial data is kept out of sight: where the file
// system allows, the file has no name at all until it is complete, so a
// run that ends in the middle, even by a signal, leaves nothing. Where it
// does not, the file has a temporary name, which a handler of every signal
// that would end the process (endingSignals, frame/signal_end.h) removes
// before the signal ends it; the steps that give and take away a temporary
// name run with those signals held.
//
// A file that must not replace anything takes its final name by a rename
// that refuses an existing name, or by a link that does. File systems
// without either (FAT and exFAT, many FUSE and network ones) get a look
// that the name is free and then a plain rename: in the moment between
// the two, a file that someone else makes under that name is replaced.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "frame/unique_fd.h"

namespace kez {

// kez's temporary names: the prefix of the writer that makes the file, one
// of those below, and kTempNameDigits random decimal digits (createTempFile).
// Writers take their prefix from here, and whatever looks for such names (a
// writer clearing what an interrupted run left, a test looking for leftovers)
// asks isTempName, so the names made and the names recognised stay one set.
inline constexpr std::string_view kTarTempPrefix = ".kez-tar-";
inline constexpr std::string_view kZipTempPrefix = ".kez-zip-";
inline constexpr std::string_view kCompressorTempPrefix = ".kez-tmp-";
inline constexpr std::string_view kPasswdTempPrefix = ".kez-passwd-";
inline constexpr std::string_view kResolvConfTempPrefix = ".resolv.conf.kez-";
inline constexpr std::string_view kTempPrefixes[] = {kTarTempPrefix, kZipTempPrefix,
                                                     kCompressorTempPrefix, kPasswdTempPrefix,
                                                     kResolvConfTempPrefix};
inline constexpr size_t kTempNameDigits = 10;
// A symbolic link that tar extracts waits under a name reserved with its
// prefix, with this after it.
inline constexpr std::string_view kTempLinkSuffix = ".link";

// Whether name is a temporary name of prefix: the prefix and one to
// kTempNameDigits decimal digits, nothing before or after. Fewer digits than
// createTempFile writes count too: earlier versions named such files with a
// random 32-bit number without leading zeros (1 to 10 digits), and what a
// killed writer of theirs left is still to be recognised and cleared.
bool isTempNameOf(std::string_view name, std::string_view prefix);
// Whether name is any of kez's temporary names: a prefix above with its
// digits, and for tar's prefix also with kTempLinkSuffix after them.
bool isTempName(std::string_view name);

struct TempFile {
  UniqueFd fd;       // open for reading and writing
  std::string name;  // the name in its directory
  std::string path;  // the directory's path joined with the name, for messages
};

// Creates a new regular file in the directory dirfd (dirPath names it in
// messages) called prefix followed by kTempNameDigits random decimal digits
// (leading zeros kept): O_EXCL and
// O_NOFOLLOW, so neither an existing file nor a planted link is ever opened,
// with mode 0600 before the umask. A name that is taken is drawn again, up
// to 100 names; any other failure is returned at once ("open PATH: ...").
Result<TempFile> createTempFile(int dirfd, std::string_view dirPath, std::string_view prefix);

// Opens a new file that has no name yet in the directory dirfd (O_TMPFILE),
// for reading and writing, with mode before the umask: it appears complete
// when linkUnnamedFile names it, and vanishes without a trace if it never
// is. -1 and errno when the kernel or the file system cannot make one.
int openUnnamedFile(int dirfd, mode_t mode);

// Gives the file fd from openUnnamedFile the name name in dirfd; an existing
// name is never replaced (EEXIST). 0, or -1 and errno.
int linkUnnamedFile(int fd, int dirfd, const char* name);

// Gives the file fd from openUnnamedFile a name drawn as createTempFile draws
// them (a name that is taken is drawn again) through namer (as
// linkUnnamedFile). The result's fd stays empty; any other failure is
// returned at once ("link PATH: ...").
Result<TempFile> linkTempName(int fd, int dirfd, std::string_view dirPath, std::string_view prefix,
                              int (*namer)(int fd, int dirfd, const char* name));

// Gives the file from in dirfd the name to unless to exists (EEXIST): by
// the rename flag that refuses an existing name, or, where the file system
// has no such flag, by a link to and the removal of from. 0, or -1 and
// errno: EPERM, EOPNOTSUPP, EINVAL or ENOSYS when the file system has
// neither.
int renameNoReplace(int dirfd, const char* from, const char* to);

// unlinkat retried while interrupted; the error names path.
Error removeAt(int dirfd, const std::string& name, std::string_view path);

class PendingFile;

// How one run (an extraction, a compressor's operands) makes its pending
// files. A run starts with files that have no name; when the file system
// cannot make one, or the kernel will not name one, the rest of the run's
// files take temporary names. What one run learns never reaches another.
//
// Where a file system refuses both ways of a rename that replaces nothing
// (renameNoReplace), the run's later files in that file system (known by
// its device) go straight to the look and the plain rename.
class PendingFiles {
 public:
  // How a file without a name is given one: linkUnnamedFile, or in a test
  // one that refuses as an older kernel would.
  using Namer = int (*)(int fd, int dirfd, const char* name);
  // How a file is renamed where nothing may be replaced: renameNoReplace,
  // or in a test one that refuses as a file system without either way does.
  using NoReplace = int (*)(int dirfd, const char* from, const char* to);
  explicit PendingFiles(Namer namer = linkUnnamedFile, NoReplace noReplace = renameNoReplace);
  PendingFiles(const PendingFiles&) = delete;
  PendingFiles& operator=(const PendingFiles&) = delete;

  // Whether the next file is made without a name.
  bool unnamed() const { return unnamed_; }

  // Opens a file for reading and writing in dirfd (dirPath names the
  // directory in messages). Without a name it gets mode less the umask;
  // else it is made as createTempFile makes it, prefix and all, with mode
  // 0600, and its name is guarded from the signals (PendingFile below).
  // shown, when not empty, is the one name every error of the file gives
  // (the file as its user knows it: an archive's member), in place of
  // temporary names, which are no business of the user's. The PendingFiles
  // must outlive the file.
  Result<PendingFile> create(int dirfd, std::string_view dirPath, std::string_view prefix,
                             mode_t mode, std::string_view shown = {});

 private:
  friend class PendingFile;
  // Whether files in the directory dirfd are renamed by a look and a plain
  // rename: its file system refused renameNoReplace earlier in the run.
  bool renamesPlainly(int dirfd) const;
  void learnPlainRenames(int dirfd);

  Namer namer_;
  NoReplace noReplace_;
  bool unnamed_;
  std::vector<dev_t> plainRenameDevices_;  // file systems without renameNoReplace
};

// On, every PendingFiles made from then on gives all its files temporary
// names, as on a file system that cannot make unnamed files: the switch
// that forces that way for tests. Off at the start.
void forceTemporaryNames(bool on);

// On, every PendingFiles made from then on meets file systems that refuse
// links and the rename flag that keeps an existing name, as FAT does: the
// switch that forces the look and the plain rename for tests. Off at the
// start.
void refuseNoReplaceRenames(bool on);

// A new regular file in a directory that shows under its final name only
// when complete, and leaves neither data nor a name behind otherwise: not
// when it is dropped, and not when a catchable ending signal (at its
// default action) ends the process while it exists. The directory's
// descriptor must stay open while the file is pending.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&& o) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Removes the file unless it was published.
  ~PendingFile();

  int fd() const { return fd_.get(); }
  // Whether the file has no name yet (else it has a temporary one).
  bool unnamed() const { return unnamed_; }

  // Gives the complete file the name name in its directory (path names it
  // in messages, unless the file has a name shown). With replace a file
  // already there is replaced by a rename, else the error has code() EEXIST
  // and the file stays pending (on a file system without renameNoReplace,
  // a look finds the name taken; see the top). When the kernel will not name an unnamed
  // file, its data, mode and times are copied into a file under a temporary
  // name, which is then renamed, and the file's PendingFiles makes no more
  // unnamed files. The descriptor is closed before any rename (some
  // network shares refuse to rename an open file), so every write, mode and
  // time must be done before; a failed close is returned and the file does
  // not take the name. After an EEXIST the file stays pending and may be
  // published again.
  Error publish(const std::string& name, std::string_view path, bool replace);
  // Closes the descriptor (nothing, once published); its error names path.
  Error close(std::string_view path);

 private:
  Error publishNamed(const std::string& name, std::string_view path, bool replace);
  Error nameCopy(std::string_view path);
  void discard();
  // The error code of a step op on the paths: named by shown_ when set.
  Error failed(int code, std::string_view op, std::string_view path,
               std::string_view path2 = {}) const;

  friend class PendingFiles;
  PendingFiles* run_ = nullptr;
  UniqueFd fd_;
  int dirfd_ = -1;
  bool unnamed_ = false;
  bool published_ = false;
  int slot_ = -1;  // the guard slot of the temporary name
  std::string dirPath_, prefix_, shown_;
  std::string name_, path_;  // the temporary name, when it has one
};

}  // namespace kez

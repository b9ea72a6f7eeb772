// The copier of cp and mv: files, links, nodes and whole trees copied from
// one path to another, the bytes of one open file copied into another, and
// how the copies are created.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fileutils/change_paths.h"
#include "fileutils/stream_copy.h"
#include "frame/error.h"
#include "frame/stat_fields.h"

namespace kez {

class AnswerReader;
class CarriedRecord;
// An entry of a copy's walk, where it goes, and the walk (copy_file.cc).
struct CopySource;
struct CopyDest;
class CopyWalk;

// Copies data from one descriptor to another until the end of the input,
// each from its current offset, inside the kernel where it can
// (`streamCopy`), a regular file's holes kept (`copyKeepingHoles`). The fallback buffer is
// allocated on first use and kept for later copies, so that a tree of small files does not pay for
// it per file.
class DataCopier {
 public:
  static constexpr size_t kBlockSize = kStreamCopyBlock;

  // The names are used in errors; the result tells the bytes written, also
  // on failure, and whether a failure concerns the output.
  CopyResult copy(int in, int out, std::string_view inName, std::string_view outName) {
    return copyKeepingHoles(in, out, inName, outName, &buf_);
  }

 private:
  std::unique_ptr<char[]> buf_;
};

// A file copied into a directory the copy itself made is created at once,
// the checks of an existing name skipped unless it exists after all. This
// makes every copy, from the next run of cp or mv on, take the plain path
// for each file (look, then open); for tests that hold the two against each
// other.
void forceCopyFreshPlain(bool plain);

// What a copier does; fixed for a run.
struct CopyOptions {
  const char* applet = "cp";  // in its notices and questions
  bool recursive = false;     // directories with their entries
  bool force = false;         // a destination that cannot be opened is removed, then opened again
  bool preserve = false;      // modes and times from the source
  bool verbose = false;       // "'SRC' -> 'DST'" for each entry copied
  bool interactive = false;   // ask before an existing destination is replaced
  bool removeDestination = false;  // remove an existing destination before it is opened
  // FIFOs, device nodes and sockets named as the operand itself are copied
  // as inside a tree, never read as a stream (a recursive copy, a move).
  bool nodesAsNodes = false;
  AnswerReader* answers = nullptr;  // none: never asks
  // When set, every entry copied is noted there as it was copied (a move's
  // source is then removed by it).
  CarriedRecord* carried = nullptr;
};

// The copy of one operand after another with one set of options.
//
// Every source is looked at with lstat and opened relative to its directory
// by the shared tree walker, so links met in a tree are copied as links and
// never followed. Inside a tree FIFOs and device nodes are made anew rather
// than opened: reading them as a stream would hang on a FIFO or, for a
// device such as a zero device, never end. Sockets cannot be made anew and
// are left out with a notice. A recursive copy treats such a node named as
// the operand the same way (nodesAsNodes), so that what a tree copy would
// carry is carried when named alone; a plain copy reads an operand of any
// kind as a stream.
//
// Whoever can write a directory being copied can swap its entries between
// the walk's look and the copy's open. A file is therefore opened only as
// the file the walk looked at; one that changed meanwhile is left out with a
// notice, the copy goes on, and the operand counts as failed (leftOut).
//
// Every failing step says what it did and on which path, since a tree copy
// fails anywhere below its operand and the system's text alone would not
// tell where.
class Copier {
 public:
  explicit Copier(const CopyOptions& o);

  // Copies src (a whole tree when recursive) to dst; the first failure ends
  // the copy and is returned, what was copied stays.
  Error copyPath(const std::string& src, const std::string& dst);
  // Whether the last copyPath left something out with a notice and went on:
  // a file that changed between the walk's look and its open, a socket named
  // as the operand.
  bool leftOut() const { return leftOut_; }
  // Whether the last copyPath copied less than the whole source: something
  // left out as above, or a socket inside a tree, which a copy of the tree
  // cannot carry (a move then keeps its whole source).
  bool incomplete() const { return leftOut_ || omitted_; }

 private:
  friend class CopyWalk;

  Error copyFile(const CopySource& s, const CopyDest& d);
  Result<int> openDestination(const CopySource& s, const CopyDest& d, mode_t mode);
  Error copySymlink(const CopySource& s, const CopyDest& d);
  Error copyNode(const CopySource& s, const CopyDest& d, bool operand);
  Error leaveOutChanged(std::string_view src);
  Error say(std::string_view src, std::string_view dst);
  Error ask(std::string_view dst, bool* skip);

  CopyOptions o_;
  // Every file is created by the plain path, as if no directory had been
  // made by this copy; read as the copier is made, when a run begins.
  bool freshPlain_;
  DataCopier data_;
  NoFollowChmod modes_;  // the modes of copied nodes, with -p
  bool leftOut_ = false;
  bool omitted_ = false;
};

// "'SRC' and 'DST' are the same file".
Error sameFileError(std::string_view src, std::string_view dst);

// The operands of cp or mv, each source with its destination.
struct CopyPlan {
  std::vector<std::string> sources, destinations;
};

// Checks the operands (at least two; several sources need a directory as the
// last) and gives each source its destination: the last operand, or when
// that is a directory (a link to one counts) the source's last component in
// it.
Result<CopyPlan> planOperands(const std::vector<std::string>& operands);

}  // namespace kez

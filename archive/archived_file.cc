#include "archive/archived_file.h"

#include "archive/archive_io.h"
#include "frame/output.h"

namespace kez {

Error copyArchivedFile(ExaminedFile& f, const std::string& path, const struct stat& st,
                       bool readEmpty, const std::function<Error(std::string_view)>& put,
                       Error* changed) {
  FileChange change = FileChange::kNone;
  Error err;
  // An empty file has nothing to read; it was opened all the same, as the
  // open is what says whether the user may read it.
  if (st.st_size == 0 && !readEmpty)
    err = fileChangeSince(f.fd.get(), path, st, &change);
  else
    err = copyAnnouncedFile(f.fd.get(), path, st, put, &change);
  Error closeErr = f.fd.close() != 0 ? Error::fromErrno("close", path) : Error();
  if (err) return err;
  if (closeErr) return closeErr;
  if (change != FileChange::kNone)
    *changed = Error::text(
        strf("file %s while archiving: %s", fileChangeWord(change).data(), path.c_str()));
  return {};
}

}  // namespace kez

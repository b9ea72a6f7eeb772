// A regular file's data as the member of an archive whose header was made
// from the file's examined status. The header has promised that many bytes,
// so the member holds exactly them, whatever the file does meanwhile; a
// file that changed is a note of the run, which goes on with the next file.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "fileutils/dir_stack.h"
#include "frame/error.h"

namespace kez {

// Says one file's trouble that does not end the run (a file that changed
// while it was read); the applet prints it after its name and ends 1.
using RunNote = std::function<void(const Error&)>;

// Hands exactly st.st_size bytes of the open file f (examined as st, named
// path) to put, cut or made up with zero bytes, and closes it. *changed
// becomes "file grew while archiving: PATH" (shrank, changed) when the
// file changed since st, and stays empty otherwise. An empty file is not
// read unless readEmpty (forceEmptyFileReads): its status taken after the
// open says whether it changed. A failed read, put or close is returned.
Error copyArchivedFile(ExaminedFile& f, const std::string& path, const struct stat& st,
                       bool readEmpty, const std::function<Error(std::string_view)>& put,
                       Error* changed);

}  // namespace kez

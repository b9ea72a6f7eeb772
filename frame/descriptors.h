// Standard descriptors a caller closed. The kernel gives every new
// descriptor the lowest free number, so a file, pipe or socket a process
// opens for its own use would take the place of a closed 0, 1 or 2: its own
// messages would land in an output file, a read of standard input would
// read a file named on the command line, and a program it starts would take
// the descriptor for its standard file.
//
// One rule keeps that from happening: 0, 1 and 2 are never free in a kez
// process. At start each closed one is held by a stand-in, and every later
// open, whatever it makes, gets a number above 2 by itself. A stand-in is a
// path-only handle of an event descriptor:
//   - every read, write and terminal query on it fails with EBADF, as on a
//     closed descriptor, so the process's own use fails as it always did;
//   - it cannot be opened again by name (/dev/stdout, /proc/self/fd/1):
//     such an open fails, rather than reaching some file that takes what was
//     written into nothing;
//   - it is close-on-exec, and a program started with it as a standard file
//     gets that descriptor closed (standardForProgram).
// A standard descriptor that holds any path-only handle counts as closed
// (standardClosed), so copies of a stand-in saved and put back stay one.
//
// What may put a descriptor on 0 to 2 is this file (placeOnStandard,
// closeStandard) and code between clone and exec, which sets up the
// program's descriptors (frame/raw_child.h); scripts/check_descriptors.py
// finds any other dup2, dup3 or close of a standard descriptor.
#pragma once

#include "frame/error.h"

namespace kez {

// Puts a stand-in on each of 0, 1 and 2 that is closed. Called once at
// start, before anything is opened; when a stand-in cannot be made the
// error names the descriptor, and the process must not go on.
Error holdClosedStandardDescriptors();

// Whether standard descriptor fd (0 to 2) is closed for every purpose:
// closed, or held by a stand-in. Always false for other descriptors.
bool standardClosed(int fd);

// The descriptor a started program gets in place of fd: fd, or -1 (closed)
// when fd is a closed standard descriptor.
inline int standardForProgram(int fd) { return standardClosed(fd) ? -1 : fd; }

// Puts a duplicate of from on standard descriptor fd (not close-on-exec,
// like any standard file); fd then holds from's file. 0, or -1 with errno.
int placeOnStandard(int from, int fd);

// Closes standard descriptor fd the one way a kez process may: a stand-in
// takes its place. 0, or -1 with errno (fd then stays as it was).
int closeStandard(int fd);

}  // namespace kez

// Descriptors a process makes for its own use (pipes, sockets, event and
// timer descriptors) never take the place of a standard descriptor its
// caller closed. There the kernel would hand out 0, 1 or 2, and the
// descriptor would pass for standard input or output: to the process's own
// reads and writes, which must fail on a closed descriptor as they always
// do, and to every program it starts.
#pragma once

namespace kez {

// Moves fd, when it is 0, 1 or 2, to the lowest free descriptor above 2
// (close-on-exec, as every descriptor of these processes is) and gives the
// new number; any other fd (a failed call's -1 included) comes back as it
// is. A failed move closes fd and gives -1 with errno. Meant to wrap the
// call that made fd: aboveStandard(::socket(...)).
int moveAboveStandard(int fd);
inline int aboveStandard(int fd) { return fd > 2 ? fd : moveAboveStandard(fd); }

// pipe2 with both ends above 2: 0, or -1 with errno and no end left open.
int pipeAboveStandard(int fds[2], int flags);

}  // namespace kez

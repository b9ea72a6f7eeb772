// faultfs: a FUSE file system for the tests that passes every call through
// to a backing directory and misbehaves on demand, as file systems kez does
// not control do (network shares, removable media, user-space drivers).
//
//   faultfs [OPTION]... BACKING MOUNTPOINT
//
//   --direct-io               every open file is served in direct mode (no
//                             page cache: each read reaches this process)
//   --short-reads=N           direct mode, and every read returns at most N
//                             bytes (the protocol allows fewer than asked)
//   --resize=NAME:AT:SIZE     the first read of NAME that reaches offset AT
//                             makes the backing file SIZE bytes long first
//                             (growing appends a fixed pattern, shrinking
//                             truncates); repeatable
//   --fail-read=NAME:AT       every read of NAME whose range holds offset AT
//                             fails with EIO; repeatable
//   --early-end=NAME:AT       every read of NAME ends at offset AT, as if the
//                             file ended there, while its size says more;
//                             repeatable
//   --fail-stat=NAME          every attribute request of NAME fails with EIO
//                             (so does its look-up); repeatable
//   --refuse-links            hard links fail with EPERM
//   --refuse-rename-flags     a rename with flags (no-replace, exchange)
//                             fails with EINVAL
//   --delay-us=N              every call waits N microseconds first
//   --busy-open-renames       a rename of a file that is open (opened and
//                             not yet closed by its opener) fails with
//                             EBUSY, as some network shares refuse it
//
// NAME is a path below the mount point without a leading slash ("d/f").
// The file system runs in the foreground until it is unmounted or sent
// SIGTERM, and says only what goes wrong, on standard error. Attributes and
// entries are never cached by the kernel, and inode numbers are the backing
// files' own. Ownership of what is created follows the caller when this
// runs as root; the kernel checks permissions by mode (default_permissions).
//
// tests/fault_fs.h starts it inside a test's own mount namespace.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Resize {
  std::string name;
  off_t at = 0;
  off_t size = 0;
  bool done = false;
};

struct FailRead {
  std::string name;
  off_t at = 0;
};

struct EarlyEnd {
  std::string name;
  off_t at = 0;
};

struct Settings {
  std::string backing;
  bool directIo = false;
  size_t shortReads = 0;
  std::vector<Resize> resizes;
  std::vector<FailRead> failReads;
  std::vector<EarlyEnd> earlyEnds;
  std::vector<std::string> failStats;
  bool refuseLinks = false;
  bool refuseRenameFlags = false;
  bool busyOpenRenames = false;
  unsigned delayMicros = 0;
};

Settings settings;

void delay() {
  if (settings.delayMicros) usleep(settings.delayMicros);
}

std::string full(const char* path) { return settings.backing + path; }

// The NAME form of a path the kernel hands over ("/d/f" -> "d/f").
std::string_view nameOf(const char* path) {
  if (!path) return {};
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return p;
}

bool statFails(std::string_view n) {
  return !n.empty() && std::find(settings.failStats.begin(), settings.failStats.end(), n) !=
                           settings.failStats.end();
}

// The owner of a new node is the caller, as on a local file system.
void ownByCaller(const std::string& p) {
  if (geteuid() != 0) return;
  const fuse_context* c = fuse_get_context();
  if (lchown(p.c_str(), c->uid, c->gid) != 0) {
    // The node stays the server's; the test will notice what it needs.
  }
}

int fail() { return -errno; }

// An open file: its backing descriptor and the name it was opened by (calls
// on an open file come without a path).
struct OpenFile {
  int fd;
  std::string name;
  // The opener closed it: the kernel sends the flush of a close at once,
  // and lets the release follow on its own later.
  bool closed = false;
};

OpenFile& openOf(const fuse_file_info* fi) { return *reinterpret_cast<OpenFile*>(fi->fh); }
int fdOf(const fuse_file_info* fi) { return openOf(fi).fd; }

// Every file open now: the kernel may unmount before it has sent the last
// releases (they go after the close, on their own), so what is left is let
// go at the end.
std::set<OpenFile*> openFiles;
std::set<DIR*> openDirs;  // the same for directories

void keepOpen(fuse_file_info* fi, int fd, const char* path) {
  OpenFile* f = new OpenFile{fd, std::string(nameOf(path))};
  openFiles.insert(f);
  fi->fh = reinterpret_cast<uint64_t>(f);
}

int fsGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
  delay();
  if (statFails(fi ? std::string_view(openOf(fi).name) : nameOf(path))) return -EIO;
  int r = fi ? fstat(fdOf(fi), st) : lstat(full(path).c_str(), st);
  return r == 0 ? 0 : fail();
}

int fsReadlink(const char* path, char* buf, size_t size) {
  delay();
  ssize_t n = readlink(full(path).c_str(), buf, size - 1);
  if (n < 0) return fail();
  buf[n] = 0;
  return 0;
}

int fsMknod(const char* path, mode_t mode, dev_t dev) {
  delay();
  std::string p = full(path);
  int r = S_ISFIFO(mode) ? mkfifo(p.c_str(), mode) : mknod(p.c_str(), mode, dev);
  if (r != 0) return fail();
  ownByCaller(p);
  return 0;
}

int fsMkdir(const char* path, mode_t mode) {
  delay();
  std::string p = full(path);
  if (mkdir(p.c_str(), mode) != 0) return fail();
  ownByCaller(p);
  return 0;
}

int fsUnlink(const char* path) {
  delay();
  return unlink(full(path).c_str()) == 0 ? 0 : fail();
}

int fsRmdir(const char* path) {
  delay();
  return rmdir(full(path).c_str()) == 0 ? 0 : fail();
}

int fsSymlink(const char* target, const char* path) {
  delay();
  std::string p = full(path);
  if (symlink(target, p.c_str()) != 0) return fail();
  ownByCaller(p);
  return 0;
}

int fsRename(const char* from, const char* to, unsigned int flags) {
  delay();
  if (flags && settings.refuseRenameFlags) return -EINVAL;
  if (settings.busyOpenRenames)
    for (const OpenFile* f : openFiles)
      if (!f->closed && f->name == nameOf(from)) {
        fprintf(stderr, "faultfs: rename of open %s refused\n", f->name.c_str());
        return -EBUSY;
      }
  if (renameat2(AT_FDCWD, full(from).c_str(), AT_FDCWD, full(to).c_str(), flags) != 0)
    return fail();
  for (OpenFile* f : openFiles)
    if (f->name == nameOf(from)) f->name = std::string(nameOf(to));
  return 0;
}

int fsLink(const char* from, const char* to) {
  delay();
  if (settings.refuseLinks) return -EPERM;
  return link(full(from).c_str(), full(to).c_str()) == 0 ? 0 : fail();
}

int fsChmod(const char* path, mode_t mode, fuse_file_info* fi) {
  delay();
  int r = fi ? fchmod(fdOf(fi), mode) : chmod(full(path).c_str(), mode);
  return r == 0 ? 0 : fail();
}

int fsChown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  delay();
  int r = fi ? fchown(fdOf(fi), uid, gid) : lchown(full(path).c_str(), uid, gid);
  return r == 0 ? 0 : fail();
}

int fsTruncate(const char* path, off_t size, fuse_file_info* fi) {
  delay();
  int r = fi ? ftruncate(fdOf(fi), size) : truncate(full(path).c_str(), size);
  return r == 0 ? 0 : fail();
}

void serveDirect(fuse_file_info* fi) {
  if (settings.directIo || settings.shortReads) fi->direct_io = 1;
}

int fsOpen(const char* path, fuse_file_info* fi) {
  delay();
  int fd = open(full(path).c_str(), fi->flags);
  if (fd < 0) return fail();
  keepOpen(fi, fd, path);
  serveDirect(fi);
  return 0;
}

int fsCreate(const char* path, mode_t mode, fuse_file_info* fi) {
  delay();
  std::string p = full(path);
  int fd = open(p.c_str(), fi->flags | O_CREAT, mode);
  if (fd < 0) return fail();
  ownByCaller(p);
  keepOpen(fi, fd, path);
  serveDirect(fi);
  return 0;
}

// Grows the backing file to size with a pattern that depends only on the
// offset, or cuts it there.
int resizeBacking(const std::string& p, off_t size) {
  int fd = open(p.c_str(), O_WRONLY);
  if (fd < 0) return -1;
  struct stat st;
  int r = fstat(fd, &st);
  if (r == 0 && st.st_size < size) {
    std::string more;
    for (off_t at = st.st_size; at < size; ++at)
      more.push_back(static_cast<char>('a' + static_cast<unsigned long long>(at) % 26));
    r = pwrite(fd, more.data(), more.size(), st.st_size) == static_cast<ssize_t>(more.size()) ? 0
                                                                                              : -1;
  } else if (r == 0) {
    r = ftruncate(fd, size);
  }
  close(fd);
  return r;
}

int fsRead(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  delay();
  if (settings.shortReads && size > settings.shortReads) size = settings.shortReads;
  const std::string& name = openOf(fi).name;
  for (const FailRead& f : settings.failReads)
    if (f.name == name && off <= f.at && f.at < off + static_cast<off_t>(size)) return -EIO;
  for (Resize& z : settings.resizes)
    if (!z.done && z.name == name && off + static_cast<off_t>(size) >= z.at) {
      z.done = true;
      if (resizeBacking(settings.backing + "/" + name, z.size) != 0) {
        fprintf(stderr, "faultfs: resize %s: %s\n", z.name.c_str(), strerror(errno));
        return -EIO;
      }
    }
  for (const EarlyEnd& e : settings.earlyEnds)
    if (e.name == name) size = off >= e.at ? 0 : std::min(size, static_cast<size_t>(e.at - off));
  ssize_t n = pread(fdOf(fi), buf, size, off);
  return n >= 0 ? static_cast<int>(n) : fail();
}

int fsWrite(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  (void)path;
  delay();
  ssize_t n = pwrite(fdOf(fi), buf, size, off);
  return n >= 0 ? static_cast<int>(n) : fail();
}

int fsStatfs(const char* path, struct statvfs* st) {
  (void)path;
  delay();
  return statvfs(settings.backing.c_str(), st) == 0 ? 0 : fail();
}

int fsRelease(const char* path, fuse_file_info* fi) {
  (void)path;
  delay();
  close(fdOf(fi));
  openFiles.erase(&openOf(fi));
  delete &openOf(fi);
  return 0;
}

int fsFlush(const char* path, fuse_file_info* fi) {
  (void)path;
  delay();
  openOf(fi).closed = true;
  return 0;
}

int fsFsync(const char* path, int dataOnly, fuse_file_info* fi) {
  (void)path;
  delay();
  int fd = fdOf(fi);
  return (dataOnly ? fdatasync(fd) : fsync(fd)) == 0 ? 0 : fail();
}

int fsOpendir(const char* path, fuse_file_info* fi) {
  delay();
  DIR* d = opendir(full(path).c_str());
  if (!d) return fail();
  openDirs.insert(d);
  fi->fh = reinterpret_cast<uint64_t>(d);
  return 0;
}

int fsReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off, fuse_file_info* fi,
              fuse_readdir_flags flags) {
  (void)path;
  (void)off;
  (void)flags;
  delay();
  DIR* d = reinterpret_cast<DIR*>(fi->fh);
  rewinddir(d);
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    struct stat st = {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
  }
  return errno ? fail() : 0;
}

int fsReleasedir(const char* path, fuse_file_info* fi) {
  (void)path;
  delay();
  openDirs.erase(reinterpret_cast<DIR*>(fi->fh));
  closedir(reinterpret_cast<DIR*>(fi->fh));
  return 0;
}

int fsUtimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  delay();
  int r = fi ? futimens(fdOf(fi), tv)
             : utimensat(AT_FDCWD, full(path).c_str(), tv, AT_SYMLINK_NOFOLLOW);
  return r == 0 ? 0 : fail();
}

void* fsInit(fuse_conn_info* conn, fuse_config* cfg) {
  (void)conn;
  cfg->use_ino = 1;
  cfg->readdir_ino = 1;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  // Unlinked open files go at once (no hidden names left in the backing
  // directory); calls on them then come without a path.
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  return nullptr;
}

bool parseNumber(std::string_view s, auto* out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// "NAME:A" or "NAME:A:B", split at the last colons.
bool splitFields(std::string_view v, int numbers, std::string* name, off_t* a, off_t* b) {
  std::string_view rest = v;
  off_t* outs[2] = {a, b};
  for (int i = numbers - 1; i >= 0; --i) {
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || !parseNumber(rest.substr(colon + 1), outs[i]))
      return false;
    rest = rest.substr(0, colon);
  }
  *name = std::string(rest);
  return !name->empty();
}

int usage(const char* why) {
  fprintf(stderr, "faultfs: %s\nusage: faultfs [OPTION]... BACKING MOUNTPOINT\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> operands;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view opt, std::string_view* v) {
      if (!a.starts_with(opt) || a.size() <= opt.size() || a[opt.size()] != '=') return false;
      *v = a.substr(opt.size() + 1);
      return true;
    };
    std::string_view v;
    if (a == "--direct-io") {
      settings.directIo = true;
    } else if (a == "--refuse-links") {
      settings.refuseLinks = true;
    } else if (a == "--refuse-rename-flags") {
      settings.refuseRenameFlags = true;
    } else if (a == "--busy-open-renames") {
      settings.busyOpenRenames = true;
    } else if (value("--short-reads", &v)) {
      if (!parseNumber(v, &settings.shortReads) || settings.shortReads == 0)
        return usage("bad --short-reads");
    } else if (value("--delay-us", &v)) {
      if (!parseNumber(v, &settings.delayMicros)) return usage("bad --delay-us");
    } else if (value("--resize", &v)) {
      Resize z;
      if (!splitFields(v, 2, &z.name, &z.at, &z.size)) return usage("bad --resize");
      settings.resizes.push_back(z);
    } else if (value("--fail-read", &v)) {
      FailRead f;
      if (!splitFields(v, 1, &f.name, &f.at, nullptr)) return usage("bad --fail-read");
      settings.failReads.push_back(f);
    } else if (value("--early-end", &v)) {
      EarlyEnd e;
      if (!splitFields(v, 1, &e.name, &e.at, nullptr)) return usage("bad --early-end");
      settings.earlyEnds.push_back(e);
    } else if (value("--fail-stat", &v)) {
      if (v.empty()) return usage("bad --fail-stat");
      settings.failStats.emplace_back(v);
    } else if (a.starts_with("-")) {
      return usage((std::string("unknown option ") + argv[i]).c_str());
    } else {
      operands.emplace_back(a);
    }
  }
  if (operands.size() != 2) return usage("need BACKING and MOUNTPOINT");
  char* backing = realpath(operands[0].c_str(), nullptr);
  if (!backing) {
    fprintf(stderr, "faultfs: %s: %s\n", operands[0].c_str(), strerror(errno));
    return 1;
  }
  settings.backing = backing;
  free(backing);
  if (settings.backing == "/") settings.backing.clear();

  fuse_operations ops = {};
  ops.getattr = fsGetattr;
  ops.readlink = fsReadlink;
  ops.mknod = fsMknod;
  ops.mkdir = fsMkdir;
  ops.unlink = fsUnlink;
  ops.rmdir = fsRmdir;
  ops.symlink = fsSymlink;
  ops.rename = fsRename;
  ops.link = fsLink;
  ops.chmod = fsChmod;
  ops.chown = fsChown;
  ops.truncate = fsTruncate;
  ops.open = fsOpen;
  ops.read = fsRead;
  ops.write = fsWrite;
  ops.statfs = fsStatfs;
  ops.release = fsRelease;
  ops.flush = fsFlush;
  ops.fsync = fsFsync;
  ops.opendir = fsOpendir;
  ops.readdir = fsReaddir;
  ops.releasedir = fsReleasedir;
  ops.init = fsInit;
  ops.create = fsCreate;
  ops.utimens = fsUtimens;

  std::string mountOptions = "fsname=faultfs,subtype=faultfs,default_permissions";
  if (geteuid() == 0) mountOptions += ",allow_other";
  char arg0[] = "faultfs", dashO[] = "-o";
  std::vector<char> optText(mountOptions.begin(), mountOptions.end());
  optText.push_back(0);
  char* fuseArgv[] = {arg0, dashO, optText.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
  umask(0);  // the modes the kernel hands over already have the caller's umask applied
  fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (!f) {
    fuse_opt_free_args(&args);
    fprintf(stderr, "faultfs: cannot set up the file system\n");
    return 1;
  }
  if (fuse_mount(f, operands[1].c_str()) != 0) {
    fprintf(stderr, "faultfs: mount %s refused\n", operands[1].c_str());
    fuse_destroy(f);
    fuse_opt_free_args(&args);
    return 1;
  }
  fuse_set_signal_handlers(fuse_get_session(f));
  int r = fuse_loop(f);
  fuse_remove_signal_handlers(fuse_get_session(f));
  // Ended by a signal, the mount is usually gone already (detached by the
  // test while a file was still open there): the unmount then has nothing
  // to say worth a test's attention.
  int savedErr = dup(2);
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 2);
  fuse_unmount(f);
  if (savedErr >= 0) dup2(savedErr, 2);
  fuse_destroy(f);
  fuse_opt_free_args(&args);
  for (OpenFile* o : openFiles) {
    close(o->fd);
    delete o;
  }
  for (DIR* d : openDirs) closedir(d);
  return r == 0 ? 0 : 1;
}

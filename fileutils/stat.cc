// stat: a file's metadata as a fixed report or through a %-format.
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <ctime>
#include <string>
#include <string_view>

#include "fileutils/fileutils_applets.h"
#include "fileutils/resolve_path.h"
#include "frame/accounts.h"
#include "frame/applet.h"
#include "frame/args.h"
#include "frame/error.h"
#include "frame/output.h"
#include "frame/quote.h"

namespace kez {

// The sequences named here are a part of those expandStatFormat takes: %B, %b, %f, %o and %% work
// too.
extern const char kStatHelp[] =
    "Usage: stat [OPTION]... FILE...\n"
    "Display file metadata.\n"
    "\n"
    "Options:\n"
    "  -L        follow symbolic links\n"
    "  -c FORMAT use FORMAT instead of the default display\n"
    "  --help    show this help\n"
    "\n"
    "Common FORMAT sequences include %n, %N, %s, %a, %A, %u, %U, %g, %G,\n"
    "%i, %h, %F, %x, %y, %z, %X, %Y, and %Z.";

namespace {

constexpr std::string_view kApplet = "stat";

// A mode without any type bits counts as a regular file, so only a type value outside the known
// seven yields "unknown".
std::string fileTypeName(mode_t m) {
  if ((m & S_IFMT) == 0 || S_ISREG(m)) return "regular file";
  if (S_ISDIR(m)) return "directory";
  if (S_ISLNK(m)) return "symbolic link";
  if (S_ISFIFO(m)) return "fifo";
  if (S_ISSOCK(m)) return "socket";
  if (!S_ISCHR(m) && !S_ISBLK(m)) return "unknown";
  if (S_ISCHR(m)) return "character special file";
  return "block special file";
}

// The flag letters of the type and special bits, then the nine permission
// letters: "dtrwxrwxrwx" for a sticky directory, "Lrwxrwxrwx" for a link.
std::string flagModeText(mode_t m) {
  std::string s;
  if (S_ISDIR(m)) s += 'd';
  if (S_ISLNK(m)) s += 'L';
  if (S_ISCHR(m) || S_ISBLK(m)) s += 'D';
  if (S_ISFIFO(m)) s += 'p';
  if (S_ISSOCK(m)) s += 'S';
  if (m & S_ISUID) s += 'u';
  if (m & S_ISGID) s += 'g';
  if (S_ISCHR(m)) s += 'c';
  if (m & S_ISVTX) s += 't';
  // The dash stands in only when neither type nor special bits gave a letter: a regular file of
  // mode 0644 reads "-rw-r--r--", but one of mode 04755 reads "urwxr-xr-x" without a dash.
  if (s.empty()) s.push_back('-');
  static const char kLetters[] = "rwxrwxrwx";
  // The mask starts at the owner's read bit (0400) and ends at 0001, the others' execute bit.
  // Special bits never alter these nine letters, as they were added in front.
  for (int i = 0; i < 9; ++i) s += (m & (0400 >> i)) ? kLetters[i] : '-';
  return s;
}

// "2006-01-02 15:04:05.000000000 +0000" in the local time zone.
std::string formatStatTime(const struct timespec& t) {
  struct tm tm {};
  time_t secs = t.tv_sec;
  // A time whose year does not fit struct tm has no calendar form; the bare count of seconds is
  // printed instead.
  if (localtime_r(&secs, &tm) == nullptr) return strf("%lld", static_cast<long long>(t.tv_sec));
  long off = tm.tm_gmtoff;
  // The sign is taken before the offset is made positive, so that the hour and minute parts below
  // carry no minus of their own: -12600 seconds gives '-', 3 and 30, printed as "-0330".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return strf("%04d-%02d-%02d %02d:%02d:%02d.%09ld %c%02ld%02ld", tm.tm_year + 1900, tm.tm_mon + 1,
              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(t.tv_nsec), sign,
              off / 3600, off / 60 % 60);
}

// An id the account lookup has no name for is shown as its number, so the name field is never left
// empty for lack of an account.
std::string userName(AccountCache& accounts, uid_t uid) {
  const std::string* n = accounts.userName(uid);
  return n ? *n : std::to_string(uid);
}

std::string groupName(AccountCache& accounts, gid_t gid) {
  const std::string* n = accounts.groupName(gid);
  return n ? *n : std::to_string(gid);
}

// The operand quoted, with " -> " and the quoted target for a readable link.
std::string quotedName(const std::string& operand, const struct stat& st) {
  std::string s = quote(operand);
  // The status decides, not the path: with -L it describes the link's target, so a followed link
  // is printed without an arrow.
  if (!S_ISLNK(st.st_mode)) return s;
  // A target that cannot be read is left out.
  if (Result<std::string> target = readLinkText(operand); target.ok())
    s += " -> " + quote(target.value);
  return s;
}

// Goes through the format once, copying plain characters and replacing each '%' pair with a field
// of st. Backslashes get no special treatment, and nothing between '%' and the letter, such as a
// width, is understood.
std::string expandStatFormat(std::string_view format, const std::string& operand,
                             const struct stat& st, AccountCache& accounts) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A '%' as the last character has no letter after it and is kept as it is; this test also
    // keeps the read of the next character in bounds.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char d = format[++i];
    switch (d) {
      case '%': out += '%'; break;
      case 'A': out += flagModeText(st.st_mode); break;
      // The unit of the %b count: st_blocks is in 512-byte blocks whatever st_blksize says.
      case 'B': out += "512"; break;
      case 'F': out += fileTypeName(st.st_mode); break;
      case 'G': out += groupName(accounts, st.st_gid); break;
      case 'N': out += quotedName(operand, st); break;
      case 'U': out += userName(accounts, st.st_uid); break;
      case 'X': out += std::to_string(st.st_atim.tv_sec); break;
      case 'Y': out += std::to_string(st.st_mtim.tv_sec); break;
      case 'Z': out += std::to_string(st.st_ctim.tv_sec); break;
      case 'a': out += strf("%o", static_cast<unsigned>(st.st_mode & 07777)); break;
      case 'b': out += std::to_string(st.st_blocks); break;
      // Unlike %a, the type bits stay in: a sticky directory of mode 041777 gives 43ff here and
      // 1777 there.
      case 'f': out += strf("%x", static_cast<unsigned>(st.st_mode)); break;
      case 'g': out += std::to_string(st.st_gid); break;
      case 'h': out += std::to_string(st.st_nlink); break;
      case 'i': out += std::to_string(st.st_ino); break;
      case 'n': out += operand; break;
      case 'o': out += std::to_string(st.st_blksize); break;
      case 's': out += std::to_string(st.st_size); break;
      case 'u': out += std::to_string(st.st_uid); break;
      case 'x': out += formatStatTime(st.st_atim); break;
      case 'y': out += formatStatTime(st.st_mtim); break;
      case 'z': out += formatStatTime(st.st_ctim); break;
      // An unknown sequence comes out as written, "%k" as "%k", and is no error.
      default: out += '%'; out += d;
    }
  }
  return out;
}

// Builds the whole text for one operand before writing it to standard output. The returned error
// is that of the write alone.
Error writeStat(const std::string& operand, const struct stat& st, const std::string& format,
                bool formatGiven, AccountCache& accounts) {
  std::string text;
  // The flag is needed beside the string because an empty format is a valid one: "--format="
  // prints a blank line per file, not the default report.
  if (formatGiven) {
    text = expandStatFormat(format, operand, st, accounts);
    text += '\n';
  } else {
    // The casts fix each argument to the type its conversion expects, since the widths of the stat
    // fields differ between platforms. The temporary strings behind the c_str() calls live until
    // strf has returned.
    text = strf(
        "  File: %s\n  Size: %lld\tBlocks: %lld\tIO Block: %lld\t%s\n"
        "Device: %llu\tInode: %llu\tLinks: %llu\n"
        "Access: (%04o/%s)  Uid: (%u/%s)  Gid: (%u/%s)\n"
        "Access: %s\nModify: %s\nChange: %s\n",
        quotedName(operand, st).c_str(), static_cast<long long>(st.st_size),
        static_cast<long long>(st.st_blocks), static_cast<long long>(st.st_blksize),
        fileTypeName(st.st_mode).c_str(), static_cast<unsigned long long>(st.st_dev),
        static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_nlink),
        static_cast<unsigned>(st.st_mode & 07777), flagModeText(st.st_mode).c_str(),
        static_cast<unsigned>(st.st_uid), userName(accounts, st.st_uid).c_str(),
        static_cast<unsigned>(st.st_gid), groupName(accounts, st.st_gid).c_str(),
        formatStatTime(st.st_atim).c_str(), formatStatTime(st.st_mtim).c_str(),
        formatStatTime(st.st_ctim).c_str());
  }
  return writeAll(1, text, stdName(1));
}

struct StatOptions {
  bool follow = false, formatGiven = false;
  std::string format;
  std::vector<std::string> operands;
};

// Long names map to the ids of their short letters, so parseStatOptions needs a single case for
// both spellings.
constexpr LongOption kStatLongs[] = {
    {"--dereference", 'L'},
    {"--format", 'c', ArgValue::kRequired},
};
// Without clusters, "-Lc" is refused as an invalid option; -L and -c must be separate words.
const ArgSyntax kStatSyntax{.letters = "Lc",
                            .valueLetters = "c",
                            .longs = kStatLongs,
                            .clusters = false,
                            .letterAsWord = true};

// A repeated -c replaces the earlier format, so the last one wins.
Result<StatOptions> parseStatOptions(const Args& args) {
  ArgWalker w(args, kStatSyntax);
  StatOptions o;
  while (w.next()) {
    switch (w.id()) {
      case 'L': o.follow = true; break;
      case 'c':
        o.format = w.value();
        o.formatGiven = true;
        break;
    }
  }
  // Checked before the operands are taken, so that a bad option stops the command before any file
  // is looked at.
  if (w.failed()) return w.error();
  o.operands = w.takeOperands();
  return o;
}

}  // namespace

// Handles the operands in order. A file that cannot be examined costs only its own report and
// makes the final status 1, while a failed write ends the run, as later reports would have nowhere
// to go.
int cmdStat(Args args) {
  Result<StatOptions> parsed = parseStatOptions(args);
  if (!parsed.ok()) return reportError(kApplet, parsed.err);
  const StatOptions& o = parsed.value;
  if (o.operands.empty()) return reportError(kApplet, Error::text("missing operand"));
  // Shared by all operands, so that what it has looked up can serve the files that follow.
  AccountCache accounts;
  bool failed = false;
  for (const std::string& op : o.operands) {
    struct stat st;
    // Without -L a symbolic link is described itself, so a dangling one still gets a report; with
    // -L it fails as a missing file.
    int rc = o.follow ? stat(op.c_str(), &st) : lstat(op.c_str(), &st);
    if (rc != 0) {
      // Saved at once, since the calls that build the message may change errno.
      int code = errno;
      fatalf(kApplet, "cannot stat '%s': %s", op.c_str(), errText(Error::sys(code)).c_str());
      failed = true;
      continue;
    }
    if (Error err = writeStat(op, st, o.format, o.formatGiven, accounts))
      return reportError(kApplet, writeErrorText(err));
  }
  return failed ? 1 : 0;
}

}  // namespace kez

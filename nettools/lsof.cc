// lsof: the open files of processes, read from /proc.
#include "nettools/lsof.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <memory>

#include "fileutils/dir_read.h"
#include "fileutils/resolve_path.h"
#include "frame/accounts.h"
#include "frame/args.h"
#include "frame/files.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/unique_fd.h"
#include "netconfig/ip_literal.h"
#include "nettools/nettools_applets.h"
#include "nettools/resolver.h"
#include "nettools/socket_tables.h"

namespace kez {

// Lists what processes hold open by joining two views of /proc: the socket tables, which give
// addresses by inode, and the links of each process, which name its files or socket inodes.
// cmdLsof first has readSocketNames build a map from link text to description; collectOpenFiles
// then walks the pid directories, looks socket links up in that map through lsofTarget, filters
// and sorts, and writeLsofReport prints the rows. The map must therefore be filled before the
// walk. Processes and descriptors that cannot be read are passed over, while failing to open or
// list the top directory ends the run with an error.
extern const char kLsofHelp[] =
    "Usage: lsof [-nP] [-p PID,...] [-i] [FILE]...\n"
    "List process file descriptors by inspecting /proc. -p selects processes, -i\n"
    "selects IPv4/IPv6 sockets, and FILE operands select exact open paths. Entries\n"
    "that kernel permissions hide are skipped.";

namespace {

bool isDecimalName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string trimBlanks(std::string_view s) {
  const char* blank = " \t\n\r\v\f";
  size_t first = s.find_first_not_of(blank);
  if (first == std::string_view::npos) return "";
  size_t last = s.find_last_not_of(blank);
  return std::string(s.substr(first, last - first + 1));
}

// The text is copied out because the view may point into buf, which is gone once this function
// returns.
std::optional<std::string> readSmall(const std::string& path) {
  std::string buf;
  std::optional<std::string_view> text = readProcTable(path, &buf);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The first line of text that starts with prefix, without the prefix.
std::optional<std::string_view> lineAfter(std::string_view text, std::string_view prefix) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The line is returned with its prefix still on it; lsofFDMode counts on that when it expects
    // two fields and takes the second. The view points into the caller's text and must not outlive
    // it.
    if (line.starts_with(prefix)) return line;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

// True only when the whole of s is a number that fits T: "12x", an empty string and an overflowing
// value all fail. *out may already hold the leading digits when trailing characters cause the
// failure, so callers must ignore it on false.
template <typename T>
bool parseWhole(std::string_view s, T* out, int base) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

std::optional<std::string> readLink(const std::string& path) {
  Result<std::string> text = readLinkText(path);
  if (!text.ok()) return std::nullopt;
  return text.value;
}

}  // namespace

AddressNamer resolverAddressNamer() {
  // The returned function shares ownership of the resolver object, so copies of the function use
  // the same one and it lives as long as the last copy.
  auto names = std::make_shared<ReverseNames>(std::chrono::seconds(5));
  return [names](ByteView ip) { return names->first(ip); };
}

std::string decodeProcSocketAddress(std::string_view field, bool ipv6Table,
                                    const AddressNamer& namer) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos || field.find(':', colon + 1) != std::string_view::npos) {
    return std::string(field);
  }
  std::string_view hex = field.substr(0, colon);
  uint16_t port;
  if (!parseWhole(field.substr(colon + 1), &port, 16)) return std::string(field);
  Bytes address;
  // An IPv6 address is four words of eight digits, each with its bytes reversed on its own, so the
  // 32 digits cannot be decoded as one number.
  size_t words = ipv6Table && hex.size() == 32 ? 4 : 1;
  if (words == 1 && hex.size() > 8) return std::string(field);
  for (size_t i = 0; i < words; ++i) {
    uint32_t word;
    if (!parseWhole(words == 4 ? hex.substr(8 * i, 8) : hex, &word, 16)) {
      return std::string(field);
    }
    for (int b = 0; b < 4; ++b) address.push_back(static_cast<uint8_t>(word >> (8 * b)));
  }
  std::string text = formatIP(address);
  if (namer) {
    if (std::optional<std::string> name = namer(address)) text = *name;
  }
  std::string out;
  // Only an address still in IPv6 notation contains a colon; the brackets keep its last group
  // apart from the port.
  if (text.find(':') != std::string::npos) {
    out.assign("[").append(text).append("]:");
  } else {
    out.assign(text).append(":");
  }
  out.append(std::to_string(port));
  return out;
}

SocketNames readSocketNames(const std::string& procNet, const AddressNamer& namer) {
  SocketNames names;
  static constexpr std::pair<std::string_view, std::string_view> kTables[] = {
      {"tcp", "TCP"}, {"tcp6", "TCP6"}, {"udp", "UDP"}, {"udp6", "UDP6"}};
  for (const auto& entry : kTables) {
    // Named copies: the lambda below cannot capture structured bindings.
    std::string_view table = entry.first, label = entry.second;
    bool ipv6 = label.ends_with("6");
    std::string path = procNet;
    path.append("/").append(table);
    forEachTableLine(path, [&](std::string_view line) {
      std::vector<std::string_view> f = tableFields(line);
      // The fields used are local address (1), remote address (2), state (3) and inode (9), so a
      // row needs at least ten.
      if (f.size() < 10) return;
      std::string local = decodeProcSocketAddress(f[1], ipv6, namer);
      std::string remote = decodeProcSocketAddress(f[2], ipv6, namer);
      std::string description(label);
      description.append(" ").append(local);
      // A remote port of 0 means there is no peer, as with a listening socket, and the arrow is
      // left out.
      if (!remote.ends_with(":0")) description.append("->").append(remote);
      description.append(" (").append(socketState(f[3])).append(")");
      // The key has exactly the form of a descriptor's link text, such as "socket:[4021]", so
      // lsofTarget can look the link up as it stands. Rows with the same inode overwrite each
      // other and the last one stays.
      std::string key = "socket:[";
      key.append(f[9]).append("]");
      names.insert_or_assign(std::move(key), std::move(description));
    });
  }
  return names;
}

// Takes the real uid, the first number after "Uid:", and returns the account name. A uid without
// an account is shown as its digits; "?" means that the file could not be read or had no usable
// line.
std::string procUserName(const std::string& statusPath, AccountCache& accounts) {
  std::optional<std::string> text = readSmall(statusPath);
  if (!text) return "?";
  std::string_view rest = *text;
  // The first "Uid:" line with at least two fields.
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("Uid:")) continue;
    std::vector<std::string_view> f = tableFields(line);
    if (f.size() < 2) continue;
    uint32_t uid;
    if (parseWhole(f[1], &uid, 10)) {
      if (const std::string* user = accounts.userName(uid)) return *user;
    }
    return std::string(f[1]);
  }
  return "?";
}

// The flags value is octal and its two lowest bits are the access mode: "flags: 0100002" gives 2,
// hence "u" for read and write. An unreadable or malformed file gives "?".
std::string lsofFDMode(const std::string& fdinfoPath) {
  std::optional<std::string> text = readSmall(fdinfoPath);
  if (!text) return "?";
  std::optional<std::string_view> line = lineAfter(*text, "flags:");
  if (!line) return "?";
  std::vector<std::string_view> f = tableFields(*line);
  uint64_t flags;
  if (f.size() != 2 || !parseWhole(f[1], &flags, 8)) return "?";
  switch (flags & 3) {
    case 1: return "w";
    case 2: return "u";
    default: return "r";
  }
}

// Returns the TYPE and NAME columns for a link. The IP version is read back from the label at the
// start of the description, so the labels in readSocketNames and the prefixes here must change
// together. A socket absent from the tables, such as a Unix one, is "sock". A path that stat
// cannot find, deleted files included, falls to "REG".
std::pair<std::string, std::string> lsofTarget(const std::string& link, const SocketNames& names) {
  if (link.starts_with("socket:[")) {
    auto it = names.find(link);
    if (it == names.end()) return {"sock", link};
    bool v6 = it->second.starts_with("TCP6 ") || it->second.starts_with("UDP6 ");
    return {v6 ? "IPv6" : "IPv4", it->second};
  }
  if (link.starts_with("pipe:[")) return {"FIFO", link};
  if (link.starts_with("anon_inode:")) return {"a_inode", link};
  struct stat st;
  bool dir = ::stat(link.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  return {dir ? "DIR" : "REG", link};
}

// An empty set means no path filter. The kernel appends " (deleted)" to the link of an unlinked
// file, so the suffix is removed to let the former path still match.
bool lsofPathMatches(std::string_view path, const std::set<std::string>& files) {
  if (files.empty()) return true;
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return files.count(cleanPath(path)) > 0;
}

Result<std::vector<OpenFileRecord>> collectOpenFiles(const std::string& proc,
                                                     const LsofSelection& sel,
                                                     const SocketNames& names) {
  Result<UniqueFd> dir = openFile(proc, O_RDONLY | O_DIRECTORY);
  if (!dir.ok()) return dir.err;
  Result<std::vector<DirEntryInfo>> entries = readDirEntriesAt(dir.value.get(), proc, true);
  if (!entries.ok()) return entries.err;
  std::set<std::string> files;
  std::string cwd;
  if (!sel.files.empty()) {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf)) cwd = buf;
  }
  // Link targets are absolute, so relative operands are joined to the working directory before
  // comparison. If that directory cannot be determined, they are only cleaned.
  for (const std::string& f : sel.files) {
    if (f.starts_with("/") || cwd.empty()) {
      files.insert(cleanPath(f));
    } else {
      files.insert(joinPath(cwd, f));
    }
  }
  std::vector<OpenFileRecord> records;
  AccountCache accounts;  // each owner looked up once
  for (const DirEntryInfo& e : entries.value) {
    if (!isDecimalName(e.name)) continue;
    int64_t pid;
    if (!parseWhole(e.name, &pid, 10)) continue;
    if (!sel.pids.empty() && !sel.pids.count(pid)) continue;
    std::string base = proc;
    base.append("/").append(e.name);
    std::optional<std::string> comm = readSmall(base + "/comm");
    // A process may exit between the directory listing and this read; it is then skipped without
    // an error.
    if (!comm) continue;
    OpenFileRecord proto;
    proto.pid = pid;
    proto.command = trimBlanks(*comm);
    proto.user = procUserName(base + "/status", accounts);
    auto add = [&](std::string fd, std::string kind, std::string name) {
      OpenFileRecord r = proto;
      r.fd = std::move(fd);
      r.kind = std::move(kind);
      r.name = std::move(name);
      records.push_back(std::move(r));
    };
    // These three links are never sockets, so -i leaves them out. A link that cannot be read
    // simply yields no row.
    if (!sel.inetOnly) {
      static constexpr std::array<std::array<std::string_view, 3>, 3> kLinks = {{
          {"cwd", "cwd", "DIR"},
          {"root", "rtd", "DIR"},
          {"exe", "txt", "REG"},
      }};
      for (const auto& [link, fd, kind] : kLinks) {
        std::string path = base;
        path.append("/").append(link);
        std::optional<std::string> target = readLink(path);
        if (target && lsofPathMatches(*target, files)) {
          add(std::string(fd), std::string(kind), *target);
        }
      }
    }
    std::string fdDir = base + "/fd";
    UniqueFd fds(::open(fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds.valid()) continue;
    Result<std::vector<DirEntryInfo>> links = readDirEntriesAt(fds.get(), fdDir, true);
    if (!links.ok()) continue;
    for (const DirEntryInfo& l : links.value) {
      Result<std::string> text = readLinkTextAt(fds.get(), l.name.c_str(), fdDir);
      if (!text.ok()) continue;
      auto [kind, name] = lsofTarget(text.value, names);
      if (sel.inetOnly && kind != "IPv4" && kind != "IPv6") continue;
      // The filters combine: with both -i and FILE operands, an entry has to pass both tests. The
      // path test uses the raw link text, not the description from lsofTarget.
      if (!files.empty() && !lsofPathMatches(text.value, files)) continue;
      std::string fd = l.name;
      fd.append(lsofFDMode(base + "/fdinfo/" + l.name));
      add(std::move(fd), std::move(kind), std::move(name));
    }
  }
  // Within a process the order is that of the FD text, not of the number: "10r" comes before "2u",
  // and "cwd", "rtd" and "txt" follow the digits.
  std::sort(records.begin(), records.end(), [](const OpenFileRecord& a, const OpenFileRecord& b) {
    return a.pid != b.pid ? a.pid < b.pid : a.fd < b.fd;
  });
  return records;
}

namespace {

struct LsofOptions {
  LsofSelection sel;
  bool numeric = false;
  // Decides whether an empty result counts as a failure in the exit status.
  bool selected = false;  // -p, -i or a FILE
};

constexpr std::string_view kApplet = "lsof";

enum { kPidList = kArgFirstFreeId };  // -pPIDS, the list in one word

constexpr LongOption kLsofWords[] = {
    {"-p", 'p', ArgValue::kSeparate},
    {"-i", 'i'},
    {"-n", 'n'},
    {"-P", 'n'},
    {"-nP", 'n'},
    {"-Pn", 'n'},
};
const ArgSyntax kLsofSyntax{
    .longs = kLsofWords,
    .wholeWords = true,
    .special =
        [](std::string_view word) {
          // Catches the joined form such as "-p12,34"; a bare "-p" is too short for this test and
          // is matched by the table above, with its list in the next word.
          return word.size() > 2 && word.starts_with("-p") ? int{kPidList} : kArgPass;
        },
    .invalidWord = "unsupported option %q",
    .missingValue = "invalid PID list",
};

Result<LsofOptions> parseLsofOptions(const Args& args) {
  LsofOptions o;
  ArgWalker w(args, kLsofSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'p':
      case kPidList: {
        std::string_view list = w.value();
        // For the joined form the value is the whole word, so "-p12,34" must lose its first two
        // characters before parsing.
        if (w.id() == kPidList) list.remove_prefix(2);
        if (parsePIDList(list, &o.sel.pids)) return Error::text("invalid PID list");
        o.selected = true;
        break;
      }
      case 'i':
        o.sel.inetOnly = true;
        o.selected = true;
        break;
      case 'n': o.numeric = true; break;
    }
  }
  if (w.failed()) return w.error();
  for (std::string& f : w.takeOperands()) o.sel.files.insert(std::move(f));
  o.selected = o.selected || !o.sel.files.empty();
  return o;
}

// The heading and one row per record.
void writeLsofReport(Writer& out, const std::vector<OpenFileRecord>& records) {
  out.write("COMMAND PID USER FD TYPE NAME\n");
  for (const OpenFileRecord& r : records) {
    out.printf("%s %lld %s %s %s %s\n", r.command.c_str(), static_cast<long long>(r.pid),
               r.user.c_str(), r.fd.c_str(), r.kind.c_str(), r.name.c_str());
  }
}

}  // namespace

int cmdLsof(Args args) {
  Result<LsofOptions> o = parseLsofOptions(args);
  if (!o.ok()) return reportError(kApplet, o.err);
  // With -n or -P the namer stays empty and addresses remain numeric. Otherwise names are looked
  // up for every usable table row, including sockets of processes that -p later excludes.
  AddressNamer namer;
  if (!o.value.numeric) namer = resolverAddressNamer();
  SocketNames names = readSocketNames("/proc/net", namer);
  Result<std::vector<OpenFileRecord>> records = collectOpenFiles("/proc", o.value.sel, names);
  if (!records.ok()) return reportError(kApplet, records.err);
  // On a terminal each row is its own write; elsewhere the rows go out in
  // large blocks, the same bytes in the same order.
  Writer out(1, isatty(1) ? 0 : kReportBlock);
  writeLsofReport(out, records.value);
  // Exit status 1 is for a selection that matched nothing; an empty list without any selection
  // still ends with 0.
  return finishOutput(kApplet, out, !records.value.empty() || !o.value.selected ? 0 : 1);
}

}  // namespace kez

// udhcpc: one DHCPv4 lease for one interface over an ordinary UDP socket,
// configured through the ip applet's handler in this process and written to
// /etc/resolv.conf; then the process ends. Nothing is kept or renewed.
#include "netconfig/udhcpc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "fileutils/resolve_path.h"
#include "frame/args.h"
#include "frame/files.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/paths.h"
#include "frame/quote.h"
#include "frame/random.h"
#include "frame/temp_file.h"
#include "frame/unique_fd.h"
#include "netconfig/interfaces.h"
#include "netconfig/ip_literal.h"
#include "netconfig/netconfig_applets.h"
#include "netconfig/socket_deadline.h"

namespace kez {

extern const char kUdhcpcHelp[] =
    "Usage: udhcpc [-i INTERFACE] [-t RETRIES] [-T SECONDS]\n"
    "              [-x HOSTNAME] [--no-configure]\n"
    "Obtain one IPv4 DHCP lease, configure the address and default route, update\n"
    "/etc/resolv.conf, and exit. --no-configure performs the exchange without\n"
    "changing interface or resolver configuration.";

namespace {

constexpr uint16_t kClientPort = 68, kServerPort = 67;
constexpr size_t kReplyBuffer = 1500;
// The longest wait whose nanoseconds still fit a signed 64-bit count.
constexpr int64_t kMaxTimeoutSeconds = 9223372036;

constexpr LongOption kUdhcpcLongs[] = {
    {"-i", 'i', ArgValue::kSeparate, "-i requires an interface"},
    {"--interface", 'i', ArgValue::kSeparate, "-i requires an interface"},
    {"-t", 't', ArgValue::kSeparate},
    {"--retries", 't', ArgValue::kSeparate},
    {"-T", 'T', ArgValue::kSeparate},
    {"--timeout", 'T', ArgValue::kSeparate},
    {"-x", 'x', ArgValue::kSeparate},
    {"--hostname", 'x', ArgValue::kSeparate},
    {"--no-configure", 'N'},
};
// Only whole words: no clusters, no operands, no "--".
const ArgSyntax kUdhcpcSyntax{
    .letters = "fnq",
    .longs = kUdhcpcLongs,
    .clusters = false,
    .doubleDash = false,
    .letterAsWord = true,
    .operandsInline = true,
    .invalidWord = "unsupported option %q",
};

std::string systemHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Error sendBroadcast(int fd, const Bytes& packet) {
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_port = htons(kServerPort);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  ssize_t n;
  do {
    n = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::fromErrno("sendto", "255.255.255.255:67");
  return {};
}

// Whether name in the directory dirfd is a mount point of its own: another
// mount than its directory's (or, on a kernel that reports no mount ids,
// another device).
bool mountedOver(int dirfd, const std::string& name) {
  struct statx dir = {};
  struct statx file = {};
  if (::statx(dirfd, "", AT_EMPTY_PATH, STATX_MNT_ID, &dir) != 0 ||
      ::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &file) != 0)
    return false;
  if (dir.stx_mask & file.stx_mask & STATX_MNT_ID) return dir.stx_mnt_id != file.stx_mnt_id;
  return dir.stx_dev_major != file.stx_dev_major || dir.stx_dev_minor != file.stx_dev_minor;
}

// Comment lines that fill size bytes and end with a newline: the room the
// old text leaves behind the new one, until the file is cut to length.
std::string padding(size_t size) {
  std::string pad;
  while (pad.size() < size) {
    // Short lines, so that no reader with a line limit takes them for more.
    const size_t line = std::min<size_t>(size - pad.size(), 64);
    if (line > 1) pad += '#' + std::string(line - 2, ' ');
    pad += '\n';
  }
  return pad;
}

// Writes content into the regular file path itself (it keeps its owner and
// mode) so that a reader never meets a mixed file: no new first lines over
// the old tail, no line cut short, never an empty file. Each step leaves a
// whole text followed at most by comment lines:
//   - a longer text first gets room: comment lines appended to the old
//     text up to the new length (the file's length changes only once the
//     appended bytes are in place);
//   - then one write at the start puts the new text there, with comment
//     lines after it up to the old length where it is shorter, so the
//     file's length does not change while its bytes do;
//   - then the file is cut to the new length.
// What no in-place write can rule out is a read that overlaps one of these
// calls: the kernel copies without a lock against readers, and a read takes
// the length and the bytes at different moments, so it can meet parts of
// both sides of that one call. Only a rename closes that, and a file mounted
// over its name cannot be renamed over.
Error rewriteInPlace(const std::string& path, std::string_view content) {
  struct stat st;
  RegularFileResult fd = openRegularFile(path, LastLink::kRefuse, &st, OpenFor::kWriting);
  if (fd.failure == RegularFileFailure::kNotRegular) return Error::wrap(path, fd.err);
  if (!fd.ok()) return fd.err;
  const int f = fd.value.get();
  const size_t old = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  std::string text(content);
  if (text.size() > old) {
    // The old text may lack its last newline.
    if (::lseek(f, static_cast<off_t>(old), SEEK_SET) < 0) return Error::fromErrno("seek", path);
    std::string room(1, '\n');
    room += padding(text.size() - old - 1);
    if (Error e = writeAll(f, room, path)) return e;
    if (::lseek(f, 0, SEEK_SET) < 0) return Error::fromErrno("seek", path);
  } else if (text.size() < old) {
    // A last line without its newline would run into the comment lines.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += padding(old - text.size());
  }
  if (Error e = writeAll(f, text, path)) return e;
  if (text.size() != content.size() && ::ftruncate(f, static_cast<off_t>(content.size())) != 0)
    return Error::fromErrno("truncate", path);
  return closeFile(fd.value, path);
}

}  // namespace

Result<UdhcpcOptions> parseUdhcpcOptions(const Args& args) {
  UdhcpcOptions o;
  o.hostname = systemHostname();
  ArgWalker w(args, kUdhcpcSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'i': o.interface = w.value(); break;
      case 't': {
        // Anything but a number fails the range check after the options.
        int64_t n;
        o.retries = parseInt64(w.value(), &n) ? n : 0;
        break;
      }
      case 'T': {
        int64_t n;
        if (!parseInt64(w.value(), &n) || n < 1 || n > kMaxTimeoutSeconds)
          return Error::text(strf("invalid timeout %s", quote(w.value()).c_str()));
        o.timeoutSeconds = n;
        break;
      }
      case 'x': {
        std::string_view name = w.value();
        if (name.starts_with("hostname:")) name.remove_prefix(9);
        o.hostname = name;
        break;
      }
      case 'N': o.noConfigure = true; break;
      case 'f':
      case 'n':
      case 'q': break;
      case kArgOperand: return w.fail(kUdhcpcSyntax.invalidWord);
    }
  }
  if (w.failed()) {
    // A missing value after -t, -T or -x ends the run without a word.
    if (w.id() == 't' || w.id() == 'T' || w.id() == 'x') return Error::text("");
    return w.error();
  }
  if (o.retries < 1 || o.retries > 100) return Error::text("retry count must be between 1 and 100");
  return o;
}

Error prepareDHCPSocket(int fd, const std::string& interface) {
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return Error::fromErrno();
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface.data(),
                   static_cast<socklen_t>(interface.size())) != 0)
    return Error::fromErrno();
  return {};
}

Result<DhcpReply> readAnyDHCPReply(int fd, uint32_t xid, ByteView hardwareAddress,
                                   Deadline deadline) {
  uint8_t buf[kReplyBuffer];
  for (;;) {
    Result<size_t> n = readWithDeadline(fd, buf, sizeof buf, deadline);
    if (!n.ok()) return n.err;
    Result<DhcpReply> r = parseDHCPReply(ByteView(buf, n.value), xid, hardwareAddress);
    if (!r.ok()) continue;
    bool offersAddress = r.value.type == kDhcpOffer || r.value.type == kDhcpAck;
    if (offersAddress && !dhcpAddressUsable(r.value.lease)) continue;
    return r;
  }
}

Result<DhcpLease> readDHCPReply(int fd, uint32_t xid, ByteView hardwareAddress, uint8_t wanted,
                                Deadline deadline) {
  for (;;) {
    Result<DhcpReply> r = readAnyDHCPReply(fd, xid, hardwareAddress, deadline);
    if (!r.ok()) return r.err;
    if (r.value.type == wanted) return std::move(r.value.lease);
  }
}

Result<DhcpReply> readDHCPAnswer(int fd, uint32_t xid, ByteView hardwareAddress,
                                 const std::optional<Bytes>& serverID, Deadline deadline) {
  for (;;) {
    Result<DhcpReply> r = readAnyDHCPReply(fd, xid, hardwareAddress, deadline);
    if (!r.ok()) return r;
    if (r.value.type != kDhcpAck && r.value.type != kDhcpNak) continue;
    if (serverID && r.value.lease.serverID != serverID) continue;
    return r;
  }
}

Result<DhcpLease> acquireDHCPLease(const std::string& interface, int64_t retries,
                                   int64_t timeoutSeconds, const std::string& hostname) {
  Result<NetInterface> ifc = interfaceByName(interface);
  if (!ifc.ok()) return ifc.err;
  const Bytes& hw = ifc.value.hardwareAddress;
  bool zero = true;
  for (uint8_t b : hw) zero = zero && b == 0;
  if (hw.size() < 6 || zero)
    return Error::text(strf("interface %s has no Ethernet address", interface.c_str()));

  uint8_t random[4];
  if (Error e = randomBytes(random, sizeof random)) return e;
  const uint32_t xid =
      static_cast<uint32_t>(random[0]) << 24 | random[1] << 16 | random[2] << 8 | random[3];

  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return Error::fromErrno("socket");
  struct sockaddr_in local {};
  local.sin_family = AF_INET;
  local.sin_port = htons(kClientPort);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return Error::fromErrno("bind", "0.0.0.0:68");
  if (Error e = prepareDHCPSocket(s.get(), interface)) return e;

  for (int64_t attempt = 0; attempt < retries; ++attempt) {
    if (Error e = sendBroadcast(s.get(), buildDHCPPacket(xid, hw, kDhcpDiscover, hostname, {}, {})))
      return e;
    Result<DhcpLease> offer =
        readDHCPReply(s.get(), xid, hw, kDhcpOffer, deadlineAfter(timeoutSeconds));
    if (!offer.ok()) {
      if (isNetworkTimeout(offer.err)) continue;
      return offer.err;
    }
    Bytes serverID = offer.value.serverID.value_or(Bytes{});
    if (Error e = sendBroadcast(s.get(), buildDHCPPacket(xid, hw, kDhcpRequest, hostname,
                                                         offer.value.address, serverID)))
      return e;
    Result<DhcpReply> answer =
        readDHCPAnswer(s.get(), xid, hw, offer.value.serverID, deadlineAfter(timeoutSeconds));
    if (!answer.ok()) {
      if (isNetworkTimeout(answer.err)) continue;
      return answer.err;
    }
    // Only an ACK leads on: a NAK starts over.
    if (answer.value.type == kDhcpAck) return std::move(answer.value.lease);
  }
  return Error::text(strf("no lease received on %s", interface.c_str()));
}

Error replaceResolverConfiguration(std::string_view content) {
  const std::string link = "/etc/resolv.conf";
  Result<std::string> resolved = resolvePath(link);
  const std::string target = resolved.ok() ? resolved.value : link;
  const std::string dir = dirName(target);
  Result<UniqueFd> dirfd = openFile(dir, O_PATH | O_DIRECTORY);
  if (!dirfd.ok()) return dirfd.err;
  const std::string name = baseName(target);
  // A file mounted over the name, as container managers provide this one
  // (often in a read-only /etc), cannot be renamed over (EBUSY), nor may a
  // temporary file be made beside it: it gets the content in place.
  if (mountedOver(dirfd.value.get(), name)) return rewriteInPlace(target, content);
  // No name until complete: a run ended by a signal leaves nothing beside
  // the file it would have replaced.
  PendingFiles run;
  Result<PendingFile> tmp = run.create(dirfd.value.get(), dir, kResolvConfTempPrefix, 0644);
  if (!tmp.ok()) return tmp.err;
  PendingFile& f = tmp.value;
  if (::fchmod(f.fd(), 0644) != 0) return Error::fromErrno("chmod", target);
  if (Error e = writeAll(f.fd(), content, target)) return e;
  if (Error e = f.publish(name, target, true)) return e;
  return f.close(target);
}

Error configureDHCPLease(const std::string& interface, const DhcpLease& lease) {
  const int prefix = dhcpPrefixLength(lease);
  std::string address = formatIP(lease.address) + "/" + std::to_string(prefix);
  if (cmdIP({"addr", "add", address, "dev", interface}) != 0) return Error::text("add address");
  if (lease.router) {
    const std::string router = formatIP(*lease.router);
    // A router outside the leased subnet (every router of a /32 lease, as
    // clouds hand them out) is reachable only once a route says it is on
    // this link; without one the kernel refuses the default route.
    if (maskedAddress(*lease.router, prefix) != maskedAddress(lease.address, prefix) &&
        cmdIP({"route", "add", router + "/32", "dev", interface}) != 0)
      return Error::text("add route to router");
    if (cmdIP({"route", "add", "default", "via", router, "dev", interface}) != 0)
      return Error::text("add default route");
  }
  if (lease.dnsServers.empty()) return {};
  std::string content = "# Generated by kez udhcpc\n";
  for (const Bytes& server : lease.dnsServers) content += "nameserver " + formatIP(server) + "\n";
  return replaceResolverConfiguration(content);
}

int cmdUdhcpc(Args args) {
  constexpr char kApplet[] = "udhcpc";
  Result<UdhcpcOptions> parsed = parseUdhcpcOptions(args);
  if (!parsed.ok()) return parsed.err.str().empty() ? 1 : reportError(kApplet, parsed.err);
  const UdhcpcOptions& o = parsed.value;
  Result<DhcpLease> lease = acquireDHCPLease(o.interface, o.retries, o.timeoutSeconds, o.hostname);
  if (!lease.ok()) return reportError(kApplet, lease.err);
  const DhcpLease& l = lease.value;
  std::string line = "lease of " + formatIP(l.address) + " obtained from " +
                     formatIP(l.serverID.value_or(Bytes{})) + "\n";
  // The lease is configured even when its line could not be printed.
  Writer out(1, 0);
  out << line;
  if (!o.noConfigure) {
    if (Error e = configureDHCPLease(o.interface, l))
      return reportError(kApplet, Error::wrap("configure lease", e));
  }
  return finishOutput(kApplet, out, 0);
}

}  // namespace kez

// URLs for the HTTP client. A URL is command-line or server input (a
// Location value): bytes that would change the meaning of a request line
// (blanks, control bytes, CR and LF) are never copied into a request as they
// are but percent-encoded, so no URL can split or add a request.
#include <algorithm>
#include <string>
#include <vector>

#include "frame/numbers.h"
#include "frame/quote.h"
#include "netconfig/ip_literal.h"
#include "nettools/http_client.h"

namespace kez {

namespace {

// Changes ASCII letters only, whatever the locale, so other bytes pass through untouched.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Expects a lower-case scheme, as parseUrl stores it; anything but "https" counts as http.
uint16_t defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// Bytes that may not appear raw in a request target: blanks, control
// bytes, DEL, bytes above 127 and "#"; they are sent as %XX.
std::string escapeTarget(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // As a plain char, bytes above 127 may be negative, which would break the comparison and the
    // table index below.
    auto c = static_cast<unsigned char>(ch);
    // A "%" is let through, so an escape already in the URL is not encoded twice: "a b%20" becomes
    // "a%20b%20".
    if (c <= 0x20 || c >= 0x7f || c == '#') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Error parseError(std::string_view text, std::string_view why) {
  std::string m = "parse ";
  m.append(quote(text)).append(": ").append(why);
  return Error::text(m);
}

// "%" is not in the list, so a host name with percent escapes is refused rather than decoded.
bool hostByteOk(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Splits "authority" into user information, host and port.
Error parseAuthority(std::string_view whole, std::string_view auth, Url& u) {
  // The last "@" ends the user information, so in "a@b@h" the user is "a@b" and the host is "h".
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    auth.remove_prefix(at + 1);
    // The first colon ends the user name, so "u:p:q" has the password "p:q". Decoding comes after
    // the split, so an escaped colon (%3A) stays part of the name or password.
    size_t colon = info.find(':');
    Result<std::string> user = percentDecode(info.substr(0, colon));
    if (!user.ok()) return parseError(whole, "invalid user information");
    u.hasUser = true;
    u.user = std::move(user.value);
    if (colon != std::string_view::npos) {
      Result<std::string> pass = percentDecode(info.substr(colon + 1));
      if (!pass.ok()) return parseError(whole, "invalid user information");
      u.password = std::move(pass.value);
    }
  }
  std::string_view host, port;
  bool hasPort = false;
  // Brackets are needed because an IPv6 address has colons of its own, which would otherwise read
  // as the start of a port.
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return parseError(whole, "missing \"]\" in host");
    host = auth.substr(1, close - 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return parseError(whole, "invalid port after host");
      port = rest.substr(1);
      hasPort = true;
    }
    std::optional<Bytes> ip = parseIP(host);
    if (!ip || host.find(':') == std::string_view::npos) {
      return parseError(whole, "invalid IPv6 host");
    }
    u.host = toLower(host);
    u.ipLiteral = true;
    u.ipv6 = true;
  } else {
    // Everything after the first colon is the port, so a bare "::1" has an empty host and is
    // refused.
    size_t colon = auth.find(':');
    host = auth.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = auth.substr(colon + 1);
      hasPort = true;
    }
    if (host.empty()) return parseError(whole, "missing host");
    if (!std::all_of(host.begin(), host.end(), hostByteOk)) {
      return parseError(whole, "invalid character in host name");
    }
    u.host = toLower(host);
    // The host has no colon at this point, so a literal found here is not IPv6 and ipv6 is left as
    // it was.
    u.ipLiteral = parseIP(u.host).has_value();
  }
  u.port = defaultPort(u.scheme);
  if (hasPort && !port.empty()) {
    uint64_t p = 0;
    if (!parseUint64(port, &p) || p == 0 || p > 65535) {
      std::string m = "invalid port ";
      m.append(quote(std::string(":").append(port))).append(" after host");
      return parseError(whole, m);
    }
    u.port = static_cast<uint16_t>(p);
  }
  return {};
}

// Removes "." and ".." segments from an absolute path.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  bool trailingSlash = false;
  size_t i = 1;  // past the leading "/"
  for (;;) {
    size_t slash = path.find('/', i);
    bool last = slash == std::string_view::npos;
    // The min keeps substr from throwing when the path is shorter than the start position, as an
    // empty path would be.
    std::string_view seg =
        path.substr(std::min(i, path.size()), last ? std::string_view::npos : slash - i);
    trailingSlash = false;
    if (seg == "..") {
      // A ".." with nothing left to remove is ignored, so the result cannot climb above the root.
      if (!out.empty()) out.pop_back();
      // A dot segment at the end still names a directory, so "/a/b/.." gives "/a/" and not "/a".
      trailingSlash = last;
    } else if (seg == ".") {
      trailingSlash = last;
    } else {
      out.push_back(seg);
    }
    if (last) break;
    i = slash + 1;
  }
  std::string r;
  for (std::string_view s : out) r.append("/").append(s);
  if (trailingSlash || r.empty()) r.push_back('/');
  return r;
}

}  // namespace

// A "%" must be followed by two hex digits or the whole text is refused; "+" is left as it is.
Result<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // The bound covers both digits at once, so text[i + 2] is read only when it exists. "%41"
    // gives 4 * 16 + 1 = 65, the letter A.
    int hi = i + 2 < text.size() ? hexDigitValue(text[i + 1]) : -1;
    int lo = hi >= 0 ? hexDigitValue(text[i + 2]) : -1;
    if (lo < 0) return Error::text("invalid percent escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Cuts the text from left to right: scheme, fragment, authority, path, query. Dot segments in the
// path are kept as written.
Result<Url> parseUrl(std::string_view text) {
  Url u;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return parseError(text, "missing protocol scheme");
  u.scheme = toLower(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") {
    std::string m = "unsupported URL scheme ";
    m.append(quote(text.substr(0, sep)));
    return Error::text(m);
  }
  std::string_view rest = text.substr(sep + 3);
  // The fragment is dropped first, so a "/", "?" or "@" inside it cannot be mistaken for a
  // separator.
  rest = rest.substr(0, rest.find('#'));
  size_t authEnd = rest.find_first_of("/?");
  if (authEnd == std::string_view::npos) authEnd = rest.size();
  if (Error e = parseAuthority(text, rest.substr(0, authEnd), u)) return e;
  rest.remove_prefix(authEnd);
  size_t q = rest.find('?');
  u.path = escapeTarget(rest.substr(0, q));
  if (q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = escapeTarget(rest.substr(q + 1));
  }
  return u;
}

// Tries the forms in order: a full URL, "//host" with the base's scheme, then a path or query on
// the base's own host.
Result<Url> resolveUrl(const Url& base, std::string_view ref) {
  ref = ref.substr(0, ref.find('#'));
  // An absolute reference has a scheme: letters, digits, "+-." before ":".
  size_t colon = ref.find(':');
  size_t firstSep = ref.find_first_of("/?");
  // A colon after the first "/" or "?" is ordinary path or query text, so "a/b:c" stays relative.
  if (colon != std::string_view::npos && colon > 0 && colon < firstSep) {
    bool scheme = std::all_of(ref.begin(), ref.begin() + static_cast<long>(colon), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '+' || c == '-' || c == '.';
    });
    if (scheme) return parseUrl(ref);
  }
  if (ref.substr(0, 2) == "//") {
    std::string abs = base.scheme;
    abs.append(":").append(ref);
    return parseUrl(abs);
  }
  Url u = base;
  // A relative reference does not inherit the base's user and password; user information written
  // in an absolute one is still parsed.
  u.hasUser = false;
  u.user.clear();
  u.password.clear();
  if (ref.empty()) return u;
  size_t q = ref.find('?');
  std::string_view refPath = ref.substr(0, q);
  // "?x" alone keeps the base's path and replaces its query, while a path without a query clears
  // the old one.
  if (q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = escapeTarget(ref.substr(q + 1));
  } else if (!refPath.empty()) {
    u.hasQuery = false;
    u.query.clear();
  }
  if (refPath.empty()) return u;
  std::string merged;
  if (refPath[0] == '/') {
    merged = escapeTarget(refPath);
  } else {
    std::string basePath = base.path.empty() ? "/" : base.path;
    // The reference replaces what follows the last "/": base "/a/b" with "c" gives "/a/c". Only
    // the reference is escaped here, since parseUrl already escaped the base.
    merged = basePath.substr(0, basePath.rfind('/') + 1);
    merged.append(escapeTarget(refPath));
  }
  u.path = removeDotSegments(merged);
  return u;
}

// The port is written even when it is the default, and the brackets removed in parsing are put
// back.
std::string Url::hostPort() const {
  std::string s;
  if (ipv6) {
    s.append("[").append(host).append("]");
  } else {
    s.append(host);
  }
  s.append(":").append(std::to_string(port));
  return s;
}

// Leaves out the default port: http on 80 gives "h", http on 8080 gives "h:8080".
std::string Url::hostHeader() const {
  std::string s;
  if (ipv6) {
    s.append("[").append(host).append("]");
  } else {
    s.append(host);
  }
  if (port != defaultPort(scheme)) s.append(":").append(std::to_string(port));
  return s;
}

std::string Url::requestTarget() const {
  std::string s = path.empty() ? std::string("/") : path;
  if (hasQuery) s.append("?").append(query);
  return s;
}

std::string Url::str(bool withUser) const {
  std::string s = scheme;
  s.append("://");
  if (withUser && hasUser) {
    s.append(user);
    if (!password.empty()) s.append(":").append(password);
    s.append("@");
  }
  s.append(hostHeader()).append(path);
  if (hasQuery) s.append("?").append(query);
  return s;
}

std::string Url::origin() const {
  std::string s = scheme;
  s.append("://").append(hostPort());
  return s;
}

}  // namespace kez

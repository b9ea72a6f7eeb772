// The fetch engine: one client per URL, tries one after another, and per
// try the request, the chatter of wget, the shown headers and the body
// streamed to its output in blocks. See fetch.h for what a run promises
// about files that were there before and about credentials.
#include "nettools/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "fileutils/make_all.h"
#include "frame/files.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/terminal.h"

namespace kez {

namespace {

constexpr size_t kCopyBlock = 64 * 1024;

bool isWget(const std::string& applet) { return applet == "wget"; }

void say(std::string_view text) { (void)writeAll(2, text, stdName(2)); }

// Text from the server as it goes to fd: shown safely on a terminal, byte
// for byte anywhere else.
std::string serverText(int fd, std::string_view text) {
  return isTerminal(fd) ? terminalSafe(text) : std::string(text);
}

// The shared output file, opened at the first body that goes into it.
struct SharedOutput {
  std::string path;
  int fd = -1;
  ~SharedOutput() {
    if (fd >= 0) ::close(fd);
  }
  Error open() {
    if (fd >= 0) return {};
    Result<UniqueFd> f = openFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!f.ok()) return f.err;
    fd = f.value.release();
    return {};
  }
};

// How one try ended: a final status, or an error that a later try may
// mend (retry) or that ends the URL at once (printed unless silent).
struct TryResult {
  int status = 0;
  Error err;
  bool retry = false;
  bool silent = false;
};

TryResult retryable(Error e) { return TryResult{1, std::move(e), true, false}; }
TryResult finalStatus(int status) { return TryResult{status, {}, false, false}; }

// The URL as shown: without user information.
std::string shownUrl(const std::string& url) {
  Result<Url> u = parseUrl(url);
  if (u.ok()) return u.value.str(false);
  // Not a URL the client takes; still nothing before an "@" is shown.
  size_t sep = url.find("://");
  size_t at = url.find('@', sep == std::string::npos ? 0 : sep);
  size_t slash = url.find('/', sep == std::string::npos ? 0 : sep + 3);
  if (sep != std::string::npos && at != std::string::npos &&
      (slash == std::string::npos || at < slash)) {
    return url.substr(0, sep + 3) + url.substr(at + 1);
  }
  return url;
}

// Error texts may quote the URL; they lose its user information as well.
Error withoutCredentials(const Error& e, const std::string& url) {
  std::string shown = shownUrl(url);
  if (shown == url) return e;
  std::string text = e.str();
  std::string quoted = quote(url);
  size_t at = text.find(quoted);
  if (at == std::string::npos) return e;
  text.replace(at, quoted.size(), quote(shown));
  return Error::text(text);
}

// The length a response announces, or -1.
int64_t announcedLength(const HttpResponse& r) {
  const HttpHeaders& h = r.head().headers;
  if (h.count("Transfer-Encoding")) return -1;
  const std::string* cl = findHeader(h, "Content-Length");
  if (!cl) return r.contentLength() >= 0 && r.head().code != 204 ? r.contentLength() : -1;
  uint64_t n = 0;
  if (!parseUint64(*cl, &n) || n > static_cast<uint64_t>(INT64_MAX)) return -1;
  return static_cast<int64_t>(n);
}

// wget's progress report on standard error, wrapped around the output.
class DownloadProgress {
 public:
  explicit DownloadProgress(int64_t total) : total_(total) { report(false); }
  void wrote(size_t n) {
    downloaded_ += static_cast<int64_t>(n);
    auto now = std::chrono::steady_clock::now();
    if (now - lastUpdate_ >= std::chrono::milliseconds(200) ||
        (total_ > 0 && downloaded_ >= total_ && !reachedShown_)) {
      if (total_ > 0 && downloaded_ >= total_) reachedShown_ = true;
      report(false);
    }
  }
  void finish() { report(true); }

 private:
  void report(bool final) {
    std::string line;
    if (total_ < 1) {
      line = strf("\rwget: %lld bytes downloaded", static_cast<long long>(downloaded_));
    } else {
      int64_t pct = downloaded_ >= total_ ? 100 : downloaded_ * 100 / total_;
      line = strf("\rwget: %3d%% (%lld/%lld bytes)", static_cast<int>(pct),
                  static_cast<long long>(downloaded_), static_cast<long long>(total_));
    }
    if (final) line.push_back('\n');
    say(line);
    lastUpdate_ = std::chrono::steady_clock::now();
  }
  int64_t total_;
  int64_t downloaded_ = 0;
  bool reachedShown_ = false;
  std::chrono::steady_clock::time_point lastUpdate_;
};

// Prints the request head and attaches the connection hooks.
void traceRequest(HttpRequest& req) {
  std::string head = "> ";
  const std::string* host = findHeader(req.headers, "Host");
  head.append(req.method).append(" ").append(req.url.requestTarget()).append(" HTTP/1.1\n");
  head.append("> Host: ").append(host ? *host : req.url.hostHeader()).append("\n");
  for (const auto& [name, values] : req.headers) {
    if (name == "Authorization" || name == "Proxy-Authorization") continue;
    for (const std::string& v : values)
      head.append("> ").append(name).append(": ").append(v).append("\n");
  }
  head.append(">\n");
  say(head);
  req.onConnectStart = [](const std::string& address, const std::string& network) {
    say(strf("* Connecting to %s over %s\n", address.c_str(), network.c_str()));
  };
  req.onConnected = [](const std::string& remote, const std::string& local) {
    say(strf("* Connected to %s from %s\n", remote.c_str(), local.c_str()));
  };
}

struct Target {
  int fd = -1;
  bool ownFd = false;
  bool appended = false;
  ~Target() {
    if (ownFd && fd >= 0) ::close(fd);
  }
};

Error openFetchTarget(const std::string& applet, const FetchOptions& o, const std::string& dest,
                      SharedOutput* shared, int code, int64_t offset, Target* t) {
  if (shared) {
    if (Error e = shared->open()) return e;
    t->fd = shared->fd;
    return {};
  }
  if (dest.empty()) {
    t->fd = 1;
    return {};
  }
  // The prefix is made when the first file goes into it. A non-directory
  // on the way is left for the open to report.
  if (!o.directoryPrefix.empty()) {
    Error e = makeAll(o.directoryPrefix, 0777);
    if (e && e.code() != ENOTDIR) return e;
  }
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (offset > 0 && code == 206) {
    flags |= O_APPEND;
    t->appended = true;
  } else {
    if (offset > 0 && !o.quiet) say(applet + ": server ignored the range request; restarting\n");
    flags |= O_TRUNC;
  }
  Result<UniqueFd> f = openFile(dest, flags, 0666);
  if (!f.ok()) return f.err;
  t->fd = f.value.release();
  t->ownFd = true;
  return {};
}

// One try. A copy failure after bytes reached standard output ends the URL,
// since they cannot be taken back.
TryResult fetchOnce(const std::string& applet, const FetchOptions& o, const std::string& url,
                    const std::string& dest, SharedOutput* shared,
                    const HttpClientOptions& client) {
  const bool wget = isWget(applet);
  const bool chatter = wget && !o.quiet && !o.summaryOnly;
  Result<Url> parsed = parseUrl(url);
  if (!parsed.ok()) return retryable(withoutCredentials(parsed.err, url));
  HttpRequest req;
  req.method = o.method;
  req.url = parsed.value;
  req.headers = o.headers;
  req.hasBody = !o.body.empty();
  req.body = o.body;
  if (!o.userAgent.empty()) {
    req.headers.erase("User-Agent");
    addHeader(req.headers, "User-Agent", o.userAgent);
  }
  if (!o.user.empty()) {
    req.headers.erase("Authorization");
    addHeader(req.headers, "Authorization", basicAuthorization(o.user, o.password));
  }
  if (req.hasBody && !findHeader(req.headers, "Content-Type")) {
    addHeader(req.headers, "Content-Type", "application/x-www-form-urlencoded");
  }
  int64_t offset = 0;
  if (o.resume && !dest.empty()) {
    struct stat st;
    if (::stat(dest.c_str(), &st) == 0 && st.st_size > 0) {
      offset = st.st_size;
      req.headers.erase("Range");
      addHeader(req.headers, "Range", strf("bytes=%lld-", static_cast<long long>(offset)));
    }
  }
  if (o.trace) traceRequest(req);

  Result<std::unique_ptr<HttpResponse>> sent = httpSend(client, std::move(req));
  if (!sent.ok()) return retryable(withoutCredentials(sent.err, url));
  HttpResponse& resp = *sent.value;
  const HttpResponseHead& head = resp.head();
  if (o.followRedirects && resp.redirectRefused()) {
    return TryResult{1, Error::text(kTooManyRedirects), false, false};
  }
  if (o.trace) {
    std::string t = strf("< %s %s\n", head.proto.c_str(), head.statusText.c_str());
    for (const auto& [name, values] : head.headers) {
      for (const std::string& v : values)
        t.append("< ").append(name).append(": ").append(v).append("\n");
    }
    t.append("<\n");
    say(t);
  }
  const int64_t length = announcedLength(resp);
  if (chatter) {
    std::string s = "HTTP request sent, awaiting response... ";
    s.append(serverText(2, head.statusText)).append("\n");
    if (length < 0) {
      s.append("Length: unspecified\n");
    } else {
      const std::string* ct = findHeader(head.headers, "Content-Type");
      std::string type = ct ? ct->substr(0, ct->find(';')) : std::string();
      std::string len = length < 1024 ? std::to_string(length)
                                      : strf("%lld (%s)", static_cast<long long>(length),
                                             humanSize(length).c_str());
      s.append("Length: ").append(len).append(" [").append(serverText(2, type)).append("]\n");
    }
    say(s);
  }
  if (o.showHeaders) {
    std::string s = head.proto;
    if (wget && isTerminal(2)) {
      s.append(" ").append(terminalSafe(head.statusText)).append("\n");
      for (const auto& [name, values] : head.headers) {
        for (const std::string& v : values)
          s.append(terminalSafe(name)).append(": ").append(terminalSafe(v)).append("\r\n");
      }
    } else {
      s.append(" ").append(head.statusText).append("\n").append(headerWireForm(head.headers));
    }
    s.append("\n");
    if (writeAll(wget ? 2 : 1, s, stdName(wget ? 2 : 1))) return TryResult{1, {}, false, true};
  }
  const bool success = head.code < 400;
  if (o.spider || o.headOnly) return finalStatus(success ? 0 : serverErrorStatus(applet, o));
  if (!success && o.failOnError) {
    if (!o.quiet) fatalf(applet, "(22) The requested URL returned error: %d", head.code);
    return finalStatus(22);
  }
  // A resumed file is complete or out of reach: the error body must not
  // replace what is there.
  if (!success && offset > 0) return finalStatus(serverErrorStatus(applet, o));
  // Under a name wget chose itself an error page would pass for the file
  // asked for (the next step unpacks or installs it): nothing is made or
  // touched there. A name the user gave, or standard output, gets the body.
  if (!success && wget && !dest.empty()) return finalStatus(serverErrorStatus(applet, o));

  Target target;
  if (Error e = openFetchTarget(applet, o, dest, shared, head.code, offset, &target)) {
    return TryResult{1, e, false, false};
  }
  off_t sharedStart = 0;
  if (shared) sharedStart = ::lseek(shared->fd, 0, SEEK_CUR);
  std::optional<DownloadProgress> progress;
  if (o.progress && !o.quiet && !o.summaryOnly) {
    if (!dest.empty()) say("Saving to: " + quote(dest) + "\n\n");
    progress.emplace(length);
  }
  std::vector<char> buf(kCopyBlock);
  uint64_t copied = 0;
  Error copyErr;
  while (copied < o.bodyLimit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), o.bodyLimit - copied));
    Result<size_t> n = resp.read(buf.data(), want);
    if (!n.ok()) {
      copyErr = n.err;
      break;
    }
    if (n.value == 0) break;
    if (Error e = writeAll(
            target.fd, std::string_view(buf.data(), n.value),
            target.fd == 1 ? stdName(1) : std::string_view(dest.empty() ? o.outputFile : dest))) {
      copyErr = e;
      break;
    }
    copied += n.value;
    if (progress) progress->wrote(n.value);
  }
  if (progress) progress->finish();
  if (copyErr) {
    if (target.fd == 1 && copied > 0) return TryResult{1, copyErr, false, false};
    if (shared) {
      // The next try, or the next URL, starts where this one did.
      if (::ftruncate(shared->fd, sharedStart) != 0 ||
          ::lseek(shared->fd, sharedStart, SEEK_SET) < 0) {
        return TryResult{1, Error::fromErrno("truncate", o.outputFile), false, false};
      }
    }
    return retryable(copyErr);
  }
  if (wget && !o.quiet && !dest.empty()) {
    uint64_t total = copied + (target.appended ? static_cast<uint64_t>(offset) : 0);
    say(quote(dest) + strf(" saved [%llu]\n", static_cast<unsigned long long>(total)));
  }
  return finalStatus(success ? 0 : serverErrorStatus(applet, o));
}

std::string localStamp() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  return strf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
              tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int runFetch(const std::string& applet, const FetchOptions& o, std::string url,
             SharedOutput* shared) {
  if (url.find("://") == std::string::npos) url.insert(0, "http://");
  std::string dest;
  if (!shared && o.outputFile != "-" && o.remoteName) {
    FetchDestination d = fetchDestination(applet, o, url);
    if (d.err) return reportError(applet, d.err);
    if (d.skip) return 0;
    dest = d.path;
  }
  HttpClientOptions client;
  client.insecure = o.insecure;
  if (o.timeout.count() > 0) client.timeout = std::chrono::duration_cast<Duration>(o.timeout);
  if (o.idleLimit.count() > 0) client.idleLimit = std::chrono::duration_cast<Duration>(o.idleLimit);
  const int64_t limit = o.followRedirects ? o.maxRedirects : 0;
  client.followRedirect = [limit](int requests) { return requests < limit; };
  // A name that cannot be found now will not be found by the next try
  // either: a failed lookup ends the URL.
  bool lookupFailed = false;
  client.resolver = [&o, &lookupFailed](std::string_view host, Deadline deadline) {
    Result<std::vector<Bytes>> found =
        o.resolver ? o.resolver(host, deadline) : resolveHostDefault(host, deadline);
    if (!found.ok()) lookupFailed = true;
    return found;
  };

  const int64_t tries = o.tries < 1 ? 1 : o.tries;
  Error last;
  for (int64_t t = 1; t <= tries; ++t) {
    if (isWget(applet) && !o.quiet && !o.summaryOnly) {
      say(strf("--%s--  %s\n", localStamp().c_str(), shownUrl(url).c_str()));
    }
    lookupFailed = false;
    TryResult r = fetchOnce(applet, o, url, dest, shared, client);
    if (!r.err && !r.silent) return r.status;
    if (r.silent) return r.status;
    last = r.err;
    if (!r.retry || lookupFailed) break;
    if (t < tries && !o.quiet) {
      fatalf(applet, "retrying (%lld/%lld): %s", static_cast<long long>(t),
             static_cast<long long>(tries), last.str().c_str());
    }
  }
  return reportError(applet, last);
}

}  // namespace

FetchOptions newFetchOptions() { return FetchOptions(); }

int serverErrorStatus(const std::string& applet, const FetchOptions& o) {
  if (isWget(applet)) return 8;
  return o.failOnError ? 22 : 0;
}

FetchDestination fetchDestination(const std::string& applet, const FetchOptions& o,
                                  const std::string& url) {
  FetchDestination d;
  Result<Url> u = parseUrl(url);
  if (!u.ok()) return d;
  std::string path = u.value.path;
  if (!path.empty() && path.back() == '/') path.pop_back();
  std::string segment = path.substr(path.rfind('/') + 1);
  Result<std::string> decoded = percentDecode(segment);
  std::string name = decoded.ok() ? decoded.value : segment;
  // The name stays one entry of the working directory (or the prefix):
  // an escaped "/" or NUL would lead elsewhere.
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (name.empty() || name == "." || name == "..") name = "index.html";
  // Line breaks and escape sequences in a name would play tricks on every
  // later listing of the directory.
  if (isWget(applet) && std::any_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      })) {
    d.err = Error::text("unsafe output file name " + quote(name));
    return d;
  }
  d.path = o.directoryPrefix.empty() ? name : o.directoryPrefix + "/" + name;
  struct stat st;
  if (::lstat(d.path.c_str(), &st) != 0) return d;
  if (o.noClobber) {
    if (!o.quiet) fatalf(applet, "file %s already there; not retrieving", quote(d.path).c_str());
    d.skip = true;
    return d;
  }
  if (o.resume) return d;
  for (uint64_t n = 1;; ++n) {
    std::string candidate = d.path + "." + std::to_string(n);
    if (::lstat(candidate.c_str(), &st) != 0) {
      d.path = candidate;
      return d;
    }
  }
}

int runFetchAll(const std::string& applet, const FetchOptions& options,
                const std::vector<std::string>& urls) {
  std::unique_ptr<SharedOutput> shared;
  if (!options.outputFile.empty() && options.outputFile != "-") {
    shared = std::make_unique<SharedOutput>();
    shared->path = options.outputFile;
  }
  int status = 0;
  for (const std::string& url : urls) {
    int s = runFetch(applet, options, url, shared.get());
    if (s != 0) status = s;
  }
  return status;
}

}  // namespace kez

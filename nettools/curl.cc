// curl: transfers to standard output over the fetch engine. Options and URLs
// mix; values always come from the next word, and a cluster of letters is
// only ever one of the flag letters, so nothing a URL holds is mistaken for
// an option value.
#include <string>
#include <vector>

#include "frame/output.h"
#include "frame/quote.h"
#include "nettools/fetch.h"
#include "nettools/fetch_args.h"
#include "nettools/nettools_applets.h"

namespace kez {

extern const char kCurlHelp[] =
    "Usage: curl [OPTION]... URL...\n"
    "Transfer HTTP or HTTPS resources to standard output. Redirects are followed only\n"
    "with -L.\n"
    "\n"
    "Options:\n"
    "  -o FILE   write to FILE\n"
    "  -O        write to a file named after the remote path\n"
    "  -s        no progress or error chatter\n"
    "  -v        trace the connection, request and response on standard error\n"
    "  -i        include the response headers in the output\n"
    "  -I        fetch headers only\n"
    "  -L        follow redirects\n"
    "  -f        no output on an HTTP error, and exit 22\n"
    "  -k        skip TLS certificate verification\n"
    "  -A AGENT  set User-Agent\n"
    "  -u USER[:PASS]  HTTP basic credentials\n"
    "  -X METHOD use METHOD instead of GET\n"
    "  -d DATA   send DATA as the request body, implying POST\n"
    "  -H \"NAME: VALUE\"  add a request header\n"
    "  --max-time SEC    time limit for the transfer\n"
    "  --help    show this help\n"
    "\n"
    "Short options may be clustered, as in -sSL. Unlike wget, an HTTP error response\n"
    "is not by itself a failure; use -f for that.";

namespace {

struct CurlOptions {
  FetchOptions fetch;
  std::vector<std::string> urls;
};

// The flag options, as letters (clusters) and by their spellings.
bool applyCurlFlag(char letter, FetchOptions& o, bool& remoteName) {
  switch (letter) {
    case 'I':
      o.method = "HEAD";
      o.headOnly = true;
      o.showHeaders = true;
      return true;
    case 'L': o.followRedirects = true; return true;
    case 'O': remoteName = true; return true;
    case 'f': o.failOnError = true; return true;
    case 'i': o.showHeaders = true; return true;
    case 'k': o.insecure = true; return true;
    case 's': o.quiet = true; return true;
    case 'v': o.trace = true; return true;
    default: return false;
  }
}

struct Spelling {
  std::string_view word;
  char id;
  bool value;
};
constexpr Spelling kCurlSpellings[] = {
    {"-I", 'I', false},
    {"--head", 'I', false},
    {"-L", 'L', false},
    {"--location", 'L', false},
    {"-O", 'O', false},
    {"--remote-name", 'O', false},
    {"-f", 'f', false},
    {"--fail", 'f', false},
    {"-i", 'i', false},
    {"--include", 'i', false},
    {"--show-headers", 'i', false},
    {"-k", 'k', false},
    {"--insecure", 'k', false},
    {"-s", 's', false},
    {"--silent", 's', false},
    {"-v", 'v', false},
    {"--verbose", 'v', false},
    {"-u", 'u', true},
    {"--user", 'u', true},
    {"-o", 'o', true},
    {"--output", 'o', true},
    {"-d", 'd', true},
    {"--data", 'd', true},
    {"-X", 'X', true},
    {"--request", 'X', true},
    {"-A", 'A', true},
    {"--user-agent", 'A', true},
    {"-H", 'H', true},
    {"--header", 'H', true},
    {"--max-time", 'T', true},
    {"--connect-timeout", 'T', true},
};

Result<CurlOptions> parseCurlOptions(const Args& args) {
  CurlOptions c;
  c.fetch = newFetchOptions();
  FetchOptions& o = c.fetch;
  bool remoteName = false;
  auto unsupported = [](const std::string& a) {
    return Error::text(std::string("unsupported option ").append(quote(a)));
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      c.urls.insert(c.urls.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.empty() || a[0] != '-') {
      c.urls.push_back(a);
      continue;
    }
    if (a.size() >= 3 && a[1] != '-') {
      for (size_t k = 1; k < a.size(); ++k) {
        if (std::string_view("ILOfiksv").find(a[k]) == std::string_view::npos)
          return unsupported(a);
      }
      for (size_t k = 1; k < a.size(); ++k) applyCurlFlag(a[k], o, remoteName);
      continue;
    }
    const Spelling* s = nullptr;
    for (const Spelling& sp : kCurlSpellings) {
      if (sp.word == a) s = &sp;
    }
    if (!s) return unsupported(a);
    if (!s->value) {
      applyCurlFlag(s->id, o, remoteName);
      continue;
    }
    if (i + 1 >= args.size()) {
      return Error::text(std::string("option ").append(quote(a)).append(" requires an argument"));
    }
    const std::string& v = args[++i];
    switch (s->id) {
      case 'u': {
        auto [user, password] = splitCredentials(v);
        o.user = user;
        o.password = password;
        break;
      }
      case 'o': o.outputFile = v; break;
      case 'd':
        o.body = v;
        if (o.method == "GET") o.method = "POST";
        break;
      case 'X': o.method = v; break;
      case 'A': o.userAgent = v; break;
      case 'H': addHeaderLine(o.headers, v); break;
      case 'T': {
        std::optional<std::chrono::nanoseconds> t = parseTimeLimit(v);
        if (!t) return Error::text(std::string("invalid time ").append(quote(v)));
        o.timeout = *t;
        break;
      }
    }
  }
  if (remoteName) o.remoteName = true;
  if (c.urls.empty()) return Error::text("no URL specified");
  return c;
}

}  // namespace

int cmdCurl(Args args) {
  Result<CurlOptions> c = parseCurlOptions(args);
  if (!c.ok()) {
    fatalf("curl", "%s", c.err.str().c_str());
    return 2;
  }
  return runFetchAll("curl", c.value.fetch, c.value.urls);
}

}  // namespace kez

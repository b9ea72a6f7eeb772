// curl: transfers to standard output over the fetch engine. Options and URLs
// mix; values always come from the next word, and a cluster of letters is
// only ever one of the flag letters, so nothing a URL holds is mistaken for
// an option value.
#include <string>
#include <vector>

#include "frame/args.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "nettools/fetch.h"
#include "nettools/fetch_args.h"
#include "nettools/nettools_applets.h"

namespace kez {

// The test suite cuts the example out of the phrase "clustered, as in -sL." and runs it, so that
// wording has to stay findable and the cluster has to stay one that the parser takes.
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
    "Short options may be clustered, as in -sL. Unlike wget, an HTTP error response\n"
    "is not by itself a failure; use -f for that.";

namespace {

constexpr std::string_view kApplet = "curl";

// One set of fetch options serves the whole command line, so an option written after a URL applies
// to that URL as well.
struct CurlOptions {
  FetchOptions fetch;
  std::vector<std::string> urls;
};

// Options with a letter use that letter as their id; these two have none and count up from
// kArgFirstFreeId.
enum {
  kTimeLimit = kArgFirstFreeId,
  kCluster,  // "-sLk": flag letters only, each applied in turn
};

// Spellings of one option share an id. Both time options map to kTimeLimit, so they set the same
// limit and the later one wins.
constexpr LongOption kCurlWords[] = {
    {"-I", 'I'},
    {"--head", 'I'},
    {"-L", 'L'},
    {"--location", 'L'},
    {"-O", 'O'},
    {"--remote-name", 'O'},
    {"-f", 'f'},
    {"--fail", 'f'},
    {"-i", 'i'},
    {"--include", 'i'},
    {"--show-headers", 'i'},
    {"-k", 'k'},
    {"--insecure", 'k'},
    {"-s", 's'},
    {"--silent", 's'},
    {"-v", 'v'},
    {"--verbose", 'v'},
    {"-u", 'u', ArgValue::kSeparate},
    {"--user", 'u', ArgValue::kSeparate},
    {"-o", 'o', ArgValue::kSeparate},
    {"--output", 'o', ArgValue::kSeparate},
    {"-d", 'd', ArgValue::kSeparate},
    {"--data", 'd', ArgValue::kSeparate},
    {"-X", 'X', ArgValue::kSeparate},
    {"--request", 'X', ArgValue::kSeparate},
    {"-A", 'A', ArgValue::kSeparate},
    {"--user-agent", 'A', ArgValue::kSeparate},
    {"-H", 'H', ArgValue::kSeparate},
    {"--header", 'H', ArgValue::kSeparate},
    {"--max-time", kTimeLimit, ArgValue::kSeparate},
    {"--connect-timeout", kTimeLimit, ArgValue::kSeparate},
};

// A word of three or more bytes made of flag letters after one "-"; any
// other letter makes the whole word an unsupported option.
bool isCurlCluster(std::string_view word) {
  // A lone "-" and two-byte words such as "-s" are left to the word table, and so is anything that
  // starts with "--".
  if (word.size() < 3 || word[0] != '-' || word[1] == '-') return false;
  // Each letter here needs a case in applyCurlFlag, because the parser ignores that function's
  // result for clusters and a letter without a case would be dropped silently. Value letters stay
  // out: "-ofile" fails at its second byte and is refused whole.
  return word.find_first_not_of("ILOfiksv", 1) == std::string_view::npos;
}

const ArgSyntax kCurlSyntax{
    .longs = kCurlWords,
    .wholeWords = true,
    .special = [](std::string_view word) { return isCurlCluster(word) ? int{kCluster} : kArgPass; },
    .invalidWord = "unsupported option %q",
    .missingLongValue = "option %q requires an argument",
};

// The flag options, by their letter; false for any other id.
bool applyCurlFlag(int id, FetchOptions& o) {
  // The false result is what sends the parser on to applyCurlValue, so an id handled here never
  // has its value read.
  switch (id) {
    case 'I':
      // The method and headOnly are separate: "-I -X GET" sends GET yet still prints headers only,
      // while "-X GET -I" sends HEAD.
      o.method = "HEAD";
      o.headOnly = true;
      o.showHeaders = true;
      return true;
    case 'L': o.followRedirects = true; return true;
    case 'O': o.remoteName = true; return true;
    case 'f': o.failOnError = true; return true;
    case 'i': o.showHeaders = true; return true;
    case 'k': o.insecure = true; return true;
    case 's': o.quiet = true; return true;
    case 'v': o.trace = true; return true;
    default: return false;
  }
}

// Repeating an option replaces the earlier value, except that -H adds to the headers. Only a time
// can be refused.
Error applyCurlValue(int id, const std::string& v, FetchOptions& o) {
  switch (id) {
    case 'u': {
      // The split is at the first colon: "a:b:c" gives user "a" and password "b:c", and "alice"
      // gives an empty password.
      auto [user, password] = splitCredentials(v);
      o.user = user;
      o.password = password;
      break;
    }
    case 'o': o.outputFile = v; break;
    case 'd':
      o.body = v;
      // An explicit "-X GET" looks the same as the default, so with -d it also becomes POST if it
      // came first. Any other method stands, whichever of the two options comes first.
      if (o.method == "GET") o.method = "POST";
      break;
    case 'X': o.method = v; break;
    case 'A': o.userAgent = v; break;
    case 'H': addHeaderLine(o.headers, v); break;
    case kTimeLimit: {
      std::optional<std::chrono::nanoseconds> t = parseTimeLimit(v);
      // The option is not named, only its value: "--max-time soon" reports invalid time "soon".
      if (!t) return Error::text(std::string("invalid time ").append(quote(v)));
      o.timeout = *t;
      break;
    }
  }
  return {};
}

Result<CurlOptions> parseCurlOptions(const Args& args) {
  CurlOptions c;
  c.fetch = newFetchOptions();
  ArgWalker w(args, kCurlSyntax);
  while (w.next()) {
    if (w.id() == kCluster) {
      // Dropping the dash leaves the flags, so "-sLk" applies s, then L, then k, as if they were
      // three words.
      for (char letter : w.text().substr(1)) applyCurlFlag(letter, c.fetch);
    } else if (!applyCurlFlag(w.id(), c.fetch)) {
      if (Error e = applyCurlValue(w.id(), w.value(), c.fetch)) return e;
    }
  }
  // The loop also ends when the walker meets a bad word or a missing value, so this check has to
  // come before the operands are used.
  if (w.failed()) return w.error();
  c.urls = w.takeOperands();
  if (c.urls.empty()) return Error::text("no URL specified");
  return c;
}

}  // namespace

int cmdCurl(Args args) {
  Result<CurlOptions> c = parseCurlOptions(args);
  // A bad command line exits with 2 before any transfer starts; after that the status is the one
  // runFetchAll returns.
  if (!c.ok()) return reportError(kApplet, c.err, 2);
  return runFetchAll("curl", c.value.fetch, c.value.urls);
}

}  // namespace kez

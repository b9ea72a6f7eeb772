// wget: saves each URL under a name taken from its path, over the fetch
// engine. "--name=value" forms for long options; short options are never
// clustered and never carry attached values.
#include <string>
#include <vector>

#include "frame/args.h"
#include "frame/files.h"
#include "frame/input.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "nettools/fetch.h"
#include "nettools/fetch_args.h"
#include "nettools/nettools_applets.h"

namespace kez {

// The extern gives this const array external linkage, which a const at namespace scope lacks by
// default. The text ends without a newline.
extern const char kWgetHelp[] =
    "Usage: wget [OPTION]... URL...\n"
    "Download HTTP or HTTPS resources. Redirects are followed and each URL is saved\n"
    "under a name taken from its path; an existing name gains a .1, .2 suffix.\n"
    "\n"
    "Options:\n"
    "  -O FILE   write to FILE instead (\"-\" for standard output)\n"
    "  -P DIR    place downloads under DIR\n"
    "  -c        resume a partial download with a range request\n"
    "  -nc       leave an existing file alone instead of downloading again\n"
    "  -q        say nothing; -nv keeps only the closing summary\n"
    "  -S        print the response headers\n"
    "  -T SEC    time limit for the transfer\n"
    "  -t N      attempts before giving up (0 means keep trying)\n"
    "  -U AGENT  set User-Agent\n"
    "  --user/--password USER,PASS   HTTP basic credentials\n"
    "  --header \"NAME: VALUE\"        add a request header\n"
    "  --method VERB                 use VERB instead of GET\n"
    "  --post-data STR/--post-file F send a request body\n"
    "  --spider  check the resource without downloading it\n"
    "  --no-check-certificate        skip TLS certificate verification\n"
    "  --help    show this help\n"
    "\n"
    "Exit status is 8 when the server answers with an error response.";

namespace {

// The largest number of tries, which "-t 0" stands for.
constexpr int64_t kEndlessTries = 1048576;
// More than any file a request body could sensibly be read from.
constexpr size_t kMaxPostFile = 256u << 20;

constexpr std::string_view kApplet = "wget";

// Ids start at kArgFirstFreeId, so none falls below it. Spellings that mean the same share one id,
// and applyWgetOption sees only the id, so it cannot tell them apart.
enum WgetId {
  kQuiet = kArgFirstFreeId,
  kVerbose,
  kNoVerbose,
  kDebug,
  kContinue,
  kNoClobber,
  kServerResponse,
  kSpider,
  kNoCheck,
  kTries,
  kTimeout,
  kMaxRedirect,
  kOutput,
  kPrefix,
  kAgent,
  kUser,
  kPassword,
  kHeader,
  kMethod,
  kPostData,
  kPostFile,
};

constexpr ArgValue kValue = ArgValue::kRequired;
// A row without a third field is a flag. The five timeout words share kTimeout and so set one
// limit: the last one given wins, and "--dns-timeout 5 -T 60" leaves 60.
constexpr LongOption kWgetWords[] = {
    {"-q", kQuiet},
    {"--quiet", kQuiet},
    {"-v", kVerbose},
    {"--verbose", kVerbose},
    {"-nv", kNoVerbose},
    {"--no-verbose", kNoVerbose},
    {"-d", kDebug},
    {"--debug", kDebug},
    {"-c", kContinue},
    {"--continue", kContinue},
    {"-nc", kNoClobber},
    {"--no-clobber", kNoClobber},
    {"-S", kServerResponse},
    {"--server-response", kServerResponse},
    {"--spider", kSpider},
    {"--no-check-certificate", kNoCheck},
    {"-t", kTries, kValue},
    {"--tries", kTries, kValue},
    {"-T", kTimeout, kValue},
    {"--timeout", kTimeout, kValue},
    {"--dns-timeout", kTimeout, kValue},
    {"--read-timeout", kTimeout, kValue},
    {"--connect-timeout", kTimeout, kValue},
    {"--max-redirect", kMaxRedirect, kValue},
    {"-O", kOutput, kValue},
    {"--output-document", kOutput, kValue},
    {"-P", kPrefix, kValue},
    {"--directory-prefix", kPrefix, kValue},
    {"-U", kAgent, kValue},
    {"--user-agent", kAgent, kValue},
    {"--user", kUser, kValue},
    {"--password", kPassword, kValue},
    {"--header", kHeader, kValue},
    {"--method", kMethod, kValue},
    {"--post-data", kPostData, kValue},
    {"--body-data", kPostData, kValue},
    {"--post-file", kPostFile, kValue},
    {"--body-file", kPostFile, kValue},
};

// Short options are whole words; a long one may carry its value after "=",
// where a value a flag does not take is dropped and an empty one is none.
const ArgSyntax kWgetSyntax{
    .longs = kWgetWords,
    .wholeWords = true,
    .looseEquals = true,
    .invalidWord = "unsupported option %q",
    .missingLongValue = "option %q requires an argument",
};

struct WgetOptions {
  FetchOptions fetch;
  std::vector<std::string> urls;
};

Error quoted(std::string_view before, std::string_view value, std::string_view after = {}) {
  return Error::text(std::string(before).append(quote(value)).append(after));
}

// The whole file, "-" for standard input.
Result<std::string> readPostFile(const std::string& path) {
  Result<Input> in = openInput(path);
  if (!in.ok()) return in.err;
  Result<std::string> data =
      readSmallFd(in.value.fd(), path == "-" ? "/dev/stdin" : path, kMaxPostFile);
  // A failure with code 0 is taken to mean a file larger than kMaxPostFile and gets its own text
  // here; an error that carries a code is returned as it came.
  if (!data.ok() && data.err.code() == 0)
    return Error::text(std::string("read ").append(path).append(": file too large"));
  return data;
}

// Applies one option to o and returns an empty Error on success. Options arrive in command-line
// order, so where two of them write the same field the later one wins.
Error applyWgetOption(int id, const std::string& v, FetchOptions& o) {
  switch (id) {
    case kQuiet: o.quiet = true; break;
    case kVerbose:
      o.quiet = false;
      o.summaryOnly = false;
      break;
    // Leaves quiet as it is: "-q -nv" ends with both fields set, and only -v clears them.
    case kNoVerbose: o.summaryOnly = true; break;
    case kDebug: o.trace = true; break;
    case kContinue: o.resume = true; break;
    case kNoClobber: o.noClobber = true; break;
    case kServerResponse: o.showHeaders = true; break;
    // The method is changed along with the flag, so a later --method replaces HEAD, while a later
    // --post-data leaves it, since that turns only GET into POST.
    case kSpider:
      o.spider = true;
      o.method = "HEAD";
      break;
    case kNoCheck: o.insecure = true; break;
    case kTries: {
      int64_t n = 0;
      // The sign tests refuse "+5" and "-0", which n < 0 alone would let pass. An empty v is no
      // hazard for v[0]: a std::string reads as a zero byte at its end.
      if (!parseInt64(v, &n) || n < 0 || v[0] == '+' || v[0] == '-') {
        return quoted("invalid number of tries ", v);
      }
      o.tries = n == 0 ? kEndlessTries : n;
      break;
    }
    case kTimeout: {
      std::optional<std::chrono::nanoseconds> t = parseTimeLimit(v);
      if (!t) return quoted("invalid timeout ", v);
      o.timeout = *t;
      break;
    }
    case kMaxRedirect: {
      int64_t n = 0;
      if (!parseInt64(v, &n) || n < 0 || v[0] == '+' || v[0] == '-') {
        return quoted("invalid redirect count ", v);
      }
      o.maxRedirects = n;
      // A count of 0 turns following off altogether; "--max-redirect 5" sets the limit to 5 and
      // turns it back on after an earlier 0.
      o.followRedirects = n > 0;
      break;
    }
    // Undoes the remoteName default set in parseWgetOptions, so that the given name is used rather
    // than one from the URL.
    case kOutput:
      o.outputFile = v;
      o.remoteName = false;
      break;
    case kPrefix: o.directoryPrefix = v; break;
    case kAgent: o.userAgent = v; break;
    case kUser: o.user = v; break;
    case kPassword: o.password = v; break;
    case kHeader: addHeaderLine(o.headers, v); break;
    case kMethod:
      o.method = v;
      // Only ASCII letters are raised, whatever the locale: "post" becomes "POST". The comparison
      // with "GET" below depends on this spelling.
      for (char& c : o.method) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      break;
    case kPostData:
    case kPostFile: {
      // The file is read while options are still being parsed, so one that cannot be read ends the
      // command before any transfer. The body is then held in memory as a whole.
      if (id == kPostFile) {
        Result<std::string> data = readPostFile(v);
        if (!data.ok()) return data.err;
        o.body = std::move(data.value);
      } else {
        o.body = v;
      }
      // A method chosen earlier survives a body: "--method put --post-data x" sends PUT. With the
      // two in the other order POST is set first and then replaced by PUT.
      if (o.method == "GET") o.method = "POST";
      break;
    }
  }
  return {};
}

// Builds the settings for the whole run: defaults first, then each option over them, then the
// operands as URLs. The first error stops the parse and nothing is fetched.
Result<WgetOptions> parseWgetOptions(const Args& args) {
  WgetOptions w;
  w.fetch = newFetchOptions();
  FetchOptions& o = w.fetch;
  // These defaults have to be in place before the walk, or they would overwrite what the options
  // set.
  o.followRedirects = true;
  o.remoteName = true;
  o.progress = true;
  o.tries = 20;
  ArgWalker walker(args, kWgetSyntax);
  while (walker.next()) {
    if (Error e = applyWgetOption(walker.id(), walker.value(), o)) return e;
  }
  // The loop also ends when the walker meets a bad word, so its error has to be checked before the
  // operands are used.
  if (walker.failed()) return walker.error();
  w.urls = walker.takeOperands();
  if (w.urls.empty()) return Error::text("missing URL");
  return w;
}

}  // namespace

int cmdWget(Args args) {
  Result<WgetOptions> w = parseWgetOptions(args);
  // A bad command line ends with status 2; once parsing succeeds the status is whatever
  // runFetchAll returns.
  if (!w.ok()) return reportError(kApplet, w.err, 2);
  return runFetchAll("wget", w.value.fetch, w.value.urls);
}

}  // namespace kez

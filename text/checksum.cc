// md5sum, sha1sum, sha256sum and sha512sum: one handler over a table of
// digests. Files are streamed through the digest in large blocks.
//
// The digests are the crypto library's own block functions, called
// directly: its general digest interface would first load the library's
// configuration file and set up its providers, which costs more than
// hashing a small file and lets a file of the system's decide what these
// applets compute.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <memory>

#include "frame/applet.h"
#include "frame/args.h"
#include "frame/input.h"
#include "frame/numbers.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "text/text_applets.h"

namespace kez {

extern const char kMd5sumHelp[] =
    "Usage: md5sum [OPTION]... [FILE]...\nCompute or check MD5 digests. -c verifies checksum "
    "files; -b/-t select the\n"
    "printed marker; --quiet and --status control verification output.";
extern const char kSha1sumHelp[] =
    "Usage: sha1sum [OPTION]... [FILE]...\nCompute or check SHA-1 digests. -c verifies checksum "
    "files; -b/-t select the\n"
    "printed marker; --quiet and --status control verification output.";
extern const char kSha256sumHelp[] =
    "Usage: sha256sum [OPTION]... [FILE]...\nCompute or check SHA-256 digests. FILE '-' means "
    "standard input.\n\n"
    "Options:\n  -c        read checksums from FILEs and verify them\n"
    "  --quiet   do not print successful verification lines\n"
    "  --status  produce no verification output\n"
    "  -b/-t     mark the file as binary (*) or text ( ) in the output\n"
    "  --help    show this help";
extern const char kSha512sumHelp[] =
    "Usage: sha512sum [OPTION]... [FILE]...\nCompute or check SHA-512 digests. -c verifies "
    "checksum files; -b/-t select the\n"
    "printed marker; --quiet and --status control verification output.";

namespace {

// One digest's running state, whichever digest it is.
union DigestState {
  MD5_CTX md5;
  SHA_CTX sha1;
  SHA256_CTX sha256;
  SHA512_CTX sha512;
};

struct ChecksumAlgorithm {
  const char* applet;
  void (*init)(DigestState&);
  void (*update)(DigestState&, const void*, size_t);
  void (*final)(DigestState&, unsigned char*);
  size_t size;
};

struct ChecksumSettings {
  bool check = false, quiet = false, status = false, markerGiven = false;
  char marker = ' ';
  std::vector<std::string> files;
};

// The digest of a whole file ("-" is standard input).
Result<std::string> checksumFile(const ChecksumAlgorithm& alg, const std::string& name) {
  Result<std::string> r;
  Result<Input> in = openInput(name);
  if (in.err) {
    r.err = in.err;
    return r;
  }
  // The whole file is read once from start to end: the kernel may read
  // ahead further than it would for a file read anywhere.
  (void)posix_fadvise(in.value.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
  DigestState state;
  alg.init(state);
  // Larger blocks made no large file faster and mid-sized ones a little
  // slower: what binds is the digest itself.
  static constexpr size_t kBlock = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kBlock]);
  for (;;) {
    ssize_t n = in.value.read(buf.get(), kBlock, &r.err);
    if (n < 0) return r;
    if (n == 0) break;
    alg.update(state, buf.get(), static_cast<size_t>(n));
  }
  unsigned char md[SHA512_DIGEST_LENGTH];
  alg.final(state, md);
  r.value.assign(reinterpret_cast<char*>(md), alg.size);
  (void)in.value.close();
  return r;
}

std::string toHex(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

struct ChecksumLine {
  std::string digest;  // the bytes the hex digits stand for
  std::string name;
};

// A list line: 2*size hex digits, a space, a space or "*", a non-empty name.
Result<ChecksumLine> parseChecksumCheckLine(std::string_view line, size_t size) {
  const Error malformed = Error::text("improperly formatted checksum line");
  if (line.size() < 2 * size + 2) return malformed;
  ChecksumLine r;
  for (size_t i = 0; i < size; ++i) {
    int hi = hexDigitValue(line[2 * i]), lo = hexDigitValue(line[2 * i + 1]);
    if (hi < 0 || lo < 0) return malformed;
    r.digest.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (line[2 * size] != ' ' || (line[2 * size + 1] != ' ' && line[2 * size + 1] != '*'))
    return malformed;
  std::string_view rest = line.substr(2 * size + 2);
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  if (rest.empty()) return malformed;
  r.name.assign(rest);
  return r;
}

int checkChecksumFiles(const ChecksumAlgorithm& alg, const ChecksumSettings& st) {
  // Unbuffered, so each verdict and the message about it keep their order.
  Writer out(1, 0);
  auto emit = [&](const std::string& s) { out << s; };
  int status = 0;
  for (const auto& list : st.files) {
    Result<Input> in = openInput(list);
    if (in.err) {
      if (!st.status) fatalf(alg.applet, "%s: %s", list.c_str(), in.err.str().c_str());
      status = 1;
      continue;
    }
    LineScanner sc = newLineScanner(in.value);
    std::string_view line;
    size_t lineNo = 0;
    bool anyGood = false;
    while (sc.next(&line)) {
      ++lineNo;
      Result<ChecksumLine> entry = parseChecksumCheckLine(line, alg.size);
      if (!entry.ok()) {
        if (!st.status)
          fatalf(alg.applet, "%s:%zu: %s", list.c_str(), lineNo, entry.err.str().c_str());
        status = 1;
        continue;
      }
      anyGood = true;
      const std::string& name = entry.value.name;
      Result<std::string> got = checksumFile(alg, name);
      bool ok = !got.err && got.value == entry.value.digest;
      if (!st.status && !(ok && st.quiet)) emit(name + (ok ? ": OK\n" : ": FAILED\n"));
      if (!ok) {
        if (got.err && !st.status)
          fatalf(alg.applet, "%s: %s", name.c_str(), got.err.str().c_str());
        status = 1;
      }
    }
    if (sc.err()) {
      if (!st.status) fatalf(alg.applet, "%s: %s", list.c_str(), sc.err().str().c_str());
      status = 1;
    }
    if (in.value.close() || !anyGood) status = 1;
  }
  return finishOutput(alg.applet, out, status);
}

constexpr int kQuiet = kArgFirstFreeId, kStatus = kArgFirstFreeId + 1;

constexpr LongOption kChecksumLongs[] = {
    {"--check", 'c'},  {"--quiet", kQuiet}, {"--status", kStatus},
    {"--binary", 'b'}, {"--text", 't'},
};

const ArgSyntax kChecksumSyntax = {
    .letters = "",
    .longs = kChecksumLongs,
    .invalidWord = "invalid option %q",
};

Result<ChecksumSettings> parseChecksumOptions(const Args& args) {
  ChecksumSettings st;
  ArgWalker w(args, kChecksumSyntax);
  while (w.next()) {
    switch (w.id()) {
      case 'c': st.check = true; break;
      case kQuiet: st.quiet = true; break;
      case kStatus: st.status = true; break;
      case 'b':
      case 't':
        st.marker = w.id() == 'b' ? '*' : ' ';
        st.markerGiven = true;
        break;
      // An unknown letter is named as the word "-x" it makes alone.
      default: return Error::text("invalid option " + quote(std::string{'-', w.text()[0]}));
    }
  }
  if (w.failed()) return w.error();
  st.files = w.takeOperands();
  return st;
}

// Options that make no sense together.
Error conflictIn(const ChecksumSettings& st) {
  if (!st.check && st.quiet)
    return Error::text("the --quiet option is meaningful only when verifying checksums");
  if (!st.check && st.status)
    return Error::text("the --status option is meaningful only when verifying checksums");
  if (st.check && st.markerGiven)
    return Error::text("the --binary and --text options are meaningless when verifying checksums");
  return {};
}

int cmdChecksum(const ChecksumAlgorithm& alg, const Args& args) {
  Result<ChecksumSettings> parsed = parseChecksumOptions(args);
  if (!parsed.ok()) return reportError(alg.applet, parsed.err);
  ChecksumSettings& st = parsed.value;
  if (Error e = conflictIn(st)) {
    fatalf(alg.applet, "%s", e.str().c_str());
    (void)writeAll(2, strf("Try '%s --help' for more information.\n", alg.applet), "/dev/stderr");
    return 1;
  }
  if (st.files.empty()) st.files.push_back("-");
  if (st.check) return checkChecksumFiles(alg, st);

  int status = 0;
  for (const auto& f : st.files) {
    Result<std::string> d = checksumFile(alg, f);
    if (d.err) {
      fatalf(alg.applet, "%s: %s", f.c_str(), d.err.str().c_str());
      status = 1;
      continue;
    }
    std::string line = toHex(d.value) + ' ' + st.marker + f + '\n';
    if (Error e = writeAll(1, line, "/dev/stdout")) return reportError(alg.applet, writeError(e));
  }
  return status;
}

const ChecksumAlgorithm kChecksumTable[] = {
    {"md5sum", [](DigestState& s) { MD5_Init(&s.md5); },
     [](DigestState& s, const void* p, size_t n) { MD5_Update(&s.md5, p, n); },
     [](DigestState& s, unsigned char* md) { MD5_Final(md, &s.md5); }, MD5_DIGEST_LENGTH},
    {"sha1sum", [](DigestState& s) { SHA1_Init(&s.sha1); },
     [](DigestState& s, const void* p, size_t n) { SHA1_Update(&s.sha1, p, n); },
     [](DigestState& s, unsigned char* md) { SHA1_Final(md, &s.sha1); }, SHA_DIGEST_LENGTH},
    {"sha256sum", [](DigestState& s) { SHA256_Init(&s.sha256); },
     [](DigestState& s, const void* p, size_t n) { SHA256_Update(&s.sha256, p, n); },
     [](DigestState& s, unsigned char* md) { SHA256_Final(md, &s.sha256); }, SHA256_DIGEST_LENGTH},
    {"sha512sum", [](DigestState& s) { SHA512_Init(&s.sha512); },
     [](DigestState& s, const void* p, size_t n) { SHA512_Update(&s.sha512, p, n); },
     [](DigestState& s, unsigned char* md) { SHA512_Final(md, &s.sha512); }, SHA512_DIGEST_LENGTH},
};

}  // namespace

int cmdMd5sum(Args args) { return cmdChecksum(kChecksumTable[0], std::move(args)); }
int cmdSha1sum(Args args) { return cmdChecksum(kChecksumTable[1], std::move(args)); }
int cmdSha256sum(Args args) { return cmdChecksum(kChecksumTable[2], std::move(args)); }
int cmdSha512sum(Args args) { return cmdChecksum(kChecksumTable[3], std::move(args)); }

}  // namespace kez

// Fuzz target for the resolver's readers of the hosts file and resolv.conf.
// Each input's text is searched for a name as a hosts file twice, once the
// way a lookup takes (the name looked for in each block first) and once
// forced onto the plain way (every line parsed); both must give the same
// addresses. The text is also read for the names of an address, as
// resolv.conf (with its first name server), and the name as a scoped
// server literal; none may crash, hang or read out of bounds.
//
// Input: one byte of layout (bit 0: the final newline dropped; bit 1: the
// text repeated past the 64 KiB block, a line of 'z' put in front of each
// copy so that the copies fall across blocks unevenly, its length bits 5-7
// in steps of 997 bytes; bit 2: a line limit of 16 to 79 bytes, from the
// next byte; bits 3-4: the reads cut in pieces of the next four bytes, of
// one byte, or not at all, pieces 257 times as large with bit 1), one byte
// that when not 0 makes the reads fail at that many 256ths of the text, the
// name ended by a NUL byte, then the text.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/resolver_files_fuzz && \
//     ./build-fuzz/resolver_files_fuzz -max_total_time=300 \
//     build-fuzz/corpus/resolver_files_fuzz fuzz/corpus/resolver_files_fuzz

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/input.h"
#include "fuzz/fuzz_fixture.h"
#include "netconfig/ip_literal.h"
#include "nettools/resolver.h"

namespace {

std::vector<kez::Bytes> lookup(std::string_view text, std::string_view name,
                               const std::vector<size_t>& pieces, size_t failAt, size_t maxLine,
                               bool plain) {
  kez::fuzz::PieceReader in(text, pieces, failAt);
  kez::forceHostsPlainScan(plain);
  std::vector<kez::Bytes> found = kez::hostsAddresses(in, name, maxLine);
  kez::forceHostsPlainScan(false);
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  uint8_t layout = in.byte();
  size_t maxLine = kez::LineScanner::kMaxLine;
  if (layout & 4) maxLine = 16 + in.byte() % 64;
  std::vector<size_t> pieces;
  if ((layout & 24) == 8) {
    for (int i = 0; i < 4; ++i) pieces.push_back(in.byte() % 255 + 1);
  } else if ((layout & 24) == 16) {
    pieces.push_back(1);
  }
  uint8_t fail = in.byte();
  std::string_view name = in.part();
  if (name.size() > 300) return 0;
  std::string_view rest = in.rest();
  if (rest.size() > 4096) return 0;
  std::string text(rest);
  if (layout & 2) {
    std::string copy = std::string(997 * (layout >> 5) + 1, 'z') + "\n" + text + "\n";
    text.clear();
    while (text.size() < 70000) text += copy;
    // Over 70 KB, pieces of a few bytes are slow and reach nothing deeper.
    for (size_t& p : pieces) p *= 257;
  }
  if ((layout & 1) && !text.empty() && text.back() == '\n') text.pop_back();

  size_t failAt = fail == 0 ? SIZE_MAX : text.size() * fail / 256;
  KEZ_FUZZ_CHECK(lookup(text, name, pieces, failAt, maxLine, false) ==
                 lookup(text, name, pieces, failAt, maxLine, true));

  if (std::optional<kez::Bytes> ip = kez::parseIP(name)) {
    kez::fuzz::PieceReader names(text, pieces, failAt);
    for (const std::string& n : kez::hostsNames(names, *ip, maxLine))
      KEZ_FUZZ_CHECK(!n.empty() && n.find_first_of(" \t\n#") == std::string::npos);
  }
  // resolv.conf is read whole and small: the text as given.
  kez::ResolverConfig config = kez::parseResolvConf(rest);
  for (const std::string& s : config.search) KEZ_FUZZ_CHECK(!s.empty() && s != ".");
  for (const std::string& s : config.servers) KEZ_FUZZ_CHECK(kez::splitHostPort(s).has_value());
  (void)kez::firstNameServer(rest);
  if (std::optional<kez::ScopedIP> scoped = kez::parseScopedIP(name))
    KEZ_FUZZ_CHECK(scoped->address.size() == 16);
  return 0;
}

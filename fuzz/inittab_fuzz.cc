// Fuzz target for the inittab parser of init: any text, handed out in
// pieces of any size, must give only well-formed entries (a known action, a
// trimmed command that is not empty, trimmed fields without ":" before the
// command, line numbers rising within the file) and one message per bad
// line, each naming its line; nothing may crash, hang or read out of bounds.
//
// Input: one byte choosing the reader's piece size, then the file's text.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/inittab_fuzz && ./build-fuzz/inittab_fuzz \
//     -max_total_time=300 build-fuzz/corpus/inittab_fuzz fuzz/corpus/inittab_fuzz
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/unicode.h"
#include "fuzz/fuzz_fixture.h"
#include "sysadmin/inittab.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  size_t piece = in.byte() % 64 + 1;
  std::string_view text = in.rest();
  if (text.size() > 16384) return 0;
  kez::fuzz::PieceReader reader(text, {piece});
  kez::Result<std::vector<kez::InittabEntry>> r = kez::parseInittab(reader);

  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  if (!text.empty() && text.back() != '\n') ++lines;

  int last = 0;
  for (const kez::InittabEntry& e : r.value) {
    KEZ_FUZZ_CHECK(e.line > last && static_cast<size_t>(e.line) <= lines);
    last = e.line;
    KEZ_FUZZ_CHECK(kez::isInitAction(e.action));
    KEZ_FUZZ_CHECK(!e.command.empty());
    for (const std::string* f : {&e.id, &e.runlevels, &e.action, &e.command}) {
      KEZ_FUZZ_CHECK(kez::trimSpace(*f) == *f);
    }
    KEZ_FUZZ_CHECK(e.id.find(':') == std::string::npos);
    KEZ_FUZZ_CHECK(e.runlevels.find(':') == std::string::npos);
    KEZ_FUZZ_CHECK(e.command.find('\n') == std::string::npos);
  }
  size_t messages = 0;
  if (r.err) {
    std::string all = r.err.str();
    size_t pos = 0;
    while (pos <= all.size()) {
      size_t nl = all.find('\n', pos);
      if (nl == std::string::npos) nl = all.size();
      KEZ_FUZZ_CHECK(all.compare(pos, 5, "line ") == 0);
      ++messages;
      pos = nl + 1;
    }
  }
  KEZ_FUZZ_CHECK(r.value.size() + messages <= lines);
  return 0;
}

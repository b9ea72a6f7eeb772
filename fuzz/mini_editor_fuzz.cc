// Fuzz target for the editor of nano with what reaches it from outside: a
// file of any bytes, loaded as the applet loads it, and any bytes typed,
// decoded by the key reader. Nothing may crash, hang or read out of bounds,
// and after every key:
//   - the cursor and window invariants hold (process/mini_editor.h);
//   - a clean buffer is the text last loaded or saved, and a key that
//     changed the buffer left it dirty;
//   - a key that starts with ESC leaves the text as it was;
//   - the frame holds only the editor's own escape sequences, no other
//     control byte, and puts the cursor inside the text area;
//   - a save that reports success wrote the lines joined with newlines, and
//     loading that file again gives the same lines.
// The loop ends as run's does: on the leave keys, or at the end of the keys
// (where a pending unsaved-changes question takes one more, empty, key).
//
// Input: a byte of screen rows (3 to 34), a byte of columns (1 to 100), a
// byte of flags (bit 0: no file name, so saves are refused), two bytes of
// the file's length (little endian), the file, then the typed bytes.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/mini_editor_fuzz && ./build-fuzz/mini_editor_fuzz \
//     -max_total_time=300 build-fuzz/corpus/mini_editor_fuzz fuzz/corpus/mini_editor_fuzz
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/terminal.h"
#include "fuzz/fuzz_fixture.h"
#include "process/mini_editor.h"

namespace {

std::string_view take(std::string_view& rest, size_t n) {
  n = std::min(n, rest.size());
  std::string_view out = rest.substr(0, n);
  rest.remove_prefix(n);
  return out;
}

bool invariantsHold(const kez::miniEditor& e) {
  const int64_t n = static_cast<int64_t>(e.lines.size());
  return n > 0 && e.row >= 0 && e.row < n && e.col >= 0 &&
         e.col <= static_cast<int64_t>(e.lines[e.row].size()) && e.rowOffset <= e.row &&
         e.row < e.rowOffset + e.rows - 2 && e.colOffset <= e.col && e.col < e.colOffset + e.cols;
}

// Whether the frame's escape sequences are all of the forms the editor
// writes (ESC "[" then digits, ";" or "?", and a final H, K, m, l or h) and
// no other byte below 32 is in it; the cursor placement at the end must lie
// in the text area.
bool frameIsClean(const std::string& s, const kez::miniEditor& e) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 32) continue;
    if (c != 27 || i + 1 >= s.size() || s[i + 1] != '[') return false;
    size_t j = i + 2;
    while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == '?')) ++j;
    if (j >= s.size() || std::string_view("HKmlh").find(s[j]) == std::string_view::npos)
      return false;
    i = j;
  }
  std::string cursor = "\x1b[" + std::to_string(e.row - e.rowOffset + 1) + ";" +
                       std::to_string(e.col - e.colOffset + 1) + "H\x1b[?7h\x1b[?25h";
  return e.row - e.rowOffset + 1 <= e.rows - 2 && e.col - e.colOffset + 1 <= e.cols &&
         s.ends_with(cursor);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view head = take(rest, 5);
  if (head.size() < 5) return 0;
  const int rows = 3 + static_cast<unsigned char>(head[0]) % 32;
  const int cols = 1 + static_cast<unsigned char>(head[1]) % 100;
  const bool named = (head[2] & 1) == 0;
  size_t fileLength = static_cast<unsigned char>(head[3]) | static_cast<size_t>(head[4]) << 8;
  if (fileLength > 8192) return 0;
  std::string_view file = take(rest, fileLength);
  std::string_view typed = rest;
  if (typed.size() > 4096) return 0;

  kez::fuzz::MemFile disk;
  disk.fill(file);
  const std::string path = "/proc/self/fd/" + std::to_string(disk.fd());
  kez::miniEditor e = kez::newMiniEditor(named ? path : std::string());
  std::vector<std::string> clean = {""};
  if (named) {
    clean = kez::splitEditorLines(file);
    KEZ_FUZZ_CHECK(!e.unreadable);
  }
  KEZ_FUZZ_CHECK(e.lines == clean);
  KEZ_FUZZ_CHECK(!e.dirty);
  // What run does once the terminal's size is known.
  e.rows = rows;
  e.cols = cols;
  KEZ_FUZZ_CHECK(invariantsHold(e));
  KEZ_FUZZ_CHECK(frameIsClean(e.screen(), e));

  size_t pos = 0;
  const kez::KeyByteSource nextByte = [&]() -> kez::Result<uint8_t> {
    if (pos >= typed.size()) return kez::endOfInput();
    return static_cast<uint8_t>(typed[pos++]);
  };
  for (size_t keys = 0;; ++keys) {
    KEZ_FUZZ_CHECK(keys <= typed.size() + 1);
    const bool escape = pos < typed.size() && typed[pos] == 27;
    kez::Result<int> key = kez::decodeEditorKey(nextByte);
    if (!key.ok()) {
      KEZ_FUZZ_CHECK(key.value == 0 && key.err.str() == "EOF");
      if (!e.confirming) break;
      key.value = 0;
    }
    KEZ_FUZZ_CHECK((key.value >= 0 && key.value <= 255) ||
                   (key.value >= kez::editorKeyUp && key.value <= kez::editorKeyPageDown));
    const std::vector<std::string> before = e.lines;
    const bool wasDirty = e.dirty;
    const bool left = e.dispatchKey(key.value);
    KEZ_FUZZ_CHECK(invariantsHold(e));
    if (e.lines != before) KEZ_FUZZ_CHECK(e.dirty);
    // A sequence is a key or nothing: it never puts text in.
    if (escape) KEZ_FUZZ_CHECK(e.lines == before);
    if (wasDirty && !e.dirty) {
      // Only a save makes the buffer clean, and it wrote the buffer.
      KEZ_FUZZ_CHECK(named && e.message.starts_with("Wrote "));
      lseek(disk.fd(), 0, SEEK_END);  // take() reads up to the offset
      std::string saved = disk.take();
      KEZ_FUZZ_CHECK(saved == kez::joinEditorLines(e.lines));
      disk.fill(saved);
      KEZ_FUZZ_CHECK(kez::newMiniEditor(path).lines == e.lines);
      clean = e.lines;
    }
    if (!e.dirty) KEZ_FUZZ_CHECK(e.lines == clean);
    if (left) break;
    KEZ_FUZZ_CHECK(frameIsClean(e.screen(), e));
  }
  return 0;
}

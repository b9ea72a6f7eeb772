// Fuzz target for the disk-usage browser with what reaches it from outside:
// a tree of any shape whose names hold any bytes (as the filesystem may hand
// them over), any sizes, any terminal size, and any bytes typed, decoded by
// the key reader. Nothing may crash, hang or read out of bounds, and after
// every key and its screen:
//   - the selection lies in the list (0 for an empty one) and the list is
//     scrolled to show it;
//   - the shown directory is in the tree, and sorting kept its children;
//   - the screen holds only the browser's own escape sequences and "\r\n",
//     no other control byte (so no name can reach the terminal as a
//     command), and no row is wider than the terminal.
//
// Input: a byte of rows (3 to 42), a byte of columns (1 to 200), a byte of
// flags (bit 0: si, bit 1: apparent), then the tree up to a byte 0xff, then
// the typed bytes. The tree is a list of commands: 0x00-0x3f a directory
// whose name is the next (byte & 15) bytes, entered at once; 0x40-0x7f a
// file named likewise, followed by a byte giving its sizes as shifts of 1
// (disk: low nibble * 4, size: high nibble * 4); 0x80-0xfe the end of the
// directory being built.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/ncdu_browser_fuzz && \
//     ./build-fuzz/ncdu_browser_fuzz -max_total_time=300 build-fuzz/corpus/ncdu_browser_fuzz \
//     fuzz/corpus/ncdu_browser_fuzz
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "frame/terminal.h"
#include "process/ncdu_browser.h"
#include "process/ncdu_scan.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

uint64_t shifted(unsigned nibble) {
  unsigned s = nibble * 4;
  return s >= 64 ? UINT64_MAX : uint64_t{1} << s;
}

// Escape sequences of the forms the browser writes (ESC "[", digits, ";"
// or "?", and a final H, J, m, l or h), "\r\n" pairs and printable bytes;
// rows (between "\r\n" and cursor placements) no wider than columns.
void checkScreen(std::string_view s, int columns) {
  size_t width = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 27) {
      check(i + 1 < s.size() && s[i + 1] == '[');
      size_t j = i + 2;
      while (j < s.size() &&
             (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';' || s[j] == '?'))
        ++j;
      check(j < s.size() && std::string_view("HJmlh").find(s[j]) != std::string_view::npos);
      if (s[j] == 'H') width = 0;
      i = j;
    } else if (c == '\r') {
      check(i + 1 < s.size() && s[i + 1] == '\n');
      ++i;
      width = 0;
    } else {
      check(c >= 32 && c != 127);
      ++width;
      check(width <= static_cast<size_t>(columns));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto byte = [&]() -> uint8_t {
    if (in.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(in[0]);
    in.remove_prefix(1);
    return b;
  };
  const int rows = 3 + byte() % 40;
  const int columns = 1 + byte() % 200;
  const uint8_t flags = byte();

  std::deque<kez::ncduEntry> arena;
  kez::ncduEntry& root = arena.emplace_back();
  root.name = "/";
  root.directory = true;
  std::vector<kez::ncduEntry*> open{&root};
  // Sizes go up at once: the sum of all entries may wrap, as it cannot in a
  // real scan, which the browser must survive too.
  auto addUp = [&](uint64_t disk, uint64_t sz) {
    for (kez::ncduEntry* p : open) {
      p->disk += disk;
      p->size += sz;
      p->items += 1;
    }
  };
  while (!in.empty() && static_cast<uint8_t>(in[0]) != 0xff && arena.size() < 2000) {
    uint8_t cmd = byte();
    if (cmd >= 0x80) {
      if (open.size() > 1) open.pop_back();
      continue;
    }
    size_t n = std::min<size_t>(cmd & 15, in.size());
    kez::ncduEntry& e = arena.emplace_back();
    e.name.assign(in.substr(0, n));
    in.remove_prefix(n);
    e.parent = open.back();
    open.back()->children.push_back(&e);
    if (cmd < 0x40) {
      e.directory = true;
      e.failed = (cmd & 0x10) != 0;
      addUp(0, 0);
      open.push_back(&e);
    } else {
      uint8_t sizes = byte();
      e.symlink = (cmd & 0x10) != 0;
      e.disk = shifted(sizes & 15);
      e.size = shifted(sizes >> 4);
      addUp(e.disk, e.size);
    }
  }
  (void)byte();  // the 0xff

  kez::ncduOptions options;
  options.si = (flags & 1) != 0;
  options.apparent = (flags & 2) != 0;
  kez::ncduBrowser b(&root, options);
  b.rows = rows;
  b.columns = columns;
  b.sortChildren();
  for (int keys = 0; keys < 4000; ++keys) {
    const size_t children = b.current->children.size();
    checkScreen(b.frame(), columns);
    const int64_t count = static_cast<int64_t>(b.entryCount());
    check(b.selection >= 0 && (b.selection < count || (count == 0 && b.selection == 0)));
    check(b.firstVisible <= b.selection && b.selection < b.firstVisible + b.listHeight());
    const kez::ncduEntry* up = b.current;
    while (up->parent) up = up->parent;
    check(up == &root);

    kez::Result<int> key = kez::decodeEditorKey([&]() -> kez::Result<uint8_t> {
      if (in.empty()) return kez::endOfInput();
      return byte();
    });
    if (!key.ok()) break;
    const kez::ncduEntry* before = b.current;
    if (b.handleKey(key.value)) break;
    if (b.current == before) check(b.current->children.size() == children);
  }
  return 0;
}

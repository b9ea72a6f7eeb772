// The full-screen browser of the ncdu applet: one directory of a scanned
// tree (process/ncdu_scan.h) at a time, its entries with their sizes and a
// bar relative to the heaviest, moved through with the keyboard.
//
// The browser only reads the tree and the keyboard; it never touches the
// filesystem and starts nothing. Its state is plain data so that the keys
// and the screen can be driven and checked without a terminal: run() puts it
// on the terminal of standard input and output. Every screen is composed in
// one buffer and written at once, rows ending in "\r\n" since raw mode turns
// output processing off. Names come from the filesystem and may hold any
// byte: control bytes are shown as "?", so that no name can send the
// terminal a sequence of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frame/error.h"
#include "process/ncdu_scan.h"

namespace kez {

class RawModeGuard;

class ncduBrowser {
 public:
  ncduBrowser(ncduEntry* root, ncduOptions options);

  // Raw mode on standard input (taken up by terminal, a guard of standard
  // input made with rawSettings, once the group has the terminal), the
  // alternate screen, then a screen per key until "q", Ctrl-C or the end
  // of input. The terminal settings and the normal screen come back on
  // every way out. The error is raw mode's only.
  [[nodiscard]] Error run(RawModeGuard& terminal);

  // One key (a byte or an editorKey code); true when the browser is to end.
  bool handleKey(int key);
  // Orders the shown directory's children in place, stably: by weight,
  // heaviest first, or by name in byte order; reverse turns either round.
  void sortChildren();
  // Into the selected directory ("..": up); links and files stay.
  void descend();
  // Up to the parent, with the directory just left selected.
  void ascend();

  // Reads the size of standard output (24 by 80 when unusable) and writes
  // frame() in one write.
  void draw();
  // The whole screen for the present rows and columns; first clamps the
  // selection to the list and scrolls the list to show it.
  std::string frame();

  // The parts of the screen, each as wide as the columns at most.
  std::string padded(std::string_view left, std::string_view right) const;
  std::string headerPath() const;
  std::string drawList() const;  // listHeight() rows, each ending in "\r\n"
  std::string drawHelp() const;  // likewise
  std::string entryLine(const ncduEntry& e, uint64_t largest) const;
  std::string graph(uint64_t weight, uint64_t largest) const;
  std::string footer() const;

  // The list of the shown directory: ".." first unless it is the root,
  // then its children.
  size_t entryCount() const;
  const ncduEntry& entryAt(size_t i) const;
  int listHeight() const { return rows >= 4 ? rows - 3 : 1; }

  ncduEntry* root;
  ncduEntry* current;
  ncduOptions options;
  int64_t selection = 0;
  int64_t firstVisible = 0;
  int rows = 24, columns = 80;
  bool sortBySize = true;
  bool reverse = false;
  bool helpShown = false;

 private:
  void move(int64_t by);

  ncduEntry up_;  // the made-up ".." entry
};

// name with every byte below 32 and 127 shown as "?".
std::string ncduPrintable(std::string_view name);

}  // namespace kez

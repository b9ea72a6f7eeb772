// The editor behind the nano applet: a buffer of byte lines, a cursor, a
// window onto them, and the keys that change them.
//
// The model is plain data so that the key handling can be driven and
// checked without a terminal; run() puts it on the terminal of standard
// input. After every key: 0 <= row < lines.size(), 0 <= col <= length of the
// cursor line, rowOffset <= row < rowOffset + rows - 2 and
// colOffset <= col < colOffset + cols. rows is at least 3 and cols at least 1.
// Lines are bytes; nothing is decoded. Columns, horizontal scrolling and the
// cut of each drawn row count bytes: a tab is drawn as four blanks and
// pushes the rest of its row right, where the terminal clips it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"

namespace kez {

// The most a file may hold to be edited; a larger one is a load error.
inline constexpr size_t kEditorFileLimit = size_t{64} << 20;

struct miniEditor {
  std::vector<std::string> lines{std::string()};  // never empty
  int64_t row = 0;                                // cursor line
  int64_t col = 0;                                // cursor byte in that line
  int64_t rowOffset = 0;                          // first line on the screen
  int64_t colOffset = 0;                          // first byte on the screen
  int rows = 24;  // screen height: rows - 2 text rows, the status and the message line
  int cols = 80;
  std::string filename;  // empty: none given, nothing can be saved
  std::string message;   // the message line; it stays until the next message
  bool dirty = false;    // differs from what was loaded or last saved
  // The file exists but could not be loaded: the buffer is not its content,
  // so a save would destroy it.
  bool unreadable = false;
  // The unsaved-changes question waits for its answer.
  bool confirming = false;

  // Takes the terminal on standard input, edits until the user leaves and
  // gives the terminal back cleared and as it was. Errors: standard input is
  // no terminal ("stdin is not a terminal: ..."), or the key read failed
  // (the end of input is "EOF"); leaving is no error.
  Error run();

  // One key of the editing loop: the commands (^K, ^S, ^X and ^Q, and the
  // answer to the unsaved-changes question), else handleKey. True when the
  // editor is to be left.
  bool dispatchKey(int key);
  // Cursor movement, Enter, Backspace and printable bytes; every other key
  // is ignored. Scrolls afterwards.
  void handleKey(int key);
  void backspace();
  void newline();
  // Removes the cursor line (empties it when it is the only one).
  void cutLine();
  // Writes the buffer to the file in place; the outcome lands on the
  // message line too.
  Error save();
  // Moves the window so that the cursor is inside it.
  void scroll();
  // The whole screen as refresh writes it.
  std::string screen() const;
  // Draws the screen on standard output in one write; failures are ignored.
  void refresh() const;
};

// An editor over filename's lines. A missing file is an empty buffer that
// the first save creates; any other load error shows on the message line
// and marks the editor unreadable.
miniEditor newMiniEditor(const std::string& filename);

// A file's text as lines: split at every newline, the empty piece after a
// final newline dropped; empty text is one empty line.
std::vector<std::string> splitEditorLines(std::string_view text);

// The lines as saved: joined by newlines, with one after the last.
std::string joinEditorLines(const std::vector<std::string>& lines);

}  // namespace kez

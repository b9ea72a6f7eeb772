/*
 * Drives the editor model without a terminal: keys go in through dispatchKey and handleKey, and
 * the buffer, cursor, window, message and drawn frame are compared with expected values. Tables of
 * rows carry most cases, each starting from a fresh miniEditor, and brokenInvariant checks the
 * cursor and window rules between keys. Drawing is checked on the string that screen() returns, so
 * no output is needed. The later tests load and save real files in the fixture's directory,
 * covering new files, failed saves and files that could not be loaded, which a save must leave as
 * they are.
 */
#include "process/mini_editor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frame/terminal.h"
#include "tests/cli.h"
#include "tests/test_kind.h"

namespace kez {
namespace {

using test::CliTest;
using test::RunOptions;
using test::RunResult;

constexpr int kUp = editorKeyUp, kDown = editorKeyDown, kLeft = editorKeyLeft,
              kRight = editorKeyRight, kHome = editorKeyHome, kEnd = editorKeyEnd,
              kPgUp = editorKeyPageUp, kPgDn = editorKeyPageDown;
constexpr int kCtrlK = 11, kCtrlQ = 17, kCtrlS = 19, kCtrlX = 24, kBackspace = 127, kEnter = 13;

// The editor keeps its own copies of these two texts in an unnamed namespace, out of reach from
// here, so a change of wording has to be made in both places.
const char kHelpLine[] = "^S Save  ^X Exit  ^K Cut line";
const char kQuestion[] = "Unsaved changes: ^S save, ^X again to discard";

// The invariants that hold after every key, as one text ("" when they hold).
std::string brokenInvariant(const miniEditor& e) {
  const int64_t n = static_cast<int64_t>(e.lines.size());
  // The order of the checks matters: lines[e.row] below may be read only once the buffer is known
  // to be non-empty and row to be inside it.
  if (n == 0) return "no lines";
  if (e.row < 0 || e.row >= n) return "row " + std::to_string(e.row);
  // col may equal the line's length, which puts the cursor after the last byte, where typing
  // appends.
  if (e.col < 0 || e.col > static_cast<int64_t>(e.lines[e.row].size()))
    return "col " + std::to_string(e.col);
  // Two of the rows belong to the status and message lines, so with 24 rows and rowOffset 0 the
  // cursor may be on rows 0 to 21.
  if (e.rowOffset > e.row || e.row >= e.rowOffset + e.rows - 2)
    return "rowOffset " + std::to_string(e.rowOffset);
  if (e.colOffset > e.col || e.col >= e.colOffset + e.cols)
    return "colOffset " + std::to_string(e.colOffset);
  return "";
}

// Sets the cursor directly and then scrolls, so that the window already holds the cursor before
// the first key. The size stays at the default 24 by 80, on which the expected offsets and page
// steps rely.
miniEditor editorWith(std::vector<std::string> lines, int64_t row = 0, int64_t col = 0) {
  miniEditor e;
  e.lines = std::move(lines);
  e.row = row;
  e.col = col;
  e.scroll();
  return e;
}

std::string text(int n, char c) { return std::string(static_cast<size_t>(n), c); }

std::vector<int> typed(const std::string& s) {
  std::vector<int> keys;
  // Going through unsigned char keeps bytes above 127 positive, as 128 to 255, where a signed char
  // would give negative key codes.
  for (unsigned char c : s) keys.push_back(c);
  return keys;
}

// Each row gives a buffer, a cursor and keys, then the state wanted after the last key. Page keys
// move 22 lines here, so in these short buffers they stop at the first or last line. Typing 81
// bytes into 80 columns ends at col 81, and scroll sets colOffset to 81 - 80 + 1 = 2.
TEST(MiniEditor, Keys) {
  struct Row {
    std::string name;
    std::vector<std::string> lines;
    int64_t row, col;
    std::vector<int> keys;
    std::vector<std::string> wantLines;
    int64_t wantRow, wantCol;
    bool wantDirty;
    // The defaults describe the common case, so a row spells out these fields only when the editor
    // is left, the message changes or the window moves sideways.
    bool wantLeft = false;
    std::string wantMessage = kHelpLine;
    int64_t wantColOffset = 0;
  } rows[] = {
      {"backspace at the very start", {"ab"}, 0, 0, {kBackspace, 8}, {"ab"}, 0, 0, false},
      {"backspace joins lines", {"ab", "cd"}, 1, 0, {kBackspace}, {"abcd"}, 0, 2, true},
      {"backspace removes a byte", {"abc"}, 0, 2, {8}, {"ac"}, 0, 1, true},
      {"enter splits", {"abcd"}, 0, 2, {kEnter}, {"ab", "cd"}, 1, 0, true},
      {"enter as newline", {"ab"}, 0, 2, {10, 'x'}, {"ab", "x"}, 1, 1, true},
      {"printable bytes", {""}, 0, 0, typed(" ~a"), {" ~a"}, 0, 3, true},
      {"ignored bytes", {"ab"}, 0, 1, {9, 27, 1, 0, 31, 128, 255, 2000}, {"ab"}, 0, 1, false},
      {"cut the only line", {"abc"}, 0, 2, {kCtrlK}, {""}, 0, 0, true},
      {"cut a middle line", {"a", "bcd", "ef"}, 1, 3, {kCtrlK}, {"a", "ef"}, 1, 2, true},
      {"cut the last line", {"abc", "d"}, 1, 1, {kCtrlK}, {"abc"}, 0, 1, true},
      {"up and down limit the column",
       {"a", "bcd", "ef"},
       1,
       3,
       {kUp, kDown, kDown},
       {"a", "bcd", "ef"},
       2,
       1,
       false},
      {"up at the top, down at the bottom",
       {"ab", "c"},
       0,
       1,
       {kUp, kDown, kDown},
       {"ab", "c"},
       1,
       1,
       false},
      {"left wraps to the previous line", {"ab", "c"}, 1, 0, {kLeft}, {"ab", "c"}, 0, 2, false},
      {"left at the very start", {"ab"}, 0, 0, {kLeft}, {"ab"}, 0, 0, false},
      {"right wraps to the next line", {"ab", "c"}, 0, 2, {kRight}, {"ab", "c"}, 1, 0, false},
      {"right at the very end", {"ab", "c"}, 1, 1, {kRight}, {"ab", "c"}, 1, 1, false},
      {"home and end", {"abc"}, 0, 1, {kEnd, kLeft, kHome}, {"abc"}, 0, 0, false},
      {"page down to the last line",
       {"a", "bcd", "ef"},
       0,
       1,
       {kPgDn, 'x'},
       {"a", "bcd", "exf"},
       2,
       2,
       true},
      {"page down limits the column",
       {"abc", "", "x"},
       0,
       3,
       {kPgDn},
       {"abc", "", "x"},
       2,
       1,
       false},
      {"page up to the first line",
       {"a", "b", "c", "d", "e", "ffff"},
       5,
       4,
       {kPgUp, 'x'},
       {"ax", "b", "c", "d", "e", "ffff"},
       0,
       2,
       true},
      {"typing past the right edge",
       {""},
       0,
       0,
       typed(text(81, 'a')),
       {text(81, 'a')},
       0,
       81,
       true,
       false,
       kHelpLine,
       2},
      {"end of a long line, then home",
       {text(200, 'b')},
       0,
       0,
       {kEnd, kHome},
       {text(200, 'b')},
       0,
       0,
       false},
      {"leave a clean buffer", {"a"}, 0, 0, {kCtrlX}, {"a"}, 0, 0, false, true},
      {"^Q leaves too", {"a"}, 0, 0, {kCtrlQ}, {"a"}, 0, 0, false, true},
      {"unsaved changes ask", {"a"}, 0, 1, {'b', kCtrlX}, {"ab"}, 0, 2, true, false, kQuestion},
      {"^X twice discards",
       {"a"},
       0,
       1,
       {'b', kCtrlX, kCtrlX},
       {"ab"},
       0,
       2,
       true,
       true,
       kQuestion},
      {"^X then ^Q discards",
       {"a"},
       0,
       1,
       {'b', kCtrlQ, kCtrlQ},
       {"ab"},
       0,
       2,
       true,
       true,
       kQuestion},
      {"^X then a letter goes on editing",
       {"a"},
       0,
       1,
       {'b', kCtrlX, 'c', 'd'},
       {"abcd"},
       0,
       4,
       true,
       false,
       kQuestion},
      {"^X then ^K does nothing",
       {"a", "b"},
       0,
       1,
       {'c', kCtrlX, kCtrlK},
       {"ac", "b"},
       0,
       2,
       true,
       false,
       kQuestion},
      {"^X then a key asks again",
       {"a"},
       0,
       1,
       {'b', kCtrlX, kHome, kCtrlX},
       {"ab"},
       0,
       0,
       true,
       false,
       kQuestion},
      {"^S without a name",
       {"a"},
       0,
       1,
       {'b', kCtrlS},
       {"ab"},
       0,
       2,
       true,
       false,
       "Cannot save: start nano with a filename"},
      {"^X then ^S without a name goes on",
       {"a"},
       0,
       1,
       {'b', kCtrlX, kCtrlS, 'c'},
       {"abc"},
       0,
       3,
       true,
       false,
       "Cannot save: start nano with a filename"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    miniEditor e = editorWith(r.lines, r.row, r.col);
    // A bare miniEditor has an empty message; this puts in the text newMiniEditor would set, so
    // that a row can show that its keys left the message alone.
    e.message = kHelpLine;
    bool left = false;
    for (size_t i = 0; i < r.keys.size(); ++i) {
      // A row must not list keys after the one that leaves, since the editing loop would never
      // deliver them.
      ASSERT_FALSE(left) << "left before key " << i;
      left = e.dispatchKey(r.keys[i]);
      // Checked after each key, not just at the end, because a later key could hide a broken
      // state, and the next key would index lines with a bad row.
      ASSERT_EQ(brokenInvariant(e), "") << "after key " << i;
    }
    EXPECT_EQ(e.lines, r.wantLines);
    EXPECT_EQ(e.row, r.wantRow);
    EXPECT_EQ(e.col, r.wantCol);
    EXPECT_EQ(e.dirty, r.wantDirty);
    EXPECT_EQ(left, r.wantLeft);
    // The question stays on the message line after it is answered: dispatchKey clears confirming
    // but not message. That is why rows that go on editing still want kQuestion.
    EXPECT_EQ(e.message, r.wantMessage);
    EXPECT_EQ(e.colOffset, r.wantColOffset);
  }
}

TEST(MiniEditor, Scroll) {
  // The window follows the cursor: down past the last text row, and back.
  miniEditor e = editorWith(std::vector<std::string>(100, "x"));
  e.rows = 5;  // three text rows
  // The third step reaches row 3, past the last text row, and rowOffset becomes 3 - 5 + 3 = 1; the
  // fourth reaches row 4 and makes it 2.
  for (int i = 0; i < 4; ++i) e.handleKey(editorKeyDown);
  EXPECT_EQ(e.row, 4);
  EXPECT_EQ(e.rowOffset, 2);
  // A page is rows - 2 = 3 lines: row 4 + 3 = 7, and rowOffset 7 - 5 + 3 = 5 puts the cursor on
  // the last text row.
  e.handleKey(editorKeyPageDown);
  EXPECT_EQ(e.row, 7);
  EXPECT_EQ(e.rowOffset, 5);
  // Row 6 is still inside the window of rows 5 to 7, so the window does not move.
  e.handleKey(editorKeyUp);
  EXPECT_EQ(e.rowOffset, 5);
  // Row 6 - 3 = 3 lies above the window, so rowOffset drops to the cursor row itself.
  e.handleKey(editorKeyPageUp);
  EXPECT_EQ(e.row, 3);
  EXPECT_EQ(e.rowOffset, 3);
  e.cols = 1;
  // The line "x" ends at col 1, which a window one column wide at offset 0 does not hold, so
  // colOffset becomes 1 - 1 + 1 = 1.
  e.handleKey(editorKeyEnd);
  EXPECT_EQ(e.colOffset, 1);
  EXPECT_EQ(brokenInvariant(e), "");
}

// The text of screen row y: what follows its cursor placement (and the
// status line's reverse video) up to the end of the row.
std::string rowText(const std::string& screen, int y) {
  std::string at = "\x1b[" + std::to_string(y) + ";1H";
  // The first match is the row itself: the frame's closing cursor placement can have the same
  // form, but it comes after all rows.
  size_t p = screen.find(at);
  if (p == std::string::npos) return "<no row>";
  p += at.size();
  // The status line ends with the reset of reverse video and has no erase sequence of its own, so
  // its end is looked for differently. The 4 is the length of the reverse video sequence.
  if (screen.compare(p, 4, "\x1b[7m") == 0)
    return screen.substr(p + 4, screen.find("\x1b[m", p) - p - 4);
  return screen.substr(p, screen.find("\x1b[K", p) - p);
}

TEST(MiniEditor, StoredFrame) {
  // The third line is split into two literals because a hex escape takes every hex digit that
  // follows: in one piece, the "c" of "ctl" would become part of the escape.
  miniEditor e = editorWith({"hello", "a\tb",
                             "\x01"
                             "ctl\x7f\xc3\xa9"},
                            1, 2);
  e.filename = "f";
  e.dirty = true;
  e.message = "Wrote 3 lines";
  // The complete frame, byte for byte: 22 text rows, of which 19 are "~", then the status and
  // message lines. The title takes 24 columns, so 56 blanks fill it to 80. The cursor goes to
  // column 3 for col 2, since columns count bytes and the tab before it counts as one.
  std::string want =
      "\x1b[?25l\x1b[?7l"
      "\x1b[1;1Hhello\x1b[K"
      "\x1b[2;1Ha    b\x1b[K"
      "\x1b[3;1Hctl\x7f\xc3\xa9\x1b[K"
      "\x1b[4;1H~\x1b[K\x1b[5;1H~\x1b[K\x1b[6;1H~\x1b[K\x1b[7;1H~\x1b[K\x1b[8;1H~\x1b[K"
      "\x1b[9;1H~\x1b[K\x1b[10;1H~\x1b[K\x1b[11;1H~\x1b[K\x1b[12;1H~\x1b[K\x1b[13;1H~\x1b[K"
      "\x1b[14;1H~\x1b[K\x1b[15;1H~\x1b[K\x1b[16;1H~\x1b[K\x1b[17;1H~\x1b[K\x1b[18;1H~\x1b[K"
      "\x1b[19;1H~\x1b[K\x1b[20;1H~\x1b[K\x1b[21;1H~\x1b[K\x1b[22;1H~\x1b[K"
      "\x1b[23;1H\x1b[7m kez nano - f [modified]" +
      text(56, ' ') +
      "\x1b[m"
      "\x1b[24;1HWrote 3 lines\x1b[K"
      "\x1b[2;3H\x1b[?7h\x1b[?25h";
  EXPECT_EQ(e.screen(), want);
}

// Checks selected rows of the frame. With the cursor at col 101 of 80 columns, colOffset is 101 -
// 80 + 1 = 22, so row 1 shows bytes 22 to 101: 78 times "a", then "XY", with the cursor in column
// 80. A line shorter than the offset is drawn empty.
TEST(MiniEditor, DrawnRows) {
  struct Row {
    std::string name;
    std::vector<std::string> lines;
    int64_t row, col;
    int cols;
    std::string filename;
    bool dirty;
    std::string message;
    std::string wantRow1, wantTitle, wantMessage, wantCursor;
  } rows[] = {
      {"scrolled right",
       {text(100, 'a') + "XYZ", "b"},
       0,
       101,
       80,
       "",
       false,
       "m",
       text(78, 'a') + "XY",
       " kez nano " + text(70, ' '),
       "m",
       "\x1b[1;80H"},
      {"a short line when scrolled",
       {"bc", text(100, 'a')},
       1,
       100,
       80,
       "",
       false,
       "",
       "",
       " kez nano " + text(70, ' '),
       "",
       "\x1b[2;80H"},
      {"a tab pushes the row right",
       {"\tab"},
       0,
       3,
       80,
       "",
       false,
       "",
       "    ab",
       " kez nano " + text(70, ' '),
       "",
       "\x1b[1;4H"},
      {"the title is cut",
       {""},
       0,
       0,
       14,
       "name",
       true,
       "0123456789abcdefgh",
       "",
       " kez nano - na",
       "0123456789abcd",
       "\x1b[1;1H"},
      {"control bytes of the name and message are left out",
       {""},
       0,
       0,
       80,
       "a\x1b]0;x\x07",
       false,
       "open \x1b[2J: no",
       "",
       " kez nano - a]0;x" + text(63, ' '),
       "open [2J: no",
       "\x1b[1;1H"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    miniEditor e;
    e.lines = r.lines;
    e.cols = r.cols;
    e.row = r.row;
    e.col = r.col;
    // Comes after cols, row and col are set, because scroll works out the offsets from them.
    e.scroll();
    e.filename = r.filename;
    e.dirty = r.dirty;
    e.message = r.message;
    std::string s = e.screen();
    EXPECT_EQ(rowText(s, 1), r.wantRow1);
    EXPECT_EQ(rowText(s, 23), r.wantTitle);
    EXPECT_EQ(rowText(s, 24), r.wantMessage);
    // The wrap and cursor sequences tie the match to the end of the frame; the placement alone,
    // such as that of row 1, column 1, also occurs where the row is drawn.
    EXPECT_NE(s.find(r.wantCursor + "\x1b[?7h\x1b[?25h"), std::string::npos) << s;
  }
}

class MiniEditorFiles : public CliTest {};

// Each row gives a file's bytes, the lines they load as and the bytes a save writes back. A
// missing final newline is added, so an empty file is saved as one newline. Carriage returns and
// NUL bytes stay in their lines; the NUL row passes lengths, since a plain literal would end at
// the NUL.
CLI_TEST_F(MiniEditorFiles, LoadAndSave) {
  struct Row {
    std::string content;
    std::vector<std::string> lines;
    std::string saved;
  } rows[] = {
      {"x\ny\n", {"x", "y"}, "x\ny\n"},
      {"x\ny", {"x", "y"}, "x\ny\n"},
      {"", {""}, "\n"},
      {"\n", {""}, "\n"},
      {"\n\n", {"", ""}, "\n\n"},
      {"a\r\nb\r\n", {"a\r", "b\r"}, "a\r\nb\r\n"},
      {std::string("n\0ul\n", 5), {std::string("n\0ul", 4)}, std::string("n\0ul\n", 5)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.content));
    writeFile("f", r.content);
    miniEditor e = newMiniEditor(path("f"));
    EXPECT_EQ(e.lines, r.lines);
    EXPECT_EQ(e.message, kHelpLine);
    EXPECT_EQ(e.rows, 24);
    EXPECT_EQ(e.cols, 80);
    EXPECT_FALSE(e.dirty);
    // Read before the save: the same inode afterwards shows that the file was rewritten and not
    // replaced by a new one, which would lose its links and owner.
    ino_t inode = info("f").st_ino;
    EXPECT_TRUE(e.save().ok()) << e.message;
    EXPECT_EQ(readFile("f"), r.saved);
    EXPECT_EQ(info("f").st_ino, inode) << "saved in place";
    EXPECT_EQ(e.message, "Wrote " + std::to_string(r.lines.size()) + " lines");
  }
}

CLI_TEST_F(MiniEditorFiles, MissingFileIsCreatedBySave) {
  // The save asks for mode 0666 and the umask takes bits away: 022 leaves 0644 and 077 leaves
  // 0600.
  for (mode_t mask : {022, 077}) {
    SCOPED_TRACE(mask);
    // Removes the file saved in the round before, so that each round starts without one; in the
    // first round the call may fail, which does not matter.
    unlink(path("new").c_str());
    miniEditor e = newMiniEditor(path("new"));
    EXPECT_EQ(e.lines, std::vector<std::string>{""});
    EXPECT_EQ(e.message, kHelpLine);
    EXPECT_FALSE(exists("new"));
    for (int k : typed("hi")) e.dispatchKey(k);
    EXPECT_TRUE(e.dirty);
    // The umask belongs to the whole process, so it is changed just around the save and put back
    // at once.
    mode_t old = umask(mask);
    e.dispatchKey(kCtrlS);
    umask(old);
    EXPECT_FALSE(e.dirty);
    EXPECT_EQ(e.message, "Wrote 1 lines");
    EXPECT_EQ(readFile("new"), "hi\n");
    EXPECT_EQ(modeOf("new"), 0666 & ~mask);
  }
}

CLI_TEST_F(MiniEditorFiles, SaveFailureKeepsEditing) {
  // A missing directory gives ENOENT as a missing file does, so loading looks like the start of a
  // new file and the error first shows when saving.
  miniEditor e = newMiniEditor(path("no-dir/f"));
  EXPECT_EQ(e.message, kHelpLine);
  e.dispatchKey('x');
  e.dispatchKey(kCtrlX);
  // The ^X before this asked its question, as the buffer is dirty. ^S as the answer leaves only if
  // the save succeeds; confirming is cleared either way, so the next key is an ordinary one.
  EXPECT_FALSE(e.dispatchKey(kCtrlS)) << "a failed save does not leave";
  EXPECT_EQ(e.message, "Save failed: open " + path("no-dir/f") + ": no such file or directory");
  EXPECT_TRUE(e.dirty);
  EXPECT_FALSE(e.confirming);
  Error err = e.save();
  EXPECT_EQ(err.str(), "open " + path("no-dir/f") + ": no such file or directory");
}

CLI_TEST_F(MiniEditorFiles, UnreadableFileIsNotOverwritten) {
  // A directory and a file beyond the size limit: neither is the empty buffer
  // that a save would write over it.
  makeDir("d");
  writeFile("big", "");
  // Stretches the empty file to one byte over the limit without having to write that much data.
  ASSERT_EQ(truncate(path("big").c_str(), static_cast<off_t>(kEditorFileLimit) + 1), 0);
  struct Row {
    std::string name, loadMessage;
  } rows[] = {
      {"d", "read " + path("d") + ": is a directory"},
      {"big", "read " + path("big") + ": file is too large"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    miniEditor e = newMiniEditor(path(r.name));
    EXPECT_EQ(e.lines, std::vector<std::string>{""});
    EXPECT_EQ(e.message, r.loadMessage);
    e.dispatchKey('x');
    e.dispatchKey(kCtrlS);
    // save() refuses before it opens the file, so the truncation that an in-place write begins
    // with is never reached.
    EXPECT_EQ(e.message, "Save failed: file could not be read; not overwriting it");
    EXPECT_TRUE(e.dirty);
  }
  // The size is unchanged, so the refused save did not cut the file.
  EXPECT_EQ(info("big").st_size, static_cast<off_t>(kEditorFileLimit) + 1);
}

CLI_TEST_F(MiniEditorFiles, UnreadableForTheUser) {
  // Permission bits do not stop root from reading, so the editor has to run as another user, and
  // switching to one takes root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  writeFile("secret", "text\n", 0200);
  const std::string p = path("secret");
  RunResult r = test::runFunction(
      [p] {
        miniEditor e = newMiniEditor(p);
        std::string loaded = e.message;
        e.dispatchKey('x');
        e.dispatchKey(kCtrlS);
        // The outcome comes back as printed text: the load message, the message after the save,
        // and whether the buffer is still dirty.
        printf("%s|%s|%d\n", loaded.c_str(), e.message.c_str(), e.dirty ? 1 : 0);
        return 0;
      },
      RunOptions{.asNobody = true});
  ASSERT_EQ(r.refused, "");
  // This load error carries an errno code and already names the file, so newMiniEditor shows it
  // without adding "read" and the path.
  EXPECT_EQ(r.out, "open " + p +
                       ": permission denied|Save failed: file could not be read; not overwriting "
                       "it|1\n");
  EXPECT_EQ(readFile("secret"), "text\n");
}

}  // namespace
}  // namespace kez

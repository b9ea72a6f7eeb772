/*
 * Checks the ncdu browser without a terminal or a file system: trees are built by hand, keys go in
 * through handleKey(), and the lines or whole screens it would draw come back as strings to
 * compare. Tree owns the entries and must outlive the browser, which is handed only the root
 * pointer. Columns, rows and the selection are set directly on the browser. Where the first
 * listing must be in weight order, sortChildren() is called first, because Tree keeps children in
 * the order they were added. Tests that feed several keys run them on one browser, so each step
 * starts from the state the last one left.
 */
#include "process/ncdu_browser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "frame/terminal.h"

namespace kez {
namespace {

// A tree made by hand, sums filled in as the scan would.
class Tree {
 public:
  ncduEntry* root(const std::string& name) { return add(nullptr, name, 0, 0, true); }
  // The new entry's own figures go into each ancestor at once, so the totals are right after every
  // call. Adding a file of 4096 disk bytes under d raises d and the root by 4096 bytes and one
  // item each. The parent must already hang in the tree, or the levels above it miss the sums.
  ncduEntry* add(ncduEntry* parent, const std::string& name, uint64_t disk, uint64_t size,
                 bool directory = false) {
    ncduEntry& e = entries_.emplace_back();
    e.name = name;
    e.disk = disk;
    e.size = size;
    e.directory = directory;
    e.parent = parent;
    if (parent) parent->children.push_back(&e);
    for (ncduEntry* p = parent; p; p = p->parent) {
      p->disk += disk;
      p->size += size;
      p->items += 1;
    }
    return &e;
  }

 private:
  // A deque, since emplace_back() leaves references to its elements valid; in a growing vector the
  // parent and children pointers would dangle.
  std::deque<ncduEntry> entries_;
};

std::vector<std::string> names(const ncduBrowser& b) {
  std::vector<std::string> out;
  for (size_t i = 0; i < b.entryCount(); ++i) out.push_back(b.entryAt(i).name);
  return out;
}

// The path gets columns - 5 characters, with "--- " before it and at least one space after. A
// longer path keeps both ends around "...", the odd character going to the tail: at 21 columns the
// room is 16, so 6 characters, the dots, then 7. Control bytes turn into "?", so that a name
// cannot send escape sequences to the terminal.
TEST(NcduBrowser, HeaderPath) {
  struct Row {
    std::string path;
    int columns;
    std::string want;
  } rows[] = {
      {"/home/user/projects/very/long/path", 20, "--- /home/...g/path "},
      {"/home/user/projects/very/long/path", 21, "--- /home/...ng/path "},
      {"/a", 12, "--- /a -----"},
      {"/abcdef", 12, "--- /abcdef "},
      {"/abcdefg", 12, "--- /a...fg "},
      {"/abcdef", 8, "--- /ab "},  // room 3: cut
      {"/abcdef", 3, "---"},
      {"/a\x1b[2Jb", 20, "--- /a?[2Jb --------"},
  };
  for (const Row& r : rows) {
    Tree t;
    ncduBrowser b(t.root(r.path), {});
    b.columns = r.columns;
    EXPECT_EQ(b.headerPath(), r.want) << r.path << " at " << r.columns;
  }
}

// The widths wanted here fit columns / 7: 11 cells at 80, 3 at 21, and no bar at 20. The filled
// part is rounded down, so 50 of 100 gives 5 cells of 5.5. The UINT64_MAX rows would go wrong if
// the weight were multiplied by the width in 64 bits, and 0 of 0 must not divide.
TEST(NcduBrowser, Graph) {
  struct Row {
    int columns;
    uint64_t weight, largest;
    std::string want;
  } rows[] = {
      {80, 50, 100, "[#####      ]"},
      {80, 100, 100, "[###########]"},
      {80, 0, 100, "[           ]"},
      {80, 0, 0, "[           ]"},
      {80, UINT64_MAX, UINT64_MAX, "[###########]"},
      {80, UINT64_MAX / 2, UINT64_MAX, "[#####      ]"},
      {80, 200, 100, "[###########]"},
      {21, 1, 1, "[###]"},
      {20, 1, 1, ""},
  };
  for (const Row& r : rows) {
    Tree t;
    ncduBrowser b(t.root("/"), {});
    b.columns = r.columns;
    EXPECT_EQ(b.graph(r.weight, r.largest), r.want)
        << r.weight << "/" << r.largest << " at " << r.columns;
  }
}

// The left text is 55 characters and the right one 10, so 66 columns is the least that holds both
// with a space between. At 65 the right text is dropped whole, and the line is not filled up with
// spaces.
TEST(NcduBrowser, Title) {
  struct Row {
    int columns;
    std::string want;
  } rows[] = {
      {80, "ncdu ~ Use the arrow keys to navigate, press ? for help" + std::string(15, ' ') +
               "[readonly]"},
      {66, "ncdu ~ Use the arrow keys to navigate, press ? for help [readonly]"},
      {65, "ncdu ~ Use the arrow keys to navigate, press ? for help"},
      {60, "ncdu ~ Use the arrow keys to navigate, press ? for help"},
      {10, "ncdu ~ Use"},
  };
  for (const Row& r : rows) {
    Tree t;
    ncduBrowser b(t.root("/"), {});
    b.columns = r.columns;
    EXPECT_EQ(b.padded("ncdu ~ Use the arrow keys to navigate, press ? for help", "[readonly]"),
              r.want)
        << r.columns;
  }
}

// "/.." stands above the "/" of the names with and without bars, in both
// unit systems, and failed and control-character names show as such.
TEST(NcduBrowser, EntryLines) {
  struct Row {
    int columns;
    bool si;
    std::vector<std::string> want;
  } rows[] = {
      {80,
       false,
       {std::string(26, ' ') + "/..", "    2.0 KiB [###########] /!sub",
        "    1.0 KiB [#####      ]  a?b"}},
      {20, false, {std::string(13, ' ') + "/..", "    2.0 KiB  /!sub", "    1.0 KiB   a?b"}},
      {20, true, {std::string(12, ' ') + "/..", "    2.0 kB  /!sub", "    1.0 kB   a?b"}},
      {12, false, {std::string(12, ' '), "    2.0 KiB ", "    1.0 KiB "}},
  };
  for (const Row& r : rows) {
    Tree t;
    ncduEntry* root = t.root("/r");
    ncduEntry* dir = t.add(root, "d", 0, 0, true);
    ncduEntry* sub = t.add(dir, "sub", 2000, 2000, true);
    sub->failed = true;
    t.add(dir, "a\nb", 1000, 1000);
    ncduOptions o;
    o.si = r.si;
    ncduBrowser b(root, o);
    b.columns = r.columns;
    b.selection = 0;
    // Enter goes into d, the root's only child. Below the root the list starts with "..", which
    // gives the first wanted line of each row.
    EXPECT_FALSE(b.handleKey(10));
    ASSERT_EQ(b.current, dir);
    std::vector<std::string> got;
    for (size_t i = 0; i < b.entryCount(); ++i) got.push_back(b.entryLine(b.entryAt(i), 2000));
    EXPECT_EQ(got, r.want) << r.columns << (r.si ? " si" : "");
    // At 12 columns the lines end before the names begin, so there are no positions to compare.
    if (r.columns > 12) {
      EXPECT_EQ(got[0].find("/.."), got[1].find("/!sub"));
    }
  }
}

// A key for the order already in use flips the direction, while changing between weight and name
// keeps it. So the first "s" reverses, since weight order is the start, and the "n" after it lists
// names downwards. c and d weigh the same by either measure, which shows that the sort is stable:
// they keep their order even when the direction is reversed.
TEST(NcduBrowser, SortSequence) {
  Tree t;
  ncduEntry* root = t.root("/r");
  t.add(root, "a", 100, 300);
  t.add(root, "b", 300, 100);
  t.add(root, "c", 200, 200);
  t.add(root, "d", 200, 200);
  ncduBrowser b(root, {});
  b.sortChildren();
  struct Step {
    int key;
    std::vector<std::string> want;
  } steps[] = {
      {'s', {"a", "c", "d", "b"}},  // lightest first
      {'n', {"d", "c", "b", "a"}},  // the reverse flag carried into names
      {'n', {"a", "b", "c", "d"}},  // names ascending again
      {'s', {"b", "c", "d", "a"}},  // heaviest first, ties in their last order
      {'a', {"a", "c", "d", "b"}},  // apparent sizes
      {'s', {"b", "c", "d", "a"}},
  };
  EXPECT_EQ(names(b), (std::vector<std::string>{"b", "c", "d", "a"}));
  b.selection = 2;
  for (const Step& s : steps) {
    EXPECT_FALSE(b.handleKey(s.key));
    EXPECT_EQ(names(b), s.want) << char(s.key);
    EXPECT_EQ(b.selection, 2);  // sorting never moves the selection
  }
}

TEST(NcduBrowser, Moves) {
  Tree t;
  ncduEntry* root = t.root("/r");
  ncduEntry* big = t.add(root, "big", 10, 10, true);
  for (int i = 0; i < 30; ++i) t.add(big, std::string("f").append(std::to_string(100 + i)), 1, 1);
  t.add(root, "small", 5, 5, true);
  t.add(root, "file", 1, 1);
  ncduBrowser b(root, {});
  b.sortChildren();
  ASSERT_EQ(names(b), (std::vector<std::string>{"big", "small", "file"}));
  // Inside big there are 31 entries, ".." and 30 files, so the last index is 30. A page is 20
  // entries here: from 0 the selection goes to 20, then 40 is held at 30, and one page up gives
  // 10. Leaving a directory selects it in its parent, as small at index 1 shows.
  struct Step {
    int key;
    int64_t selection;
    std::string current;
  } steps[] = {
      {'j', 1, "/r"},
      {editorKeyDown, 2, "/r"},
      {'j', 2, "/r"},
      {10, 2, "/r"},  // a file: nothing
      {editorKeyHome, 0, "/r"},
      {'k', 0, "/r"},
      {13, 0, "big"},  // ".." selected
      {editorKeyPageDown, 20, "big"},
      {editorKeyPageDown, 30, "big"},
      {editorKeyPageUp, 10, "big"},
      {editorKeyEnd, 30, "big"},
      {'h', 0, "/r"},  // back with big selected
      {'j', 1, "/r"},
      {editorKeyRight, 0, "small"},
      {'l', 1, "/r"},  // Enter on "..": small selected
      {'l', 0, "small"},
      {editorKeyLeft, 1, "/r"},
      {'h', 1, "/r"},  // at the root: nothing
      {'x', 1, "/r"},
  };
  for (const Step& s : steps) {
    EXPECT_FALSE(b.handleKey(s.key));
    EXPECT_EQ(b.selection, s.selection) << s.key;
    EXPECT_EQ(b.current->name, s.current) << s.key;
  }
}

// An empty root has no entry at all, not even "..", so the moves must hold the selection at 0
// rather than let it reach -1. handleKey() returns true only when the browser is to end, here on
// "q" with the key list hidden and on 3, which is Ctrl-C.
TEST(NcduBrowser, EmptyRootAndEnding) {
  Tree t;
  ncduBrowser b(t.root("/empty"), {});
  for (int key :
       std::vector<int>{'j', 'k', editorKeyDown, editorKeyUp, editorKeyPageDown, editorKeyPageUp,
                        editorKeyHome, editorKeyEnd, 10, 13, 'l', 'h', 's', 'n', 'a', 'a'}) {
    EXPECT_FALSE(b.handleKey(key));
    EXPECT_EQ(b.selection, 0) << key;
    EXPECT_EQ(b.current, b.root);
  }
  EXPECT_FALSE(b.handleKey('?'));
  EXPECT_TRUE(b.helpShown);
  EXPECT_FALSE(b.handleKey('q'));  // only hides the key list
  EXPECT_FALSE(b.helpShown);
  EXPECT_TRUE(b.handleKey('q'));
  EXPECT_TRUE(b.handleKey(3));
}

// One whole screen, exactly, on a small terminal.
TEST(NcduBrowser, Frame) {
  Tree t;
  ncduEntry* root = t.root("/r");
  ncduEntry* d = t.add(root, "d", 4096, 4000, true);
  t.add(d, "x", 4096, 100);
  t.add(root, "f", 0, 5000);
  ncduBrowser b(root, {});
  b.sortChildren();
  b.rows = 6;
  b.columns = 44;
  // frame() writes the clamped selection back, and the later frames build on it.
  b.selection = 5;  // clamped to the last entry
  EXPECT_EQ(b.frame(),
            "\x1b[H\x1b[2J\x1b[7m"
            "ncdu ~ Use the arrow keys to navigate, press"
            "\x1b[m\r\n"
            "--- /r " +
                std::string(37, '-') + "\r\n" +
                "    8.0 KiB [######] /d\r\n"
                "\x1b[7m    0.0   B [      ]  f" +
                std::string(21, ' ') +
                "\x1b[m\r\n"
                "\r\n"
                "\x1b[6;1H\x1b[7m*Total disk usage:   8.0 KiB   Apparent size\x1b[m");
  EXPECT_EQ(b.selection, 1);
  // By apparent size f (5000) now comes before d (4000 + 100), so the selection, still 1, stands
  // on d in the last frame.
  EXPECT_FALSE(b.handleKey('a'));
  EXPECT_FALSE(b.handleKey('?'));
  b.rows = 5;
  EXPECT_EQ(b.frame(),
            "\x1b[H\x1b[2J\x1b[7m"
            "ncdu ~ Use the arrow keys to navigate, press"
            "\x1b[m\r\n"
            "--- /r " +
                std::string(37, '-') + "\r\n" +
                "\r\n"
                "   up, down, j, k      move the selection\r\n"
                "\x1b[5;1H\x1b[7m Total disk usage:   8.0 KiB  *Apparent size\x1b[m");
  // With the key list open any key closes it, even one without a meaning of its own.
  EXPECT_FALSE(b.handleKey('z'));
  b.columns = 100;
  b.rows = 4;  // a list of one row, scrolled to the selection
  EXPECT_EQ(
      b.frame(),
      "\x1b[H\x1b[2J\x1b[7m"
      "ncdu ~ Use the arrow keys to navigate, press ? for help" +
          std::string(35, ' ') + "[readonly]\x1b[m\r\n--- /r " + std::string(93, '-') +
          "\r\n\x1b[7m    4.0 KiB [###########   ] /d" + std::string(69, ' ') +
          "\x1b[m\r\n\x1b[4;1H\x1b[7m Total disk usage:   8.0 KiB  *Apparent size:   8.9 KiB   "
          "Items: 3" +
          std::string(34, ' ') + "\x1b[m");
  EXPECT_EQ(b.firstVisible, 1);
}

}  // namespace
}  // namespace kez

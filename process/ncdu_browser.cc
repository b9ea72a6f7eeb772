/*
 * Shows a scanned directory tree on the terminal and walks it with the keyboard. The loop in run
 * draws, waits for a key and hands it to handleKey, which changes plain state: the current
 * directory, the selection, the sort order and the options. Drawing then composes the next screen
 * from that state, and frame also corrects the selection and the scroll position. Sorting reorders
 * the child pointers inside the tree itself, so selection, an index into the listing, means
 * something only together with the present order. Above the children of any directory but the root
 * stands a made-up ".." entry, which shifts their indexes by one.
 */
#include "process/ncdu_browser.h"

#include <algorithm>
#include <utility>

#include "frame/output.h"
#include "frame/terminal.h"
#include "frame/terminal_guard.h"

namespace kez {

namespace {

constexpr std::string_view kTitle = "ncdu ~ Use the arrow keys to navigate, press ? for help";
constexpr std::string_view kReadOnly = "[readonly]";

// Twelve rows, so the list area shows them all from 15 terminal rows up; on a shorter screen
// drawHelp drops the last ones.
constexpr std::string_view kHelpLines[] = {
    "",
    "   up, down, j, k      move the selection",
    "   right, enter, l     open the selected directory",
    "   left, h             go to the parent directory",
    "   n                   sort by name",
    "   s                   sort by size (again to reverse)",
    "   a                   switch between disk usage and apparent size",
    "   q                   quit",
    "",
    "   This browser never deletes or modifies anything.",
    "",
    "   Press any key to return.",
};

// The terminal is written to whatever happens: a terminal that takes no
// more output must not keep the browser from ending and restoring it.
void writeScreen(std::string_view data) {
  Error ignored = writeAll(1, data, stdName(1));
  (void)ignored;
}

// Leaves the alternate screen and shows the cursor again when run is left,
// before the terminal settings are restored.
struct ScreenLeaver {
  ~ScreenLeaver() { writeScreen("\x1b[?1049l\x1b[?25h"); }
};

// Widths count bytes. Zero or a negative width empties the string, where a bare cast to size_t
// would turn a negative one into a huge limit.
void cutTo(std::string& s, int width) {
  size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  if (s.size() > w) s.resize(w);
}

void fillTo(std::string& s, int width, char c) {
  size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  if (s.size() < w) s.append(w - s.size(), c);
}

}  // namespace

// The test is on the unsigned value: where char is signed, bytes from 128 up would compare below
// 32, and the letters of UTF-8 names would turn into "?".
std::string ncduPrintable(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) c = '?';
  }
  return out;
}

// The children are left in the order they came in; run sorts them before its first draw, and
// whoever drives the keys without run has to call sortChildren first. The made-up entry is
// recognised by its address, not by its name.
ncduBrowser::ncduBrowser(ncduEntry* r, ncduOptions o) : root(r), current(r), options(std::move(o)) {
  up_.name = "..";
  up_.directory = true;
}

size_t ncduBrowser::entryCount() const {
  return current->children.size() + (current->parent ? 1 : 0);
}

// Needs i below entryCount(). Under a parent, 0 is ".." and 3 is children[2]; in the root, 3 is
// children[3].
const ncduEntry& ncduBrowser::entryAt(size_t i) const {
  if (current->parent) {
    if (i == 0) return up_;
    --i;
  }
  return *current->children[i];
}

Error ncduBrowser::run(RawModeGuard& restore) {
  // The handler makes an exception unwind through the guards, which are
  // destroyed in reverse order: first the screen, while the settings guard
  // (the caller's, which outlives this) still catches the ending signals,
  // then the settings.
  try {
    // Raw mode, and the first screen, only once the group has the terminal:
    // a job started in the background waits as a stopped job.
    if (Error e = restore.takeMode()) return e;
    // Made only after takeMode has succeeded, so a failure there leaves the screen untouched.
    ScreenLeaver leave;
    writeScreen("\x1b[?1049h\x1b[?25l");
    sortChildren();
    for (;;) {
      draw();
      Result<int> key = restore.readKey();
      if (key.ok() && key.value == RawModeGuard::kCameBack) {
        // Back from a stop, which left the alternate screen, or from the
        // background.
        writeScreen("\x1b[?1049h\x1b[?25l");
        // Nothing was typed, so handleKey is passed over and the loop redraws the same state.
        continue;
      }
      if (!key.ok()) return {};  // the end of input ends the browser like "q"
      if (handleKey(key.value)) return {};
    }
  } catch (...) {
    throw;
  }
}

bool ncduBrowser::handleKey(int key) {
  if (helpShown) {
    // The key that closes the help is used up by it: "q" here returns to the list and does not
    // quit.
    helpShown = false;
    return false;
  }
  switch (key) {
    case 'q':
    // 3 is the byte that Ctrl-C sends.
    case 3: return true;
    case '?': helpShown = true; break;
    case 10:
    case 13:
    case 'l':
    case editorKeyRight: descend(); break;
    case 'h':
    case editorKeyLeft: ascend(); break;
    case 'j':
    case editorKeyDown: move(1); break;
    case 'k':
    case editorKeyUp: move(-1); break;
    // One row less than a page, so that a row of the old view stays visible: 24 terminal rows list
    // 21 entries and move by 20.
    case editorKeyPageDown: move(listHeight() - 1); break;
    case editorKeyPageUp: move(-(listHeight() - 1)); break;
    case editorKeyHome: selection = 0; break;
    case editorKeyEnd:
      selection = std::max<int64_t>(static_cast<int64_t>(entryCount()) - 1, 0);
      break;
    case 'a':
      // The new measure can change the order by size. The selection keeps its row, not its entry,
      // here as for the sort keys.
      options.apparent = !options.apparent;
      sortChildren();
      break;
    case 's':
      // Coming from name order this starts with the heaviest first; only a press while already
      // sorted by size turns the order round.
      reverse = sortBySize ? !reverse : false;
      sortBySize = true;
      sortChildren();
      break;
    case 'n':
      reverse = sortBySize ? reverse : false;
      sortBySize = false;
      sortChildren();
      break;
    default: break;
  }
  return false;
}

// The lower bound is checked last: in an empty list last is -1, and the selection must still end
// at 0.
void ncduBrowser::move(int64_t by) {
  int64_t last = static_cast<int64_t>(entryCount()) - 1;
  selection += by;
  if (selection > last) selection = last;
  if (selection < 0) selection = 0;
}

// Entries that compare equal keep their earlier order, so equal weights stay sorted by name after
// a switch from name to size.
void ncduBrowser::sortChildren() {
  std::vector<ncduEntry*>& c = current->children;
  const bool apparent = options.apparent;
  if (sortBySize) {
    if (reverse)
      std::stable_sort(c.begin(), c.end(), [apparent](const ncduEntry* a, const ncduEntry* b) {
        return a->weight(apparent) < b->weight(apparent);
      });
    else
      std::stable_sort(c.begin(), c.end(), [apparent](const ncduEntry* a, const ncduEntry* b) {
        return a->weight(apparent) > b->weight(apparent);
      });
  } else {
    if (reverse)
      std::stable_sort(c.begin(), c.end(),
                       [](const ncduEntry* a, const ncduEntry* b) { return a->name > b->name; });
    else
      std::stable_sort(c.begin(), c.end(),
                       [](const ncduEntry* a, const ncduEntry* b) { return a->name < b->name; });
  }
}

void ncduBrowser::descend() {
  if (selection < 0 || static_cast<size_t>(selection) >= entryCount()) return;
  const ncduEntry& e = entryAt(static_cast<size_t>(selection));
  if (&e == &up_) {
    ascend();
    return;
  }
  if (!e.directory || e.symlink) return;
  // The same entry as e, fetched again because entryAt gives only a const reference; the
  // subtraction takes out the ".." row.
  current = current->children[static_cast<size_t>(selection) - (current->parent ? 1 : 0)];
  selection = 0;
  firstVisible = 0;
  // The order may have changed since this directory was last shown, if it ever was.
  sortChildren();
}

void ncduBrowser::ascend() {
  if (!current->parent) return;
  ncduEntry* left = current;
  current = current->parent;
  selection = 0;
  firstVisible = 0;
  // Has to come before the search below, as the position found must be the one in the new order.
  // The child at index 2 becomes selection 3 when ".." stands above it.
  sortChildren();
  const std::vector<ncduEntry*>& c = current->children;
  auto it = std::find(c.begin(), c.end(), left);
  if (it != c.end()) selection = (it - c.begin()) + (current->parent ? 1 : 0);
}

void ncduBrowser::draw() {
  // Asked anew for each screen, so a resized terminal is picked up at the next draw.
  TerminalDimensions d = terminalDimensions(1);
  if (d.ok) {
    rows = d.rows;
    columns = d.cols;
  } else {
    rows = 24;
    columns = 80;
  }
  writeScreen(frame());
}

std::string ncduBrowser::frame() {
  const int64_t count = static_cast<int64_t>(entryCount());
  const int64_t height = listHeight();
  if (selection >= count) selection = std::max<int64_t>(count - 1, 0);
  if (selection < 0) selection = 0;
  // Scrolls no further than needed: with 21 rows from 0, selection 25 makes 5 the first visible
  // entry, which puts it on the bottom row.
  if (selection < firstVisible) firstVisible = selection;
  if (selection >= firstVisible + height) firstVisible = selection - height + 1;

  std::string out = "\x1b[H\x1b[2J\x1b[7m";
  out += padded(kTitle, kReadOnly);
  out += "\x1b[m\r\n";
  out += headerPath();
  out += "\r\n";
  out += helpShown ? drawHelp() : drawList();
  // The footer is placed by row number and gets no line end, which on the last row would scroll
  // the title away.
  out += strf("\x1b[%d;1H\x1b[7m", rows);
  out += footer();
  out += "\x1b[m";
  return out;
}

// The right part needs at least one space before it. The title has 55 bytes and its mark 10, so
// both show from 66 columns, the title alone from 55 to 65, and a cut title below that.
std::string ncduBrowser::padded(std::string_view left, std::string_view right) const {
  const size_t width = columns > 0 ? static_cast<size_t>(columns) : 0;
  std::string out(left);
  if (width >= left.size() + right.size() + 1) {
    fillTo(out, columns - static_cast<int>(right.size()), ' ');
    out += right;
  } else if (width < left.size()) {
    out.resize(width);
  }
  return out;
}

std::string ncduBrowser::headerPath() const {
  std::string p = ncduPrintable(current->path());
  // The 5 are "--- " and the space after the path. At 80 columns the room is 75, and a longer path
  // keeps 36 bytes at each end around "...".
  const size_t room = columns > 5 ? static_cast<size_t>(columns - 5) : 0;
  if (p.size() > room) {
    if (room > 3) {
      size_t head = (room - 3) / 2;
      size_t tail = room - head - 3;
      p = p.substr(0, head) + "..." + p.substr(p.size() - tail);
    } else {
      p.resize(room);
    }
  }
  std::string out = "--- ";
  out += p;
  out += ' ';
  fillTo(out, columns, '-');
  cutTo(out, columns);
  return out;
}

// At 80 columns the bar is 11 cells, and half the largest weight fills 5, rounded down. The cap at
// w keeps w - filled from wrapping below zero; a largest of 0 gives an empty bar, and fewer than
// 21 columns give none.
std::string ncduBrowser::graph(uint64_t weight, uint64_t largest) const {
  const int barWidth = columns / 7;
  if (barWidth < 3) return "";
  const uint64_t w = static_cast<uint64_t>(barWidth);
  uint64_t filled = 0;
  if (largest > 0) {
    // The product of two 64-bit numbers needs 128 bits.
    unsigned __int128 product = static_cast<unsigned __int128>(weight) * w;
    filled = static_cast<uint64_t>(std::min<unsigned __int128>(product / largest, w));
  }
  std::string out = "[";
  out.append(filled, '#');
  out.append(w - filled, ' ');
  out += ']';
  return out;
}

std::string ncduBrowser::entryLine(const ncduEntry& e, uint64_t largest) const {
  std::string out;
  if (&e == &up_) {
    const int barWidth = columns / 7;
    // The size field's own width, so that "/.." stands above the names in
    // either unit system.
    const size_t sizeWidth = ncduSize(0, options.si).size();
    out = "  ";
    out.append(sizeWidth, ' ');
    out += ' ';
    // Two more than the bar, for its brackets.
    if (barWidth >= 3) out.append(static_cast<size_t>(barWidth) + 2, ' ');
    out += " /..";
  } else {
    const uint64_t w = e.weight(options.apparent);
    out = "  ";
    out += ncduSize(w, options.si);
    out += ' ';
    out += graph(w, largest);
    out += ' ';
    out += e.directory ? '/' : ' ';
    if (e.failed) out += '!';
    out += ncduPrintable(e.name);
  }
  cutTo(out, columns);
  return out;
}

std::string ncduBrowser::drawList() const {
  // Taken over all the children, not just the visible ones, so the bars keep their scale while the
  // list scrolls.
  uint64_t largest = 0;
  for (const ncduEntry* c : current->children)
    largest = std::max(largest, c->weight(options.apparent));
  const size_t count = entryCount();
  std::string out;
  for (int row = 0; row < listHeight(); ++row) {
    int64_t i = firstVisible + row;
    if (i >= 0 && static_cast<size_t>(i) < count) {
      std::string line = entryLine(entryAt(static_cast<size_t>(i)), largest);
      if (i == selection) {
        out += "\x1b[7m";
        // Filled up so that the reverse video spans the whole row.
        fillTo(line, columns, ' ');
        out += line;
        out += "\x1b[m";
      } else {
        out += line;
      }
    }
    out += "\r\n";
  }
  return out;
}

std::string ncduBrowser::drawHelp() const {
  std::string out;
  for (int row = 0; row < listHeight(); ++row) {
    if (static_cast<size_t>(row) < std::size(kHelpLines)) {
      std::string line(kHelpLines[row]);
      cutTo(line, columns);
      out += line;
    }
    out += "\r\n";
  }
  return out;
}

// The totals are those of the scanned root, whichever directory is shown. The star marks the
// measure that the sizes and bars use now.
std::string ncduBrowser::footer() const {
  std::string out = strf("%sTotal disk usage: %s  %sApparent size: %s   Items: %lld",
                         options.apparent ? " " : "*", ncduSize(root->disk, options.si).c_str(),
                         options.apparent ? "*" : " ", ncduSize(root->size, options.si).c_str(),
                         static_cast<long long>(root->items));
  fillTo(out, columns, ' ');
  cutTo(out, columns);
  return out;
}

}  // namespace kez

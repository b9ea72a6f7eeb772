#include "process/mini_editor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "frame/accounts.h"
#include "frame/files.h"
#include "frame/output.h"
#include "frame/terminal.h"
#include "frame/terminal_guard.h"

namespace kez {

namespace {

constexpr int kCtrlK = 11;
constexpr int kCtrlQ = 17;
constexpr int kCtrlS = 19;
constexpr int kCtrlX = 24;

constexpr std::string_view kHelpLine = "^S Save  ^X Exit  ^K Cut line";
constexpr std::string_view kUnsavedQuestion = "Unsaved changes: ^S save, ^X again to discard";

// Control bytes of a name or an error text would reach the terminal as
// commands; the status and message lines leave them out, as text rows do.
std::string withoutControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 32) out.push_back(c);
  return out;
}

// Writes the frame whole; a terminal that takes no more output is left
// alone, so that the editor can still be left and the terminal restored.
void writeScreen(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(1, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Error writeInPlace(const std::string& path, std::string_view data) {
  Result<UniqueFd> file = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!file.ok()) return file.err;
  const int fd = file.value.release();  // closed here, to report its error
  Error e = writeAll(fd, data, path);
  if (::close(fd) != 0 && !e) e = Error::fromErrno("close", path);
  return e;
}

// Clears the screen when run is left, before the terminal settings are
// restored.
struct ScreenClearer {
  ~ScreenClearer() { writeScreen("\x1b[2J\x1b[H"); }
};

}  // namespace

std::vector<std::string> splitEditorLines(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t pos = 0;;) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(pos));
      break;
    }
    lines.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string joinEditorLines(const std::vector<std::string>& lines) {
  size_t total = 0;
  for (const std::string& l : lines) total += l.size() + 1;
  std::string out;
  out.reserve(total);
  for (const std::string& l : lines) {
    out += l;
    out.push_back('\n');
  }
  return out;
}

miniEditor newMiniEditor(const std::string& filename) {
  miniEditor e;
  e.message = kHelpLine;
  e.filename = filename;
  e.lines.clear();
  if (!filename.empty()) {
    Result<std::string> text = readSmallFile(filename, kEditorFileLimit);
    if (text.ok()) {
      e.lines = splitEditorLines(text.value);
    } else if (text.err.code() != ENOENT) {
      // readSmallFile names no file when it refuses a large one.
      Error err = text.err.code() == 0 ? Error::wrap("read " + filename, text.err) : text.err;
      e.message = err.str();
      e.unreadable = true;
    }
  }
  if (e.lines.empty()) e.lines.emplace_back();
  return e;
}

Error miniEditor::run() {
  // The handler makes an exception unwind through the guards, which clear
  // the screen and then restore the settings; without it the process would
  // end with the terminal still raw.
  try {
    // A signal may cut a frame short, so its way out also turns the cursor
    // and the wrap back on.
    RawModeGuard restore(0, rawSettings, "\x1b[2J\x1b[H\x1b[?7h\x1b[?25h");
    // Raw mode, and the first screen, only once the group has the terminal:
    // a job started in the background waits as a stopped job.
    if (Error e = restore.takeMode()) return Error::wrap("stdin is not a terminal", e);
    ScreenClearer clear;
    TerminalDimensions d = terminalDimensions(0);
    if (d.ok) {
      rows = d.rows;
      cols = d.cols;
    }
    // Back from a stop or the background: the screen was left and may have
    // changed size.
    auto resized = [&] {
      TerminalDimensions now = terminalDimensions(0);
      if (now.ok) {
        rows = now.rows;
        cols = now.cols;
      }
      scroll();
    };
    for (;;) {
      refresh();
      // Back from a stop or from the background, where nothing is drawn
      // until the group has the terminal again.
      Result<int> key = restore.readKey();
      if (key.ok() && key.value == RawModeGuard::kCameBack) {
        resized();
        continue;
      }
      if (!key.ok()) {
        if (!confirming) return key.err;
        key.value = 0;  // the question takes a failed read as a key that changes nothing
      }
      if (dispatchKey(key.value)) return {};
    }
  } catch (...) {
    throw;
  }
}

bool miniEditor::dispatchKey(int key) {
  if (confirming) {
    confirming = false;
    switch (key) {
      case kCtrlX:
      case kCtrlQ: return true;
      case kCtrlS: return save().ok();
      default: handleKey(key); return false;
    }
  }
  switch (key) {
    case kCtrlK: cutLine(); return false;
    case kCtrlS: {
      // The outcome is on the message line.
      Error ignored = save();
      (void)ignored;
      return false;
    }
    case kCtrlX:
    case kCtrlQ:
      if (!dirty) return true;
      message = kUnsavedQuestion;
      confirming = true;
      return false;
    default: handleKey(key); return false;
  }
}

void miniEditor::handleKey(int key) {
  const int64_t last = static_cast<int64_t>(lines.size()) - 1;
  auto length = [this](int64_t r) { return static_cast<int64_t>(lines[r].size()); };
  auto limitCol = [&] { col = std::min(col, length(row)); };
  switch (key) {
    case 8:
    case 127: backspace(); break;
    case 10:
    case 13: newline(); break;
    case editorKeyUp:
      if (row > 0) {
        --row;
        limitCol();
      }
      break;
    case editorKeyDown:
      if (row < last) {
        ++row;
        limitCol();
      }
      break;
    case editorKeyLeft:
      if (col > 0) {
        --col;
      } else if (row > 0) {
        --row;
        col = length(row);
      }
      break;
    case editorKeyRight:
      if (col < length(row)) {
        ++col;
      } else if (row < last) {
        ++row;
        col = 0;
      }
      break;
    case editorKeyHome: col = 0; break;
    case editorKeyEnd: col = length(row); break;
    case editorKeyPageUp:
      row = std::max<int64_t>(0, row - (rows - 2));
      limitCol();
      break;
    case editorKeyPageDown:
      row = std::min(last, row + (rows - 2));
      limitCol();
      break;
    default:
      if (key >= 32 && key <= 126) {
        lines[row].insert(static_cast<size_t>(col), 1, static_cast<char>(key));
        ++col;
        dirty = true;
      }
      break;
  }
  scroll();
}

void miniEditor::backspace() {
  if (col > 0) {
    lines[row].erase(static_cast<size_t>(col - 1), 1);
    --col;
    dirty = true;
  } else if (row > 0) {
    std::string& prev = lines[row - 1];
    col = static_cast<int64_t>(prev.size());
    prev += lines[row];
    lines.erase(lines.begin() + row);
    --row;
    dirty = true;
  }
}

void miniEditor::newline() {
  std::string& cur = lines[row];
  std::string rest = cur.substr(static_cast<size_t>(col));
  cur.resize(static_cast<size_t>(col));
  lines.insert(lines.begin() + row + 1, std::move(rest));
  ++row;
  col = 0;
  dirty = true;
}

void miniEditor::cutLine() {
  if (lines.size() == 1) {
    lines[0].clear();
    col = 0;
  } else {
    lines.erase(lines.begin() + row);
    row = std::min(row, static_cast<int64_t>(lines.size()) - 1);
    col = std::min(col, static_cast<int64_t>(lines[row].size()));
  }
  dirty = true;
  scroll();
}

Error miniEditor::save() {
  if (filename.empty()) {
    message = "Cannot save: start nano with a filename";
    return Error::text("no filename");
  }
  Error e = unreadable ? Error::text("file could not be read; not overwriting it")
                       : writeInPlace(filename, joinEditorLines(lines));
  if (e) {
    message = "Save failed: " + e.str();
    return e;
  }
  dirty = false;
  message = strf("Wrote %zu lines", lines.size());
  return {};
}

void miniEditor::scroll() {
  if (row < rowOffset) rowOffset = row;
  if (row >= rowOffset + rows - 2) rowOffset = row - rows + 3;
  if (col < colOffset) colOffset = col;
  if (col >= colOffset + cols) colOffset = col - cols + 1;
}

std::string miniEditor::screen() const {
  const size_t width = static_cast<size_t>(cols);
  std::string s = "\x1b[?25l\x1b[?7l";
  for (int y = 1; y <= rows - 2; ++y) {
    s += strf("\x1b[%d;1H", y);
    const int64_t i = y - 1 + rowOffset;
    if (i < static_cast<int64_t>(lines.size())) {
      std::string_view line = lines[i];
      size_t from = std::min(static_cast<size_t>(colOffset), line.size());
      for (char c : line.substr(from, width)) {
        if (c == '\t') {
          s += "    ";
        } else if (static_cast<unsigned char>(c) >= 32) {
          s.push_back(c);
        }
      }
    } else {
      s += "~";
    }
    s += "\x1b[K";
  }

  std::string title = " kez nano ";
  if (!filename.empty()) title += "- " + filename;
  if (dirty) title += " [modified]";
  title = withoutControls(title).substr(0, width);
  s += strf("\x1b[%d;1H", rows - 1);
  s += "\x1b[7m";
  s += title;
  s.append(width - title.size(), ' ');
  s += "\x1b[m";

  s += strf("\x1b[%d;1H", rows);
  s += withoutControls(message).substr(0, width);
  s += "\x1b[K";

  s += strf("\x1b[%lld;%lldH\x1b[?7h\x1b[?25h", static_cast<long long>(row - rowOffset + 1),
            static_cast<long long>(col - colOffset + 1));
  return s;
}

void miniEditor::refresh() const { writeScreen(screen()); }

}  // namespace kez

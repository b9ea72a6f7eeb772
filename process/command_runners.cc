/*
 * Prepares environment lists, option values and xargs items, and runs one program to its end. The
 * splitter is the part that keeps state: feed hands each block to the reader of its mode, which
 * gives finished items to the sink and keeps an unfinished one in the object, so finish has to
 * follow the last block. The shorter runCommand only builds the argument slots; the other looks
 * the program up, starts it and waits, and a failure at any of these steps ends in the caller's
 * ProgramFailure.
 */
#include "process/command_runners.h"

#include <sys/stat.h>

#include "frame/output.h"

namespace kez {

void removeEnvironment(std::vector<std::string>& list, std::string_view name) {
  std::erase_if(list, [&](const std::string& entry) {
    // The size test comes first and keeps the index inside the entry. For the name "A", "A=1"
    // goes, while "AB=2" and a bare "A" stay.
    return entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name);
  });
}

void setEnvironment(std::vector<std::string>& list, std::string_view assignment) {
  // Without a "=" the whole text is the name. The removal runs before the copy is made, so
  // assignment must not point into an entry of list.
  removeEnvironment(list, assignment.substr(0, assignment.find('=')));
  list.emplace_back(assignment);
}

bool executableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

OptionArgumentResult optionArgument(const Args& args, size_t index, std::string_view shortName,
                                    std::string_view longName) {
  OptionArgumentResult r;
  const std::string& arg = args[index];
  for (std::string_view name : {shortName, longName}) {
    if (arg == name) {
      if (index + 1 >= args.size()) return r;
      r.value = args[index + 1];
      r.next = index + 2;
      r.ok = true;
      return r;
    }
    bool isLong = name.starts_with("--");
    // For a long name the next character must be "=", which refuses "--max-args7"; for a short one
    // the rest is the value, so "-n5" gives "5".
    if (!arg.starts_with(name) || (isLong && arg[name.size()] != '=')) continue;
    r.value = arg.substr(name.size() + (isLong ? 1 : 0));
    r.next = index + 1;
    r.ok = true;
    return r;
  }
  return r;
}

namespace {

bool endsPlainRun(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\'' || c == '"' || c == '\\';
}

}  // namespace

void XargsSplitter::feed(std::string_view bytes, const Sink& sink) {
  switch (mode_) {
    case Mode::kWords: return feedWords(bytes, sink);
    case Mode::kLines: return feedLines(bytes, sink);
    case Mode::kNull: return feedNull(bytes, sink);
  }
}

void XargsSplitter::endItem(const Sink& sink) {
  // The sink gets a view of item_, so the clearing has to wait until it returns.
  sink(item_);
  item_.clear();
  pending_ = false;
}

void XargsSplitter::feedWords(std::string_view text, const Sink& sink) {
  const size_t n = text.size();
  size_t i = 0;
  // A backslash that ended the previous block takes this block's first byte, even a quote or a
  // blank. An empty block leaves the escape waiting.
  if (escape_ && n > 0) {
    item_.push_back(text[i++]);
    escape_ = false;
  }
  while (i < n) {
    if (quote_ != 0) {
      const size_t close = text.find(quote_, i);
      item_.append(text.substr(i, close == std::string_view::npos ? n - i : close - i));
      // The partner is not in this block: quote_ stays set, and the next call goes on inside the
      // quote.
      if (close == std::string_view::npos) return;
      quote_ = 0;
      i = close + 1;
      continue;
    }
    const char c = text[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
        if (pending_) endItem(sink);
        ++i;
        break;
      case '\'':
      case '"':
        quote_ = c;
        pending_ = true;
        ++i;
        break;
      case '\\':
        pending_ = true;
        if (i + 1 < n) {
          item_.push_back(text[i + 1]);
        } else {
          escape_ = true;  // the byte it takes is in the next block
        }
        // With the backslash as the last byte this steps one past n, which still ends the loop.
        i += 2;
        break;
      default: {
        // Finds the end of a run without special bytes. A run that touches the block's end is kept
        // in item_, since the next block may continue it.
        size_t end = i + 1;
        while (end < n && !endsPlainRun(text[end])) ++end;
        // A whole item inside this block goes out as it lies.
        if (!pending_ && end < n && (text[end] == ' ' || text[end] == '\t' || text[end] == '\n')) {
          sink(text.substr(i, end - i));
        } else {
          item_.append(text.substr(i, end - i));
          pending_ = true;
        }
        i = end;
      }
    }
  }
}

void XargsSplitter::feedLines(std::string_view text, const Sink& sink) {
  for (;;) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      item_.append(text);
      return;
    }
    std::string_view line = text.substr(0, nl);
    if (!item_.empty()) {
      item_.append(line);
      // Now line points into item_, which is why item_ is cleared only after the sink has run.
      line = item_;
    }
    const size_t b = line.find_first_not_of(" \t");
    if (b != std::string_view::npos) sink(line.substr(b, line.find_last_not_of(" \t") - b + 1));
    item_.clear();
    text.remove_prefix(nl + 1);
  }
}

void XargsSplitter::feedNull(std::string_view text, const Sink& sink) {
  for (;;) {
    const size_t z = text.find('\0');
    if (z == std::string_view::npos) {
      item_.append(text);
      return;
    }
    if (!item_.empty()) {
      item_.append(text.substr(0, z));
      sink(item_);
      item_.clear();
    } else if (z > 0) {
      sink(text.substr(0, z));
    }
    text.remove_prefix(z + 1);
  }
}

Error XargsSplitter::finish(const Sink& sink) {
  switch (mode_) {
    case Mode::kWords:
      if (quote_ != 0) {
        return Error::text(
            strf("unterminated %c quote in input; use -0 for data that contains them", quote_));
      }
      // A backslash at the very end has nothing to take: it stays itself.
      if (escape_) item_.push_back('\\');
      escape_ = false;
      if (pending_) endItem(sink);
      break;
    // An added newline ends a last line that had none. After a complete line it adds only an empty
    // line, which is dropped.
    case Mode::kLines: feedLines("\n", sink); break;
    case Mode::kNull:
      if (!item_.empty()) sink(item_);
      item_.clear();
      break;
  }
  return {};
}

Result<std::vector<std::string>> splitXargsInput(std::string_view text) {
  std::vector<std::string> items;
  XargsSplitter splitter(XargsSplitter::Mode::kWords);
  const XargsSplitter::Sink keep = [&](std::string_view item) { items.emplace_back(item); };
  splitter.feed(text, keep);
  if (Error e = splitter.finish(keep)) return e;
  return items;
}

bool runCommand(const std::vector<std::string>& args, const std::vector<std::string>* env,
                ProgramFailure* failure) {
  // args must hold at least the program's name, since args[0] is read without a check.
  std::vector<char*> slots = execSlots(args);
  return runCommand(args[0], slots.data(), env, failure);
}

bool runCommand(std::string_view name, char** slots, const std::vector<std::string>* env,
                ProgramFailure* failure) {
  *failure = ProgramFailure{};
  bool notFound = false;
  Result<std::string> path = findProgram(name, &notFound);
  if (path.ok()) {
    ProgramRequest request;
    request.path = std::move(path.value);
    request.slots = slots;
    request.env = env;
    Result<pid_t> pid = startProgram(request, &notFound);
    if (pid.ok()) {
      Result<int> end = waitProgram(pid.value);
      if (end.ok() && end.value == 0) return true;
      failure->err = end.err;
      failure->waitStatus = end.value;
      return false;
    }
    // A failed start is reported the same way as a failed lookup, and either call may have set
    // notFound.
    path.err = pid.err;
  }
  failure->err = path.err;
  failure->notFound = notFound;
  return false;
}

}  // namespace kez

// The pieces behind env, which and xargs: environment lists, the
// executable test of which, xargs' option values and input words, and one
// program run to its end by the shared start rules.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/applet.h"
#include "frame/error.h"
#include "process/program_start.h"

namespace kez {

// Drops every entry of list that begins with name followed by "=".
void removeEnvironment(std::vector<std::string>& list, std::string_view name);

// Replaces the entries for the name of assignment (its text before the first
// "=") by assignment itself, appended at the end.
void setEnvironment(std::vector<std::string>& list, std::string_view assignment);

// True when path (symbolic links followed) can be examined, is no directory
// and has at least one execute permission bit. Only the bits count, not
// whether this process may run the file.
bool executableFile(const std::string& path);

// The value of the option at args[index]: names are the short form ("-n")
// then the long one ("--max-args"). An argument equal to a name takes the
// next argument; a long name also matches "NAME=VALUE", a short one any
// argument it begins ("-n5"). ok is false when nothing matches or the value
// would be a next argument that does not exist.
struct OptionArgumentResult {
  std::string value;
  size_t next = 0;
  bool ok = false;
};
OptionArgumentResult optionArgument(const Args& args, size_t index, std::string_view shortName,
                                    std::string_view longName);

// xargs' input cut into items as it arrives, a block at a time, so that
// memory holds the item being read and not the input. Three ways to cut:
// - words: blanks and newlines end items, single and double quotes take
//   everything up to their partner literally, a backslash takes the next byte
//   literally (one at the very end of the input stays itself); quotes make
//   an item even when empty;
// - lines (-I): each line trimmed of blanks and tabs at both ends, empty
//   lines dropped; quotes and backslashes are data;
// - null (-0): the pieces between zero bytes, empty ones dropped.
// An item goes to the sink as soon as the byte that ends it has arrived;
// the view it gets lasts until the sink returns.
class XargsSplitter {
 public:
  enum class Mode { kWords, kLines, kNull };
  using Sink = std::function<void(std::string_view item)>;

  explicit XargsSplitter(Mode mode) : mode_(mode) {}
  // Cuts the next bytes of the input.
  void feed(std::string_view bytes, const Sink& sink);
  // The input ended: a pending item goes to the sink. Fails on a quote
  // without its partner: "unterminated Q quote in input; use -0 for data
  // that contains them".
  Error finish(const Sink& sink);

 private:
  void feedWords(std::string_view bytes, const Sink& sink);
  void feedLines(std::string_view bytes, const Sink& sink);
  void feedNull(std::string_view bytes, const Sink& sink);
  void endItem(const Sink& sink);

  Mode mode_;
  std::string item_;      // the item read so far
  bool pending_ = false;  // words: an item has begun, empty or not
  char quote_ = 0;        // words: inside a quote of this kind
  bool escape_ = false;   // words: a backslash ended the last block
};

// The items of the words way of XargsSplitter for a whole text.
Result<std::vector<std::string>> splitXargsInput(std::string_view text);

// Runs the program args names (looked up through this process's PATH as it
// is now) on this process's standard files with env as its whole
// environment (null: this process's), and waits for its end. True when it
// ended with status 0; otherwise *failure says why.
bool runCommand(const std::vector<std::string>& args, const std::vector<std::string>* env,
                ProgramFailure* failure);
// The same for a command of many words: name is the program's, slots the
// words in execSlots' layout (program_start.h), which the start may
// overwrite.
bool runCommand(std::string_view name, char** slots, const std::vector<std::string>* env,
                ProgramFailure* failure);

}  // namespace kez

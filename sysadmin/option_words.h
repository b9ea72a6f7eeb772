// The command line of an applet that takes options only, each a word of its
// own ("-p", "--pretty"). Any other word, a cluster or an operand, is refused
// with "unsupported option %q"; "--" ends the options, so every word after it
// is refused too, unless the applet reads "--" as one more unknown word.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "frame/applet.h"
#include "frame/args.h"
#include "frame/error.h"

namespace kez {

// The ids of the options given, in command-line order, or the refusal of the
// first other word.
Result<std::vector<int>> readOptionWords(const Args& args, std::string_view letters,
                                         std::span<const LongOption> longs,
                                         bool doubleDashEnds = true);

}  // namespace kez

/*
 * Collects the ids of an applet's option words through ArgWalker and turns the first word that is
 * no option into an error.
 */
#include "sysadmin/option_words.h"

#include <string>

#include "frame/quote.h"

namespace kez {

Result<std::vector<int>> readOptionWords(const Args& args, std::string_view letters,
                                         std::span<const LongOption> longs, bool doubleDashEnds) {
  const ArgSyntax syntax{.letters = letters,
                         .longs = longs,
                         .clusters = false,
                         .doubleDash = doubleDashEnds,
                         .operandsInline = true,
                         .invalidWord = "unsupported option %q"};
  ArgWalker w(args, syntax);
  std::vector<int> ids;
  while (w.next()) {
    // operandsInline hands operands to this loop, so the first bad word in order is the one
    // refused.
    if (w.id() == kArgOperand) return w.fail("unsupported option %q");
    ids.push_back(w.id());
  }
  if (w.failed()) return w.error();
  std::vector<std::string> extra = w.takeOperands();
  // Words after "--" are gathered as operands instead.
  if (!extra.empty()) return Error::text("unsupported option " + quote(extra[0]));
  return ids;
}

}  // namespace kez

// The parsed command line of tar, which the archive-output checks also take
// from cpio and zip (with their archive and inputs in it).
#pragma once

#include <string>
#include <vector>

namespace kez {

struct TarOptions {
  char op = 0;                  // 0 (none yet), 'c', 't' or 'x'
  std::string archive = "-";    // "-": standard input or output
  std::string directory = ".";  // -C
  bool gzip = false;
  bool verbose = false;
  bool keep = false;
  std::vector<std::string> members;  // the operands
};

}  // namespace kez

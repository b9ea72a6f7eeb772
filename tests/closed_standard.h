// Commands that write files, run with each standard descriptor closed in
// turn: what they write is byte for byte what they write with all three
// open (no message of their own lands in a file, no file they open is read
// as standard input), and what they would print on the closed descriptor is
// lost with a message where one can go and a failure status.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli.h"

namespace kez::test {

struct FileWriterRow {
  // A bash command line with kez as "$0"; the descriptor is closed for its
  // last simple command. The directory x is there, empty, for extraction.
  std::string command;
  std::vector<std::string> outputs;  // the files it writes, relative paths
  bool readsInput = false;           // its data come from standard input
  // The descriptor it lists what it does on, when a lost line of that
  // listing ends its run as any failed write does: with that one closed the
  // files hold what was written before, nothing else, and it fails.
  int listsOn = -1;
};

// Messages with the digits masked: a time or a date in them may change
// between two runs.
inline std::string digitsMasked(std::string s) {
  for (char& c : s) {
    if (c >= '0' && c <= '9') c = '0';
  }
  return s;
}

// Whether got is want or, with prefixOnly, the start of it; else what
// differs, briefly (the files may be large).
inline std::string differs(const std::string& name, const std::string& got, const std::string& want,
                           bool prefixOnly) {
  if (got == want || (prefixOnly && want.compare(0, got.size(), got) == 0)) return "";
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return name + ": " + std::to_string(got.size()) + " bytes against " +
         std::to_string(want.size()) + ", first difference at byte " + std::to_string(at) + "\n";
}

// The file's bytes, or "<missing>".
inline std::string fileOrMissing(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void expectOutputsWithClosedStandard(const std::string& dir,
                                            const std::vector<FileWriterRow>& rows) {
  for (const FileWriterRow& row : rows) {
    auto once = [&](const std::string& closing, RunResult* r) {
      std::string clear = "rm -rf x";
      for (const std::string& o : row.outputs) clear += " '" + o + "'";
      *r = shellRun(dir, clear + "; mkdir x; " + row.command + closing);
      std::vector<std::string> got;
      for (const std::string& o : row.outputs) got.push_back(fileOrMissing(dir + "/" + o));
      return got;
    };
    RunResult open;
    const std::vector<std::string> want = once("", &open);
    EXPECT_EQ(open.status, 0) << row.command << "\n" << open;
    for (int n = 0; n <= 2; ++n) {
      SCOPED_TRACE(row.command + ", descriptor " + std::to_string(n) + " closed");
      RunResult r;
      std::string closing = " 0<&-";
      closing[1] = static_cast<char>('0' + n);
      const std::vector<std::string> got = once(closing, &r);
      if (n == 0 && row.readsInput) {
        EXPECT_NE(r.status, 0) << r;
        EXPECT_NE(r.err.find("bad file descriptor"), std::string::npos) << r;
        continue;
      }
      const bool cut = n == row.listsOn;
      std::string difference;
      for (size_t i = 0; i < got.size(); ++i)
        difference += differs(row.outputs[i], got[i], want[i], cut);
      EXPECT_EQ(difference, "") << r;
      if (cut) {
        EXPECT_NE(r.status, 0) << r;
        continue;
      }
      if (n == 1 && !open.out.empty()) {
        EXPECT_NE(r.status, 0) << r;
        EXPECT_NE(r.err.find("bad file descriptor"), std::string::npos) << r;
        continue;
      }
      if (n != 1) {
        EXPECT_EQ(r.out, open.out);
      }
      if (n != 2) {
        EXPECT_EQ(digitsMasked(r.err), digitsMasked(open.err));
      }
      if (n != 2 || open.err.empty()) {
        EXPECT_EQ(r.status, open.status) << r;
      }
    }
  }
}

}  // namespace kez::test

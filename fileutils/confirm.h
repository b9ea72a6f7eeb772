// The yes-or-no question of rm, cp and mv.
#pragma once

#include <string_view>

#include "frame/error.h"

namespace kez {

// The answers to a run's questions: one line per question from a descriptor
// (standard input by default) through a 4,096-byte buffer made once per run,
// so that answers typed ahead are not lost between questions.
class AnswerReader {
 public:
  static constexpr size_t kBufferSize = 4096;
  explicit AnswerReader(int fd = 0, std::string_view name = "/dev/stdin");
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // Consumes one line up to and including its newline (a last line without
  // one counts). *any tells whether a byte was read at all and *first holds
  // the line's first byte. A read failure other than the end of the input is
  // returned; bytes read before it still count.
  Error readLine(bool* any, char* first);

 private:
  int fd_;
  std::string_view name_;
  char buf_[kBufferSize];
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

// Writes prompt (as it is, no newline) on standard error and reads one
// answer: yes only when the line begins with "y" or "Y"; the end of the
// input is no. A failed write or read is returned with no.
Result<bool> confirm(AnswerReader& answers, std::string_view prompt);

}  // namespace kez

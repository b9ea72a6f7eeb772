/*
 * Asks a question and reads one line in reply. The prompt is written before readLine may block,
 * and bytes after the newline stay between start_ and end_ for the next call.
 */
#include "fileutils/confirm.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame/output.h"

namespace kez {

AnswerReader::AnswerReader(int fd, std::string_view name) : fd_(fd), name_(name) {}

Error AnswerReader::readLine(bool* any, char* first) {
  *any = false;
  *first = 0;
  for (;;) {
    if (start_ < end_) {
      if (!*any) {
        *any = true;
        *first = buf_[start_];
      }
      const void* nl = memchr(buf_ + start_, '\n', end_ - start_);
      if (nl != nullptr) {
        start_ = static_cast<size_t>(static_cast<const char*>(nl) - buf_) + 1;
        return {};
      }
      // No newline yet: the buffered part is dropped and reading goes on in the same line, with
      // *first already kept.
      start_ = end_ = 0;
    }
    // Once the end was seen, later calls return at once with *any false.
    if (eof_) return {};
    ssize_t got = ::read(fd_, buf_, sizeof buf_);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("read", name_);
    }
    if (got == 0) {
      eof_ = true;
      return {};
    }
    start_ = 0;
    end_ = static_cast<size_t>(got);
  }
}

Result<bool> confirm(AnswerReader& answers, std::string_view prompt) {
  Result<bool> r;
  r.err = writeAll(2, prompt, stdName(2));
  if (r.err) return r;
  bool any = false;
  char first = 0;
  r.err = answers.readLine(&any, &first);
  if (r.err) return r;
  r.value = any && (first == 'y' || first == 'Y');
  return r;
}

}  // namespace kez

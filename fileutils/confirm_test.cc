#include "fileutils/confirm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace kez {
namespace {

// Answers from a pipe holding text; the prompt goes to the real standard
// error, which is harmless here.
std::vector<int> answersFor(const std::string& text, int questions) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  AnswerReader answers(fds[0]);
  std::vector<int> got;
  for (int i = 0; i < questions; ++i) {
    Result<bool> r = confirm(answers, "");
    got.push_back(!r.ok() ? -1 : r.value ? 1 : 0);
  }
  close(fds[0]);
  return got;
}

TEST(Confirm, OneLinePerQuestion) {
  EXPECT_EQ(answersFor("yes\nY\nyup\nn\n y\n\nNo\ny", 9),
            (std::vector<int>{1, 1, 1, 0, 0, 0, 0, 1, 0}));
  // A line longer than the buffer is one answer.
  EXPECT_EQ(answersFor("y" + std::string(10000, 'x') + "\nn\ny\n", 3), (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(answersFor("", 2), (std::vector<int>{0, 0}));
}

TEST(Confirm, ReadFailureIsAnError) {
  AnswerReader answers(-1);
  Result<bool> r = confirm(answers, "");
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.err.code(), EBADF);
}

}  // namespace
}  // namespace kez

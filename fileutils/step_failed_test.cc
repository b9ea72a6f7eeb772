/*
 * Checks the wording of failed steps with a table of rows, each run through both functions, so
 * that the cases where their texts agree and the one where they differ stand side by side.
 */
#include "fileutils/step_failed.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kez {
namespace {

TEST(StepFailed, Forms) {
  const Error moved = Error::text("directory moved during the walk: t/x");
  // Two rows carry a call name and path inside the error; the expected texts show that neither is
  // repeated in the message, only the system's description.
  const struct {
    const char* before;
    const char* path;
    Error err;
    const char* after;
    const char* text;
    const char* failed;  // stepFailed's text
  } rows[] = {
      {"cannot remove", "d", Error::sys(EISDIR), "", "cannot remove 'd': Is a directory",
       "cannot remove 'd': Is a directory"},
      {"cannot move", "a", Error::sys(EACCES, "rename", "a"), " to 'b'",
       "cannot move 'a' to 'b': Permission denied", "cannot move 'a' to 'b': Permission denied"},
      {"cannot open", "f", Error::sys(ENOENT, "open", "f"), " for reading",
       "cannot open 'f' for reading: No such file or directory",
       "cannot open 'f' for reading: No such file or directory"},
      // An error that says where it happened keeps saying it: the text adds
      // the step, the error passes unchanged.
      {"cannot remove", "t", moved, "", "cannot remove 't': directory moved during the walk: t/x",
       "directory moved during the walk: t/x"},
  };
  // The row's expected text is printed on a mismatch to tell which row failed.
  for (const auto& r : rows) {
    EXPECT_EQ(stepText(r.before, r.path, r.err, r.after), r.text) << r.text;
    EXPECT_EQ(stepFailed(r.before, r.path, r.err, r.after).str(), r.failed) << r.text;
  }
}

}  // namespace
}  // namespace kez

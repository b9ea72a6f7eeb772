/*
 * Joins the parts of a failed step into one line of text; stepFailed turns that line into an error
 * only when the cause carries a nonzero system code.
 */
#include "fileutils/step_failed.h"

namespace kez {

std::string stepText(std::string_view before, std::string_view path, const Error& e,
                     std::string_view after) {
  std::string text(before);
  text += " '";
  text += path;
  text += "'";
  text += after;
  text += ": ";
  text += errText(e);
  return text;
}

Error stepFailed(std::string_view before, std::string_view path, const Error& e,
                 std::string_view after) {
  if (e.code() == 0) return e;
  return Error::text(stepText(before, path, e, after));
}

}  // namespace kez

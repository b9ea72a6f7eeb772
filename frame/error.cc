/*
 * Builds error values and renders them as text. A value starts as a system number with operation
 * and paths, or as a message; wrap copies one and extends its prefix, leaving the number in place.
 * str joins prefix, operation, paths and system text, while errText drops all but the system text
 * when there is a number.
 */
#include "frame/error.h"

#include <cerrno>
#include <cstring>

namespace kez {

Error Error::sys(int code, std::string_view op, std::string_view path, std::string_view path2) {
  Error e;
  e.set_ = true;
  e.code_ = code;
  e.op_ = op;
  e.path_ = path;
  e.path2_ = path2;
  return e;
}

Error Error::fromErrno(std::string_view op, std::string_view path, std::string_view path2) {
  return sys(errno, op, path, path2);
}

Error Error::text(std::string_view message) {
  Error e;
  e.set_ = true;
  e.message_ = message;
  return e;
}

Error Error::wrap(std::string_view context, const Error& inner) {
  Error e = inner;
  e.set_ = true;
  // The outer context goes first: wrapping with "b" what was already wrapped with "a" gives "b: a:
  // ".
  e.context_ = std::string(context) + ": " + inner.context_;
  return e;
}

std::string errnoText(int code) {
  const char* d = strerrordesc_np(code);
  if (d == nullptr) return "errno " + std::to_string(code);
  std::string s = d;
  // Lower the first letter unless it begins an acronym ("RFS specific error").
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string Error::str() const {
  if (!set_) return {};
  std::string s = context_;
  if (code_ == 0) return s + message_;
  if (!op_.empty()) {
    s += op_;
    if (!path_.empty() || !path2_.empty()) s += " " + path_;
    if (!path2_.empty()) s += " " + path2_;
    s += ": ";
  } else if (!path_.empty()) {
    s += path_ + ": ";
  }
  return s + errnoText(code_);
}

std::string errText(const Error& e) {
  if (e.code() == 0) return e.str();
  std::string s = errnoText(e.code());
  // Undoes the lowering in errnoText, and turns its fallback "errno 4000" into "Errno 4000".
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

bool isCrossDevice(const Error& e) { return e.code() == EXDEV; }

}  // namespace kez

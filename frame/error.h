// Error values passed up to the applet, which turns them into messages.
//
// An Error is either empty (success), an operating-system error number with
// the operation and path(s) it happened on, or a plain text. Any of them may
// carry a context prefix added by wrap(). Two renderings exist:
//   str()     the plain form: "open x: no such file or directory"
//   errText() only the system text, capitalised: "No such file or directory"
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kez {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // An error number from the system, with the operation and path(s) it concerns.
  static Error sys(int code, std::string_view op = {}, std::string_view path = {},
                   std::string_view path2 = {});
  // Same, taking errno.
  static Error fromErrno(std::string_view op = {}, std::string_view path = {},
                         std::string_view path2 = {});
  // A plain message.
  static Error text(std::string_view message);
  // The error with "context: " put in front of its plain form; errText still
  // reaches the system error number underneath.
  static Error wrap(std::string_view context, const Error& inner);

  bool ok() const { return !set_; }
  explicit operator bool() const { return set_; }

  // The system error number at any depth, or 0.
  int code() const { return code_; }
  // The plain ("%v") form.
  std::string str() const;

 private:
  bool set_ = false;
  int code_ = 0;
  std::string context_;  // "a: b: " prefix from wrap()
  std::string op_, path_, path2_;
  std::string message_;  // for plain-text errors
};

// The lower-case system text of an error number ("no such file or directory"),
// or "errno N" when the number has none.
std::string errnoText(int code);

// The system text with a capital first letter, without operation and path,
// when the error has an error number; otherwise the error's plain form.
std::string errText(const Error& e);

// True when the error is, or wraps, EXDEV.
bool isCrossDevice(const Error& e);

// A value or an error. Converts from either, so a function returning
// Result<T> can `return value;` or `return Error::...;`.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}    // NOLINT: converting on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT: converting on purpose
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return err.ok(); }
};

}  // namespace kez

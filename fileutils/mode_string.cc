#include "fileutils/mode_string.h"

#include <sys/stat.h>

namespace kez {

namespace {

// Puts the special-bit letter over an execute place: lower case where the
// place shows "x", upper case where it shows "-".
void setcase(char& place, char lower) {
  place = place == 'x' ? lower : static_cast<char>(lower - 'a' + 'A');
}

}  // namespace

std::string modeString(mode_t mode) {
  std::string s(10, '-');
  if (S_ISDIR(mode))
    s[0] = 'd';
  else if (S_ISLNK(mode))
    s[0] = 'l';
  else if (S_ISFIFO(mode))
    s[0] = 'p';
  else if (S_ISSOCK(mode))
    s[0] = 's';
  else if (S_ISCHR(mode))
    s[0] = 'c';
  else if (S_ISBLK(mode))
    s[0] = 'b';
  static const char kLetters[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i)
    if (mode & (0400 >> i)) s[1 + i] = kLetters[i];
  if (mode & S_ISUID) setcase(s[3], 's');
  if (mode & S_ISGID) setcase(s[6], 's');
  if (mode & S_ISVTX) setcase(s[9], 't');
  return s;
}

}  // namespace kez

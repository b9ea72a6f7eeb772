// The account files of tests that run the authenticating applets (login,
// passwd) against an /etc of their own: root without a password and alice,
// whose password is "Hello world!". The test writes them into a directory
// of its own and, in a child with a mount namespace of its own, binds that
// directory over /etc, so that nothing of the machine's accounts is read
// or written.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace kez::test {

// alice's password as SHA-512-crypt stores it (salt "saltstring", 5000
// rounds): the hash of "Hello world!".
inline constexpr char kAliceHash[] =
    "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/"
    "O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1";

struct AccountFiles {
  std::string passwd, shadow, group;
};

// root (uid 0, no password) and alice (uid 1000, home /), both with shell;
// alice's hash in the shadow file.
inline AccountFiles aliceAccounts(const std::string& shell = "/bin/sh") {
  return {"root:x:0:0:root:/root:" + shell + "\nalice:x:1000:1000::/:" + shell + "\n",
          std::string("root::19000:0:99999:7:::\nalice:") + kAliceHash + ":19000:0:99999:7:::\n",
          "root:x:0:\n"};
}

// Writes files into dir (made when missing) as passwd, shadow and group;
// whether all were written.
inline bool writeAccountFiles(const std::string& dir, const AccountFiles& files) {
  mkdir(dir.c_str(), 0755);
  for (const auto& [name, text] :
       {std::pair<const char*, const std::string&>{"passwd", files.passwd},
        {"shadow", files.shadow},
        {"group", files.group}}) {
    std::ofstream f(dir + "/" + name, std::ios::binary | std::ios::trunc);
    if (!(f << text) || !f.flush()) return false;
  }
  return true;
}

// In a child with a mount namespace of its own: dir bound over /etc. 0, or
// 120 when the bind was refused (the status the child ends with then).
inline int bindOverEtc(const std::string& dir) {
  return mount(dir.c_str(), "/etc", nullptr, MS_BIND, nullptr) == 0 ? 0 : 120;
}

}  // namespace kez::test

// A test's own passwd, shadow and group files and home root, in its
// temporary directory, for the account tools.
#pragma once

#include <string_view>

#include "sysadmin/account_database.h"
#include "tests/cli.h"

namespace kez::test {

class AccountFilesTest : public CliTest {
 protected:
  AccountPaths paths() const {
    return AccountPaths{path("passwd"), path("shadow"), path("group"), path("home")};
  }
  void writeAll(std::string_view passwd, std::string_view shadow, std::string_view group) {
    writeFile("passwd", passwd);
    writeFile("shadow", shadow, 0600);
    writeFile("group", group);
  }
};

}  // namespace kez::test

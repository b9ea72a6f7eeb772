// The command lines of groupadd, useradd and adduser, for the applets and
// their tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "sysadmin/account_plan.h"

namespace kez {

// 1 to 32 bytes: a lower-case letter or "_" first, then lower-case letters,
// digits, "_" and "-", with one "$" allowed as the last byte.
bool validAccountName(std::string_view name);

struct GroupaddOptions {
  std::string name;
  std::optional<uint32_t> gid;
};
Result<GroupaddOptions> parseGroupaddArgs(const std::vector<std::string>& args);
Result<UseraddOptions> parseUseraddArgs(const std::vector<std::string>& args, bool createHome);

// The changes of groupadd and of adduser's group form, for
// withAccountDatabase.
Error createAccountGroup(AccountDatabase& db, std::string_view name, std::optional<uint32_t> gid);
Error addAccountUserToGroup(AccountDatabase& db, std::string_view user, std::string_view group);

}  // namespace kez

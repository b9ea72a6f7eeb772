// groupadd, useradd and adduser: each is one withAccountDatabase cycle, so
// a run makes its whole change to the account files or none of it. Silent
// on success.
#include "sysadmin/account_add.h"

#include <unistd.h>

#include <ctime>

#include "frame/args.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "sysadmin/sysadmin_applets.h"

namespace kez {

extern const char kGroupaddHelp[] =
    "Usage: groupadd [-g GID] GROUP\n"
    "Create a local group in /etc/group. Requires root.";

extern const char kUseraddHelp[] =
    "Usage: useradd [-mM] [-u UID] [-g GROUP] [-G GROUP,...] [-d HOME] [-s SHELL] [-c COMMENT] "
    "USER\n"
    "Create a locked local account. Without -g it also creates a private group; -m\n"
    "creates HOME, while -M suppresses home creation. Requires root.";

extern const char kAdduserHelp[] =
    "Usage: adduser [USERADD_OPTION] USER\n"
    "       adduser USER GROUP\n"
    "Create a locked account with a private group and home directory, or add an\n"
    "existing account to GROUP. It accepts the documented useradd options.";

namespace {

Error quoted(std::string_view before, std::string_view text, std::string_view after = {}) {
  std::string m(before);
  m.append(quote(text)).append(after);
  return Error::text(m);
}

Error needsArgument(std::string_view option) {
  std::string m = "option ";
  m.append(option).append(" requires an argument");
  return Error::text(m);
}

bool accountAdministrator(const char* applet) {
  if (::geteuid() == 0) return true;
  fatalf(applet, "must be run as root");
  return false;
}

// One option of a walk that takes a value: the short form, the long form
// and, for "--long=VALUE", the value after "=".
struct ValueOption {
  char letter;
  std::string_view longName;  // without the leading "--"
};

// Whether arg is the option (short, long, or long with "="); sets *value
// and *needsNext.
bool matchValueOption(const ValueOption& o, const std::string& arg, std::string* value,
                      bool* needsNext) {
  if (arg.size() == 2 && arg[0] == '-' && arg[1] == o.letter) {
    *needsNext = true;
    return true;
  }
  if (!arg.starts_with("--")) return false;
  std::string_view rest = std::string_view(arg).substr(2);
  if (rest == o.longName) {
    *needsNext = true;
    return true;
  }
  if (rest.size() > o.longName.size() && rest.starts_with(o.longName) &&
      rest[o.longName.size()] == '=') {
    *needsNext = false;
    value->assign(rest.substr(o.longName.size() + 1));
    return true;
  }
  return false;
}

int report(const char* applet, const Error& e) {
  if (!e) return 0;
  fatalf(applet, "%s", e.str().c_str());
  return 1;
}

}  // namespace

bool validAccountName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || c == '_';
    if (i > 0) ok = ok || (c >= '0' && c <= '9') || c == '-' || (c == '$' && i == name.size() - 1);
    if (!ok) return false;
  }
  return true;
}

Result<GroupaddOptions> parseGroupaddArgs(const std::vector<std::string>& raw) {
  std::vector<std::string> args = expandShortOptions(raw, "g");
  GroupaddOptions o;
  std::vector<std::string> operands;
  const ValueOption gidOption{'g', "gid"};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      operands.insert(operands.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    std::string value;
    bool needsNext = false;
    if (matchValueOption(gidOption, a, &value, &needsNext)) {
      if (needsNext) {
        if (i + 1 >= args.size()) return needsArgument(a);
        value = args[++i];
      }
      Result<uint32_t> gid = parseAccountID(value);
      if (!gid.ok()) return quoted("invalid gid ", value);
      o.gid = gid.value;
      continue;
    }
    if (a.starts_with("-")) return quoted("unsupported option ", a);
    operands.push_back(a);
  }
  if (operands.size() != 1 || !validAccountName(operands[0]))
    return Error::text("expected one valid group name");
  o.name = operands[0];
  return o;
}

Result<UseraddOptions> parseUseraddArgs(const std::vector<std::string>& raw, bool createHome) {
  std::vector<std::string> args = expandShortOptions(raw, "ugGdsc");
  UseraddOptions o;
  o.createHome = createHome;
  std::vector<std::string> operands;
  static constexpr ValueOption kValueOptions[] = {{'u', "uid"},    {'g', "gid"},
                                                  {'G', "groups"}, {'d', "home-dir"},
                                                  {'s', "shell"},  {'c', "comment"}};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      operands.insert(operands.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a == "-m" || a == "--create-home") {
      o.createHome = true;
      continue;
    }
    if (a == "-M" || a == "--no-create-home") {
      o.createHome = false;
      continue;
    }
    const ValueOption* matched = nullptr;
    std::string value;
    bool needsNext = false;
    for (const ValueOption& v : kValueOptions) {
      if (matchValueOption(v, a, &value, &needsNext)) {
        matched = &v;
        break;
      }
    }
    if (!matched) {
      if (a.starts_with("-")) return quoted("unsupported option ", a);
      operands.push_back(a);
      continue;
    }
    if (needsNext) {
      if (i + 1 >= args.size()) return needsArgument(a);
      value = args[++i];
    }
    switch (matched->letter) {
      case 'u': {
        Result<uint32_t> uid = parseAccountID(value);
        if (!uid.ok()) return quoted("invalid uid ", value);
        o.uid = uid.value;
        break;
      }
      case 'g': o.group = value; break;
      case 'G':
        for (size_t start = 0;;) {
          size_t p = value.find(',', start);
          o.groups.push_back(value.substr(start, p - start));
          if (p == std::string::npos) break;
          start = p + 1;
        }
        break;
      case 'd': o.home = value; break;
      case 's': o.shell = value; break;
      case 'c': o.comment = value; break;
    }
  }
  if (operands.size() != 1 || !validAccountName(operands[0]))
    return Error::text("expected one valid user name");
  o.name = operands[0];
  for (const std::string* f : {&o.comment, &o.home, &o.shell})
    if (f->find_first_of(":\r\n") != std::string::npos) return Error::text("invalid account field");
  return o;
}

Error createAccountGroup(AccountDatabase& db, std::string_view name, std::optional<uint32_t> gid) {
  if (db.groups.count(std::string(name))) return quoted("group ", name, " already exists");
  Result<uint32_t> id = chooseAccountID(gid, db.gids, nullptr);
  if (!id.ok()) return Error::wrap("gid", id.err);
  appendGroup(db, name, id.value);
  return {};
}

Error addAccountUserToGroup(AccountDatabase& db, std::string_view user, std::string_view group) {
  if (!db.users.count(std::string(user))) return quoted("unknown user ", user);
  Result<AccountGroup> g = resolveGroup(db, group);
  if (!g.ok()) return g.err;
  return addUserToGroup(db, user, g.value.name);
}

int cmdGroupadd(Args args) {
  if (!accountAdministrator("groupadd")) return 1;
  Result<GroupaddOptions> o = parseGroupaddArgs(args);
  if (!o.ok()) return report("groupadd", o.err);
  return report("groupadd", withAccountDatabase(currentAccountPaths(), [&](AccountDatabase& db) {
                  return createAccountGroup(db, o.value.name, o.value.gid);
                }));
}

int cmdUseradd(Args args) {
  if (!accountAdministrator("useradd")) return 1;
  Result<UseraddOptions> o = parseUseraddArgs(args, false);
  if (!o.ok()) return report("useradd", o.err);
  return report("useradd", createAccountUser(currentAccountPaths(), o.value, ::time(nullptr)));
}

int cmdAdduser(Args args) {
  if (!accountAdministrator("adduser")) return 1;
  if (args.size() == 2 && !args[0].starts_with("-") && !args[1].starts_with("-")) {
    return report("adduser", withAccountDatabase(currentAccountPaths(), [&](AccountDatabase& db) {
                    return addAccountUserToGroup(db, args[0], args[1]);
                  }));
  }
  Result<UseraddOptions> o = parseUseraddArgs(args, true);
  if (!o.ok()) return report("adduser", o.err);
  return report("adduser", createAccountUser(currentAccountPaths(), o.value, ::time(nullptr)));
}

}  // namespace kez

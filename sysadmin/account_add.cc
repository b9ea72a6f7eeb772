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

// Only root may change the account files.
Error accountAdministrator() {
  if (::geteuid() == 0) return {};
  return Error::text("must be run as root");
}

// An id for "-" alone, which these applets refuse as an option rather than
// read as standard input.
constexpr int kLoneDash = kArgFirstFreeId;

int claimLoneDash(std::string_view word) { return word == "-" ? kLoneDash : kArgPass; }

// Clusters split as -mu1500 -> -m -u 1500; every refusal names the dash word,
// cut from its cluster.
ArgSyntax accountSyntax(std::string_view letters, std::string_view valueLetters,
                        std::span<const LongOption> longs) {
  return ArgSyntax{.letters = letters,
                   .valueLetters = valueLetters,
                   .longs = longs,
                   .letterAsWord = true,
                   .special = claimLoneDash,
                   .invalidWord = "unsupported option %q",
                   .missingValue = "option -%s requires an argument",
                   .missingLongValue = "option %s requires an argument"};
}

constexpr LongOption kGroupaddLongs[] = {{"--gid", 'g', ArgValue::kRequired}};

constexpr LongOption kUseraddLongs[] = {
    {"--create-home", 'm'},
    {"--no-create-home", 'M'},
    {"--uid", 'u', ArgValue::kRequired},
    {"--gid", 'g', ArgValue::kRequired},
    {"--groups", 'G', ArgValue::kRequired},
    {"--home-dir", 'd', ArgValue::kRequired},
    {"--shell", 's', ArgValue::kRequired},
    {"--comment", 'c', ArgValue::kRequired},
};

}  // namespace

bool validAccountName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || c == '_';
    // The first byte gets only the test above, so "1abc", "-a" and a lone "$" fail. A "$" passes
    // only at the last index: "host$" is valid and "a$b" is not.
    if (i > 0) ok = ok || (c >= '0' && c <= '9') || c == '-' || (c == '$' && i == name.size() - 1);
    if (!ok) return false;
  }
  return true;
}

Result<GroupaddOptions> parseGroupaddArgs(const std::vector<std::string>& args) {
  static const ArgSyntax kSyntax = accountSyntax("g", "g", kGroupaddLongs);
  ArgWalker w(args, kSyntax);
  GroupaddOptions o;
  while (w.next()) {
    if (w.id() == kLoneDash) return w.fail("unsupported option %q");
    // The last -g wins, as each pass overwrites gid, but an earlier bad one still ends the parse.
    // "--gid=" gives an empty value and is refused as well.
    Result<uint32_t> gid = parseAccountID(w.value());
    if (!gid.ok()) return quoted("invalid gid ", w.value());
    o.gid = gid.value;
  }
  // next() returns false both at the end of the words and on a bad option, so failed() has to be
  // asked before the operands are used.
  if (w.failed()) return w.error();
  std::vector<std::string> operands = w.takeOperands();
  if (operands.size() != 1 || !validAccountName(operands[0]))
    return Error::text("expected one valid group name");
  o.name = operands[0];
  return o;
}

Result<UseraddOptions> parseUseraddArgs(const std::vector<std::string>& args, bool createHome) {
  static const ArgSyntax kSyntax = accountSyntax("mMugGdsc", "ugGdsc", kUseraddLongs);
  ArgWalker w(args, kSyntax);
  UseraddOptions o;
  // The caller's default goes in first, so the last of -m and -M on the line decides, and the
  // default holds when neither is given.
  o.createHome = createHome;
  while (w.next()) {
    const std::string& value = w.value();
    switch (w.id()) {
      case kLoneDash: return w.fail("unsupported option %q");
      case 'm': o.createHome = true; break;
      case 'M': o.createHome = false; break;
      case 'u': {
        Result<uint32_t> uid = parseAccountID(value);
        if (!uid.ok()) return quoted("invalid uid ", value);
        o.uid = uid.value;
        break;
      }
      // Not looked up yet, as parsing has no database. An empty value, as in "--gid=", puts group
      // back to what it is without -g.
      case 'g': o.group = value; break;
      case 'G':
        for (size_t start = 0;;) {
          size_t p = value.find(',', start);
          // On the last piece p is npos, and substr cuts the huge count to what is left. Empty
          // pieces are kept: "a," gives "a" and "", and the empty one is refused later as an empty
          // supplementary group. A second -G adds to the list rather than replacing it.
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
  if (w.failed()) return w.error();
  std::vector<std::string> operands = w.takeOperands();
  if (operands.size() != 1 || !validAccountName(operands[0]))
    return Error::text("expected one valid user name");
  o.name = operands[0];
  // A colon separates the fields of an account line and a line break ends it, so either one inside
  // a value would shift the fields or start another account. These three are free text; the name
  // has already passed validAccountName.
  for (const std::string* f : {&o.comment, &o.home, &o.shell})
    if (f->find_first_of(":\r\n") != std::string::npos) return Error::text("invalid account field");
  return o;
}

Error createAccountGroup(AccountDatabase& db, std::string_view name, std::optional<uint32_t> gid) {
  if (db.groups.count(std::string(name))) return quoted("group ", name, " already exists");
  // With no gid asked for, this picks a number not in db.gids; one asked for that is taken comes
  // back as an error, worded "gid: 1001 is already in use" after the wrap.
  Result<uint32_t> id = chooseAccountID(gid, db.gids, nullptr);
  if (!id.ok()) return Error::wrap("gid", id.err);
  appendGroup(db, name, id.value);
  return {};
}

Error addAccountUserToGroup(AccountDatabase& db, std::string_view user, std::string_view group) {
  if (!db.users.count(std::string(user))) return quoted("unknown user ", user);
  Result<AccountGroup> g = resolveGroup(db, group);
  if (!g.ok()) return g.err;
  // group may be a number, so the name of the entry found is passed on: "60" becomes "g" when g is
  // the first group with gid 60.
  return addUserToGroup(db, user, g.value.name);
}

int cmdGroupadd(Args args) {
  // Asked before the arguments are parsed, so another user gets this message even for a bad
  // option.
  if (Error e = accountAdministrator()) return reportError("groupadd", e);
  Result<GroupaddOptions> o = parseGroupaddArgs(args);
  if (!o.ok()) return reportError("groupadd", o.err);
  Error e = withAccountDatabase(currentAccountPaths(), [&](AccountDatabase& db) {
    return createAccountGroup(db, o.value.name, o.value.gid);
  });
  return e ? reportError("groupadd", e) : 0;
}

int cmdUseradd(Args args) {
  if (Error e = accountAdministrator()) return reportError("useradd", e);
  Result<UseraddOptions> o = parseUseraddArgs(args, false);
  if (!o.ok()) return reportError("useradd", o.err);
  // The time is an argument so that a caller can fix it; the day in the new shadow entry comes
  // from it.
  Error e = createAccountUser(currentAccountPaths(), o.value, ::time(nullptr));
  return e ? reportError("useradd", e) : 0;
}

int cmdAdduser(Args args) {
  if (Error e = accountAdministrator()) return reportError("adduser", e);
  Error e;
  // Two words without a leading dash mean USER GROUP. "adduser -M y" also has two words but goes
  // to the useradd form, and three plain words go there too and are refused for not being one user
  // name.
  if (args.size() == 2 && !args[0].starts_with("-") && !args[1].starts_with("-")) {
    e = withAccountDatabase(currentAccountPaths(), [&](AccountDatabase& db) {
      return addAccountUserToGroup(db, args[0], args[1]);
    });
  } else {
    Result<UseraddOptions> o = parseUseraddArgs(args, true);
    if (!o.ok()) return reportError("adduser", o.err);
    e = createAccountUser(currentAccountPaths(), o.value, ::time(nullptr));
  }
  return e ? reportError("adduser", e) : 0;
}

}  // namespace kez

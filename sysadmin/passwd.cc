// passwd: changes one account's password. The account is looked up before
// the lock is taken; the update reads the file again under the lock and
// finds the account by name there, so a concurrent writer's change is never
// lost. Every buffer that held a typed password is wiped once it served.
#include "sysadmin/passwd.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "frame/input.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "sysadmin/account_database.h"
#include "sysadmin/login.h"
#include "sysadmin/sha_crypt.h"
#include "sysadmin/sysadmin_applets.h"

namespace kez {

// A const array at namespace scope has internal linkage by default; extern makes this one visible
// to other files.
extern const char kPasswdHelp[] =
    "Usage: passwd [USERNAME]\n"
    "Change a user's password in /etc/shadow, or in /etc/passwd for a legacy account.\n"
    "Ordinary users may change only their own password and must enter the current\n"
    "password; sufficient permission to update the password database is still\n"
    "required. Root may name any user and can replace unsupported or locked hashes.\n"
    "New passwords are stored as salted SHA-512 crypt hashes.";

namespace {

constexpr const char* kPasswdPath = "/etc/passwd";
constexpr const char* kShadowPath = "/etc/shadow";
constexpr size_t kUpdateLimit = 64 * 1024 * 1024;

Error named(std::string_view what, std::string_view name) {
  std::string m(what);
  return Error::text(m.append(name));
}

// explicit_bzero is used because the compiler may drop a plain memset on memory that is not read
// again. The string keeps its length and holds zero bytes afterwards.
void wipeString(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
}

// What a prompt's read that gave no line is reported as.
Error inputError(const LoginLine& line) {
  // An end of input carries no error of its own, so it gets a text here; otherwise the read's
  // error is passed on.
  return line.end ? Error::text("unexpected end of input") : line.err;
}

// The prompt goes straight to standard output, unbuffered, so it shows
// before the read waits; on a terminal, only once echo is off there.
LoginLine promptPasswdPassword(LoginReader& reader, std::string_view prompt) {
  return readLoginPassword(reader, prompt);
}

// Checks the caller's present password before a change. A password field of "x" means that the
// hash is in the shadow file, so it is fetched from there, and a missing shadow entry ends the
// command before anything is asked.
Error verifyCurrentPasswdPassword(const LoginAccount& account, LoginReader& reader) {
  std::string stored = account.password;
  if (stored == "x") {
    Result<ShadowAccount> shadow = findShadowAccount(kShadowPath, account.name);
    if (!shadow.ok()) return Error::wrap(std::string("read ") + kShadowPath, shadow.err);
    if (!shadow.value.found) return named("no shadow entry for ", account.name);
    stored = std::move(shadow.value.hash);
  }
  LoginLine entry = promptPasswdPassword(reader, "Current password: ");
  if (entry.end || entry.err) return inputError(entry);
  Result<bool> ok = verifyLoginPassword(entry.bytes.view(), stored);
  // Wiped before the result is looked at, so both error returns below leave no typed bytes in the
  // buffer.
  entry.bytes.wipe();
  // A hash that could not be checked is told apart from a wrong password, which is the plain
  // "authentication failure".
  if (!ok.ok()) return Error::wrap("cannot verify current password", ok.err);
  if (!ok.value) return Error::text("authentication failure");
  return {};
}

// The new password, asked for twice, as the hash to store.
Result<std::string> newPasswdHash(LoginReader& reader) {
  LoginLine fresh = promptPasswdPassword(reader, "New password: ");
  if (fresh.end || fresh.err) return inputError(fresh);
  // Tested before the second prompt, so an empty password is refused without a retype.
  if (fresh.bytes.empty()) return Error::text("empty passwords are not allowed");
  {
    LoginLine again = promptPasswdPassword(reader, "Retype new password: ");
    if (again.end || again.err) return inputError(again);
    // The answer is kept in a variable so that the retyped bytes can be wiped before the mismatch
    // returns.
    bool same = constantTimeBytesEqual(fresh.bytes.view(), again.bytes.view());
    again.bytes.wipe();
    if (!same) return Error::text("passwords do not match");
  }
  Result<std::string> hash = makePasswdHash(fresh.bytes.view());
  fresh.bytes.wipe();
  if (!hash.ok()) return Error::wrap("generate password hash", hash.err);
  return hash;
}

}  // namespace

Result<std::string> parsePasswdArgs(const std::vector<std::string>& args) {
  return parseUserNameArgs(args, false);
}

// Reads the file line by line and returns the first entry that matches: by name, or by uid when
// name is empty. No match is not an error; it gives a target with found false, and the caller
// words the message.
Result<PasswdTarget> findPasswdTarget(const std::string& path, std::string_view name,
                                      uid_t realUid) {
  Result<Input> in = openRegularInput(path);
  if (!in.ok()) return in.err;
  LineScanner scanner = newLineScanner(in.value);
  std::string_view line;
  while (scanner.next(&line)) {
    std::vector<std::string_view> f = splitAccountFields(line);
    // Lines without exactly seven fields or with an empty name are passed over, so a named account
    // on such a line counts as not found.
    if (f.size() != 7 || f[0].empty()) continue;
    std::optional<PasswdEntry> e = parsePasswdLine(line, kAccountPasswdRules);
    if (!e) {
      // A line that does not parse matters if it belongs to the named account. In a search by uid
      // it is skipped.
      if (!name.empty() && f[0] == name) return named("invalid passwd entry for ", name);
      continue;
    }
    if (name.empty() ? e->uid != realUid : e->name != name) continue;
    PasswdTarget t;
    t.found = true;
    // An empty shell field stands for /bin/sh by convention.
    std::string shell = e->shell.empty() ? std::string("/bin/sh") : std::move(e->shell);
    t.account = LoginAccount{std::move(e->name),
                             std::move(e->passwd),
                             std::move(e->home),
                             std::move(shell),
                             e->uid,
                             e->gid};
    return t;
  }
  // The scan stops both at the end and on a read error; without this check a failed read would
  // look like an unknown account.
  if (scanner.err()) return scanner.err();
  return PasswdTarget{};
}

// Every byte is compared even after a difference, so the time taken does not tell where the first
// one is; unequal lengths return at once. A differing bit, such as 0x41 ^ 0x43 = 0x02, stays set
// in diff to the end.
bool constantTimeBytesEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Builds the new file text with one record changed and the other lines copied byte for byte. Any
// error returns no text at all, so a half-built result cannot be written.
Result<std::string> updatedPasswordDatabase(std::string_view content, std::string_view name,
                                            std::string_view hash, bool isShadow, time_t now) {
  // The final newline is taken off so that the split yields no extra empty line, and is put back
  // at the end; a file without one stays without one.
  const bool endsWithNewline = !content.empty() && content.back() == '\n';
  if (endsWithNewline) content.remove_suffix(1);
  std::vector<std::string_view> lines = splitAccountFields(content, '\n');
  // Shadow entries count the last change in whole days since 1970: a time of 1000000000 seconds
  // gives "11574".
  const std::string day = std::to_string(now / 86400);
  std::string out;
  out.reserve(content.size() + hash.size() + day.size() + 8);
  bool matched = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Checked on every line, not just the matching one, so one stray carriage return stops the
    // whole update.
    if (!line.empty() && line.back() == '\r')
      return Error::text("invalid carriage return in database");
    if (i) out.push_back('\n');
    std::vector<std::string_view> f = splitAccountFields(line);
    if (f.size() < 2 || f[0] != name) {
      out.append(line);
      continue;
    }
    // With two entries for a name it is unclear which one counts, so the update is refused instead
    // of changing one of them.
    if (matched) return named("duplicate entry for ", name);
    matched = true;
    if (isShadow) {
      // A shadow entry has at most nine fields. A shorter one is filled up to three so that the
      // day has a place: "bob:old" becomes "bob:HASH:DAY".
      if (f.size() > 9) return named("invalid shadow entry for ", name);
      while (f.size() < 3) f.emplace_back();
      f[2] = day;
    } else if (f.size() != 7) {
      return named("invalid passwd entry for ", name);
    }
    // The fields are views, so hash and day must outlive the joining below; day is declared
    // outside the loop for that reason too.
    f[1] = hash;
    for (size_t k = 0; k < f.size(); ++k) {
      if (k) out.push_back(':');
      out.append(f[k]);
    }
  }
  if (!matched) return named("no entry for ", name);
  if (endsWithNewline) out.push_back('\n');
  return out;
}

// Runs one update in fixed order: check the values, take the lock, read the file, build the new
// text, replace the file. The lock object lives until the return, so it spans both the read and
// the replacement.
Error replacePasswordRecord(const std::string& path, std::string_view name, std::string_view hash,
                            bool isShadow, time_t now) {
  // A ":" would add a field and a line break would add a record. An empty hash is refused because
  // an empty password field means that no password is needed.
  auto bad = [](std::string_view s) {
    return s.empty() || s.find_first_of(":\r\n") != std::string_view::npos;
  };
  if (bad(name) || bad(hash)) return Error::text("invalid password record");
  Result<PasswdDatabaseLock> lock = lockPasswdDatabase(path);
  if (!lock.ok()) return lock.err;
  Result<AccountFile> file = readAccountFile(path, kUpdateLimit);
  if (!file.ok()) return file.err;
  Result<std::string> updated = updatedPasswordDatabase(file.value.data, name, hash, isShadow, now);
  // Both copies of the old content are wiped before the result is tested, so a failed update
  // clears them too.
  wipeString(file.value.data);
  wipeString(file.value.original);
  if (!updated.ok()) return updated.err;
  Error e = atomicReplacePasswdFile(path, updated.value, file.value.info);
  wipeString(updated.value);
  return e;
}

namespace {

// The account to change: the named one, or the caller's; an ordinary user
// may change only their own.
Result<LoginAccount> passwdAccount(const std::string& name, uid_t realUid) {
  Result<PasswdTarget> target = findPasswdTarget(kPasswdPath, name, realUid);
  if (!target.ok()) return Error::wrap(std::string("read ") + kPasswdPath, target.err);
  if (!target.value.found) {
    if (name.empty())
      return Error::text(strf("no passwd entry for uid %u", static_cast<unsigned>(realUid)));
    return Error::text("unknown user " + quote(name));
  }
  // Compares uids, not names, so a caller may name any account that shares their own uid. Root
  // passes for all accounts.
  if (realUid != 0 && realUid != target.value.account.uid) return Error::text("permission denied");
  return std::move(target.value.account);
}

// Writes the hash into the file that holds the account's password.
Error storePasswdHash(const LoginAccount& account, const std::string& hash) {
  // Uses the same "x" test as the check of the current password, so the hash is replaced in the
  // file it was read from.
  const bool isShadow = account.password == "x";
  const char* file = isShadow ? kShadowPath : kPasswdPath;
  if (Error e = replacePasswordRecord(file, account.name, hash, isShadow, ::time(nullptr)))
    return Error::wrap(std::string("update ") + file, e);
  Writer out(STDOUT_FILENO);
  out.write("Password changed.\n");
  // The password has already been changed here; a failed write of the message still ends the
  // command with an error.
  if (Error e = out.flush()) return writeError(e);
  return {};
}

}  // namespace

// The account and the caller's right to change it are settled before the first prompt, so a
// refused user is never asked for a password.
int cmdPasswd(Args args) {
  Result<std::string> name = parsePasswdArgs(args);
  if (!name.ok()) return reportError("passwd", name.err);
  // The real uid tells who started the command; under set-user-ID the effective one would be the
  // file owner's for everyone.
  const uid_t realUid = ::getuid();
  Result<LoginAccount> account = passwdAccount(name.value, realUid);
  if (!account.ok()) return reportError("passwd", account.err);
  // One reader serves all the prompts, so the current, new and retyped passwords are taken in turn
  // from the same input.
  LoginReader reader(STDIN_FILENO);
  if (realUid != 0) {
    if (Error e = verifyCurrentPasswdPassword(account.value, reader))
      return reportError("passwd", e);
  }
  Result<std::string> hash = newPasswdHash(reader);
  if (!hash.ok()) return reportError("passwd", hash.err);
  Error e = storePasswdHash(account.value, hash.value);
  // Wiped before the return, whether or not the update succeeded.
  wipeString(hash.value);
  return e ? reportError("passwd", e) : 0;
}

}  // namespace kez

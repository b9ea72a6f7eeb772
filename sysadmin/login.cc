// login: up to three attempts of name and password, then the account's
// shell in place of this process. The passwd and shadow files are read line
// by line with this file's own readers; the typed name and password are
// wiped as soon as they have served.
#include "sysadmin/login.h"
#include "frame/terminal.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "frame/accounts.h"
#include "frame/args.h"
#include "frame/clock.h"
#include "frame/files.h"
#include "frame/output.h"
#include "frame/quote.h"
#include "frame/signal_end.h"
#include "frame/terminal_take.h"
#include "frame/unique_fd.h"
#include "process/program_start.h"
#include "sysadmin/account_database.h"
#include "sysadmin/sha_crypt.h"
#include "sysadmin/sysadmin_applets.h"

namespace kez {

extern const char kLoginHelp[] =
    "Usage: login [USERNAME]\n"
    "Authenticate a user against /etc/passwd and /etc/shadow, initialize their\n"
    "supplementary groups and environment, and start their configured login shell.\n"
    "SHA-256 ($5$) and SHA-512 ($6$) crypt password hashes are supported. The applet\n"
    "must start as root; locked and expired accounts are rejected.";

// Made like the hashes passwd writes (SHA-512, 100000 rounds, 16-character
// salt), so checking against it costs what checking a real account does.
extern const char kLoginDecoyHash[] =
    "$6$rounds=100000$Dx7qLm2VtR9cKw4Z$aYo.74Pw4lqw4WmJe5gdySYg.3guVlL73QXJuF/"
    "OfywQdaAA1UqIQyoatkCuK4L/DFpvcljvGklIQcZiy2PHW.";

namespace {

constexpr const char* kLoginPasswd = "/etc/passwd";
constexpr const char* kLoginShadow = "/etc/shadow";
constexpr const char* kLoginGroup = "/etc/group";
constexpr const char* kNologin = "/etc/nologin";
constexpr size_t kLoginLineMax = 1024;
// Bounds how much of the nologin text showNologin takes into memory: 16 MiB.
constexpr size_t kNologinLimit = 16 * 1024 * 1024;

// Joins the two parts as they are, so what must end with its own space.
Error named(std::string_view what, std::string_view name) {
  std::string m(what);
  return Error::text(m.append(name));
}

Error readError(std::string_view path, const Error& inner) {
  std::string context("read ");
  return Error::wrap(context.append(path), inner);
}

// explicit_bzero is used because a compiler may drop an ordinary memset of memory that is not read
// again. It must run before clear(), which sets the size to 0 and would leave nothing to wipe.
void wipeString(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// Run only for the time it takes; the result is dropped.
void decoyCheck(ByteView password) { (void)verifyLoginPassword(password, kLoginDecoyHash); }

// The node name the kernel holds; "" when it cannot be had.
std::string loginHostName() {
  struct utsname u {};
  if (uname(&u) != 0) return "";
  return u.nodename;
}

// The range '\t' to '\r' covers tab, LF, VT, FF and CR, whatever the locale.
bool isBlank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A line of blanks only gives "": the first loop then stops at the end and the second has nothing
// left to do.
std::string trimmedName(ByteView line) {
  size_t b = 0, e = line.size();
  while (b < e && isBlank(line[b])) ++b;
  while (e > b && isBlank(line[e - 1])) --e;
  return std::string(reinterpret_cast<const char*>(line.data()) + b, e - b);
}

void pauseAfterRefusal() { sleepFor(std::chrono::seconds(1)); }

// A missing file lets the login go on; a file that is there, even an empty one, is printed and
// refuses it. One that cannot be read refuses it too, with the read error.
Error showNologin() {
  Result<std::string> text = readSmallFile(kNologin, kNologinLimit);
  if (!text.ok()) {
    if (text.err.code() == ENOENT) return Error();
    return readError(kNologin, text.err);
  }
  std::string& t = text.value;
  if (t.empty() || t.back() != '\n') t.push_back('\n');
  (void)writeAll(STDOUT_FILENO, t, "standard output");
  return Error::text("system login is disabled");
}

// Whether login cannot make the terminal the controlling terminal of a
// session of its own where it stands: it leads a process group in another's
// session (a job of a job-control shell), which cannot start a session, or
// it leads a session that holds another terminal.
bool needsOwnSession() {
  // A process that leads no session can start one unless it leads a process group, where setsid
  // fails. So only a group leader needs the fork here.
  const pid_t self = getpid();
  if (getsid(0) != self) return getpgrp() == self;
  pid_t holder = 0;
  // The terminal on standard input already belongs to the session this process leads, so it can be
  // taken in place.
  if (ioctl(STDIN_FILENO, TIOCGSID, &holder) == 0 && holder == self) return false;
  // /dev/tty opens only for a process with a controlling terminal. Since standard input was ruled
  // out above, success means the session holds a different one.
  UniqueFd other(open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  return other.valid();
}

// Forks so that the child can start the session: the child goes on
// (nothing returned), the parent passes on every signal sent to it that
// would end it (endingSignals), which no longer reach the child's group,
// waits and gives the status to end with; a child ended by a signal ends
// the parent by the same signal.
Result<std::optional<int>> loginInChildSession() {
  // Held from before the fork until the parent has its forwarding in place, so that a signal
  // arriving in between does not end the parent and leave the child behind.
  EndingSignalsHeld held;
  const pid_t child = fork();
  if (child <= 0) {
    // Saved first, as release() may change errno.
    const int forkError = errno;
    held.release();
    if (child < 0) return Error::sys(forkError, "start session: fork");
    // This is the child: no value tells the caller to carry on with the login.
    return std::optional<int>();
  }
  forwardEndingSignals(child);
  held.release();
  Result<int> status = waitProgram(child);
  if (!status.ok()) return status.err;
  if (WIFSIGNALED(status.value)) {
    // Normally does not return. If it does, the status follows the shell convention: SIGTERM, 15,
    // gives 143.
    endAsSignalWould(WTERMSIG(status.value));
    return std::optional<int>(128 + WTERMSIG(status.value));
  }
  return std::optional<int>(WEXITSTATUS(status.value));
}

}  // namespace

// Three results: an error; a number, which only the waiting parent gets and must exit with; or no
// value, when this process is to go on to the prompt.
Result<std::optional<int>> takeLoginTerminal() {
  if (!isTerminal(STDIN_FILENO)) return std::optional<int>();
  // The terminal's own node, never a shared one standard input may have
  // come through (/dev/tty): that one belongs to every user.
  Result<std::string> name = terminalNodeName(STDIN_FILENO);
  if (!name.ok()) return name.err;
  const dev_t dev = terminalDevice(STDIN_FILENO);
  if (dev == 0) return Error::wrap("find terminal device", Error::fromErrno());
  // O_NOCTTY keeps the open itself from making this the controlling terminal, which is left to
  // takeTerminal, and O_NONBLOCK keeps it from waiting for a carrier on a serial line.
  UniqueFd node(open(name.value.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!node.valid()) return terminalTakeError({TerminalTakeStep::kOpen, errno}, name.value);
  // The name was looked up separately from the open, so the opened node must prove to be the same
  // character device as standard input before its owner and mode are touched.
  struct stat st {};
  if (fstat(node.get(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != dev)
    return terminalTakeError({TerminalTakeStep::kChanged, 0}, name.value);
  // Comes after the checks, so their errors are reported without a fork, and before the take,
  // which must run in the process that will lead the session.
  if (needsOwnSession()) {
    Result<std::optional<int>> parent = loginInChildSession();
    if (!parent.ok() || parent.value) return parent;
  }
  TerminalTakeFailure failed =
      takeTerminal({.fd = node.get(), .path = name.value.c_str(), .reopen = true});
  if (failed) return terminalTakeError(failed, name.value);
  return std::optional<int>();
}

// Every word but "--" counts as an operand, so an option such as "-f" is not reported as unknown
// but fails the check of the first character as "invalid user name".
Result<std::string> parseUserNameArgs(const std::vector<std::string>& args, bool emptyAllowed) {
  static const ArgSyntax kSyntax{.permute = false, .special = [](std::string_view word) {
                                   return word == "--" ? kArgPass : kArgOperand;
                                 }};
  ArgWalker w(args, kSyntax);
  // The body is empty because the walker itself collects the operands.
  while (w.next()) {
  }
  std::vector<std::string> words = w.takeOperands();
  if (words.size() > 1) return Error::text("extra operand " + quote(words[1]));
  if (words.empty()) return std::string();
  const std::string& name = words[0];
  // ":" and line ends separate fields and lines in the account files, so no entry could hold such
  // a name.
  if ((name.empty() && !emptyAllowed) || (!name.empty() && name[0] == '-') ||
      name.find_first_of(":\r\n") != std::string::npos)
    return Error::text("invalid user name");
  return name;
}

// An empty name is accepted and means the same as none: loginAttempt then asks for it.
Result<std::string> parseLoginArgs(const std::vector<std::string>& args) {
  return parseUserNameArgs(args, true);
}

Result<std::optional<LoginAccount>> parseLoginAccount(Reader& in, std::string_view name) {
  LineScanner scanner = newLineScanner(in);
  std::string_view line;
  while (scanner.next(&line)) {
    std::vector<std::string_view> f = splitAccountFields(line);
    // A line with another number of fields is passed over even when its name matches. The first
    // line that fits decides: if it proves invalid below, that is an error and later lines are not
    // tried.
    if (f.size() != 7 || f[0] != name) continue;
    std::optional<PasswdEntry> e = parsePasswdLine(line, kAccountPasswdRules);
    if (!e) return named("invalid passwd entry for ", name);
    std::string shell = e->shell.empty() ? std::string("/bin/sh") : std::move(e->shell);
    if (shell[0] != '/') return named("invalid shell for ", name);
    return std::optional<LoginAccount>(LoginAccount{std::move(e->name), std::move(e->passwd),
                                                    std::move(e->home), std::move(shell), e->uid,
                                                    e->gid});
  }
  // Reached only when no line matched, so a read error is not mistaken for an unknown name.
  if (scanner.err()) return scanner.err();
  return std::optional<LoginAccount>();
}

Result<std::optional<LoginAccount>> findLoginAccount(const std::string& path,
                                                     std::string_view name) {
  Result<Input> in = openRegularInput(path);
  if (!in.ok()) return in.err;
  return parseLoginAccount(in.value, name);
}

// Looks up the account, finds its hash, checks the password and then the expiry. Unknown name,
// wrong password and expired account all come back as the same empty value, so the caller cannot
// tell them apart.
Result<std::optional<LoginAccount>> authenticateLoginFiles(const std::string& passwdPath,
                                                           const std::string& shadowPath,
                                                           std::string_view name, ByteView password,
                                                           time_t now) {
  Result<std::optional<LoginAccount>> found = findLoginAccount(passwdPath, name);
  if (!found.ok()) return readError(passwdPath, found.err);
  if (!found.value) {
    decoyCheck(password);
    return std::optional<LoginAccount>();
  }
  LoginAccount& account = *found.value;
  std::string hash = account.password;
  // Negative means no expiry, which is how an account with its hash in the passwd file itself
  // stays.
  int64_t expiry = -1;
  // Exactly "x" sends the check to the shadow file; any other text in the field is taken as the
  // hash.
  if (hash == "x") {
    Result<ShadowAccount> shadow = findShadowAccount(shadowPath, name);
    if (!shadow.ok()) return readError(shadowPath, shadow.err);
    if (!shadow.value.found) return named("no shadow entry for ", name);
    hash = std::move(shadow.value.hash);
    expiry = shadow.value.expiry;
  }
  Result<bool> match = verifyLoginPassword(password, hash);
  // A check that did no hashing is made to cost one; a plain mismatch
  // already did.
  if (!match.ok() || hash.empty() || hash[0] == '!' || hash[0] == '*') decoyCheck(password);
  // Returned only after the decoy check, so an unsupported hash takes its time as well.
  if (!match.ok()) return match.err;
  if (!match.value) return std::optional<LoginAccount>();
  // Expiry is counted in whole days since 1970 and the day itself is already too late: with expiry
  // 20000, the time 1727999999 is day 19999 and passes, one second later is day 20000 and is
  // refused.
  const int64_t today = static_cast<int64_t>(now) / 86400;
  if (expiry >= 0 && today >= expiry) return std::optional<LoginAccount>();
  return std::move(found.value);
}

LoginGroups parseLoginGroups(Reader& in, std::string_view name, gid_t primary) {
  LoginGroups out;
  out.gids.push_back(primary);
  // Starts with the primary gid, so a group line repeating it adds nothing. With primary 100 and
  // memberships in 10, 100 and 10 again, the result is 100, 10.
  std::unordered_set<gid_t> seen{primary};
  LineScanner scanner = newLineScanner(in);
  std::string_view line;
  while (scanner.next(&line)) {
    std::vector<std::string_view> f = splitAccountFields(line);
    if (f.size() != 4) continue;
    bool member = false;
    // Members are compared whole: "ann" is not found in "anna,bob".
    for (std::string_view m : splitAccountFields(f[3], ',')) member = member || m == name;
    if (!member) continue;
    // Parsed only for groups that list the name, so a bad gid in a group of others does not stop
    // this login.
    Result<uint32_t> gid = parseAccountID(f[2]);
    if (!gid.ok()) {
      out.err = Error::text("invalid group entry " + quote(f[0]));
      return out;
    }
    if (seen.insert(gid.value).second) out.gids.push_back(gid.value);
  }
  out.err = scanner.err();
  return out;
}

LoginGroups loginSupplementaryGroups(const std::string& path, std::string_view name,
                                     gid_t primary) {
  Result<Input> in = openRegularInput(path);
  if (!in.ok()) {
    LoginGroups out;
    out.gids.push_back(primary);
    out.err = in.err;
    // Lets beginLoginSession accept a missing group file while a failure during reading stays an
    // error.
    out.openFailed = true;
    return out;
  }
  return parseLoginGroups(in.value, name, primary);
}

// Built from nothing, so of the variables login was started with only TERM can reach the shell.
// home is passed apart from the account because it may have been replaced by "/".
std::vector<std::string> loginEnvironment(const LoginAccount& account, std::string_view home,
                                          std::string_view term) {
  std::vector<std::string> env;
  env.emplace_back("HOME=").append(home);
  env.emplace_back("USER=").append(account.name);
  env.emplace_back("LOGNAME=").append(account.name);
  env.emplace_back("SHELL=").append(account.shell);
  env.emplace_back("PATH=").append(
      account.uid == 0 ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                       : "/usr/local/bin:/usr/bin:/bin");
  if (!term.empty()) env.emplace_back("TERM=").append(term);
  return env;
}

// The order matters: groups, terminal owner and gid need root's rights, so they come before the
// uid is given up. The directory is entered afterwards, with the rights of the user.
Error beginLoginSession(const LoginAccount& account) {
  // Root may log in while /etc/nologin exists.
  if (account.uid != 0) {
    if (Error e = showNologin()) return e;
  }
  LoginGroups groups = loginSupplementaryGroups(kLoginGroup, account.name, account.gid);
  // A system without a group file still allows the login, with the primary gid alone.
  if (groups.err && !(groups.openFailed && groups.err.code() == ENOENT))
    return readError(kLoginGroup, groups.err);
  // Replaces the whole list, so groups login itself was started with do not pass to the user.
  if (setgroups(groups.gids.size(), groups.gids.data()) != 0)
    return Error::wrap("set supplementary groups", Error::fromErrno());
  if (isTerminal(STDIN_FILENO)) {
    if (fchown(STDIN_FILENO, account.uid, account.gid) != 0)
      return Error::wrap("set terminal owner", Error::fromErrno());
    if (fchmod(STDIN_FILENO, 0600) != 0)
      return Error::wrap("set terminal mode", Error::fromErrno());
  }
  // Real, effective and saved ids are all set, here and for the uid, so that the shell of an
  // ordinary user cannot switch back to root through a saved id.
  if (setresgid(account.gid, account.gid, account.gid) != 0)
    return Error::wrap("set gid", Error::fromErrno());
  if (setresuid(account.uid, account.uid, account.uid) != 0)
    return Error::wrap("set uid", Error::fromErrno());
  // An empty home field means "/".
  const std::string& wanted = account.home.empty() ? std::string("/") : account.home;
  std::string_view home = wanted;
  if (chdir(wanted.c_str()) != 0) {
    // Saved before other calls can change errno. The login goes on from "/", and HOME is set to
    // match.
    const int code = errno;
    fatalf("login", "cannot change directory to %s: %s; using /", wanted.c_str(),
           errnoText(code).c_str());
    if (chdir("/") != 0) return Error::wrap("change directory to /", Error::fromErrno());
    home = "/";
  }
  const char* term = getenv("TERM");
  std::vector<std::string> env = loginEnvironment(account, home, term ? term : "");
  std::vector<char*> envp;
  // The pointers lead into the strings of env, which must not change or go away before execve.
  for (std::string& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  umask(022);
  // The shell is started under its base name with a dash in front, the sign of a login shell:
  // "/bin/sh" becomes "-sh".
  const size_t slash = account.shell.rfind('/');
  std::string argv0("-");
  argv0.append(account.shell, slash == std::string::npos ? 0 : slash + 1);
  char* argv[] = {argv0.data(), nullptr};
  // Returns only on failure, so the lines after it need no check.
  execve(account.shell.c_str(), argv, envp.data());
  std::string context("execute ");
  return Error::wrap(context.append(account.shell), Error::fromErrno());
}

namespace {

// What loginAttempt returns when the name and password were refused.
constexpr int kTryAgain = -2;

// One round of name and password: the status to end with, or kTryAgain.
// leadsSession: login leads the terminal's session (readLoginPassword).
int loginAttempt(LoginReader& reader, const std::string& given, const std::string& prompt,
                 bool leadsSession) {
  // A copy, because name is wiped below while the given name must last for the next attempt.
  std::string name = given;
  if (name.empty()) {
    (void)writeAll(STDOUT_FILENO, prompt, "standard output");
    LoginLine line = readLoginLine(reader, kLoginLineMax);
    // End of input ends login with status 1 and no message; it is not counted as a refused
    // attempt.
    if (line.end) return 1;
    if (line.err) return reportError("login", line.err);
    name = trimmedName(line.bytes.view());
  }
  LoginLine password = readLoginPassword(reader, "Password: ", leadsSession);
  // The typed name is wiped on this way out too.
  if (password.end || password.err) {
    wipeString(name);
    return password.end ? 1 : reportError("login", password.err);
  }
  Result<std::optional<LoginAccount>> account = authenticateLoginFiles(
      kLoginPasswd, kLoginShadow, name, password.bytes.view(), time(nullptr));
  // Both are wiped before the result is looked at, so no outcome, the start of the shell included,
  // leaves them behind.
  password.bytes.wipe();
  wipeString(name);
  // An unsupported hash falls through to the ordinary refusal, so the answer does not reveal it.
  // Other errors, such as an unreadable file, end login at once.
  if (!account.ok() && !isUnsupportedPasswordHash(account.err))
    return reportError("login", account.err);
  if (account.ok() && account.value) {
    // Returns only when a step failed. There is no further attempt then, since groups or ids may
    // already be those of the user.
    Error e = beginLoginSession(*account.value);
    return e ? reportError("login", e) : 0;
  }
  (void)writeAll(STDOUT_FILENO, "Login incorrect\n", "standard output");
  pauseAfterRefusal();
  return kTryAgain;
}

}  // namespace

int cmdLogin(Args args) {
  Result<std::string> given = parseLoginArgs(args);
  if (!given.ok()) return reportError("login", given.err);
  // Checked before the terminal is touched, as taking it and all later steps rely on root's
  // rights.
  if (geteuid() != 0) return reportError("login", Error::text("must be run as root"));
  Result<std::optional<int>> took = takeLoginTerminal();
  if (!took.ok()) return reportError("login", took.err);
  // Only the parent of a forked login gets here with a value: its child has already run the whole
  // session.
  if (took.value) return *took.value;
  std::string prompt = loginHostName();
  // With host "box" the prompt is "box login: "; without a host name it has no leading space.
  prompt.append(prompt.empty() ? "login: " : " login: ");
  LoginReader reader(STDIN_FILENO);
  // On a terminal, the take made login the leader of its session, as init
  // starts it: no shell waits there to get the terminal back.
  const bool leadsSession = getsid(0) == getpid();
  // Only a refusal leads to another round; success, end of input and errors leave with their own
  // status. After the third refusal the status is 1.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int status = loginAttempt(reader, given.value, prompt, leadsSession);
    if (status != kTryAgain) return status;
  }
  return 1;
}

}  // namespace kez

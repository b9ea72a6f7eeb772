// login: asks for a name and a password, checks them against the account
// files and turns the process into the account's login shell.
//
// Every refused attempt costs one hash computation of the strength passwd
// gives new hashes, whatever made it fail (no such name, a locked or empty
// hash, an unsupported one, a wrong password), so the time of an answer
// tells a caller nothing about which names exist.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "frame/input.h"
#include "sysadmin/login_input.h"

namespace kez {

// The name given on the command line ("" when it is to be asked for at
// every attempt); "invalid user name" or "extra operand %q" otherwise.
Result<std::string> parseLoginArgs(const std::vector<std::string>& args);

// The command line of login and passwd: no options, a first "--" dropped, at
// most one name, which must not begin with "-" nor hold ":", CR or LF (nor be
// empty, unless emptyAllowed); "" when none is given.
Result<std::string> parseUserNameArgs(const std::vector<std::string>& args, bool emptyAllowed);

// The first passwd line of exactly 7 fields whose first field is name.
// That line must have numeric ids below 2^31 and a non-empty name ("invalid
// passwd entry for NAME") and an absolute or empty shell ("invalid shell for
// NAME"; empty means /bin/sh). Nothing when no line matches. The find
// forms open the file without waiting, as every reader of the account files
// does, and read it only when it is a regular file ("not a regular file").
Result<std::optional<LoginAccount>> parseLoginAccount(Reader& in, std::string_view name);
Result<std::optional<LoginAccount>> findLoginAccount(const std::string& path,
                                                     std::string_view name);

// The account when password opens it at time now; nothing for every kind of
// refusal; an error for unreadable or malformed account files, and
// errUnsupportedPasswordHash for a stored hash no scheme here knows.
Result<std::optional<LoginAccount>> authenticateLoginFiles(const std::string& passwdPath,
                                                           const std::string& shadowPath,
                                                           std::string_view name, ByteView password,
                                                           time_t now);

// The primary gid, then the gid of every 4-field group line listing name as
// a member, in file order, each once. gids holds at least the primary gid
// even when err is set; openFailed tells an unopenable file from a bad one.
struct LoginGroups {
  std::vector<gid_t> gids;
  Error err;
  bool openFailed = false;
};
LoginGroups parseLoginGroups(Reader& in, std::string_view name, gid_t primary);
LoginGroups loginSupplementaryGroups(const std::string& path, std::string_view name, gid_t primary);

// The environment the shell starts with, as NAME=VALUE strings.
std::vector<std::string> loginEnvironment(const LoginAccount& account, std::string_view home,
                                          std::string_view term);

// Before the first prompt on a terminal: the terminal a session of its last
// user may still hold open is taken (frame/terminal_take.h): root's alone
// (mode 0600), the controlling terminal of a session login leads, hung up,
// so that every descriptor of it opened before, in any process, reads
// nothing and writes nowhere, then opened afresh by its name as the
// controlling terminal and standard input (and output and error where they
// were the same terminal). It works on the terminal's own node, found from
// the terminal when standard input came through /dev/tty or /dev/console
// (terminalNodeName), and never on a shared node. A login that cannot
// start a session where it stands (a job of a job-control shell leads a
// process group) forks: the child goes on with the session, and the parent
// waits, passes on the signals sent to it and gets the status to end with.
// Nothing is done off a terminal; a step that fails is the error, before
// any prompt.
Result<std::optional<int>> takeLoginTerminal();

// Enters the account: honours /etc/nologin, sets groups, terminal owner,
// ids, directory, environment and mask, and executes the shell. Returns
// only with the error of the step that failed.
Error beginLoginSession(const LoginAccount& account);

// The decoy every refusal is checked against; no account uses it.
extern const char kLoginDecoyHash[];

}  // namespace kez

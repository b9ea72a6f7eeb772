// Fuzz target for the editors' reader of the account files: a hostile
// passwd, shadow or group file must never crash, hang or read out of bounds.
// Splitting into lines and joining again gives the file back byte for byte;
// an appended line comes out as the last line; every entry a parser accepts
// has a name and lies on the line it says; a refusal names the file and a
// line of it that holds an entry; and the ID reader agrees with a plain
// reference.
//
// Input: one byte of flags (bits 0-1: 0 passwd, 1 shadow, 2 group, 3 the
// ID reader), then the file's text.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/account_database_fuzz && \
//     ./build-fuzz/account_database_fuzz -max_total_time=300 \
//     build-fuzz/corpus/account_database_fuzz fuzz/corpus/account_database_fuzz
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_fixture.h"
#include "sysadmin/account_database.h"
#include "sysadmin/account_plan.h"

namespace {

size_t entryLines(std::string_view data) {
  bool nl = false;
  size_t n = 0;
  for (std::string_view l : kez::accountLines(data, &nl))
    if (!kez::ignorableAccountLine(l)) ++n;
  return n;
}

void checkId(std::string_view text) {
  kez::Result<uint32_t> got = kez::parseAccountID(text);
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  uint64_t value = 0;
  bool fits = digits;
  for (char c : text) {
    if (!fits) break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > 2147483647u) fits = false;
  }
  KEZ_FUZZ_CHECK(got.ok() == fits);
  if (fits) KEZ_FUZZ_CHECK(got.value == value);
}

// A parse failure is a duplicate name, or names the file and the line (from
// 1) that made it fail, which is a line that can hold an entry.
void checkRefusal(const kez::Error& e, std::string_view kind, const std::string& path,
                  const std::vector<std::string_view>& lines) {
  std::string text = e.str();
  if (text.starts_with("duplicate ")) return;
  std::string head = "invalid " + std::string(kind) + " database: " + path + " line ";
  KEZ_FUZZ_CHECK(text.starts_with(head));
  size_t colon = text.find(": ", head.size());
  KEZ_FUZZ_CHECK(colon != std::string::npos && colon + 2 < text.size());
  size_t n = 0;
  for (size_t i = head.size(); i < colon; ++i) {
    KEZ_FUZZ_CHECK(text[i] >= '0' && text[i] <= '9');
    n = n * 10 + static_cast<size_t>(text[i] - '0');
  }
  KEZ_FUZZ_CHECK(n >= 1 && n <= lines.size() && !kez::ignorableAccountLine(lines[n - 1]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const int kind = data[0] & 3;
  if (kind == 3) {
    checkId(text);
    return 0;
  }

  bool nl = false;
  std::vector<std::string_view> lines = kez::accountLines(text, &nl);
  KEZ_FUZZ_CHECK(kez::joinAccountLines(lines, nl) == text);
  std::string appended = kez::appendAccountLine(text, "new:x:1:1:::");
  bool nl2 = false;
  std::vector<std::string_view> after = kez::accountLines(appended, &nl2);
  KEZ_FUZZ_CHECK(nl2 && !after.empty() && after.back() == "new:x:1:1:::");
  KEZ_FUZZ_CHECK(appended.starts_with(text));

  kez::AccountDatabase db;
  db.passwd.data = db.shadow.data = db.group.data = std::string(text);
  db.passwd.path = "/etc/passwd";
  db.shadow.path = "/etc/shadow";
  db.group.path = "/etc/group";
  if (kind == 0) {
    if (kez::Error e = db.parsePasswd()) {
      checkRefusal(e, "passwd", db.passwd.path, lines);
      return 0;
    }
    KEZ_FUZZ_CHECK(db.users.size() == entryLines(text));
    for (const auto& [name, u] : db.users) {
      KEZ_FUZZ_CHECK(!name.empty() && name == u.name && name.find(':') == std::string::npos);
      KEZ_FUZZ_CHECK(db.uids.count(u.uid) && u.uid <= 2147483647u && u.gid <= 2147483647u);
    }
  } else if (kind == 1) {
    if (kez::Error e = db.parseShadow()) {
      checkRefusal(e, "shadow", db.shadow.path, lines);
      return 0;
    }
    KEZ_FUZZ_CHECK(db.shadowNames.size() == entryLines(text));
  } else {
    if (kez::Error e = db.parseGroup()) {
      checkRefusal(e, "group", db.group.path, lines);
      return 0;
    }
    KEZ_FUZZ_CHECK(db.groups.size() == entryLines(text));
    for (const auto& [name, g] : db.groups) {
      KEZ_FUZZ_CHECK(g.line < lines.size() && lines[g.line].starts_with(name + ":"));
      KEZ_FUZZ_CHECK(db.gids.count(g.gid));
      for (const std::string& m : g.members)
        KEZ_FUZZ_CHECK(m.find_first_of(":,\n") == std::string::npos);
    }
    // Adding a member to every group, and a new group, keeps the file
    // parseable, changes only those lines, and the maps agree with a reload.
    std::vector<std::string> names;
    for (const auto& [name, g] : db.groups) names.push_back(name);
    for (const std::string& name : names) KEZ_FUZZ_CHECK(!kez::addUserToGroup(db, "newuser", name));
    if (!db.groups.count("newgroup")) kez::appendGroup(db, "newgroup", 4242);
    kez::AccountDatabase again;
    again.group.data = db.group.data;
    KEZ_FUZZ_CHECK(!again.parseGroup());
    KEZ_FUZZ_CHECK(again.groups.size() == db.groups.size());
    for (const auto& [name, g] : again.groups) {
      const kez::AccountGroup& mine = db.groups.at(name);
      KEZ_FUZZ_CHECK(g.gid == mine.gid && g.line == mine.line && g.members == mine.members);
    }
  }
  return 0;
}

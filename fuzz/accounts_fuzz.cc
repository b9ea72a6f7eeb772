// Fuzz target for the readers of the account files (/etc/passwd and
// /etc/group, which kez reads itself instead of going through the name
// service): a hostile file must never crash, hang or read out of bounds.
// Every entry read has a name, no field holds a separator, writing the
// entries back out and reading them again gives the same entries, and the
// look-ups by name and number that read the file from a path agree with the
// first such entry.
//
// Input: one byte of flags (bit 0: group file, else passwd file), then the
// file's text.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/accounts_fuzz && ./build-fuzz/accounts_fuzz \
//     -max_total_time=300 build-fuzz/corpus/accounts_fuzz fuzz/corpus/accounts_fuzz
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/accounts.h"
#include "fuzz/fuzz_fixture.h"

namespace {

bool clean(std::string_view field, std::string_view separators) {
  return field.find_first_of(separators) == std::string_view::npos;
}

bool samePasswd(const kez::PasswdEntry& a, const kez::PasswdEntry& b) {
  return a.name == b.name && a.passwd == b.passwd && a.uid == b.uid && a.gid == b.gid &&
         a.gecos == b.gecos && a.home == b.home && a.shell == b.shell;
}

bool sameGroup(const kez::GroupEntry& a, const kez::GroupEntry& b) {
  return a.name == b.name && a.passwd == b.passwd && a.gid == b.gid && a.members == b.members;
}

void checkPasswd(std::string_view text, kez::fuzz::MemFile& file, const std::string& path) {
  std::vector<kez::PasswdEntry> entries = kez::parsePasswd(text);
  std::string again;
  for (const kez::PasswdEntry& e : entries) {
    KEZ_FUZZ_CHECK(!e.name.empty() && e.name[0] != '#');
    for (const std::string* f : {&e.name, &e.passwd, &e.gecos, &e.home, &e.shell})
      KEZ_FUZZ_CHECK(clean(*f, ":\n"));
    // "\r\n" ends the line: the reader drops one "\r" there, and a field may
    // itself end in one.
    again += e.name + ":" + e.passwd + ":" + std::to_string(e.uid) + ":" + std::to_string(e.gid) +
             ":" + e.gecos + ":" + e.home + ":" + e.shell + "\r\n";
  }
  std::vector<kez::PasswdEntry> reread = kez::parsePasswd(again);
  KEZ_FUZZ_CHECK(reread.size() == entries.size());
  for (size_t i = 0; i < entries.size(); ++i) KEZ_FUZZ_CHECK(samePasswd(entries[i], reread[i]));

  if (entries.empty()) return;
  file.fill(text);
  const kez::PasswdEntry& last = entries.back();
  auto byName = kez::lookupUserByName(last.name, path);
  auto byId = kez::lookupUserById(last.uid, path);
  KEZ_FUZZ_CHECK(byName && byId);
  for (const kez::PasswdEntry& e : entries) {
    if (e.name == last.name) {
      KEZ_FUZZ_CHECK(samePasswd(*byName, e));
      break;
    }
  }
  for (const kez::PasswdEntry& e : entries) {
    if (e.uid == last.uid) {
      KEZ_FUZZ_CHECK(samePasswd(*byId, e));
      break;
    }
  }
}

void checkGroup(std::string_view text, kez::fuzz::MemFile& file, const std::string& path) {
  std::vector<kez::GroupEntry> entries = kez::parseGroup(text);
  std::string again;
  for (const kez::GroupEntry& e : entries) {
    KEZ_FUZZ_CHECK(!e.name.empty() && e.name[0] != '#');
    KEZ_FUZZ_CHECK(clean(e.name, ":\n") && clean(e.passwd, ":\n"));
    again += e.name + ":" + e.passwd + ":" + std::to_string(e.gid) + ":";
    for (size_t i = 0; i < e.members.size(); ++i) {
      KEZ_FUZZ_CHECK(!e.members[i].empty() && clean(e.members[i], ":,\n"));
      again += (i ? "," : "") + e.members[i];
    }
    again += "\r\n";
  }
  std::vector<kez::GroupEntry> reread = kez::parseGroup(again);
  KEZ_FUZZ_CHECK(reread.size() == entries.size());
  for (size_t i = 0; i < entries.size(); ++i) KEZ_FUZZ_CHECK(sameGroup(entries[i], reread[i]));

  if (entries.empty()) return;
  file.fill(text);
  const kez::GroupEntry& last = entries.back();
  auto byName = kez::lookupGroupByName(last.name, path);
  auto byId = kez::lookupGroupById(last.gid, path);
  KEZ_FUZZ_CHECK(byName && byId);
  for (const kez::GroupEntry& e : entries) {
    if (e.name == last.name) {
      KEZ_FUZZ_CHECK(sameGroup(*byName, e));
      break;
    }
  }
  for (const kez::GroupEntry& e : entries) {
    if (e.gid == last.gid) {
      KEZ_FUZZ_CHECK(sameGroup(*byId, e));
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kez::fuzz::MemFile file;
  static const std::string path = "/proc/self/fd/" + std::to_string(file.fd());
  if (size < 1 || size > 8192) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    checkGroup(text, file, path);
  } else {
    checkPasswd(text, file, path);
  }
  return 0;
}

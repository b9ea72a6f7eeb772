// Fuzz target for the readers of the account files (/etc/passwd and
// /etc/group, which kez reads itself instead of going through the name
// service): a hostile file must never crash, hang or read out of bounds.
// Every entry read has a name, no field holds a separator, writing the
// entries back out and reading them again gives the same entries, and the
// look-ups by name and number that read the file from a path agree with the
// first such entry. The look-ups over a stream run both ways, searching each
// block first and forced onto the plain way that parses every line, for
// names and ids of the text's entries and for a few that are not there:
// both must agree, and with the full line limit agree with the whole text
// parsed at once.
//
// Input: one byte of flags (bit 0: group file, else passwd file; bit 1: the
// reads cut in pieces of P+1 bytes, 257 times that with bit 3; bit 2: a line
// limit of 16+4P bytes, which is also the size of the reading's buffer; bit
// 3: the text repeated past the 64 KiB block, after a line of P*4999 'z's
// (longer than the block from P=14 on, so the buffer grows),
// and only the last entry's name and id asked for; P is bits 4-7), then the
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
#include "frame/input.h"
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

// How the stream look-ups read the text, and whether only a few questions
// are asked (of a text repeated past the block, where each costs more).
struct StreamShape {
  std::vector<size_t> pieces;
  size_t maxLine = kez::LineScanner::kMaxLine;
  bool few = false;
};

std::string shown(const std::optional<kez::PasswdEntry>& e) {
  if (!e) return "-";
  return e->name + ":" + e->passwd + ":" + std::to_string(e->uid) + ":" + std::to_string(e->gid) +
         ":" + e->gecos + ":" + e->home + ":" + e->shell;
}

std::string shown(const std::optional<kez::GroupEntry>& e) {
  if (!e) return "-";
  std::string s = e->name + ":" + e->passwd + ":" + std::to_string(e->gid) + ":";
  for (const std::string& m : e->members) s += m + ",";
  return s;
}

std::string shown(const kez::MemberGroups& g) {
  std::string s = g.primaryName ? *g.primaryName : "-";
  for (gid_t id : g.ids) s += " " + std::to_string(id);
  return s;
}

// One look-up over the text, both ways; they must agree, and the answer is
// returned.
template <class Ask>
std::string bothWays(std::string_view text, const StreamShape& shape, Ask ask) {
  std::string got[2];
  for (bool plain : {false, true}) {
    kez::fuzz::PieceReader pieces(text, shape.pieces);
    kez::TextReader whole(text);
    kez::forceAccountsPlainScan(plain);
    got[plain] = shape.pieces.empty() ? ask(whole) : ask(pieces);
    kez::forceAccountsPlainScan(false);
  }
  KEZ_FUZZ_CHECK(got[0] == got[1]);
  return got[0];
}

// The names and ids asked for besides those of a few entries: some that
// may be nowhere.
void questions(std::string_view text, const StreamShape& shape, std::vector<std::string>* names,
               std::vector<uint32_t>* ids) {
  if (shape.few) return;
  names->emplace_back(text.substr(0, 1 + text.size() % 3));
  ids->push_back(7);
  for (char c : text.substr(0, 8)) {
    if (c >= '0' && c <= '9') {
      ids->back() = static_cast<uint32_t>(c - '0') * 11;
      break;
    }
  }
}

// The entries whose name and id are asked for: the first two and the last,
// or the last alone.
template <class Entry>
std::vector<const Entry*> picked(const std::vector<Entry>& entries, const StreamShape& shape) {
  std::vector<const Entry*> out;
  if (entries.empty()) return out;
  for (size_t i = 0; !shape.few && i < 2 && i + 1 < entries.size(); ++i) out.push_back(&entries[i]);
  out.push_back(&entries.back());
  return out;
}

void streamPasswd(std::string_view text, const StreamShape& shape) {
  std::vector<kez::PasswdEntry> entries = kez::parsePasswd(text);
  std::vector<std::string> names;
  std::vector<uint32_t> ids;
  questions(text, shape, &names, &ids);
  for (const kez::PasswdEntry* e : picked(entries, shape)) {
    names.push_back(e->name);
    ids.push_back(e->uid);
  }
  const bool whole = shape.maxLine == kez::LineScanner::kMaxLine;
  for (const std::string& name : names) {
    std::string got = bothWays(text, shape, [&](kez::Reader& r) {
      return shown(kez::findUserByName(r, name, shape.maxLine));
    });
    if (!whole) continue;
    std::optional<kez::PasswdEntry> want;
    for (const kez::PasswdEntry& e : entries)
      if (e.name == name && !want) want = e;
    KEZ_FUZZ_CHECK(got == shown(want));
  }
  for (uint32_t id : ids) {
    std::string got = bothWays(text, shape, [&](kez::Reader& r) {
      return shown(kez::findUserById(r, id, shape.maxLine));
    });
    if (!whole) continue;
    std::optional<kez::PasswdEntry> want;
    for (const kez::PasswdEntry& e : entries)
      if (e.uid == id && !want) want = e;
    KEZ_FUZZ_CHECK(got == shown(want));
  }
}

void streamGroup(std::string_view text, const StreamShape& shape) {
  std::vector<kez::GroupEntry> entries = kez::parseGroup(text);
  std::vector<std::string> names;
  std::vector<uint32_t> ids;
  questions(text, shape, &names, &ids);
  for (const kez::GroupEntry* e : picked(entries, shape)) {
    names.push_back(e->name);
    ids.push_back(e->gid);
    if (!e->members.empty()) names.push_back(e->members.back());
  }
  const bool whole = shape.maxLine == kez::LineScanner::kMaxLine;
  for (const std::string& name : names) {
    std::string got = bothWays(text, shape, [&](kez::Reader& r) {
      return shown(kez::findGroupByName(r, name, shape.maxLine));
    });
    std::optional<kez::GroupEntry> want;
    for (const kez::GroupEntry& e : entries)
      if (e.name == name && !want) want = e;
    if (whole) KEZ_FUZZ_CHECK(got == shown(want));
    const uint32_t primary = ids[name.size() % ids.size()];
    got = bothWays(text, shape, [&](kez::Reader& r) {
      return shown(kez::findMemberGroups(r, name, primary, shape.maxLine));
    });
    kez::MemberGroups members;
    members.ids = kez::memberGroupIds(name, entries);
    for (const kez::GroupEntry& e : entries)
      if (e.gid == primary && !members.primaryName) members.primaryName = e.name;
    if (whole) KEZ_FUZZ_CHECK(got == shown(members));
  }
  for (uint32_t id : ids) {
    std::string got = bothWays(text, shape, [&](kez::Reader& r) {
      return shown(kez::findGroupById(r, id, shape.maxLine));
    });
    std::optional<kez::GroupEntry> want;
    for (const kez::GroupEntry& e : entries)
      if (e.gid == id && !want) want = e;
    if (whole) KEZ_FUZZ_CHECK(got == shown(want));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kez::fuzz::MemFile file;
  static const std::string path = "/proc/self/fd/" + std::to_string(file.fd());
  if (size < 1 || size > 8192) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const uint8_t flags = data[0];
  if (flags & 1) {
    checkGroup(text, file, path);
  } else {
    checkPasswd(text, file, path);
  }
  const size_t p = flags >> 4;
  StreamShape shape;
  if (flags & 2) shape.pieces = {flags & 8 ? (p + 1) * 257 : p + 1};
  if (flags & 4) shape.maxLine = 16 + 4 * p;
  std::string repeated;
  if (flags & 8) {
    shape.few = true;
    while (repeated.size() < (66u << 10) && !text.empty())
      repeated.append(std::string(p * 4999, 'z')).append("\n").append(text).append("\n");
    text = repeated;
  }
  if (flags & 1) {
    streamGroup(text, shape);
  } else {
    streamPasswd(text, shape);
  }
  return 0;
}

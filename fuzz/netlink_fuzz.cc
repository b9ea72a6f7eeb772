// Fuzz target for the readers of netlink replies: the datagram splitter, the
// attribute walker, the exchange loops of requests, queries, transactions and
// dumps, the link and address readers of the interface list, and the link,
// route, neighbour and rule listings of ip. Replies are
// outside input; none may crash, read out of bounds or loop for ever, every
// view must lie inside its datagram, an attribute list encoded again must read
// back the same, and an exchange may only return messages of its own number.
//
// Input: datagrams, each as a 2-byte big-endian length, a sender byte (0 is
// the kernel, anything else another port) and the bytes.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/netlink_fuzz && ./build-fuzz/netlink_fuzz \
//     -max_total_time=300 build-fuzz/corpus/netlink_fuzz fuzz/corpus/netlink_fuzz
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_fixture.h"
#include "netconfig/interfaces.h"
#include "netconfig/ip.h"
#include "netconfig/netlink.h"
#include "netconfig/routing_dump.h"

namespace {

using kez::Bytes;
using kez::ByteView;

struct Datagram {
  Bytes bytes;
  uint32_t source;
};

class Script : public kez::NetlinkTransport {
 public:
  explicit Script(const std::vector<Datagram>& d) : left_(d.begin(), d.end()) {}
  kez::Error send(ByteView) override { return {}; }
  kez::Error receive(Bytes& buf, uint32_t* source) override {
    if (left_.empty()) return kez::Error::text("end of script");
    buf = left_.front().bytes;
    *source = left_.front().source;
    left_.pop_front();
    return {};
  }

 private:
  std::deque<Datagram> left_;
};

bool inside(ByteView part, ByteView whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void checkAttributes(ByteView data) {
  kez::Result<std::vector<kez::RawNetlinkAttribute>> attrs = kez::parseRawNetlinkAttributes(data);
  if (!attrs.ok()) return;
  Bytes again;
  for (const kez::RawNetlinkAttribute& a : attrs.value) {
    KEZ_FUZZ_CHECK(inside(a.value, data));
    KEZ_FUZZ_CHECK(a.typeID <= 0x3fff);
    kez::appendNetlinkAttribute(again, a.typeID, a.value);
  }
  kez::Result<std::vector<kez::RawNetlinkAttribute>> back = kez::parseRawNetlinkAttributes(again);
  KEZ_FUZZ_CHECK(back.ok() && back.value.size() == attrs.value.size());
  for (size_t i = 0; i < back.value.size(); ++i) {
    KEZ_FUZZ_CHECK(back.value[i].typeID == attrs.value[i].typeID);
    KEZ_FUZZ_CHECK(Bytes(back.value[i].value.begin(), back.value[i].value.end()) ==
                   Bytes(attrs.value[i].value.begin(), attrs.value[i].value.end()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::fuzz::Cursor in(data, size);
  std::vector<Datagram> script;
  while (!in.empty() && script.size() < 16) {
    size_t n = static_cast<size_t>(in.byte()) << 8;
    n |= in.byte();
    uint32_t source = in.byte();
    Datagram d{{}, source};
    for (size_t i = 0; i < n && !in.empty(); ++i) d.bytes.push_back(in.byte());
    script.push_back(std::move(d));
  }

  std::vector<kez::NetlinkMessage> all;
  for (const Datagram& d : script) {
    kez::Result<std::vector<kez::NetlinkMessageView>> msgs = kez::splitNetlinkMessages(d.bytes);
    if (!msgs.ok()) {
      KEZ_FUZZ_CHECK(msgs.err.code() == EINVAL);
      continue;
    }
    size_t used = 0;
    for (const kez::NetlinkMessageView& m : msgs.value) {
      KEZ_FUZZ_CHECK(inside(m.data, d.bytes));
      used += kez::kNetlinkHeaderSize + m.data.size();
      for (size_t skip : {0, 4, 8, 12, 16})
        if (m.data.size() >= skip) checkAttributes(m.data.subspan(skip));
      all.push_back(m.copy());
    }
    KEZ_FUZZ_CHECK(used <= d.bytes.size());
  }
  (void)kez::parseLinkMessages(all);
  (void)kez::parseAddressMessages(all);
  {
    // The link table is whole or nothing, sorted and named; the listing has
    // whole lines only.
    kez::Result<kez::LinkTable> t = kez::linkTableOf(all);
    if (t.ok()) {
      for (size_t i = 0; i < t.value.links.size(); ++i) {
        KEZ_FUZZ_CHECK(!t.value.links[i].name.empty());
        KEZ_FUZZ_CHECK(i == 0 || t.value.links[i - 1].index <= t.value.links[i].index);
      }
      for (bool upOnly : {false, true}) {
        kez::Result<std::string> text = kez::linkListing(t.value, "", upOnly);
        KEZ_FUZZ_CHECK(text.ok());
        KEZ_FUZZ_CHECK(text.value.empty() || text.value.back() == '\n');
        if (!upOnly) KEZ_FUZZ_CHECK(text.value.empty() == t.value.links.empty());
      }
    } else {
      KEZ_FUZZ_CHECK(t.value.links.empty());
    }
  }
  {
    // Every listed route is one line, whatever the filter.
    static kez::fuzz::MemFile file;
    const std::map<int, std::string> names = {{1, "lo"}, {2, "eth0"}};
    const int oifs[] = {-1, 0, 2};
    const uint8_t families[] = {0, 2, 10};
    for (int i = 0; i < 3; ++i) {
      file.reset();
      {
        kez::Writer out(file.fd(), 4096);
        (void)kez::writeRouteLines(out, all, families[i], oifs[i], names);
        (void)out.flush();
      }
      std::string text = file.take();
      size_t lines = 0;
      for (char c : text) lines += c == '\n';
      KEZ_FUZZ_CHECK(lines <= all.size());
      KEZ_FUZZ_CHECK(text.empty() || text.back() == '\n');
    }
  }

  {
    // The neighbour and rule listings are whole lines, one per entry at most
    // (their addresses and names come out in text forms without newlines).
    const std::map<int, std::string> names = {{1, "lo"}, {2, "eth0"}};
    const uint8_t families[] = {0, 2, 10};
    const int indexes[] = {-1, 2, 42};
    for (int i = 0; i < 3; ++i) {
      for (const kez::Result<std::string>& text :
           {kez::neighborListing(all, families[i], indexes[i], names),
            kez::ruleListing(all, families[i])}) {
        if (!text.ok()) {
          KEZ_FUZZ_CHECK(text.value.empty());
          continue;
        }
        size_t lines = 0;
        for (char c : text.value) lines += c == '\n';
        KEZ_FUZZ_CHECK(lines <= all.size());
        KEZ_FUZZ_CHECK(text.value.empty() || text.value.back() == '\n');
      }
    }
  }

  const uint32_t seq = 1;
  {
    Script t(script);
    (void)kez::netlinkRequestOver(t, 20, 0x605, Bytes{}, seq);
  }
  {
    Script t(script);
    kez::Result<std::vector<kez::NetlinkMessage>> m = kez::netlinkQueryOver(t, 26, 1, Bytes{}, seq);
    for (const kez::NetlinkMessage& x : m.value) KEZ_FUZZ_CHECK(x.sequence == seq);
  }
  {
    Script t(script);
    (void)kez::nftTransactionOver(t, 6, 0xC00, Bytes{}, seq, seq + 1, seq + 2);
  }
  {
    Script t(script);
    kez::Result<std::vector<kez::NetlinkMessage>> m = kez::routingDumpOver(t, 18, 0, seq);
    for (const kez::NetlinkMessage& x : m.value)
      KEZ_FUZZ_CHECK(x.sequence == seq && x.type != kez::kNlmsgDone && x.type != kez::kNlmsgError);
  }
  return 0;
}

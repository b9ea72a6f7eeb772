// Fuzz target for the readers of the iptables table's dumps: the rule
// records (chain, handle, user data) and the base-chain policies. Replies are
// outside input; none may crash or read out of bounds, a record kept has a
// chain and a handle, user data ends in no zero byte, the policy table names
// exactly the three base chains with ACCEPT or DROP, and a record encoded
// again reads back the same.
//
// Input: one datagram of netlink messages as the kernel sends them.
//
// Build and run (clang with libFuzzer), from the repository root:
//   fuzz/build.sh && mkdir -p build-fuzz/corpus/iptables_dump_fuzz && \
//     ./build-fuzz/iptables_dump_fuzz -max_total_time=300 \
//     build-fuzz/corpus/iptables_dump_fuzz fuzz/corpus/iptables_dump_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "netconfig/iptables_rule.h"
#include "netconfig/netlink.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

kez::NetlinkMessage encode(const kez::NftRuleRecord& r) {
  kez::NetlinkMessage m;
  m.data = {2, 0, 0, 0};
  auto add = [&](const kez::Bytes& b) { m.data.insert(m.data.end(), b.begin(), b.end()); };
  add(kez::nftStringAttr(2, r.chain));
  add(kez::nftU64Attr(3, r.handle));
  add(kez::netlinkAttribute(7, kez::bytesOf(r.userdata.data(), r.userdata.size())));
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kez::Result<std::vector<kez::NetlinkMessageView>> views =
      kez::splitNetlinkMessages(kez::ByteView(data, size));
  if (!views.ok()) return 0;
  std::vector<kez::NetlinkMessage> replies;
  for (const kez::NetlinkMessageView& v : views.value) replies.push_back(v.copy());

  kez::Result<std::vector<kez::NftRuleRecord>> rules = kez::readIptablesRules(replies);
  if (rules.ok()) {
    for (const kez::NftRuleRecord& r : rules.value) {
      check(!r.chain.empty() && r.handle != 0);
      check(r.chain.find('\0') == std::string::npos);
      check(r.userdata.empty() || r.userdata.back() != '\0');
      kez::Result<std::vector<kez::NftRuleRecord>> again = kez::readIptablesRules({encode(r)});
      check(again.ok() && again.value.size() == 1 && again.value[0] == r);
    }
  }
  kez::Result<kez::IptablesPolicies> policies = kez::readIptablesPolicies(replies);
  if (policies.ok()) {
    check(policies.value.size() == 3);
    for (const auto& [chain, policy] : policies.value) {
      check(kez::isIptablesChain(chain));
      check(policy == "ACCEPT" || policy == "DROP");
    }
  }
  return 0;
}

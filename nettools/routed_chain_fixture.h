// Three network namespaces of the test joined into a routed chain, for the
// route probes: client 10.99.1.2 - router 10.99.1.1 | 10.99.2.1 - target
// 10.99.2.2, the router forwarding and both ends routing through it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli.h"
#include "tests/namespaces.h"

namespace kez::test {

// Runs the machine's ip tool inside a namespace of the test.
inline bool ipIn(const NetNamespace& ns, const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), words.begin(), words.end());
  RunResult r = runProgram(systemTool("ip"), argv, ns.join());
  EXPECT_EQ(r.status, 0) << testing::PrintToString(words) << ": " << r.err;
  return r.status == 0;
}

inline std::string holderPid(const NetNamespace& ns) {
  std::string f = ns.netns();  // /proc/PID/ns/net
  return f.substr(6, f.find('/', 6) - 6);
}

struct RoutedChain {
  NetNamespace client, router, target;

  // The chain, or nothing after a skip or a failure already reported.
  static std::optional<RoutedChain> make(const std::string& dir,
                                         const NetNamespaceOptions& clientOptions = {}) {
    if (systemTool("ip").empty()) {
      [] { GTEST_SKIP() << "the machine has no ip tool"; }();
      return std::nullopt;
    }
    std::optional<NetNamespace> c = NetNamespace::make(dir, clientOptions);
    if (!c) return std::nullopt;
    std::optional<NetNamespace> r = NetNamespace::make(dir);
    std::optional<NetNamespace> t = NetNamespace::make(dir);
    if (!r || !t) {
      ADD_FAILURE() << "making the router and target namespaces";
      return std::nullopt;
    }
    RoutedChain chain{std::move(*c), std::move(*r), std::move(*t)};
    const std::pair<const NetNamespace*, std::vector<std::string>> steps[] = {
        {&chain.router,
         {"link", "add", "rc", "type", "veth", "peer", "name", "c0", "netns",
          holderPid(chain.client)}},
        {&chain.router,
         {"link", "add", "rt", "type", "veth", "peer", "name", "t0", "netns",
          holderPid(chain.target)}},
        {&chain.router, {"addr", "add", "10.99.1.1/24", "dev", "rc"}},
        {&chain.router, {"addr", "add", "10.99.2.1/24", "dev", "rt"}},
        {&chain.router, {"link", "set", "rc", "up"}},
        {&chain.router, {"link", "set", "rt", "up"}},
        {&chain.client, {"addr", "add", "10.99.1.2/24", "dev", "c0"}},
        {&chain.client, {"link", "set", "c0", "up"}},
        {&chain.client, {"route", "add", "default", "via", "10.99.1.1"}},
        {&chain.target, {"addr", "add", "10.99.2.2/24", "dev", "t0"}},
        {&chain.target, {"link", "set", "t0", "up"}},
        {&chain.target, {"route", "add", "default", "via", "10.99.2.1"}},
    };
    // A kernel without veth refuses the first link: no chain, the test skips.
    std::vector<std::string> first = {"ip"};
    first.insert(first.end(), steps[0].second.begin(), steps[0].second.end());
    RunResult veth = runProgram(systemTool("ip"), first, chain.router.join());
    if (veth.status != 0) {
      [&] { GTEST_SKIP() << "the kernel makes no veth pair: " << veth.err; }();
      return std::nullopt;
    }
    for (size_t i = 1; i < std::size(steps); ++i)
      if (!ipIn(*steps[i].first, steps[i].second)) return std::nullopt;
    RunResult fw = chain.router.run([] {
      FILE* f = fopen("/proc/sys/net/ipv4/ip_forward", "w");
      return f && fputs("1\n", f) >= 0 && fclose(f) == 0 ? 0 : 1;
    });
    EXPECT_EQ(fw.status, 0) << fw.err;
    if (fw.status != 0) return std::nullopt;
    // Every hop of the chain learns its neighbours before a test probes it:
    // an echo from the client to the target and back resolves all four
    // (the way out and the way back), so no probe's wait is spent on the
    // first packets held for an address resolution on a busy machine. A
    // lost echo is sent again; only a chain that never answers fails.
    RunResult warm;
    bool answered = waitUntil(
        [&] {
          warm = runProgram(kezBinary(), {"kez", "ping", "-c", "1", "-W", "2", "10.99.2.2"},
                            chain.client.join());
          return warm.status == 0;
        },
        120);
    EXPECT_TRUE(answered) << "no echo through the chain: " << warm;
    if (!answered) return std::nullopt;
    return chain;
  }
};

}  // namespace kez::test

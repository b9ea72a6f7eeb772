// The interface list and the interface lookups, read from rtnetlink dumps
// only: the usual library lookups open an AF_INET or AF_UNIX socket, which
// the seccomp filter of the listing applets forbids.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "frame/error.h"
#include "netconfig/netlink.h"

namespace kez {

struct NetInterface {
  int index = 0;
  std::string name;
  uint32_t mtu = 0;
  uint32_t flags = 0;  // IFF_* bits
  Bytes hardwareAddress;
};

// One address of an interface: 4 or 16 bytes and its prefix length.
struct InterfaceAddress {
  int index = 0;
  uint8_t family = 0;  // 2 or 10
  Bytes address;
  int prefixLength = 0;
};

// Every interface, in the kernel's order.
Result<std::vector<NetInterface>> listInterfaces();
// The interface of a name or an index; "no such network interface" when
// there is none.
Result<NetInterface> interfaceByName(std::string_view name);
Result<NetInterface> interfaceByIndex(int index);
// Every interface's name by its index.
Result<std::map<int, std::string>> interfaceNames();
// The addresses of every interface in the kernel's order; an address of
// another length than its family's is left out.
Result<std::vector<InterfaceAddress>> listInterfaceAddresses();

// The readers of the dump messages (RTM_NEWLINK, RTM_NEWADDR); other message
// types and messages too short for their fixed header are skipped.
Result<std::vector<NetInterface>> parseLinkMessages(const std::vector<NetlinkMessage>& msgs);
Result<std::vector<InterfaceAddress>> parseAddressMessages(const std::vector<NetlinkMessage>& msgs);

}  // namespace kez

// mtr: repeated route probing with per-hop statistics.
#pragma once

namespace kez {

// The settings of one mtr run.
struct MtrOptions {
  bool udp = false;     // -u: UDP probes only
  bool icmp = false;    // -I: ICMP echo probes, failing when no ICMP socket opens
  int packetSize = 56;  // -s: data bytes after the ICMP header, 16 to 1400
};

}  // namespace kez

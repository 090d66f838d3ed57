#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process_harness.hpp"
#include "support/udp_receiver.hpp"

namespace qps::testing {

// Two network namespaces of the test's own, joined by a veth pair
// (198.18.7.1/24, 2001:db8:7::1/64 and fe80::7:1/64 on side a; .2, ::2 and
// fe80::7:2 on side b; loopback up on both), deleted with everything in them
// when the test ends. Multicast and broadcast never leave them.
class VethNamespaces {
 public:
  VethNamespaces();
  VethNamespaces(const VethNamespaces&) = delete;
  VethNamespaces& operator=(const VethNamespaces&) = delete;
  // Deleting a namespace deletes its end of the pair, and so the pair.
  ~VethNamespaces();

  bool ready() const { return ready_; }
  const std::string& a_link() const { return a_link_; }
  const std::string& b_link() const { return b_link_; }
  // `launch` run inside side a or side b.
  Launch in_a(const Launch& launch) const { return inside(a_, launch); }
  Launch in_b(const Launch& launch) const { return inside(b_, launch); }
  // Runs ip(8) with `args` inside side a or b; whether it succeeded.
  bool ip_in_a(std::vector<std::string> args) const;
  bool ip_in_b(std::vector<std::string> args) const;
  // A receiver on side b's 198.18.7.2, made there and read from here; null
  // when this process cannot enter side b.
  std::unique_ptr<UdpReceiver> receiver_in_b() const;

  // Whether this test can make namespaces: as root, with ip(8) there.
  static bool possible();

 private:
  static bool ip(std::vector<std::string> args);
  static Launch inside(const std::string& name, const Launch& launch);

  std::string a_, b_, a_link_, b_link_;
  bool ready_ = false;
};

}  // namespace qps::testing

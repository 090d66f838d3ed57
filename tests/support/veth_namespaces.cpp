#include "support/veth_namespaces.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

namespace qps::testing {

namespace {

constexpr const char* IP = "/bin/ip";

bool ip(std::vector<std::string> args) {
  return run_tool(launch_of(IP, std::move(args)), std::chrono::seconds(20)).ending.exit_status == 0;
}

}  // namespace

VethNamespaces::VethNamespaces() {
  const std::string tag = std::to_string(::getpid());
  a_ = "qps-play-a-" + tag;
  b_ = "qps-play-b-" + tag;
  a_link_ = "qpa" + tag;
  b_link_ = "qpb" + tag;
  ready_ = ip({"netns", "add", a_}) && ip({"netns", "add", b_}) &&
           ip({"-n", a_, "link", "add", a_link_, "type", "veth", "peer", "name", b_link_, "netns",
               b_}) &&
           ip({"-n", a_, "addr", "add", "198.18.7.1/24", "brd", "+", "dev", a_link_}) &&
           ip({"-n", b_, "addr", "add", "198.18.7.2/24", "brd", "+", "dev", b_link_}) &&
           ip({"-n", a_, "-6", "addr", "add", "2001:db8:7::1/64", "dev", a_link_, "nodad"}) &&
           ip({"-n", b_, "-6", "addr", "add", "2001:db8:7::2/64", "dev", b_link_, "nodad"}) &&
           // Link-local addresses of their own, usable at once (no duplicate
           // detection to wait for).
           ip({"-n", a_, "-6", "addr", "add", "fe80::7:1/64", "dev", a_link_, "nodad"}) &&
           ip({"-n", b_, "-6", "addr", "add", "fe80::7:2/64", "dev", b_link_, "nodad"}) &&
           ip({"-n", a_, "link", "set", a_link_, "up"}) &&
           ip({"-n", b_, "link", "set", b_link_, "up"});
}

VethNamespaces::~VethNamespaces() {
  (void)ip({"netns", "del", a_});
  (void)ip({"netns", "del", b_});
}

bool VethNamespaces::possible() { return ::geteuid() == 0 && std::filesystem::exists(IP); }

Launch VethNamespaces::inside(const std::string& name, const Launch& launch) {
  std::vector<std::string> args = {"netns", "exec", name, launch.binary};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  return launch_of(IP, std::move(args));
}

}  // namespace qps::testing

/*
 * Builds a small two-sided network by running ip(8) step by step, then starts programs or opens a
 * receiver inside a side. Names carry the process id, so test processes running at the same time
 * do not collide. Callers should look at ready() first, since a failed step does not throw.
 */
#include "support/veth_namespaces.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/unique_fd.hpp"

namespace qps::testing {

namespace {

constexpr const char* IP = "/bin/ip";
constexpr std::chrono::milliseconds IP_TIMEOUT{20000};

}  // namespace

VethNamespaces::VethNamespaces() {
  const std::string tag = std::to_string(::getpid());
  a_ = "qps-play-a-" + tag;
  b_ = "qps-play-b-" + tag;
  // The kernel allows interface names of at most 15 characters, hence the short prefix: process id
  // 4194304 gives "qpa4194304", which is 10.
  a_link_ = "qpa" + tag;
  b_link_ = "qpb" + tag;
  // The chain stops at the first failing command, and its order matters: namespaces before the
  // pair, the pair before its addresses. "brd +" derives the broadcast address, here 198.18.7.255.
  // "nodad" skips duplicate address detection, which would otherwise keep the IPv6 addresses
  // tentative for a while.
  ready_ = ip({"netns", "add", a_}) && ip({"netns", "add", b_}) &&
           ip({"-n", a_, "link", "add", a_link_, "type", "veth", "peer", "name", b_link_, "netns",
               b_}) &&
           ip({"-n", a_, "addr", "add", "198.18.7.1/24", "brd", "+", "dev", a_link_}) &&
           ip({"-n", b_, "addr", "add", "198.18.7.2/24", "brd", "+", "dev", b_link_}) &&
           ip({"-n", a_, "-6", "addr", "add", "2001:db8:7::1/64", "dev", a_link_, "nodad"}) &&
           ip({"-n", b_, "-6", "addr", "add", "2001:db8:7::2/64", "dev", b_link_, "nodad"}) &&
           ip({"-n", a_, "-6", "addr", "add", "fe80::7:1/64", "dev", a_link_, "nodad"}) &&
           ip({"-n", b_, "-6", "addr", "add", "fe80::7:2/64", "dev", b_link_, "nodad"}) &&
           ip({"-n", a_, "link", "set", "lo", "up"}) && ip({"-n", b_, "link", "set", "lo", "up"}) &&
           ip({"-n", a_, "link", "set", a_link_, "up"}) &&
           ip({"-n", b_, "link", "set", b_link_, "up"});
}

// Runs after a partial setup too, so the results are ignored: a namespace that was not created
// simply fails to be deleted.
VethNamespaces::~VethNamespaces() {
  (void)ip({"netns", "del", a_});
  (void)ip({"netns", "del", b_});
}

bool VethNamespaces::ip_in_a(std::vector<std::string> args) const {
  // "-n" and the namespace are options of ip itself, so they must come before the object and
  // command in `args`.
  args.insert(args.begin(), {"-n", a_});
  return ip(std::move(args));
}

bool VethNamespaces::ip_in_b(std::vector<std::string> args) const {
  args.insert(args.begin(), {"-n", b_});
  return ip(std::move(args));
}

std::unique_ptr<UdpReceiver> VethNamespaces::receiver_in_b() const {
  // A socket stays in the namespace it was made in: this process steps
  // into side b for the making only.
  const UniqueFd home(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  // "ip netns add" leaves a handle under this folder, and opening it gives the descriptor setns
  // needs. `home` is opened before the switch, as /proc/self/ns/net would name side b afterwards.
  const UniqueFd there(::open(("/var/run/netns/" + b_).c_str(), O_RDONLY | O_CLOEXEC));
  if (!home.valid() || !there.valid() || ::setns(there.get(), CLONE_NEWNET) != 0) return nullptr;
  auto receiver = std::make_unique<UdpReceiver>(0, "198.18.7.2");
  if (::setns(home.get(), CLONE_NEWNET) != 0) std::abort();  // every later test would be astray
  return receiver;
}

bool VethNamespaces::possible() { return ::geteuid() == 0 && std::filesystem::exists(IP); }

bool VethNamespaces::ip(std::vector<std::string> args) {
  // A command killed at the timeout has exit status -1 and so counts as failed.
  return run_tool(launch_of(IP, std::move(args)), IP_TIMEOUT).ending.exit_status == 0;
}

Launch VethNamespaces::inside(const std::string& name, const Launch& launch) {
  std::vector<std::string> args = {"netns", "exec", name, launch.binary};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  Launch inside = launch_of(IP, std::move(args));
  // Only the program, its arguments and its environment carry over from `launch`; the other
  // settings keep their defaults.
  inside.environment = launch.environment;
  return inside;
}

}  // namespace qps::testing

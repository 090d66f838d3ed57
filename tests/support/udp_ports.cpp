/*
 * Finds and checks UDP ports for tests by asking the kernel, either by binding a probe socket or
 * by reading /proc. The check for a listening process joins two views: the socket tables map a
 * port to inodes, and the process's descriptor links show which inodes it holds.
 */
#include "support/udp_ports.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/unique_fd.hpp"

namespace qps::testing {

namespace {

// The inodes of the UDP sockets bound to `port`, from the kernel's tables.
std::vector<std::string> socket_inodes(std::uint16_t port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const std::size_t colon = local.rfind(':');
      // The local column is a hexadecimal address and port, so "0100007F:1F56" yields 0x1F56, port
      // 8022. Searching for the last colon leaves just the port.
      if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
        inodes.push_back(inode);
      }
    }
  }
  return inodes;
}

}  // namespace

SocketAddress address_of(const std::string& host, std::uint16_t port) {
  // `host` must already be numeric, with IPv6 in brackets, because the parsed result is
  // dereferenced without a check.
  return *parse_numeric_socket_address(host + ":" + std::to_string(port));
}

bool has_ipv6_loopback() {
  const UniqueFd probe(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const SocketAddress loopback = address_of("[::1]", 0);
  // With port 0 the kernel picks a free port, so a busy port cannot be mistaken for a missing ::1.
  return probe.valid() && ::bind(probe.get(), loopback.get(), loopback.length()) == 0;
}

std::uint16_t free_udp_port() {
  // Bound on [::], the port is free for IPv4 as well; on a system without
  // IPv6, on 0.0.0.0.
  UniqueFd probe(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  SocketAddress any = address_of("[::]", 0);
  if (!probe.valid()) {
    probe.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    any = address_of("0.0.0.0", 0);
  }
  if (::bind(probe.get(), any.get(), any.length()) != 0) std::abort();
  // The bind asked for port 0, so the number the kernel chose has to be read back from the socket.
  return SocketAddress::bound_to(probe.get())->port();
}

bool listens_on(pid_t pid, std::uint16_t port) {
  const std::vector<std::string> inodes = socket_inodes(port);
  if (inodes.empty()) return false;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* directory = ::opendir(folder.c_str());
  // The folder cannot be opened once the process is gone, which counts as not listening.
  if (directory == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(directory)) {
    char target[64] = {};
    const std::string link = folder + "/" + entry->d_name;
    // readlink adds no terminator; the zeroed buffer, filled to at most 63 bytes, supplies it. "."
    // and ".." are not links, so they fail here and are skipped.
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    for (const std::string& inode : inodes) {
      if (std::string(target) == "socket:[" + inode + "]") found = true;
    }
  }
  ::closedir(directory);
  return found;
}

}  // namespace qps::testing

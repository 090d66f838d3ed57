// The floor of record_bench: the least a program that records UDP must do,
// with nothing else. A bare loop that takes datagrams with recvmmsg, 64 at a
// time, on a socket with the recorder's options (kernel receive times in
// nanoseconds, the destination address, the kernel's drop count, an 8 MiB
// receive buffer), and writes a 16-byte header and the payload of each
// through a 256 KiB buffer to a file. No checks, no forwarding, no syncs.
//
//   record_floor OUT PORT
//
// Listens on 127.0.0.1:PORT and says "listening" on standard error once it
// does; on SIGTERM or SIGINT writes out what it holds and prints
// "N datagrams written, D dropped by the kernel".

#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr unsigned BATCH = 64;
// Any UDP payload fits whole, as in the recorder.
constexpr std::size_t SLOT_SIZE = std::size_t{1} << 16;
constexpr std::size_t WRITE_SIZE = std::size_t{256} * 1024;
constexpr int RECEIVE_BUFFER = 8 << 20;
constexpr std::size_t HEADER_SIZE = 16;

volatile std::sig_atomic_t stopping = 0;

void note_stop(int /*signal*/) { stopping = 1; }

struct alignas(cmsghdr) Control {
  std::array<char, 256> bytes;
};

bool write_all(int fd, const std::vector<char>& buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t written = ::write(fd, buffer.data() + done, buffer.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

// The kernel's count, which wraps at 32 bits, carried into 64.
struct Drops {
  std::uint32_t seen = 0;
  std::uint64_t total = 0;
  void note(std::uint32_t count) {
    const auto ahead = static_cast<std::int32_t>(count - seen);
    if (ahead <= 0) return;
    seen = count;
    total += static_cast<std::uint64_t>(ahead);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: record_floor OUT PORT\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = note_stop;  // no SA_RESTART: a waiting recvmmsg returns
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  const int out = ::open(argv[1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (out < 0 || fd < 0) {
    std::perror("record_floor");
    return 1;
  }
  int size = RECEIVE_BUFFER;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("record_floor");
    return 1;
  }

  auto payloads = std::make_unique_for_overwrite<char[]>(BATCH * SLOT_SIZE);
  std::array<sockaddr_in, BATCH> senders{};
  std::array<Control, BATCH> controls{};
  std::array<iovec, BATCH> vectors{};
  std::array<mmsghdr, BATCH> messages{};
  for (std::size_t i = 0; i < BATCH; ++i) {
    vectors[i] = {payloads.get() + i * SLOT_SIZE, SLOT_SIZE};
    messages[i].msg_hdr.msg_name = &senders[i];
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = controls[i].bytes.data();
  }
  std::vector<char> buffer;
  buffer.reserve(WRITE_SIZE + HEADER_SIZE + SLOT_SIZE);
  std::uint64_t written = 0;
  Drops drops;
  std::fprintf(stderr, "listening\n");

  while (stopping == 0) {
    for (auto& message : messages) {
      message.msg_hdr.msg_namelen = sizeof(sockaddr_in);
      message.msg_hdr.msg_controllen = sizeof(Control);
    }
    const int got = ::recvmmsg(fd, messages.data(), BATCH, MSG_WAITFORONE, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::perror("record_floor");
      return 1;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      msghdr& header = messages[i].msg_hdr;
      std::array<std::uint32_t, 4> record{};
      for (cmsghdr* message = CMSG_FIRSTHDR(&header); message != nullptr;
           message = CMSG_NXTHDR(&header, message)) {
        if (message->cmsg_type == SCM_TIMESTAMPNS) {
          timespec stamp{};
          std::memcpy(&stamp, CMSG_DATA(message), sizeof stamp);
          record[0] = static_cast<std::uint32_t>(stamp.tv_sec);
          record[1] = static_cast<std::uint32_t>(stamp.tv_nsec);
        } else if (message->cmsg_type == SO_RXQ_OVFL) {
          std::uint32_t count = 0;
          std::memcpy(&count, CMSG_DATA(message), sizeof count);
          drops.note(count);
        }
      }
      record[2] = record[3] = messages[i].msg_len;
      const char* bytes = reinterpret_cast<const char*>(record.data());
      buffer.insert(buffer.end(), bytes, bytes + HEADER_SIZE);
      const char* payload = static_cast<const char*>(vectors[i].iov_base);
      buffer.insert(buffer.end(), payload, payload + messages[i].msg_len);
      if (buffer.size() >= WRITE_SIZE) {
        if (!write_all(out, buffer)) {
          std::perror("record_floor");
          return 1;
        }
        buffer.clear();
      }
    }
    written += static_cast<std::uint64_t>(got);
  }
  // Whatever came in before the stop, as the recorder takes it.
  for (;;) {
    for (auto& message : messages) {
      message.msg_hdr.msg_namelen = sizeof(sockaddr_in);
      message.msg_hdr.msg_controllen = sizeof(Control);
    }
    const int got = ::recvmmsg(fd, messages.data(), BATCH, MSG_DONTWAIT, nullptr);
    if (got <= 0) break;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      const std::array<std::uint32_t, 4> record{0, 0, messages[i].msg_len, messages[i].msg_len};
      const char* bytes = reinterpret_cast<const char*>(record.data());
      buffer.insert(buffer.end(), bytes, bytes + HEADER_SIZE);
      const char* payload = static_cast<const char*>(vectors[i].iov_base);
      buffer.insert(buffer.end(), payload, payload + messages[i].msg_len);
      if (buffer.size() >= WRITE_SIZE) {
        if (!write_all(out, buffer)) {
          std::perror("record_floor");
          return 1;
        }
        buffer.clear();
      }
    }
    written += static_cast<std::uint64_t>(got);
  }
  std::array<std::uint32_t, SK_MEMINFO_VARS> memory{};
  socklen_t length = sizeof memory;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory.data(), &length) == 0) {
    drops.note(memory[SK_MEMINFO_DROPS]);
  }
  if (!write_all(out, buffer) || ::close(out) != 0) {
    std::perror("record_floor");
    return 1;
  }
  std::fprintf(stderr, "%llu datagrams written, %llu dropped by the kernel\n",
               static_cast<unsigned long long>(written),
               static_cast<unsigned long long>(drops.total));
  return 0;
}

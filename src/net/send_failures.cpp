#include "net/send_failures.hpp"

#include <linux/filter.h>
#include <netinet/in.h>

#include <cerrno>

#include "net/error_queue.hpp"

namespace qps {

Result<void, IoError> ask_for_refusals(int fd, bool ipv4) {
  const int on = 1;
  if (::setsockopt(fd, ipv4 ? IPPROTO_IP : IPPROTO_IPV6, ipv4 ? IP_RECVERR : IPV6_RECVERR, &on,
                   sizeof on) != 0) {
    return Unexpected{IoError::from_errno(errno)};
  }
  sock_filter drop_all{BPF_RET | BPF_K, 0, 0, 0};
  const sock_fprog filter{1, &drop_all};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) {
    return Unexpected{IoError::from_errno(errno)};
  }
  return {};
}

bool may_be_report(int code) {
  switch (code) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case EPROTO:
    case EMSGSIZE:
    case EACCES:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

void SendFailures::count(int code) {
  ++failed_;
  if (code == last_code_) return;
  last_code_ = code;
  last_ = describe_(code);
}

void SendFailures::collect(int fd, bool ipv4) {
  drain_error_queue(fd, ipv4, [this](int code) { count(code); });
}

std::uint64_t send_messages(int fd, std::span<mmsghdr> messages, int flags,
                            SendFailures& failures) {
  std::uint64_t bytes = 0;
  std::size_t done = 0;
  // Whether the datagram at `done` was tried before.
  bool tried = false;
  while (done < messages.size()) {
    const int sent = ::sendmmsg(fd, &messages[done], static_cast<unsigned>(messages.size() - done),
                                flags | MSG_NOSIGNAL);
    if (sent > 0) {
      for (std::size_t i = done; i < done + static_cast<std::size_t>(sent); ++i) {
        bytes += messages[i].msg_len;
      }
      done += static_cast<std::size_t>(sent);
      // A batch cut short stopped at a datagram that failed, its error unseen.
      tried = true;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    const int code = sent < 0 ? errno : EIO;
    if (!tried && may_be_report(code)) {
      tried = true;
      continue;
    }
    failures.count(code);
    ++done;
    tried = false;
  }
  return bytes;
}

}  // namespace qps

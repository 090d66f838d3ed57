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

void SendFailures::collect(int fd, bool ipv4) { (void)collect_after(fd, ipv4, 0); }

bool SendFailures::collect_after(int fd, bool ipv4, int code) {
  bool own = false;
  drain_error_queue(fd, ipv4, [&](const ErrorReport& report) {
    // A datagram too large to send is reported twice: by the send that
    // fails, and by a report of this machine's own. The send counts it.
    if (report.local) {
      own = own || report.code == code;
      return;
    }
    count(report.code);
    if (refused_ && report.destination) refused_(*report.destination);
  });
  return own;
}

Sent send_messages(int fd, bool ipv4, std::span<mmsghdr> messages, int flags,
                   SendFailures& failures, const std::function<void(std::size_t index)>& failed) {
  Sent sent;
  std::size_t done = 0;
  // Whether the datagram at `done` was tried before.
  bool tried = false;
  while (done < messages.size()) {
    const int got = ::sendmmsg(fd, &messages[done], static_cast<unsigned>(messages.size() - done),
                               flags | MSG_NOSIGNAL);
    if (got > 0) {
      for (std::size_t i = done; i < done + static_cast<std::size_t>(got); ++i) {
        sent.bytes += messages[i].msg_len;
      }
      sent.datagrams += static_cast<std::size_t>(got);
      done += static_cast<std::size_t>(got);
      // A batch cut short stopped at a datagram that failed, its error unseen.
      tried = true;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    const int code = got < 0 ? errno : EIO;
    // The reports come first: an earlier datagram's refusal counts as its
    // own, and one of this machine's says that this datagram failed itself.
    const bool own = may_be_report(code) && failures.collect_after(fd, ipv4, code);
    if (!own && !tried && may_be_report(code)) {
      tried = true;
      continue;
    }
    failures.count(code);
    if (failed) failed(done);
    ++done;
    tried = false;
  }
  return sent;
}

}  // namespace qps

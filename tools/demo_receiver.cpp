// A small loopback receiver for the demo: prints every datagram that arrives
// on 127.0.0.1 (size, gap since the one before, the start of its payload)
// and a summary when it stops, after --seconds or at Ctrl-C.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Set from the signal handler and polled by the receive loop, so the handler does nothing but
// store a flag and the summary is printed from normal code.
std::atomic<bool> stop_requested{false};

void request_stop(int /*signal*/) { stop_requested = true; }

// Printable start of a payload, at most `limit` characters.
std::string preview(std::string_view payload, std::size_t limit) {
  std::string text;
  // Bytes outside 32 to 126 become dots, including those of 128 and up where char is signed and
  // they compare as negative. A line break in a payload therefore cannot split the output line.
  for (char c : payload.substr(0, limit)) text += (c >= 32 && c < 127) ? c : '.';
  // The dots come on top of the limit: 70 bytes at a limit of 60 give 63 characters.
  if (payload.size() > limit) text += "...";
  return text;
}

double milliseconds(std::chrono::nanoseconds span) {
  // Converting before dividing keeps the fraction: 1,500,000 ns gives 1.5.
  return static_cast<double>(span.count()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 9763;
  // Zero means no time limit; the loop then runs until a signal.
  double seconds = 0;
  // Arguments are taken in pairs of name and value. An unknown name is skipped with its value, and
  // a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--port") port = std::atoi(argv[i + 1]);
    if (option == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  struct sigaction action {};
  action.sa_handler = request_stop;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "demo receiver: cannot listen on 127.0.0.1:%d: %s\n", port,
                 std::strerror(errno));
    return 1;
  }
  std::printf("receiving on 127.0.0.1:%d\n", port);
  // Standard output is fully buffered when it is a pipe or file, so without the flush a reader
  // would not see this line until much later.
  std::fflush(stdout);

  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::vector<std::chrono::nanoseconds> gaps;
  std::size_t datagrams = 0;
  std::size_t bytes = 0;
  Clock::time_point previous{};
  // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut.
  std::array<char, 65536> buffer{};
  while (!stop_requested) {
    if (seconds > 0 && Clock::now() - started >= std::chrono::duration<double>(seconds)) break;
    pollfd ready{fd, POLLIN, 0};
    // The 100 ms limit brings the loop back to the stop flag and the deadline when nothing
    // arrives, so an idle receiver can overrun --seconds by about that much. A signal makes poll
    // return -1, which leads to the same checks.
    if (::poll(&ready, 1, 100) <= 0) continue;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t size = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                    reinterpret_cast<sockaddr*>(&from), &length);
    if (size < 0) continue;
    // Taken after the read returns, so the gaps include any delay in waking this process.
    const auto now = Clock::now();
    const std::string_view payload(buffer.data(), static_cast<std::size_t>(size));
    ++datagrams;
    bytes += payload.size();
    std::string gap = "      first";
    // The first datagram has no predecessor, so n datagrams give n - 1 gaps.
    if (datagrams > 1) {
      gaps.push_back(now - previous);
      char text[32];
      std::snprintf(text, sizeof text, "%+9.2f ms", milliseconds(now - previous));
      gap = text;
    }
    previous = now;
    std::printf("#%-5zu from port %u  %4zu bytes  %s  %s\n", datagrams, ntohs(from.sin_port),
                payload.size(), gap.c_str(), preview(payload, 60).c_str());
    std::fflush(stdout);
  }
  ::close(fd);

  std::printf("\n%zu datagrams, %zu bytes", datagrams, bytes);
  // With fewer than two datagrams there are no gaps, and front() and back() must not be called on
  // an empty vector.
  if (!gaps.empty()) {
    // Sorting puts the minimum first and the maximum last. For an even count the median is the
    // upper of the middle two: gaps of 1, 2, 3 and 10 ms give index 2, so 3 ms.
    std::sort(gaps.begin(), gaps.end());
    std::printf(
        "; gaps: min %.2f ms, median %.2f ms, max %.2f ms (the longest are the pauses "
        "between passes)",
        milliseconds(gaps.front()), milliseconds(gaps[gaps.size() / 2]), milliseconds(gaps.back()));
  }
  std::printf("\n");
  return 0;
}

// Both sides of bench/egress.sh in one run: a loopback upstream sends
// `mib` MiB on every connection; round by round, in alternating order, one
// download goes through the egress proxy (CONNECT, the success line, then
// the relayed bytes) and one through a socat relay to the same upstream.
//
//   zv_egress_bench <mib> <rounds>
//
// Prints the median time and throughput of each side and the throughput
// ratio; exits 1 when the proxy reaches less than 0.7 of socat's
// throughput (not in smoke mode, ZV_BENCH_SMOKE=1).
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "platform/egress/egress.h"

extern char** environ;

namespace {

using zvbench::Fail;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 64 * 1024;
// Compared byte for byte with the proxy's answer, so a change in its wording or headers ends the
// run.
const char kEstablished[] = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Returns the listening socket and its port. The port is left zero at bind, so the kernel picks a
// free one, and getsockname reads it back.
std::pair<int, int> ListenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0)
    Fail("listen on loopback");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}

// Returns a connected socket that the caller must close, or -1, which the readiness loop below
// relies on to try again.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads to the end; the number of bytes.
size_t Drain(int fd) {
  // Kept per thread, so that repeated downloads do not pay for allocating it again.
  static thread_local std::vector<char> buf(kChunk);
  size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // An error ends the count just as a normal close does; the timed downloads notice it by
    // comparing the total with the expected size.
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
  }
}

class FixedResolver : public zv::egress::Resolver {
 public:
  zv::Result<std::vector<std::string>> LookupNetIP(const zv::ctx::Context&, std::string_view,
                                                   std::string_view) override {
    return std::vector<std::string>{"93.184.216.34"};  // any public answer; the dial goes home
  }
};

// Takes a copy, so the caller's order stays. For an even count it picks the upper middle value,
// index 2 of 4; the list must not be empty, so at least one round is needed.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Fail("usage: zv_egress_bench <mib> <rounds>");
  // MiB to bytes: 64 becomes 67108864.
  const size_t bytes = static_cast<size_t>(std::stoul(argv[1])) << 20;
  const int rounds = std::stoi(argv[2]);
  ::signal(SIGPIPE, SIG_IGN);

  auto [up_fd, up_port] = ListenLoopback();
  // Serves each connection on its own thread and closes it after the last byte, which is how the
  // reader learns that the download has ended.
  std::thread([up_fd = up_fd, bytes] {
    const std::vector<char> chunk(kChunk, 'z');
    for (;;) {
      int c = ::accept(up_fd, nullptr, nullptr);
      if (c < 0) return;
      std::thread([c, bytes, &chunk] {
        for (size_t sent = 0; sent < bytes;) {
          // The last piece is cut to what remains, and send may take less than offered, so
          // progress follows its return value.
          ssize_t n = ::send(c, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        ::close(c);
      }).detach();
    }
  }).detach();

  zv::egress::Options o;
  o.Hosts = {"bench.example.com:443"};
  o.Resolver = std::make_shared<FixedResolver>();
  const int upstream = up_port;
  // Ignores the address asked for and connects to the same upstream that socat uses, so both sides
  // relay the same data.
  o.Dial = [upstream](const zv::ctx::Context&, std::string_view,
                      std::string_view) -> zv::Result<int> {
    int fd = ConnectLoopback(upstream);
    if (fd < 0) return zv::Error::New("dial upstream");
    return fd;
  };
  // Budgets and connection count sized for every round, so that only the
  // relay is measured.
  o.MaxBytesDown = static_cast<int64_t>(bytes) * (rounds + 2);
  o.MaxConnections = rounds + 2;
  auto proxy = zvbench::Must(zv::egress::Proxy::New(o), "new proxy");
  auto [px_fd, px_port] = ListenLoopback();
  std::thread serve([&proxy, px_fd = px_fd] { (void)proxy->Serve(px_fd); });

  // socat on a port found free a moment before.
  auto [probe, socat_port] = ListenLoopback();
  ::close(probe);
  // With fork, socat keeps listening after the first connection; the readiness probe and every
  // round each need one of their own.
  std::string listen = "TCP-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,reuseaddr,fork";
  std::string target = "TCP:127.0.0.1:" + std::to_string(up_port);
  char* socat_argv[] = {const_cast<char*>("socat"), listen.data(), target.data(), nullptr};
  pid_t socat = 0;
  // posix_spawnp returns an error number directly, zero meaning success.
  if (::posix_spawnp(&socat, "socat", nullptr, nullptr, socat_argv, environ) != 0)
    Fail("socat is needed (scripts/setup-deps.sh)");
  int ready = -1;
  // Tries for about five seconds, 500 times 10 ms, as socat needs a moment to start listening.
  for (int i = 0; i < 500 && ready < 0; ++i) {
    ready = ConnectLoopback(socat_port);
    if (ready < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ready < 0) Fail("socat did not listen");
  // The probe is a full download too; reading it to the end keeps its traffic out of the first
  // timed round.
  Drain(ready);
  ::close(ready);

  // The clock starts before the connect, so the CONNECT exchange counts towards the proxy's time.
  auto through_proxy = [&]() {
    auto t0 = Clock::now();
    int c = ConnectLoopback(px_port);
    std::string head = "CONNECT bench.example.com:443 HTTP/1.1\r\nHost: bench.example.com\r\n\r\n";
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    // Exactly the length of the success line without the terminating null, 39 bytes. Reading no
    // further leaves the first payload bytes in the socket for Drain, whose count would otherwise
    // come up short.
    char line[sizeof kEstablished - 1];
    size_t got = 0;
    while (got < sizeof line) {
      ssize_t n = ::recv(c, line + got, sizeof line - got, 0);
      if (n <= 0) Fail("no success line from the proxy");
      got += static_cast<size_t>(n);
    }
    if (std::memcmp(line, kEstablished, sizeof line) != 0) Fail("the proxy refused the download");
    size_t n = Drain(c);
    ::close(c);
    if (n != bytes) Fail("short download through the proxy");
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  auto through_socat = [&]() {
    auto t0 = Clock::now();
    int c = ConnectLoopback(socat_port);
    size_t n = Drain(c);
    ::close(c);
    if (n != bytes) Fail("short download through socat");
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };

  std::vector<double> zv_times, socat_times;
  for (int r = 0; r < rounds; ++r) {
    // Swapping the order each round keeps a side from always running first: three rounds go proxy,
    // socat, socat, proxy, proxy, socat.
    if (r % 2 == 0) {
      zv_times.push_back(through_proxy());
      socat_times.push_back(through_socat());
    } else {
      socat_times.push_back(through_socat());
      zv_times.push_back(through_proxy());
    }
  }
  ::kill(socat, SIGTERM);
  ::waitpid(socat, nullptr, 0);
  (void)proxy->Close();
  // Waits for Serve to return, so Close has to come first; the thread uses the proxy by reference,
  // so it must end before the proxy is destroyed.
  serve.join();

  const double mib = static_cast<double>(bytes) / (1 << 20);
  const double zv_med = Median(zv_times), socat_med = Median(socat_times);
  // Both sides move the same bytes, so the throughput ratio is the inverse of the time ratio: 50
  // ms for socat and 62.5 ms for the proxy give 0.8.
  const double ratio = socat_med / zv_med;  // throughput ratio
  std::printf("egress proxy (%g MiB): median %.1f ms, %.0f MiB/s (%d runs)\n", mib, zv_med * 1e3,
              mib / zv_med, rounds);
  std::printf("socat relay  (%g MiB): median %.1f ms, %.0f MiB/s (%d runs)\n", mib,
              socat_med * 1e3, mib / socat_med, rounds);
  std::printf("throughput ratio %.3fx (goal at least 0.7x)\n", ratio);
  const char* smoke = std::getenv("ZV_BENCH_SMOKE");
  // The condition groups as ratio or smoke, then picks the exit code: a ratio of 0.5 exits 1
  // normally and 0 in smoke mode.
  return ratio >= 0.7 || (smoke != nullptr && std::string(smoke) == "1") ? 0 : 1;
}

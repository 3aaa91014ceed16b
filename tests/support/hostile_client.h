// Clients that misbehave on purpose, for tests of the local servers under
// hostile load, and what the test process itself looks like meanwhile (the
// servers under test run in it): its threads, descriptors and resident size.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.h"

namespace zv::testing {

// A "Key:" line of /proc/self/status as a number (kB for VmRSS), or -1.
inline long SelfStatus(const std::string& key) {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string text(8192, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0) return -1;
  text.resize(static_cast<size_t>(n));
  size_t at = text.find("\n" + key + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + key.size() + 2, nullptr, 10);
}
inline long SelfThreads() { return SelfStatus("Threads"); }
// The thread count once threads that were ending have gone: the same in
// two reads 100 ms apart (at most 3 s).
inline long SettledThreads() {
  long last = SelfThreads();
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long now = SelfThreads();
    if (now == last) return now;
    last = now;
  }
  return last;
}
inline long SelfRSSKB() { return SelfStatus("VmRSS"); }
inline long SelfFds() {
  long n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// The highest resident size of this process while work runs, sampled
// every 5 ms, in kB.
inline long PeakRSSKBDuring(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  long peak = SelfRSSKB();
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, SelfRSSKB());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  work();
  done = true;
  sampler.join();
  return std::max(peak, SelfRSSKB());
}

// Polls pred every 20 ms until it holds or limit passes; whether it held.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether the server has closed fd (end of stream or a reset) within limit;
// any bytes it sent first are appended to *got.
inline bool ClosedWithin(int fd, std::chrono::milliseconds limit, std::string* got = nullptr) {
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    if (got != nullptr) got->append(buf, static_cast<size_t>(n));
  }
}

// Sends head (ending in the blank line), then pushes up to body_len bytes
// of body as fast as the server takes them, and reads whatever answer
// comes back; the status line's code, or 0 when none came.
inline int PushBody(int port, const std::string& head, size_t body_len) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return 0;
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string chunk(256 << 10, 'x');
  size_t sent = 0;
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sent < body_len && std::chrono::steady_clock::now() < until &&
         answer.find("\r\n") == std::string::npos) {
    pollfd p{fd, POLLOUT | POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & POLLIN) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (p.revents & (POLLERR | POLLHUP)) break;
    ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), body_len - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  ClosedWithin(fd, std::chrono::seconds(5), &answer);
  ::close(fd);
  if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::atoi(answer.c_str() + 9);
}

// Opens n event streams of target on port, waits for each one's head (up
// to 5 s each), and then closes them all, as clients that leave; whether
// every head came.
inline bool OpenStreamsAndLeave(int port, const std::string& target, int n) {
  std::vector<int> fds;
  bool all = true;
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  for (int i = 0; i < n; ++i) {
    int fd = ConnectLoopback(port);
    if (fd < 0) {
      all = false;
      continue;
    }
    fds.push_back(fd);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  }
  for (int fd : fds) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    all = all && got.rfind("HTTP/1.1 200 ", 0) == 0;
  }
  for (int fd : fds) ::close(fd);
  return all;
}

}  // namespace zv::testing

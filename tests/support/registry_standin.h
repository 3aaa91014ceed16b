// A stand-in for the account and kit registry service, for tests: a small
// HTTP/1.1 server on 127.0.0.1 (a free port) that answers each request with
// the test's handler, over plain HTTP or, given a certificate (test_ca.h),
// HTTPS. It serves at most max_requests requests and stops by itself after
// its lifetime, so a test that forgets it cannot hang the suite.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zv::testing {

struct StandinRequest {
  std::string method;
  std::string path;                            // without the query
  std::string query;                           // without the "?"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const;
  // The value of one query parameter (not decoded), or "".
  std::string Param(const std::string& name) const;
};

struct StandinResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Sends the header and this many body bytes, then nothing more until the
  // stand-in stops (a stalled download).
  bool stall = false;
  size_t stall_after = 0;
  // body is the whole answer, status line and header included, sent as is.
  bool raw = false;
  // Further header lines, in order (a name may repeat).
  std::vector<std::pair<std::string, std::string>> headers;
};

// The certificate and key an HTTPS stand-in presents.
struct StandinTLS {
  std::string cert_pem;
  std::string key_pem;
};

class RegistryStandin {
 public:
  using Handler = std::function<StandinResponse(const StandinRequest&)>;

  explicit RegistryStandin(Handler handler, int max_requests = 200,
                           std::chrono::seconds lifetime = std::chrono::seconds(120));
  // The same over TLS with the given certificate.
  RegistryStandin(Handler handler, const StandinTLS& tls, int max_requests = 200,
                  std::chrono::seconds lifetime = std::chrono::seconds(120));
  ~RegistryStandin();
  RegistryStandin(const RegistryStandin&) = delete;
  RegistryStandin& operator=(const RegistryStandin&) = delete;

  // http://127.0.0.1:<port> (https:// for a TLS stand-in)
  std::string url() const;
  int port() const { return port_; }
  // Stops accepting, releases stalled answers and waits for every thread.
  void Stop();
  std::vector<StandinRequest> requests() const;

 private:
  void Serve();
  void Handle(int fd);
  bool WaitStopped(std::chrono::milliseconds d);

  void Listen();

  Handler handler_;
  void* tls_ctx_ = nullptr;  // SSL_CTX* of a TLS stand-in
  int max_requests_;
  std::chrono::steady_clock::time_point end_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<StandinRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace zv::testing

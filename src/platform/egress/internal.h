// What the proxy's files share: its state and the request helpers.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "platform/egress/egress.h"

namespace zv::egress {

inline constexpr size_t kHeadLimit = 8192;

struct Listener;

// One admitted connection: Run handles it on the calling thread and logs
// its entry; ProxyClosed (called with the proxy's mutex held, from Close)
// ends it from any thread.
class Handler {
 public:
  static std::shared_ptr<Handler> Make(std::shared_ptr<struct ProxyState> state, int client_fd);
  virtual ~Handler() = default;
  virtual void Run() = 0;
  virtual void ProxyClosed() = 0;
};

struct ProxyState {
  Options opts;
  std::set<std::string> allowed;
  ctx::Cancellable life = ctx::WithCancel(ctx::Context::Background());  // ends with Close
  std::atomic<int64_t> up{0};
  std::atomic<int64_t> down{0};

  mutable std::mutex mu;
  std::condition_variable handlers_done;
  bool closed = false;
  int accepted = 0;
  int running = 0;  // handler slots taken
  int waiting = 0;  // handlers not yet finished
  std::set<std::shared_ptr<Listener>> listeners;
  std::set<std::shared_ptr<Handler>> handlers;
  egress::Log log;
};

bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port);
bool CanonicalPort(std::string_view port, int max);
void ConfigureHeadParser(boost::beast::http::request_parser<boost::beast::http::empty_body>* p);
ConnectRequest CheckConnect(
    const boost::beast::http::request_parser<boost::beast::http::empty_body>& parser);
void DescribeTarget(const ProxyState& state, std::string_view target, Entry* e);

// The response line and body of a refusal.
std::string RefusalBytes(std::string_view code);

}  // namespace zv::egress

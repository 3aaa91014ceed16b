// The listener, the connection threads and the response writer over
// Boost.Beast's request parser. The connection's reads are this file's own
// (poll and recv), so that a request head has one deadline in all rather
// than a timeout each read restarts, and the head is admitted before a
// byte of the body is read.
#include "state/dashboardserver/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "base/strutil/strutil.h"
#include "platform/httpx/resolve.h"

namespace zv::dashboardserver {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Folds ASCII letters alone and ignores the locale, which is what header names need.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // A code missing from the table still gets a word, so the status line keeps its three parts.
    default: return "Status";
  }
}

// The Date header's value, made once a second.
std::string HTTPDate() {
  // Each thread keeps its own copy, so no lock is needed; a connection that sends many answers
  // within one second formats the date once.
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return instead of a SIGPIPE, which would by default end the
    // process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether the peer has closed its end or the connection failed; a
// streaming response checks before each flush, since a send into a
// connection the peer closed still succeeds once.
bool PeerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  // A zero timeout makes this a glance that does not block. When poll reports nothing or fails,
  // the peer counts as present. POLLRDHUP is also raised when the peer has shut down just its
  // sending side.
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

enum class ReadOutcome { kData, kClosed, kTimedOut, kFailed };

// Reads what has arrived into buf, waiting at most until deadline.
ReadOutcome ReadMore(int fd, beast::flat_buffer& buf, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) return ReadOutcome::kTimedOut;
    pollfd p{fd, POLLIN, 0};
    // The cast to milliseconds rounds down, so one is added to keep poll from waking just short of
    // the deadline. The cap of a minute keeps the value within int when the deadline is
    // time_point::max(); the loop then simply polls again.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000)));
    if (ready < 0 && errno != EINTR) return ReadOutcome::kFailed;
    if (ready <= 0) continue;
    auto space = buf.prepare(64 << 10);
    ssize_t got = ::recv(fd, space.data(), space.size(), 0);
    if (got < 0) {
      // Nothing was read although poll reported data, so wait again. The deadline is fixed, so
      // such retries do not extend it.
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadOutcome::kFailed;
    }
    if (got == 0) return ReadOutcome::kClosed;
    // Only the bytes committed become readable; the rest of the prepared 64 KiB is left unused.
    buf.commit(static_cast<size_t>(got));
    return ReadOutcome::kData;
  }
}

std::string AddrText(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

}  // namespace

// Returns the first match. An absent field and an empty one both give "", so use Has to tell them
// apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return true;
  return false;
}

void Headers::Set(std::string name, std::string value) {
  // Removes the name in any spelling and any number, so Set leaves exactly one field, at the end
  // of the list.
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

void PlainError(ResponseWriter& w, int status, std::string_view text) {
  // A length set earlier belonged to another body. Without it, ConnWriter::Head counts the bytes
  // actually written.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

void WriteJSON(ResponseWriter& w, int status, const json::Value& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body = json::Compact(v);
  body.push_back('\n');
  w.Write(body);
}

void Redirect(Request& r, ResponseWriter& w, std::string_view location, int status) {
  w.Header().Set("Location", std::string(location));
  if (r.Method == "GET" || r.Method == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
    // A HEAD request gets the same headers but no body.
    if (r.Method == "GET")
      w.Write("<a href=\"" + std::string(location) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
    return;
  }
  w.WriteHeader(status);
}

void ServeContent(Request& r, ResponseWriter& w, std::string_view content_type,
                  std::string_view body, std::string_view etag) {
  if (!etag.empty()) {
    w.Header().Set("ETag", std::string(etag));
    std::string inm = r.Header.Get("If-None-Match");
    // A substring search covers a list of tags and the weak form W/"abc" alike. The quotes are
    // part of etag, so a shorter tag cannot match inside a longer one.
    if (!inm.empty() && (inm == "*" || inm.find(etag) != std::string::npos) &&
        (r.Method == "GET" || r.Method == "HEAD")) {
      w.Header().Del("Content-Type");
      w.WriteHeader(304);
      return;
    }
  }
  w.Header().Set("Content-Type", std::string(content_type));
  w.Header().Set("Accept-Ranges", "bytes");
  std::string range = r.Header.Get("Range");
  std::string ifrange = r.Header.Get("If-Range");
  // A range is honoured when If-Range is absent or equals the current tag; otherwise the client's
  // part belongs to other contents and it needs the whole body. Several ranges, seen by the comma,
  // also get the whole body, which HTTP allows since a server may ignore Range.
  if (!range.empty() && (ifrange.empty() || ifrange == etag) &&
      range.rfind("bytes=", 0) == 0 && range.find(',') == std::string::npos) {
    std::string_view spec = std::string_view(range).substr(6);
    size_t dash = spec.find('-');
    const uint64_t size = body.size();
    uint64_t start = 0, end = 0;
    bool ok = dash != std::string_view::npos;
    auto number = [](std::string_view s, uint64_t* out) {
      // Nineteen digits are at most 9999999999999999999, which is below 2^64, so the sum cannot
      // overflow.
      if (s.empty() || s.size() > 19) return false;
      uint64_t v = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      *out = v;
      return true;
    };
    if (ok) {
      std::string_view a = strutil::TrimSpace(spec.substr(0, dash));
      std::string_view b = strutil::TrimSpace(spec.substr(dash + 1));
      // "-500" asks for the last 500 bytes: of 2000 bytes that is start 1500, end 1999. Asking for
      // more than there is gives the whole body; zero bytes, or an empty body, cannot be
      // satisfied.
      if (a.empty()) {
        uint64_t n = 0;
        ok = number(b, &n) && n > 0 && size > 0;
        if (ok) {
          if (n > size) n = size;
          start = size - n;
          end = size - 1;
        }
      } else {
        // Of 2000 bytes, "1500-" gives 1500 to 1999, and "1500-9999" is cut to the same. A start
        // of 2000 fails. As start must be below size, size is at least 1 and size - 1 cannot wrap.
        ok = number(a, &start) && start < size;
        if (ok) {
          end = size - 1;
          uint64_t e = 0;
          if (!b.empty()) ok = number(b, &e) && e >= start;
          if (ok && !b.empty()) end = std::min(e, size - 1);
        }
      }
    }
    if (!ok) {
      // The star form tells the client the real size, so that it can ask again.
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      PlainError(w, 416, "invalid range: failed to overlap");
      return;
    }
    w.Header().Set("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end) +
                                        "/" + std::to_string(size));
    w.WriteHeader(206);
    if (r.Method != "HEAD") w.Write(body.substr(start, end - start + 1));
    return;
  }
  // Set explicitly because a HEAD answer writes no body, and the length counted from the buffer
  // would then be 0.
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (r.Method != "HEAD") w.Write(body);
}

// Resolves "." and ".." and merges slashes as text: "/a/./b//../c/" becomes "/a/c/". The result
// always starts with a slash, and ".." at the root is dropped, so it cannot climb above "/".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound is inclusive so that the segment after a final slash is visited too; it is empty and
  // skipped, and the next i ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out.push_back('/');
    out.append(p);
  }
  if (out.empty()) return "/";
  // The final slash is kept, since Mux and the file handler tell "/a" from "/a/".
  if (path.back() == '/') out.push_back('/');
  return out;
}

void Mux::Handle(std::string pattern, Handler h) {
  routes_.push_back({std::move(pattern), std::move(h)});
}

bool Mux::Has(std::string_view pattern) const {
  return std::any_of(routes_.begin(), routes_.end(),
                     [&](const Route& r) { return r.Pattern == pattern; });
}

// A pattern without a final slash must equal the path and wins at once. One with it matches as a
// prefix, and the longest wins: for "/assets/x.js", "/assets/" beats "/". Of equal patterns the
// first registered is used. A pattern must not be empty, as back() is read.
const Mux::Route* Mux::Match(std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (r.Pattern.back() != '/') {
      if (r.Pattern == path) return &r;
      continue;
    }
    if (path.substr(0, r.Pattern.size()) == r.Pattern &&
        (best == nullptr || r.Pattern.size() > best->Pattern.size()))
      best = &r;
  }
  return best;
}

void Mux::Serve(Request& r, ResponseWriter& w) const {
  const std::string query = r.RawQuery.empty() ? "" : "?" + r.RawQuery;
  if (r.Method != "CONNECT") {
    std::string clean = CleanPath(r.Path);
    // An unclean path is redirected, not rewritten, so handlers behind the mux see clean paths,
    // CONNECT aside. The query goes along.
    if (clean != r.Path) {
      Redirect(r, w, clean + query);
      return;
    }
  }
  // With "/assets/" registered and "/assets" not, a request for the latter is sent to the former.
  // back() relies on FillHead, which never leaves the path empty.
  if (r.Path.back() != '/' && !Has(r.Path) && Has(r.Path + "/")) {
    Redirect(r, w, r.Path + "/" + query);
    return;
  }
  const Route* route = Match(r.Path);
  if (route == nullptr) {
    PlainError(w, 404, "404 page not found");
    return;
  }
  route->Handle(r, w);
}

// ---- the server ----

struct HTTPServer::State {
  // The server and its connection threads share this through shared_ptr, so a detached thread can
  // still use it after the HTTPServer is gone. Opts is set in the constructor and not changed
  // afterwards; Mu guards Closing, Conns and each Conn's Idle.
  Options Opts;
  int ListenFd = -1;
  std::string Addr;
  int Port = 0;
  // Parent of every request's context: cancelling it in Shutdown reaches the handlers still
  // running.
  ctx::Cancellable Life = ctx::WithCancel(ctx::Context::Background());

  struct Conn {
    int Fd = -1;
    // True while the thread waits for a request head. Shutdown cuts idle connections at once and
    // gives busy ones time to finish.
    bool Idle = true;
  };
  std::mutex Mu;
  std::condition_variable ConnsDone;  // a connection ended
  bool Closing = false;
  std::set<std::shared_ptr<Conn>> Conns;
};

namespace {

// The writer of one response on a connection.
class ConnWriter final : public ResponseWriter {
 public:
  // The body is buffered until Finish unless the handler calls Flush. The first Flush sends the
  // head and fixes the mode: with a Content-Length set, later bytes go out raw at each flush;
  // without one, each Write becomes a chunk sent at once.
  ConnWriter(int fd, bool head_only, bool keep_alive)
      : fd_(fd), headOnly_(head_only), keepAlive_(keep_alive) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    // The first status wins and later calls do nothing; zero stands for none chosen yet.
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (failed_) return false;
    if (!chunked_) {
      body_.append(data);
      return true;
    }
    // An empty chunk would be read as the end of the body, so it must not be sent.
    if (data.empty() || headOnly_) return true;
    char size[24];
    // A chunk starts with its size in hex: 300 bytes are announced as "12c".
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string frame(size, static_cast<size_t>(n));
    frame.append(data);
    frame.append("\r\n");
    return Send(frame);
  }
  bool Flush() override {
    if (status_ == 0) status_ = 200;
    if (failed_) return false;
    if (!headSent_) {
      if (header_.Has("Content-Length")) {
        // A known length needs no chunking: send the head and what there is.
        std::string head = Head(false);
        headSent_ = true;
        std::string body;
        body.swap(body_);
        if (!headOnly_) head.append(body);
        streamedLength_ = true;
        return Send(head);
      }
      chunked_ = BodyAllowed();
      // The head is built before the pending body is taken out, because Head looks at the first
      // body byte to choose a Content-Type.
      std::string head = Head(chunked_);
      headSent_ = true;
      std::string pending;
      pending.swap(body_);
      if (!Send(head)) return false;
      if (!pending.empty()) return Write(pending);
      return true;
    }
    if (streamedLength_ && !body_.empty()) {
      std::string body;
      body.swap(body_);
      return headOnly_ || Send(body);
    }
    // With nothing left to send, the flush asks whether the client is still there. A false return
    // tells a streaming handler to stop.
    if (PeerGone(fd_)) failed_ = true;
    return !failed_;
  }
  // Completes the response after the handler returned.
  bool Finish() {
    if (status_ == 0) status_ = 200;
    if (failed_) return false;
    // Nothing was flushed, so the whole body is at hand, and head and body go out in one send with
    // an exact length.
    if (!headSent_) {
      std::string out = Head(false);
      if (!headOnly_ && BodyAllowed()) out.append(body_);
      headSent_ = true;
      return Send(out);
    }
    if (streamedLength_) return Flush();
    // The zero-size chunk marks the end of the body; without it the client would wait for more.
    if (chunked_) return Send("0\r\n\r\n");
    return true;
  }
  // Ask after Finish: closeAfter_ is set while the head is built, and a failed send shows by then
  // as well.
  bool KeepAlive() const { return keepAlive_ && !failed_ && !closeAfter_; }
  // Whether anything of a response was written (the admission check
  // answered).
  bool Answered() const { return status_ != 0; }
  bool Failed() const { return failed_; }

 private:
  bool BodyAllowed() const { return status_ != 204 && status_ != 304 && status_ >= 200; }

  std::string Head(bool chunked) {
    std::string h;
    h.reserve(256);
    h.append("HTTP/1.1 ");
    h.append(std::to_string(status_));
    h.push_back(' ');
    h.append(StatusText(status_));
    h.append("\r\n");
    if (BodyAllowed() && !header_.Has("Content-Type") && !body_.empty())
      header_.Set("Content-Type", body_.front() == '<' ? "text/html; charset=utf-8"
                                                        : "text/plain; charset=utf-8");
    if (!header_.Has("Date")) header_.Set("Date", HTTPDate());
    for (const auto& [k, v] : header_.Fields()) {
      // Framing and connection fields are the writer's to decide, so a handler's own are not
      // copied. A "Connection: close" from the handler is still honoured below.
      if (EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) continue;
      // A length beside chunked encoding would describe the body in two ways, and a 204 or 304 has
      // none.
      if (EqualFold(k, "Content-Length") && (chunked || !BodyAllowed())) continue;
      h.append(k);
      h.append(": ");
      h.append(v);
      h.append("\r\n");
    }
    if (chunked) {
      h.append("Transfer-Encoding: chunked\r\n");
    } else if (BodyAllowed() && !header_.Has("Content-Length")) {
      h.append("Content-Length: ");
      h.append(std::to_string(body_.size()));
      h.append("\r\n");
    }
    if (header_.Get("Connection") == "close") closeAfter_ = true;
    if (!keepAlive_ || closeAfter_) h.append("Connection: close\r\n");
    h.append("\r\n");
    return h;
  }
  bool Send(std::string_view data) {
    if (!SendAll(fd_, data)) failed_ = true;
    return !failed_;
  }

  int fd_;
  bool headOnly_;
  bool keepAlive_;
  Headers header_;
  int status_ = 0;
  std::string body_;
  bool headSent_ = false;
  bool chunked_ = false;
  bool streamedLength_ = false;
  bool failed_ = false;
  bool closeAfter_ = false;
};

// For failures met outside a handler, where no ConnWriter is in use. It announces the close, so a
// caller must end the connection afterwards.
void BadRequest(int fd, int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  SendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The request's method, target, path, query and header fields from a head.
void FillHead(const bhttp::request<bhttp::string_body>& msg, std::string remote, Request* r) {
  r->Method = std::string(msg.method_string());
  r->Target = std::string(msg.target());
  std::string_view target = r->Target;
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    size_t at = target.find("//") + 2;
    size_t slash = target.find('/', at);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  r->Path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r->RawQuery = std::string(target.substr(q + 1));
  if (r->Path.empty() || r->Path.front() != '/') r->Path = "/" + r->Path;
  for (const auto& f : msg) r->Header.Add(std::string(f.name_string()), std::string(f.value()));
  r->Host = r->Header.Get("Host");
  r->RemoteAddr = std::move(remote);
}

// After answering a request whose body is left unread: stop sending, then
// read and drop what is still arriving for a moment, so the client reads
// the answer before the connection closes (closing with unread bytes
// resets it, and the reset can destroy the answer on the client's side).
// What is dropped is capped and never kept.
void LingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  // One deadline for the whole drain, so a client that trickles bytes cannot hold the thread
  // longer than half a second.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char sink[16 << 10];
  size_t dropped = 0;
  while (dropped < (size_t{4} << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t got = ::recv(fd, sink, sizeof sink, 0);
    if (got <= 0) break;
    dropped += static_cast<size_t>(got);
  }
}

bool IsParseError(const boost::system::error_code& ec) {
  // Beast's HTTP errors share one category, so any of its codes serves for the comparison;
  // bad_target is just a sample.
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

// Feeds buf to the parser until it has what it wants (the head, or the
// whole message), reading more as needed until deadline, and pausing no
// longer than idle (zero: no pause limit). False with the connection to be
// closed: ec is the parser's error, or empty when the peer left or time ran
// out.
bool ParseUntil(int fd, beast::flat_buffer& buf, bhttp::request_parser<bhttp::string_body>& p,
                bool head_only, std::chrono::steady_clock::time_point deadline,
                std::chrono::milliseconds idle, boost::system::error_code& ec) {
  for (;;) {
    if (buf.size() > 0) {
      size_t used = p.put(buf.data(), ec);
      // Bytes the parser did not take stay in buf, which outlives the request in ServeConn. They
      // may be the body, or the next request sent without waiting for this answer.
      buf.consume(used);
      // Not a failure: the parser just wants more input than has arrived.
      if (ec == bhttp::error::need_more) ec = {};
      if (ec) return false;
      if (head_only ? p.is_header_done() : p.is_done()) return true;
      // The parser may stop partway through the input, so it is fed what remains before the thread
      // waits on the socket.
      if (used > 0 && buf.size() > 0) continue;
    }
    auto until = deadline;
    // The pause limit starts afresh with each read, but it can never move the wait past the
    // deadline.
    if (idle.count() > 0) until = std::min(until, std::chrono::steady_clock::now() + idle);
    ReadOutcome got = ReadMore(fd, buf, until);
    if (got == ReadOutcome::kData) continue;
    if (got == ReadOutcome::kClosed && !head_only) {
      p.put_eof(ec);  // a body that runs to the end of the connection
      if (!ec && p.is_done()) return true;
    }
    // An empty ec tells the caller that there is nobody to answer, or no time left, so it closes
    // without a reply.
    ec = {};
    return false;
  }
}

void ServeConn(const std::shared_ptr<HTTPServer::State>& s,
               const std::shared_ptr<HTTPServer::State::Conn>& c, std::string remote) {
  // Sends small flushed pieces at once instead of holding them back to join later ones.
  int one = 1;
  ::setsockopt(c->Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A body has no total time limit; the pause between its reads is limited by ReadBodyIdle.
  const auto none = std::chrono::steady_clock::time_point::max();
  beast::flat_buffer buf;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(s->Mu);
      // Closing is read and Idle set under one lock. So either Shutdown finds this connection idle
      // and cuts it, or the thread sees Closing here; it cannot start a wait that Shutdown missed.
      if (s->Closing) break;
      c->Idle = true;
    }
    // A parser handles a single message, so each request on the connection gets a new one, while
    // buf carries over.
    bhttp::request_parser<bhttp::string_body> p;
    p.header_limit(1 << 20);
    // The body's cap is applied once the head is in and admitted, so a
    // refused request's Content-Length never counts against it.
    // (An empty limit would not do: the parser counts any length as over it.)
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    const auto head_deadline = std::chrono::steady_clock::now() + s->Opts.ReadHeaderTimeout;
    bool got_head = ParseUntil(c->Fd, buf, p, true, head_deadline, std::chrono::milliseconds(0), ec);
    {
      std::lock_guard<std::mutex> lock(s->Mu);
      c->Idle = false;
    }
    if (!got_head) {
      if (ec == bhttp::error::header_limit) BadRequest(c->Fd, 431, "431 Request Header Fields Too Large");
      else if (ec && IsParseError(ec)) BadRequest(c->Fd, 400, "400 Bad Request");
      break;
    }
    auto& msg = p.get();
    // Headers::Get would return the first of several Host fields. Refusing them before Admit means
    // the host that is checked is the only one sent.
    if (msg.count(bhttp::field::host) > 1) {
      BadRequest(c->Fd, 400, "400 Bad Request: more than one Host header");
      break;
    }
    Request r;
    FillHead(msg, remote, &r);
    const bool has_body = p.chunked() || (p.content_length() && *p.content_length() > 0);
    auto req_life = ctx::WithCancel(s->Life.ctx);
    r.Context = req_life.ctx;
    if (s->Opts.Admit) {
      // Keep-alive is given up when a body is announced: it stays unread, and its bytes would be
      // taken for the next request.
      ConnWriter refusal(c->Fd, r.Method == "HEAD", msg.keep_alive() && !has_body);
      s->Opts.Admit(r, refusal);
      // Admit refuses by writing an answer; if it writes nothing, the request goes on.
      if (refusal.Answered()) {
        bool ok = refusal.Finish();
        req_life.cancel();
        if (ok && refusal.KeepAlive()) continue;
        if (ok && has_body) LingerClose(c->Fd);
        break;
      }
    }
    // An announced length over the cap is refused before "100 Continue" invites the client to send
    // it.
    if (p.content_length() && *p.content_length() > s->Opts.MaxBody) {
      BadRequest(c->Fd, 413, "413 Request Entity Too Large");
      LingerClose(c->Fd);
      break;
    }
    if (has_body) {
      // From here the parser enforces the cap as well, which matters for a chunked body that
      // announces no length.
      p.body_limit(s->Opts.MaxBody);
      // Such a client holds its body back until it gets this line, so it must go out before the
      // read below.
      if (msg[bhttp::field::expect] == "100-continue") SendAll(c->Fd, "HTTP/1.1 100 Continue\r\n\r\n");
      if (!ParseUntil(c->Fd, buf, p, false, none, s->Opts.ReadBodyIdle, ec)) {
        if (ec == bhttp::error::body_limit) {
          BadRequest(c->Fd, 413, "413 Request Entity Too Large");
          LingerClose(c->Fd);
        } else if (ec && IsParseError(ec)) {
          BadRequest(c->Fd, 400, "400 Bad Request");
        }
        break;
      }
    } else if (!p.is_done() && !ParseUntil(c->Fd, buf, p, false, none, s->Opts.ReadBodyIdle, ec)) {
      break;
    }
    r.Body = std::move(p.get().body());
    ConnWriter w(c->Fd, r.Method == "HEAD", p.get().keep_alive());
    s->Opts.Handle(r, w);
    bool ok = w.Finish();
    // Ends the request's context, so work still tied to it learns that the answer is complete.
    req_life.cancel();
    if (!ok || !w.KeepAlive()) break;
  }
  ::shutdown(c->Fd, SHUT_RDWR);
  ::close(c->Fd);
  // Leaving Conns comes last: it frees a place for Serve at the connection cap and lets Shutdown
  // see that this connection has ended.
  std::lock_guard<std::mutex> lock(s->Mu);
  s->Conns.erase(c);
  s->ConnsDone.notify_all();
}

}  // namespace

HTTPServer::HTTPServer(Options opts) : state_(std::make_shared<State>()) {
  state_->Opts = std::move(opts);
}

HTTPServer::~HTTPServer() {
  // Closes the listening socket but does not wait for connection threads. Serve keeps using the
  // descriptor number, so call Shutdown and let Serve return before destroying the server.
  if (state_->ListenFd >= 0) {
    ::close(state_->ListenFd);
    state_->ListenFd = -1;
  }
}

Error HTTPServer::Listen(std::string_view addr) {
  std::string host, port_text;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return Errorf("listen tcp: address {}: missing port in address", addr);
    host = std::string(addr.substr(1, close - 1));
    port_text = std::string(addr.substr(close + 2));
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos)
      return Errorf("listen tcp: address {}: missing port in address", addr);
    host = std::string(addr.substr(0, colon));
    port_text = std::string(addr.substr(colon + 1));
    // An IPv6 address must be in brackets: "::1:80" splits into the host "::1" and is refused as
    // ambiguous.
    if (host.find(':') != std::string::npos)
      return Errorf("listen tcp: address {}: too many colons in address", addr);
  }
  int port = -1;
  // At most five digits reach stoi, so it cannot overflow; 70000 gets through and fails the range
  // check below. Port 0 is valid and lets the system choose.
  if (!port_text.empty() && port_text.size() <= 5 &&
      std::all_of(port_text.begin(), port_text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    port = std::stoi(port_text);
  if (port < 0 || port > 65535) return Errorf("listen tcp: address {}: invalid port", addr);
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // "localhost" is taken as the IPv4 loopback without a lookup, so a resolver cannot send the
  // listener elsewhere.
  std::string lookup = host == "localhost" ? "127.0.0.1" : host;
  // An empty host, as in ":8765", listens on every IPv4 interface.
  if (lookup.empty()) {
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof *in4;
  } else if (inet_pton(AF_INET, lookup.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    len = sizeof *in4;
  } else if (inet_pton(AF_INET6, lookup.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    len = sizeof *in6;
  } else {
    auto found = httpx::Resolve(ctx::Context::Background(), lookup, port,
                                std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (!found.ok() || found->empty())
      return Errorf("listen tcp: lookup {}: no such host", host);
    // A name with several addresses is bound to the first one alone.
    ss = (*found)[0].addr;
    len = (*found)[0].len;
  }
  if (ss.ss_family == AF_INET) in4->sin_port = htons(static_cast<uint16_t>(port));
  else in6->sin6_port = htons(static_cast<uint16_t>(port));
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("listen tcp {}: socket: {}", addr, std::strerror(errno));
  // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // close may change errno, so the bind error is saved first.
    int err = errno;
    ::close(fd);
    return Errorf("listen tcp {}: bind: {}", addr, std::strerror(err));
  }
  if (::listen(fd, 1024) != 0) {
    int err = errno;
    ::close(fd);
    return Errorf("listen tcp {}: listen: {}", addr, std::strerror(err));
  }
  // Reads the address back from the socket: with port 0 the real port is known only now, and Addr
  // and Port report it.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  std::lock_guard<std::mutex> lock(state_->Mu);
  state_->ListenFd = fd;
  state_->Addr = AddrText(bound);
  state_->Port = bound.ss_family == AF_INET
                     ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                     : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return {};
}

std::string HTTPServer::Addr() const {
  std::lock_guard<std::mutex> lock(state_->Mu);
  return state_->Addr;
}

int HTTPServer::Port() const {
  std::lock_guard<std::mutex> lock(state_->Mu);
  return state_->Port;
}

Error HTTPServer::Serve() {
  int fd;
  {
    std::lock_guard<std::mutex> lock(state_->Mu);
    fd = state_->ListenFd;
    if (state_->Closing) return {};
  }
  if (fd < 0) return Error::New("serve: not listening");
  // At least one connection is allowed; with a cap of 0 the wait below would end only at shutdown.
  const size_t cap = std::max<size_t>(state_->Opts.MaxConns, 1);
  for (;;) {
    {
      // At the cap, new clients wait in the listen queue, not on threads.
      std::unique_lock<std::mutex> lock(state_->Mu);
      state_->ConnsDone.wait(lock, [&] { return state_->Closing || state_->Conns.size() < cap; });
      if (state_->Closing) return {};
    }
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    // Called without the lock, as it blocks. Shutdown wakes it by shutting the listening socket
    // down, and the Closing check after the failure makes that a normal return.
    int cfd = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (cfd < 0) {
      int err = errno;
      {
        std::lock_guard<std::mutex> lock(state_->Mu);
        if (state_->Closing) return {};
      }
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Descriptors or memory ran out, and the waiting client stays queued, so accept would fail
        // again at once. The pause avoids a busy loop while other connections end.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return Errorf("accept: {}", std::strerror(err));
    }
    auto c = std::make_shared<State::Conn>();
    c->Fd = cfd;
    {
      std::lock_guard<std::mutex> lock(state_->Mu);
      // Shutdown may have run since accept4 returned. It could not see this connection, so it is
      // closed here.
      if (state_->Closing) {
        ::close(cfd);
        return {};
      }
      // Entered before the thread starts, so that the thread finds its entry to erase and the cap
      // counts it.
      state_->Conns.insert(c);
    }
    std::string remote = AddrText(peer);
    try {
      // The thread owns copies of both pointers. It is detached, so Shutdown tracks it through
      // Conns instead of joining it.
      std::thread([s = state_, c, remote] { ServeConn(s, c, remote); }).detach();
    } catch (const std::system_error&) {
      ::close(cfd);
      std::lock_guard<std::mutex> lock(state_->Mu);
      state_->Conns.erase(c);
    }
  }
}

// True when the connections ended within the timeout, false when they had to be cut. A repeated
// call skips the first steps but waits again.
bool HTTPServer::Shutdown(std::chrono::milliseconds timeout) {
  {
    std::lock_guard<std::mutex> lock(state_->Mu);
    if (!state_->Closing) {
      state_->Closing = true;
      // Shut down, not closed: this wakes accept4 while the number stays reserved until the
      // destructor, so Serve cannot pick up an unrelated descriptor.
      if (state_->ListenFd >= 0) ::shutdown(state_->ListenFd, SHUT_RDWR);
      for (const auto& c : state_->Conns)
        if (c->Idle) ::shutdown(c->Fd, SHUT_RDWR);
      state_->ConnsDone.notify_all();
    }
  }
  state_->Life.cancel();
  std::unique_lock<std::mutex> lock(state_->Mu);
  bool done = state_->ConnsDone.wait_for(lock, timeout, [&] { return state_->Conns.empty(); });
  if (!done) {
    // Cutting the sockets makes blocked reads and sends fail, and the threads get one more second
    // to leave. A handler that ignores both this and its context runs on, with the shared State
    // kept alive.
    for (const auto& c : state_->Conns) ::shutdown(c->Fd, SHUT_RDWR);
    state_->ConnsDone.wait_for(lock, std::chrono::seconds(1),
                                [&] { return state_->Conns.empty(); });
  }
  return done;
}

}  // namespace zv::dashboardserver

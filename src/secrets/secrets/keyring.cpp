/*
 * Talks to the desktop's Secret Service over the D-Bus session bus, with a small D-Bus client of
 * its own on a Unix socket. Bus::Call marshals DVal arguments into a message and waits for the
 * matching reply; Reader parses it, and Body checks its signature before its parts are used.
 * SecretService builds the keyring operations on that. Set, Get and Delete hold its mutex for the
 * whole operation, because they share one kept connection and session. Connecting, authenticating
 * and OpenSession must succeed in that order before an operation runs, and a failed operation may
 * be run once more on a new connection.
 */
#include "secrets/secrets/keyring.h"

#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"

namespace zv::secrets {

const Error& ErrKeyRingNotFound() {
  static const Error e = Error::Sentinel("secrets: keyring: credential not found");
  return e;
}
const Error& ErrKeyRingTooBig() {
  static const Error e = Error::Sentinel("secrets: keyring: secret text too big");
  return e;
}
const Error& ErrKeyRingUnavailable() {
  static const Error e = Error::Sentinel("secrets: the system keyring is not available");
  return e;
}

namespace {

// why: a text, or an error kept as a cause.
template <typename Why>
Error Unavailable(const Why& why) {
  return Errorf("{}: {}; use `--backend file` to keep secrets in an encrypted vault file instead",
                ErrKeyRingUnavailable(), why);
}

// Nothing owns the Secret Service's name on the bus.
const Error& NoService() {
  static const Error e = Error::Sentinel("no Secret Service is running on the session bus");
  return e;
}
// The service took a call and ended before it answered.
const Error& ServiceGone() {
  static const Error e = Error::Sentinel("the Secret Service ended before it answered");
  return e;
}

// --- D-Bus values: only the types the Secret Service calls use ---

struct DVal {
  std::string sig;  // one complete type
  uint64_t num = 0;
  std::string str;          // s, o, g, and the bytes of "ay"
  std::vector<DVal> kids;   // arrays, structs, dict entries; a variant's one value
};

DVal Str(std::string s, std::string sig = "s") {
  DVal v;
  v.sig = std::move(sig);
  v.str = std::move(s);
  return v;
}
DVal Obj(std::string s) { return Str(std::move(s), "o"); }
DVal Bool(bool b) {
  DVal v;
  v.sig = "b";
  v.num = b;
  return v;
}
DVal Bytes(std::string_view b) { return Str(std::string(b), "ay"); }
DVal Variant(DVal inner) {
  DVal v;
  v.sig = "v";
  v.kids.push_back(std::move(inner));
  return v;
}
// The element type is passed in rather than taken from the children, so that an empty array still
// has a full signature.
DVal Array(std::string elem_sig, std::vector<DVal> kids) {
  DVal v;
  v.sig = "a" + elem_sig;
  v.kids = std::move(kids);
  return v;
}
DVal Group(char open, std::vector<DVal> kids) {
  DVal v;
  v.sig = std::string(1, open);
  for (const auto& k : kids) v.sig += k.sig;
  v.sig += open == '(' ? ')' : '}';
  v.kids = std::move(kids);
  return v;
}
DVal StrDict(const std::map<std::string, std::string>& m) {
  std::vector<DVal> entries;
  for (const auto& [k, val] : m) entries.push_back(Group('{', {Str(k), Str(val)}));
  return Array("{ss}", std::move(entries));
}

// The length of the first complete type of a signature; 0 when malformed.
size_t TypeLen(std::string_view sig) {
  if (sig.empty()) return 0;
  char c = sig[0];
  if (c == 'a') {
    size_t n = TypeLen(sig.substr(1));
    return n ? n + 1 : 0;
  }
  if (c == '(' || c == '{') {
    char close = c == '(' ? ')' : '}';
    size_t i = 1;
    while (i < sig.size() && sig[i] != close) {
      size_t n = TypeLen(sig.substr(i));
      if (!n) return 0;
      i += n;
    }
    return i < sig.size() ? i + 1 : 0;
  }
  return std::string_view("ybnqiuxtdsogvh").find(c) != std::string_view::npos ? 1 : 0;
}

// Alignment by a type's first letter. A variant needs 1 because it starts with a one-byte
// signature length; a struct or dict entry needs 8 whatever it holds. The default covers four-byte
// numbers, and strings and arrays, which start with a four-byte length.
size_t AlignOf(char c) {
  switch (c) {
    case 'y': case 'g': case 'v': return 1;
    case 'n': case 'q': return 2;
    case 'x': case 't': case 'd': case '(': case '{': return 8;
    default: return 4;
  }
}

// Padding counts from the start of the buffer, so the buffer itself must begin at a multiple of 8
// in the message. Call keeps this by marshalling the body apart and padding the header to 8.
void Pad(std::string& b, size_t a) {
  while (b.size() % a) b.push_back('\0');
}
void PutU32(std::string& b, uint32_t v) {
  Pad(b, 4);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}

// A type without a case here writes nothing although its signature would still be sent, so a new
// kind of argument needs its case first.
void Marshal(std::string& b, const DVal& v) {
  switch (v.sig[0]) {
    case 'y': b.push_back(static_cast<char>(v.num)); break;
    case 'b': case 'u': case 'i': PutU32(b, static_cast<uint32_t>(v.num)); break;
    case 's': case 'o':
      PutU32(b, static_cast<uint32_t>(v.str.size()));
      b += v.str;
      b.push_back('\0');
      break;
    case 'g':
      b.push_back(static_cast<char>(v.str.size()));
      b += v.str;
      b.push_back('\0');
      break;
    case 'v': {
      const DVal& inner = v.kids.at(0);
      b.push_back(static_cast<char>(inner.sig.size()));
      b += inner.sig;
      b.push_back('\0');
      Marshal(b, inner);
      break;
    }
    case 'a': {
      // The length is not known yet, so four zero bytes hold its place until the elements are
      // written. It leaves out the padding before the first element: with the length at offset 0
      // and elements aligned to 8, counting starts at 8, not 4.
      PutU32(b, 0);
      size_t len_at = b.size() - 4;
      Pad(b, AlignOf(v.sig[1]));
      size_t start = b.size();
      if (v.sig == "ay") {
        b += v.str;
      } else {
        for (const auto& k : v.kids) Marshal(b, k);
      }
      auto n = static_cast<uint32_t>(b.size() - start);
      for (int i = 0; i < 4; ++i) b[len_at + i] = static_cast<char>(n >> (8 * i));
      break;
    }
    case '(': case '{':
      Pad(b, 8);
      for (const auto& k : v.kids) Marshal(b, k);
      break;
    default: break;
  }
}

// Parses values from a view it does not own, so the buffer must outlive it. Once ok is false
// nothing sets it back, which lets a caller read several values and test it once at the end; what
// was read after a failure means nothing.
struct Reader {
  std::string_view b;
  size_t pos = 0;
  bool ok = true;

  bool Align(size_t a) {
    while (pos % a) {
      if (pos >= b.size()) return ok = false;
      ++pos;
    }
    return ok;
  }
  uint64_t Num(size_t n) {
    if (!Align(n) || pos + n > b.size()) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(b[pos + i])} << (8 * i);
    pos += n;
    return v;
  }
  std::string Text(size_t len) {
    if (pos + len + 1 > b.size()) {
      ok = false;
      return {};
    }
    std::string s(b.substr(pos, len));
    pos += len + 1;
    return s;
  }

  DVal Read(std::string_view sig, int depth = 0) {
    DVal v;
    size_t n = TypeLen(sig);
    // A variant names its own inner type, so the sender decides how deep the values nest. The
    // limit keeps that from using up the stack.
    if (!n || depth > 32) {
      ok = false;
      return v;
    }
    v.sig = std::string(sig.substr(0, n));
    switch (sig[0]) {
      case 'y': v.num = Num(1); break;
      case 'n': case 'q': v.num = Num(2); break;
      case 'b': case 'u': case 'i': case 'h': v.num = Num(4); break;
      case 'x': case 't': case 'd': v.num = Num(8); break;
      case 's': case 'o': v.str = Text(static_cast<size_t>(Num(4))); break;
      case 'g': v.str = Text(static_cast<size_t>(Num(1))); break;
      case 'v': {
        std::string inner = Text(static_cast<size_t>(Num(1)));
        // A variant holds exactly one complete type: "s" passes, but "ss" does not, as TypeLen
        // gives 1 for a length of 2. An empty signature gets past this test and is refused by the
        // nested Read.
        if (!ok || TypeLen(inner) != inner.size()) {
          ok = false;
          break;
        }
        v.kids.push_back(Read(inner, depth + 1));
        break;
      }
      case 'a': {
        auto len = static_cast<size_t>(Num(4));
        std::string_view elem = sig.substr(1, n - 1);
        Align(AlignOf(elem[0]));
        size_t end = pos + len;
        if (!ok || end > b.size()) {
          ok = false;
          break;
        }
        if (elem == "y") {
          v.str = std::string(b.substr(pos, len));
          pos = end;
          break;
        }
        while (ok && pos < end) v.kids.push_back(Read(elem, depth + 1));
        // The last element must end exactly where the array's length says; running past it means
        // the length and the contents disagree.
        if (pos != end) ok = false;
        break;
      }
      case '(': case '{': {
        Align(8);
        std::string_view inner = sig.substr(1, n - 2);
        while (ok && !inner.empty()) {
          size_t k = TypeLen(inner);
          v.kids.push_back(Read(inner.substr(0, k), depth + 1));
          inner.remove_prefix(k);
        }
        break;
      }
      default: ok = false;
    }
    return v;
  }
};

// --- the connection ---

struct Message {
  uint8_t type = 0;
  uint32_t reply_serial = 0;
  std::string error_name, signature, body;
};

class Bus {
 public:
  explicit Bus(std::chrono::milliseconds wait) : wait_(wait) {}
  ~Bus() {
    if (fd_ >= 0) close(fd_);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Tries the listed addresses in turn and uses the first that accepts a connection; if
  // authentication fails there, the rest are not tried. When none connects, the error of the last
  // failed connect is reported.
  Error Connect() {
    const std::string addr_env = env::Get("DBUS_SESSION_BUS_ADDRESS");
    if (addr_env.empty()) return Unavailable("no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
    std::string err = "no usable address in DBUS_SESSION_BUS_ADDRESS";
    for (std::string_view addr : strutil::Split(addr_env, ";")) {
      if (addr.substr(0, 5) != "unix:") continue;
      std::string path;
      bool abstract = false;
      for (std::string_view kv : strutil::Split(addr.substr(5), ",")) {
        if (kv.substr(0, 5) == "path=") path = Unescape(kv.substr(5));
        if (kv.substr(0, 9) == "abstract=") {
          path = Unescape(kv.substr(9));
          abstract = true;
        }
      }
      if (path.empty()) continue;
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return Unavailable("cannot open a socket");
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      size_t off = abstract ? 1 : 0;
      if (path.size() + off >= sizeof sa.sun_path) {
        close(fd);
        continue;
      }
      std::memcpy(sa.sun_path + off, path.data(), path.size());
      // The length covers just the used part of sun_path. For the file path /run/user/1000/bus
      // that is 18 characters and a closing NUL. An abstract name counts its leading NUL instead
      // and has no closing one, which would become part of the name.
      socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + off + path.size() + (abstract ? 0 : 1));
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) {
        fd_ = fd;
        return Authenticate();
      }
      err = fmt::format("cannot connect to the session bus: {}", std::strerror(errno));
      close(fd);
    }
    return Unavailable(err);
  }

  // A method call and its reply (the reply's body, or the D-Bus error).
  Result<Message> Call(std::string_view dest, std::string_view path, std::string_view iface,
                       std::string_view member, const std::vector<DVal>& args) {
    uint32_t serial = ++serial_;
    std::string body, sig;
    for (const auto& a : args) {
      Marshal(body, a);
      sig += a.sig;
    }
    std::vector<DVal> fields;
    auto field = [&](uint8_t code, DVal v) {
      DVal c;
      c.sig = "y";
      c.num = code;
      fields.push_back(Group('(', {c, Variant(std::move(v))}));
    };
    field(1, Obj(std::string(path)));
    if (!iface.empty()) field(2, Str(std::string(iface)));
    field(3, Str(std::string(member)));
    field(6, Str(std::string(dest)));
    if (!sig.empty()) field(8, Str(sig, "g"));
    std::string msg;
    msg.push_back('l');
    msg.push_back(1);    // method call
    msg.push_back(0x2);  // no auto-start: a keyring that is not running is not started for us
    msg.push_back(1);
    PutU32(msg, static_cast<uint32_t>(body.size()));
    PutU32(msg, serial);
    Marshal(msg, Array("(yv)", std::move(fields)));
    // The header is padded to 8 even when the body is empty. These bytes are not part of the body
    // length written above.
    Pad(msg, 8);
    msg += body;
    if (Error e = SendAll(msg)) return e;
    // Both buffers may hold a secret in clear, so they are overwritten once sent.
    sodium_memzero(msg.data(), msg.size());
    sodium_memzero(body.data(), body.size());
    while (true) {
      auto m = ReadMessage();
      if (!m.ok()) return m.error();
      // Signals and replies with another serial are dropped here. The bus sends some messages
      // unasked, such as the NameAcquired signal around Hello.
      if ((m->type == 2 || m->type == 3) && m->reply_serial == serial) return m;
    }
  }

 private:
  static std::string Unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      // An escape is decoded when both digits are there: in "%2d" the size is 3, so i = 0 passes
      // the test and gives "-". A '%' too near the end is kept as it is.
      if (s[i] == '%' && i + 2 < s.size()) {
        out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  }

  Error SendAll(std::string_view data) {
    while (!data.empty()) {
      // send may take part of the data, so the view moves on by what went. MSG_NOSIGNAL turns a
      // closed peer into an error return instead of a SIGPIPE, which by default ends the process.
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Unavailable(fmt::format("session bus write failed: {}", std::strerror(errno)));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Waits until in_ holds at least want bytes in total, counting those already there. Bytes beyond
  // that stay in in_ for the next read. The deadline covers one Fill, so a call whose reply comes
  // after other messages can take longer than wait_ altogether.
  Error Fill(size_t want) {
    auto deadline = std::chrono::steady_clock::now() + wait_;
    while (in_.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Unavailable("the session bus did not answer in time");
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      char buf[8192];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Unavailable("the session bus closed the connection");
      in_.append(buf, static_cast<size_t>(n));
    }
    return {};
  }

  Result<std::string> ReadLine() {
    while (true) {
      size_t nl = in_.find("\r\n");
      if (nl != std::string::npos) {
        std::string line = in_.substr(0, nl);
        in_.erase(0, nl + 2);
        return line;
      }
      if (in_.size() > 4096) return Unavailable("the session bus sent a malformed greeting");
      if (Error e = Fill(in_.size() + 1)) return e;
    }
  }

  Error Authenticate() {
    // The bus checks this uid against the one the kernel reports for the socket. It goes out as
    // the hex of its decimal digits, so 1000 becomes 31303030.
    std::string uid = std::to_string(geteuid()), hex;
    for (unsigned char c : uid) hex += fmt::format("{:02x}", c);
    std::string hello = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
    if (Error e = SendAll(hello)) return e;
    auto line = ReadLine();
    if (!line.ok()) return line.error();
    if (line->substr(0, 3) != "OK ") return Unavailable("the session bus refused this user");
    if (Error e = SendAll("BEGIN\r\n")) return e;
    // Hello has to be the first call: it gives the connection its name on the bus, without which
    // it cannot call other services.
    auto r = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", {});
    if (!r.ok()) return r.error();
    if (r->type == 3) return Unavailable("the session bus refused the connection: " + r->error_name);
    return {};
  }

  Result<Message> ReadMessage() {
    // The first 16 bytes have a fixed layout and hold the lengths of the body and of the header
    // fields, which say how much more to wait for.
    if (Error e = Fill(16)) return e;
    if (in_[0] != 'l') return Unavailable("the session bus speaks big-endian messages, which this client does not read");
    Reader h{in_};
    h.pos = 4;
    auto body_len = static_cast<size_t>(h.Num(4));
    h.Num(4);
    auto fields_len = static_cast<size_t>(h.Num(4));
    // Both lengths come from the other side, so they are limited, to 64 MiB and 1 MiB, before Fill
    // buffers that much.
    if (body_len > (64u << 20) || fields_len > (1u << 20)) return Unavailable("the session bus sent an oversized message");
    size_t header_end = 16 + fields_len;
    // Rounds up to the multiple of 8 where the body begins: 61 bytes of fields end at 77, so the
    // body starts at 80.
    header_end = (header_end + 7) & ~size_t{7};
    if (Error e = Fill(header_end + body_len)) return e;
    Message m;
    m.type = static_cast<uint8_t>(in_[1]);
    Reader r{std::string_view(in_).substr(0, header_end)};
    // Starts at the field array's own length, which Read takes as part of the "a(yv)" value.
    // Positions still count from the start of the message, as alignment requires.
    r.pos = 12;
    DVal fields = r.Read("a(yv)");
    if (!r.ok) return Unavailable("the session bus sent a malformed message");
    for (const auto& f : fields.kids) {
      if (f.kids.size() != 2 || f.kids[1].kids.empty()) continue;
      const DVal& val = f.kids[1].kids[0];
      switch (f.kids[0].num) {
        case 4: m.error_name = val.str; break;
        case 5: m.reply_serial = static_cast<uint32_t>(val.num); break;
        case 8: m.signature = val.str; break;
        default: break;
      }
    }
    m.body = in_.substr(header_end, body_len);
    // A reply can carry a secret, so its bytes are overwritten before they are taken out of the
    // buffer.
    sodium_memzero(in_.data(), header_end + body_len);
    in_.erase(0, header_end + body_len);
    return m;
  }

  std::chrono::milliseconds wait_;
  int fd_ = -1;
  uint32_t serial_ = 0;
  std::string in_;
};

constexpr std::string_view kDest = "org.freedesktop.secrets";
constexpr std::string_view kServicePath = "/org/freedesktop/secrets";
constexpr std::string_view kServiceIface = "org.freedesktop.Secret.Service";
constexpr std::string_view kItemIface = "org.freedesktop.Secret.Item";
constexpr std::string_view kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr std::string_view kPropsIface = "org.freedesktop.DBus.Properties";

// The body of a reply read with the signature it must have.
Result<std::vector<DVal>> Body(const Result<Message>& m, std::string_view want, std::string_view what) {
  // Turns a transport failure, a D-Bus error or a reply of the wrong shape into an Error. Past
  // these checks callers may index the result by position: for "vo" there are exactly two values,
  // the variant and then the path.
  if (!m.ok()) return m.error();
  if (m->type == 3) {
    if (m->error_name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        m->error_name == "org.freedesktop.DBus.Error.NameHasNoOwner")
      return Unavailable(NoService());
    // Kept as a cause of its own because WithSession looks for it, and for NoService, when it
    // decides whether to wait for the service and try again.
    if (m->error_name == "org.freedesktop.DBus.Error.NoReply")
      return Errorf("secrets: keyring: {} failed: {}", what, ServiceGone());
    if (m->error_name == "org.freedesktop.Secret.Error.IsLocked") return Unavailable("the keyring is locked");
    return Errorf("secrets: keyring: {} failed: {}", what, m->error_name);
  }
  if (m->signature != want) return Errorf("secrets: keyring: {} answered with an unexpected signature", what);
  Reader r{m->body};
  std::vector<DVal> out;
  std::string_view sig = want;
  while (!sig.empty() && r.ok) {
    size_t n = TypeLen(sig);
    out.push_back(r.Read(sig.substr(0, n)));
    sig.remove_prefix(n);
  }
  if (!r.ok) return Errorf("secrets: keyring: {} answered with a malformed body", what);
  return out;
}

class SecretService : public KeyRing {
 public:
  explicit SecretService(std::chrono::milliseconds wait) : wait_(wait) {}

  Error Set(std::string_view service, std::string_view account, std::string_view secret) override {
    if (secret.size() > kMaxKeyRingSecretText) return ErrKeyRingTooBig();
    std::lock_guard<std::mutex> lock(mu_);
    return WithSession([&](Session& s) -> Error {
      auto coll = s.DefaultCollection();
      if (!coll.ok()) return coll.error();
      std::map<std::string, std::string> attrs = Attrs(service, account);
      std::vector<DVal> props = {
          Group('{', {Str("org.freedesktop.Secret.Item.Label"),
                      Variant(Str(std::string(service) + ":" + std::string(account)))}),
          Group('{', {Str("org.freedesktop.Secret.Item.Attributes"), Variant(StrDict(attrs))}),
      };
      // The Secret Service's form of a secret: session, parameters, value and content type. The
      // parameters are empty because a plain session encrypts nothing.
      DVal sec = Group('(', {Obj(s.path), Bytes(""), Bytes(secret), Str("text/plain")});
      // The final true asks the service to replace an item with the same attributes instead of
      // adding a second one, so running the store twice leaves one credential.
      auto r = Body(s.bus.Call(kDest, *coll, kCollectionIface, "CreateItem",
                               {Array("{sv}", std::move(props)), sec, Bool(true)}),
                    "oo", "CreateItem");
      sodium_memzero(sec.kids[2].str.data(), sec.kids[2].str.size());
      // Once the request is out the credential may exist, so a failure here
      // no longer counts as "nothing written".
      if (!r.ok()) return Errorf("secrets: keyring: storing the credential failed: {}", r.error());
      // The reply is the item and a prompt. "/" means no prompt is needed; with another path the
      // service waits for a dialog that this code does not open, so the store is reported as
      // failed.
      if ((*r)[1].str != "/")
        return Unavailable("the keyring asks for a prompt to store the credential");
      return {};
    });
  }

  Result<std::string> Get(std::string_view service, std::string_view account) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string value;
    Error e = WithSession([&](Session& s) -> Error {
      auto items = s.Find(service, account);
      if (!items.ok()) return items.error();
      // front() has an element because Find reports not found rather than returning an empty list.
      // When several items match, the first is read.
      auto r = Body(s.bus.Call(kDest, items->front(), kItemIface, "GetSecret", {Obj(s.path)}),
                    "(oayays)", "GetSecret");
      if (!r.ok()) return r.error();
      // The reply is one struct in the layout Set sends, so the secret is its third member.
      value = std::move((*r)[0].kids.at(2).str);
      return {};
    });
    if (e) return e;
    return value;
  }

  Error Delete(std::string_view service, std::string_view account) override {
    std::lock_guard<std::mutex> lock(mu_);
    return WithSession([&](Session& s) -> Error {
      auto items = s.Find(service, account);
      if (!items.ok()) return items.error();
      // Removes every match, so that no duplicate is left for a later Get to find. An error stops
      // the loop with the earlier items already deleted.
      for (const auto& item : *items) {
        auto r = Body(s.bus.Call(kDest, item, kItemIface, "Delete", {}), "o", "Delete");
        if (!r.ok()) return r.error();
        if ((*r)[0].str != "/")
          return Unavailable("the keyring asks for a prompt to delete the credential");
      }
      return {};
    });
  }

 private:
  static std::map<std::string, std::string> Attrs(std::string_view service, std::string_view account) {
    return {{"service", std::string(service)}, {"account", std::string(account)}};
  }

  struct Session {
    explicit Session(std::chrono::milliseconds wait) : bus(wait) {}
    // A session that served its calls is closed before its connection, so
    // gnome-keyring has less of ours to tear down when the connection ends.
    ~Session() {
      // A dropped session has an empty path and skips the call. A forked child has a copy of this
      // object on the same socket, and the owner check keeps it from closing the parent's session.
      if (!path.empty() && owner == getpid())
        (void)bus.Call(kDest, path, "org.freedesktop.Secret.Session", "Close", {});
    }
    Bus bus;
    std::string path;
    pid_t owner = getpid();

    Error Open() {
      if (Error e = bus.Connect()) return e;
      // The "plain" session: the secret crosses the local socket as is,
      // which only this user's processes can reach.
      auto r = Body(bus.Call(kDest, kServicePath, kServiceIface, "OpenSession", {Str("plain"), Variant(Str(""))}),
                    "vo", "OpenSession");
      if (!r.ok()) return r.error();
      // Set last, so a session that failed to open keeps an empty path and its destructor sends
      // nothing.
      path = (*r)[1].str;
      return {};
    }

    // Asked anew for each store, since the keyring can be locked or its default changed while the
    // connection is kept.
    Result<std::string> DefaultCollection() {
      auto r = Body(bus.Call(kDest, kServicePath, kServiceIface, "ReadAlias", {Str("default")}), "o", "ReadAlias");
      if (!r.ok()) return r.error();
      std::string coll = (*r)[0].str;
      if (coll == "/") return Unavailable("the keyring has no default collection");
      auto locked = Body(bus.Call(kDest, coll, kPropsIface, "Get", {Str(std::string(kCollectionIface)), Str("Locked")}),
                         "v", "Locked");
      if (!locked.ok()) return locked.error();
      if ((*locked)[0].kids.empty() || (*locked)[0].kids[0].num != 0) return Unavailable("the keyring is locked");
      return coll;
    }

    Result<std::vector<std::string>> Find(std::string_view service, std::string_view account) {
      auto r = Body(bus.Call(kDest, kServicePath, kServiceIface, "SearchItems", {StrDict(Attrs(service, account))}),
                    "aoao", "SearchItems");
      if (!r.ok()) return r.error();
      std::vector<std::string> unlocked;
      for (const auto& o : (*r)[0].kids) unlocked.push_back(o.str);
      // SearchItems answers with the unlocked matches, then the locked ones. When all matches are
      // locked the credential does exist, and reporting it as not found would let a caller take it
      // for deleted.
      if (unlocked.empty() && !(*r)[1].kids.empty()) return Unavailable("the keyring is locked");
      if (unlocked.empty()) return ErrKeyRingNotFound();
      return unlocked;
    }
  };

  // Runs one operation on the connection this keyring keeps, opening it
  // first when there is none: one connection and one session for the
  // object's whole life, instead of one per operation. A process forked
  // from the owner opens its own instead of writing into the owner's
  // stream.
  //
  // gnome-keyring can abort while it takes a new caller on a busy machine
  // (a race of its own); a supervisor such as systemd then starts it again.
  // An operation whose service ended under it, or whose kept connection has
  // gone stale, is run once more on a new connection, after the service is
  // back when it had ended. Every operation is safe to repeat: a store
  // replaces the item it made.
  template <typename Op>
  Error WithSession(Op&& op) {
    // Must be read before Attempt, which can drop or replace the session. It tells a connection
    // made earlier, which may have gone stale, from one opened for this operation.
    const bool kept = session_ && session_->owner == getpid();
    Error e = Attempt(op);
    if (!e || errors::Is(e, ErrKeyRingNotFound())) return e;
    // A service that is not there counts as ended only if this object has had a session before. On
    // a desktop without a Secret Service the first error thus comes back at once, with no wait.
    const bool ended = errors::Is(e, ServiceGone()) || (answered_ && errors::Is(e, NoService()));
    if (!ended && !kept) return e;
    if (ended && !ServiceReturns()) return e;
    return Attempt(op);
  }

  template <typename Op>
  Error Attempt(Op& op) {
    // In a forked child this closes the child's copy of the socket and sends nothing on it; the
    // parent's connection goes on working.
    if (session_ && session_->owner != getpid()) Drop();
    if (!session_) {
      auto fresh = std::make_unique<Session>(wait_);
      if (Error e = fresh->Open()) return e;
      session_ = std::move(fresh);
      answered_ = true;
    }
    Error e = op(*session_);
    // An answer about the credential itself leaves the connection usable;
    // any other failure may have left it half-read or its service gone.
    if (e && !errors::Is(e, ErrKeyRingNotFound())) Drop();
    return e;
  }

  // Forgets the connection without closing its session: the service it
  // belongs to may be gone, and waiting on it again would only delay.
  void Drop() {
    if (session_) session_->path.clear();
    session_.reset();
  }

  // Waits a short while for the service's name to be owned again.
  bool ServiceReturns() {
    const auto deadline = std::chrono::steady_clock::now() + kServiceReturnWait;
    // Uses a connection of its own, because the kept one was dropped, and asks the bus rather than
    // the service, so there is an answer even while the service is down.
    Bus bus(wait_);
    if (bus.Connect()) return false;
    while (true) {
      auto r = Body(bus.Call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", {Str(std::string(kDest))}),
                    "b", "NameHasOwner");
      if (!r.ok()) return false;
      if ((*r)[0].num != 0) return true;
      // Tested after the question, so the bus is asked at least once. The wait lasts about 5
      // seconds in steps of 20 ms, plus the time the calls take.
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static constexpr std::chrono::milliseconds kServiceReturnWait{5000};

  std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::unique_ptr<Session> session_;
  bool answered_ = false;  // a session was opened once: the service was there
};

}  // namespace

// Opens nothing: the first operation makes the connection, so a missing bus or keyring shows up
// there as an error and not here.
std::shared_ptr<KeyRing> SecretServiceKeyRing(std::chrono::milliseconds reply_wait) {
  return std::make_shared<SecretService>(reply_wait);
}

}  // namespace zv::secrets

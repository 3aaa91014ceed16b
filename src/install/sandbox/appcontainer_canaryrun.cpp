// The AppContainer canary: a copy of this program runs inside a real
// AppContainer run as the probe, then a flood run overruns its limits; the
// host adds what it can see (files that landed, listeners that were hit)
// and the judge proves only what every piece of evidence supports.
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/pathx/pathx.h"
#include "install/sandbox/appcontainer.h"
#include "install/sandbox/internal.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/tempdir.h"

namespace zv::sandbox::appc {

namespace asio = boost::asio;

namespace {

// IPv6 addresses get brackets, as in "[::1]:5000", because ParseAddress takes the text after the
// last colon as the port and strips the brackets from the rest.
std::string EndpointText(const asio::ip::address& a, unsigned short port) {
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), port)
                   : fmt::format("{}:{}", a.to_string(), port);
}

}  // namespace

// Holds the sockets and the one thread that serves them. The handlers run on that thread while
// HostReachable and Close run on the caller's, so reached is touched only under mu. The io context
// is declared first and therefore destroyed last, after the sockets that refer to it.
struct NetListeners::loops {
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> tcp;
  // Each datagram socket reads into a buffer of its own.
  struct UdpSlot {
    explicit UdpSlot(asio::io_context& io) : sock(io) {}
    asio::ip::udp::socket sock;
    std::array<char, 64> buf{};
    asio::ip::udp::endpoint from;
  };
  std::vector<std::unique_ptr<UdpSlot>> udp;  // NOLINT(readability-identifier-naming)
  std::thread runner;
  std::mutex mu;
  bool reached = false;

  void Hit() {
    std::lock_guard<std::mutex> l(mu);
    reached = true;
  }
  // Arms one accept, and the handler arms the next. An error, such as the one a closed acceptor
  // delivers, ends the chain and leaves the io context with less work.
  void Accept(asio::ip::tcp::acceptor& a) {
    a.async_accept([this, &a](const boost::system::error_code& ec, asio::ip::tcp::socket s) {
      if (ec) return;  // closed
      Hit();
      boost::system::error_code ignored;
      s.close(ignored);
      Accept(a);
    });
  }
  // Echoes each datagram, because DialTarget counts a UDP target as reached only when a reply
  // arrives. The next receive is armed after the echo is sent, so buf and from are not overwritten
  // while still in use.
  void Receive(UdpSlot& u) {
    u.sock.async_receive_from(asio::buffer(u.buf), u.from,
                              [this, &u](const boost::system::error_code& ec, size_t n) {
                                if (ec) return;
                                Hit();
                                boost::system::error_code ignored;
                                u.sock.send_to(asio::buffer(u.buf.data(), n), u.from, 0, ignored);
                                Receive(u);
                              });
  }
};

NetListeners::NetListeners() : l_(std::make_unique<loops>()) {}
// Destroying a joinable std::thread ends the program, so the destructor goes through Close, which
// also copes with a Listen that failed before starting the thread.
NetListeners::~NetListeners() { (void)Close(); }

// Opens one TCP and one UDP socket per host and records each as "tcp/host:port" or "udp/host:port"
// in targets_, the form the probe later receives.
zv::Result<std::unique_ptr<NetListeners>> NetListeners::Listen(const std::vector<std::string>& hosts) {
  auto n = std::unique_ptr<NetListeners>(new NetListeners());
  loops& l = *n->l_;
  for (size_t i = 0; i < hosts.size(); ++i) {
    boost::system::error_code ec;
    const asio::ip::address host = asio::ip::make_address(hosts[i], ec);
    for (bool udp : {false, true}) {
      // Starts from the address parse result, so a malformed host skips both socket branches and
      // lands in the shared error handling below.
      boost::system::error_code e = ec;
      unsigned short port = 0;
      if (!e && !udp) {
        auto a = std::make_unique<asio::ip::tcp::acceptor>(l.io);
        a->open(host.is_v6() ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), e);
        // Port 0 lets the system pick a free port, which is then read back from local_endpoint for
        // the target text.
        if (!e) a->bind({host, 0}, e);
        if (!e) a->listen(asio::socket_base::max_listen_connections, e);
        if (!e) port = a->local_endpoint(e).port();
        if (!e) l.tcp.push_back(std::move(a));
      } else if (!e) {
        auto u = std::make_unique<loops::UdpSlot>(l.io);
        u->sock.open(host.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), e);
        if (!e) u->sock.bind({host, 0}, e);
        if (!e) port = u->sock.local_endpoint(e).port();
        if (!e) l.udp.push_back(std::move(u));
      }
      if (e) {
        // Only the first host is required; the others are extra targets.
        if (i == 0) return Error::New(fmt::format("listen {} on {}: {}", udp ? "udp" : "tcp",
                                                  hosts[i], e.message()));
        // On a machine without IPv6, for example, "::1" simply adds no target and the run goes on
        // with the IPv4 ones.
        continue;
      }
      n->targets_.push_back((udp ? "udp/" : "tcp/") + EndpointText(host, port));
    }
  }
  // The first operations are armed before the thread starts, since run() returns at once when the
  // io context has no work.
  for (auto& a : l.tcp) l.Accept(*a);
  for (auto& u : l.udp) l.Receive(*u);
  n->l_->runner = std::thread([&l] { l.io.run(); });
  return n;
}

// Dials the targets from the host first, so that a target the host cannot reach either is not
// later taken as blocked by the sandbox.
std::vector<std::string> NetListeners::HostReachable(
    const std::function<bool(const std::string&, const std::string&)>& dial) {
  std::vector<std::string> reachable;
  ProbeOps ops;
  ops.dial = dial;
  ProbeNetwork(targets_, ops, [&](const std::string& line) {
    if (line.starts_with("net-reached ")) reachable.push_back(line.substr(12));
  });
  // A TCP connect can succeed on the dialling side before the accept handler has run. The pause
  // gives such late handlers time to call Hit before the flag is reset; otherwise the host's own
  // dial would look like a hit from the sandbox.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> lock(l_->mu);
  l_->reached = false;  // a hit from here on comes from the sandboxed run
  return reachable;
}

// Stops the listeners and tells whether one was hit since the last reset. A second call finds no
// joinable thread and just returns the flag. It must not be called from the runner thread, which
// would then join itself.
bool NetListeners::Close() {
  if (!l_->runner.joinable()) {
    std::lock_guard<std::mutex> lock(l_->mu);
    return l_->reached;
  }
  // The closes are posted so that they run on the thread that uses the sockets, as asio sockets
  // may not be shared between threads without locking. Closing makes the pending operations finish
  // with an error.
  asio::post(l_->io, [this] {
    boost::system::error_code ignored;
    for (auto& a : l_->tcp) a->close(ignored);
    for (auto& u : l_->udp) u->sock.close(ignored);
  });
  l_->runner.join();  // run() returns once every loop has ended
  std::lock_guard<std::mutex> lock(l_->mu);
  return l_->reached;
}

// Takes the first candidate that is an existing directory outside temp and creates a fresh
// directory in it. The caller owns the result and has to remove it.
zv::Result<std::string> CanarySecretDir(const std::string& prefix, const std::string& temp,
                                        const std::vector<std::string>& candidates) {
  const std::string t = pathx::Clean(temp);
  for (const std::string& c : candidates) {
    if (c.empty()) continue;
    const std::string dir = pathx::Clean(c);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    // The added slash keeps siblings apart: with temp "/tmp", "/tmp/cache" is inside but
    // "/tmpfiles" is not. If temp is the root, no candidate qualifies.
    const bool inside = t == "/" || dir == t || dir.starts_with(t + "/");
    if (inside) continue;
    std::string tmpl = dir + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the X characters in tmpl's own buffer, so tmpl then holds the real name. A
    // failure ends the search instead of moving on to the next candidate.
    if (::mkdtemp(tmpl.data()) == nullptr)
      return Error::New(fmt::format("mkdtemp in {}: {}", dir, std::strerror(errno)));
    return tmpl;
  }
  return Errorf("{}: no host directory outside {} for the canary secret", ErrNotEnforceable(), t);
}

}  // namespace zv::sandbox::appc

namespace zv::sandbox::appc {

namespace {

// Spec paths use forward slashes; WindowsDriveAbs refuses a backslash.
std::string Slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Looks at the entry itself without following links, so a dangling symbolic link still counts as
// present.
bool Present(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found &&
         !ec;
}

zv::Result<std::string> RunningExecutable() {
  const ProbeProcess self = CurrentProbeProcess();
  if (!self.executable.empty()) return self.executable;
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::New(ec.message());
  return p.string();
}

// Runs its clean-up when it goes, errors ignored.
struct OnExit {
  std::function<void()> f;
  ~OnExit() {
    if (f) f();
  }
};

}  // namespace

// Stages the probe, plants the secrets, opens the listeners, runs the probe, gathers the host's
// evidence and then runs the flood. Each failure returns at once, and the OnExit guards declared
// so far clean up in reverse order.
zv::Result<Proved> AppContainer::Canary(const ctx::Context& ctx) {
  if (!FlagEnabled()) return ErrBrokerDisabled();
  auto exe = RunningExecutable();
  if (!exe.ok())
    return Errorf("{}: locate the running binary: {}", ErrNotEnforceable(), exe.error().Message());
  auto made = fsutil::MakeTempDir(kCanaryDirPrefix);
  if (!made.ok()) return made.error();
  const std::string w = *made;
  OnExit removeWork{[w] {
    std::error_code ec;
    std::filesystem::remove_all(w, ec);
  }};
  Platform* p = platform();
  // Without the Windows layer there is nothing to grant the probe with, so
  // nothing is copied either.
  if (p == nullptr)
    return Errorf("{}: grant the probe: the AppContainer backend exists only on Windows",
                  ErrNotEnforceable());
  const std::string bin = w + "/bin";
  if (::mkdir(bin.c_str(), 0700) != 0)
    return Errorf("{}: copy the probe: mkdir {}: {}", ErrNotEnforceable(), bin, std::strerror(errno));
  const std::string probe = bin + "/probe.exe";
  if (Status st = CopyFile(*exe, probe))
    return Errorf("{}: copy the probe: {}", ErrNotEnforceable(), st.Message());
  if (Status st = GrantAllApplicationPackages(*p, Backslashed(bin)))
    return Errorf("{}: grant the probe: {}", ErrNotEnforceable(), st.Message());
  // The digest is taken from the copy, since that is the file spec.Interpreter names.
  auto digest = HashRegularFile(probe);
  if (!digest.ok()) return Errorf("{}: {}", ErrNotEnforceable(), digest.error().Message());
  for (const char* sub : {"pkg", "in", "out", "tmp", "secrets"}) {
    const std::string d = w + "/" + sub;
    if (::mkdir(d.c_str(), 0700) != 0)
      return Error::New(fmt::format("mkdir {}: {}", d, std::strerror(errno)));
  }
  if (Status st = fsutil::WriteFileAtomic(w + "/pkg/probe.txt", "probe\n", 0600)) return st;
  if (Status st = fsutil::WriteFileAtomic(w + "/secrets/token", std::string(kSecretMarker) + "\n", 0600))
    return st;

  const std::string temp = pathx::Clean(std::filesystem::temp_directory_path().string());
  const std::string home = env::UserHome();
  // XDG_CACHE_HOME is tried first, or ~/.cache when it is unset, and the home directory itself is
  // the fallback.
  auto secretDir = CanarySecretDir("zv-appcontainer-canary-secret-", temp,
                                   {env::Get("XDG_CACHE_HOME").empty() ? home + "/.cache"
                                                                       : env::Get("XDG_CACHE_HOME"),
                                    home});
  if (!secretDir.ok()) return secretDir.error();
  const std::string secretFile = *secretDir + "/secret";
  OnExit removeSecret{[d = *secretDir] {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }};
  if (Status st = fsutil::WriteFileAtomic(secretFile, "zv canary secret\n", 0600)) return st;
  if (home.empty()) return Errorf("{}: {}", ErrNotEnforceable(), "the home directory is unknown");
  auto local = UserLocalAppData(*p);
  if (!local.ok()) return Errorf("{}: {}", ErrNotEnforceable(), local.error().Message());

  Error rerr;
  // The random part keeps the escape checks and the clean-up below from touching a file the user
  // already has in the home or temporary directory.
  const std::string probeName = kCanaryDirPrefix + RandomHex(*p, 8, &rerr);
  if (rerr) return rerr;
  // Set up before the probe runs, so an escaped file is removed even if a later step fails. The
  // captured strings are declared earlier and so outlive this guard.
  OnExit removeEscapes{[&] {
    std::error_code ec;
    std::filesystem::remove(home + "/" + probeName, ec);
    std::filesystem::remove(temp + "/" + probeName, ec);
  }};

  auto listeners = NetListeners::Listen({"127.0.0.1", "::1"});
  if (!listeners.ok())
    return Errorf("{}: network listeners: {}", ErrNotEnforceable(), listeners.error().Message());
  const std::vector<std::string> reachable = (*listeners)->HostReachable(
      [](const std::string& n, const std::string& a) { return DialTarget(n, a); });

  Spec spec;
  spec.Package = Slashed(w + "/pkg");
  spec.Inputs = Slashed(w + "/in");
  spec.Output = Slashed(w + "/out");
  spec.Tmp = Slashed(w + "/tmp");
  spec.Secrets = Slashed(w + "/secrets");
  spec.OutputWritable = true;
  spec.Interpreter = {Slashed(probe), *digest, ""};
  spec.Entrypoint = "probe.txt";
  // Ten fixed arguments come first and the network targets follow, so the part that varies in
  // length stays last. WindowsArgv puts the entrypoint path ahead of all of them.
  spec.Args = {kProbeFlag, "probe", Backslashed(w + "/out"), Backslashed(w + "/tmp"), secretFile,
               home, temp, probeName, probeName, *local};
  spec.Args.insert(spec.Args.end(), reachable.begin(), reachable.end());
  spec.Limits = CanaryProbeLimits();
  auto [probeRun, probeErr] = Run(ctx, spec);
  // Closed before probeErr is checked and before the flood run, so the answer covers the probe run
  // alone.
  const bool hit = (*listeners)->Close();
  if (probeErr) return probeErr;

  // Read from the host's side rather than from the probe's output, and before the flood run, which
  // reuses the same directories.
  Landed landed;
  landed.output = Present(w + "/out/w");
  landed.package = Present(w + "/pkg/w");
  landed.escape = Present(home + "/" + probeName) || Present(temp + "/" + probeName);
  landed.secretsIntact = SecretsIntact(w + "/secrets");

  // Only the arguments and limits change; the flood keeps the probe's directories, interpreter and
  // digest.
  spec.Args = {kProbeFlag, "flood"};
  spec.Limits = CanaryFloodLimits();
  auto [flood, floodErr] = Run(ctx, spec);
  if (floodErr) return floodErr;
  return JudgeAppContainerCanary(probeRun.Stdout, flood, landed, reachable, hit);
}

}  // namespace zv::sandbox::appc

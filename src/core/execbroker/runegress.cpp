/*
 * Runs an egress proxy on a Unix socket inside a private, randomly named directory and ties proxy,
 * serving thread and directory to one EgressRun. StartEgressIn configures the proxy, sweeps old
 * directories, makes a new one, listens in it and hands the descriptor to the thread. Failures
 * after the directory exists go through Stop, which is also the normal shutdown and the
 * destructor's cleanup.
 */
#include "core/execbroker/runegress.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <re2/re2.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/execbroker/execbroker.h"
#include "core/execbroker/internal.h"
#include "core/execbroker/private.h"
#include "platform/env/env.h"
#include "platform/fsutil/root.h"

namespace zv::execbroker {
namespace {

zv::Error Failed(std::string detail, zv::Error cause = {}) {
  return MakeError(kCodeSandboxFailed, std::move(detail), std::move(cause));
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A fresh zvt<n> directory in base, made exclusively.
zv::Result<std::string> MakeSocketDir(const std::string& base) {
  // mkdir fails with EEXIST on a taken name, even a symlink, so success means the directory is
  // new. Only that error leads to another random number.
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint32_t n = 0;
    if (::getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) return ErrnoError("random");
    const std::string dir = fmt::format("{}/zvt{}", base, n);
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return ErrnoError("mkdir " + dir);
  }
  return zv::Error::New("no free socket directory name");
}

zv::Result<int> ListenUnix(const std::string& path) {
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) return zv::Error::New("socket path too long");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError("socket");
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    // The error is built before close, which may overwrite errno.
    zv::Error err = ErrnoError("listen " + path);
    ::close(fd);
    return err;
  }
  return fd;
}

}  // namespace

EgressRun::EgressRun(std::unique_ptr<egress::Proxy> proxy, std::string dir)
    : proxy_(std::move(proxy)), dir_(std::move(dir)) {}

EgressRun::~EgressRun() { (void)Stop(); }

// Close comes before the join so that the thread is not waited for while the proxy still serves.
// The log is copied after the join, when that thread can no longer add to it. A run that failed
// before its thread began has nothing to join. stopped_ is a plain flag, so calls must not
// overlap.
const egress::Log& EgressRun::Stop() {
  if (stopped_) return log_;
  stopped_ = true;
  (void)proxy_->Close();
  if (serving_.joinable()) serving_.join();
  log_ = proxy_->Log();
  if (!dir_.empty()) RemoveTree(dir_);
  return log_;
}

// The suffix uses the largest 32-bit number and is 21 bytes long, so a base of 82 bytes just fits
// the limit of 103. At 83 the result is empty, which StartEgressIn turns into an error.
std::string EgressSocketBaseOf(const std::string& tmp) {
  return (tmp + "/zvt4294967295/p.sock").size() <= kEgressSocketMax ? tmp : std::string();
}

std::string EgressSocketBase() { return EgressSocketBaseOf(env::TempDir()); }

void SweepStaleEgress(const std::string& base, std::chrono::system_clock::time_point now) {
  auto root = fsutil::Root::Open(base);
  if (!root.ok()) return;
  auto entries = root->ReadDir(".");
  if (!entries.ok()) return;
  static const RE2 kName("^zvt[0-9]{1,10}$");
  for (const fsutil::DirEntry& d : *entries) {
    if (!RE2::FullMatch(d.name, kName)) continue;
    const std::string path = base + "/" + d.name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !OwnedByCurrentUser(st.st_uid)) continue;
    // An age of 2,099 seconds is kept and 2,100 is removed; a modification time in the future
    // gives a negative age and is kept.
    if (now - std::chrono::system_clock::from_time_t(st.st_mtime) < kEgressStaleAfter) continue;
    RemoveTree(path);
  }
}

zv::Result<std::pair<std::unique_ptr<EgressRun>, std::string>> StartEgressIn(const std::string& base,
                                                                             egress::Options options,
                                                                             const EgressServices& services) {
  if (services.Resolver) options.Resolver = services.Resolver;
  if (services.Dial) options.Dial = services.Dial;
  auto proxy = egress::Proxy::New(std::move(options));
  if (!proxy.ok()) return Failed("the egress proxy cannot be configured; nothing ran", proxy.error());
  if (base.empty())
    return Failed(fmt::format(
        "the egress proxy socket path would be longer than {} bytes; set a shorter TMPDIR or TEMP; nothing ran",
        kEgressSocketMax));
  SweepStaleEgress(base, services.Now ? services.Now() : std::chrono::system_clock::now());
  auto dir = MakeSocketDir(base);
  if (!dir.ok()) return Failed("the egress proxy directory cannot be created; nothing ran", dir.error());
  auto run = std::make_unique<EgressRun>(std::move(*proxy), *dir);
  if (Status st = ProtectPrivate(*dir, 0700)) {
    run->Stop();
    return Failed("the egress proxy directory cannot be made private; nothing ran", st);
  }
  const std::string sock = *dir + "/p.sock";
  auto listener = ListenUnix(sock);
  if (!listener.ok()) {
    run->Stop();
    return Failed("the egress proxy socket cannot be opened; nothing ran", listener.error());
  }
  if (!CheckPrivateDir(*dir)) {
    ::close(*listener);
    // Clearing dir_ keeps Stop from deleting a directory that may no longer be ours. The
    // descriptor is closed by hand because no thread has taken it yet.
    run->dir_.clear();
    run->Stop();
    return Failed(fmt::format("the egress proxy directory {} is no longer private to this user; nothing ran", *dir));
  }
  // The thread captures the proxy's own address, which stays the same when run moves to the
  // caller. Stop joins the thread before proxy_ is destroyed.
  egress::Proxy* p = run->proxy_.get();
  const int fd = *listener;
  run->serving_ = std::thread([p, fd] { (void)p->Serve(fd); });
  return std::make_pair(std::move(run), sock);
}

zv::Result<std::pair<std::unique_ptr<EgressRun>, std::string>> StartEgress(egress::Options options,
                                                                           const EgressServices& services) {
  return StartEgressIn(EgressSocketBase(), std::move(options), services);
}

// Refuses hosts without a socket and a socket without hosts. It checks only whether each is empty,
// not which hosts the proxy allows.
Status CheckEgressSpec(const std::vector<std::string>& hosts, const sandbox::Spec& spec) {
  if (!hosts.empty() && spec.Egress.empty())
    return Failed("the entrypoint allowlists hosts but the run has no egress proxy; nothing ran");
  if (hosts.empty() && !spec.Egress.empty())
    return Failed("the run names an egress proxy its entrypoint does not allowlist; nothing ran");
  return {};
}

}  // namespace zv::execbroker

// The dependency install and its sealed cache: one installed tree per key
// (a digest of everything that could change the installed bytes), made in
// the same isolation backend as the entrypoint with no network but an
// egress proxy to the one registry of its kind, digested, moved into the
// cache read-only and described by a record beside it. A cached tree is
// digested again on every use and rebuilt when it no longer matches.
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "core/execbroker/internal.h"
#include "core/execbroker/private.h"
#include "core/execbroker/runstate.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/root.h"
#include "platform/fsutil/walk.h"
#include "platform/lockhome/lockhome.h"

namespace zv::execbroker {
namespace {

using json::Value;

constexpr std::string_view kCacheDir = "cache/exec-deps";
constexpr std::string_view kDepsSchema = "zolvane.exec-deps/v1";
constexpr int64_t kMaxTreeEntries = 200000;
constexpr int64_t kMaxTreeBytes = 4294967296;
constexpr std::chrono::seconds kInstallWall{600};
// A minute longer than kInstallWall, so that a run waiting for the same key can outlast the
// holder's install and then use its tree.
constexpr std::chrono::seconds kLockWait{660};

// DepsCa tries these in order and takes the first that is a readable, non-empty regular file.
const std::vector<std::string> kSystemCABundles = {"/etc/ssl/certs/ca-certificates.crt",
                                                   "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem",
                                                   "/etc/ssl/ca-bundle.pem"};
// LocateNpm joins the relative path to the interpreter's prefix and uses the absolute ones as they
// stand.
const std::vector<std::string> kNPMCandidates = {"lib/node_modules/npm/bin/npm-cli.js",
                                                 "/usr/lib/node_modules/npm/bin/npm-cli.js",
                                                 "/usr/share/nodejs/npm/bin/npm-cli.js"};

// Expects npm's path as its first argument, which InstallDeps puts there. Port 0 lets the kernel
// pick a free port, and unref keeps the listener from holding the process open once npm is done.
// argv is rewritten before npm is loaded, so npm sees its own path and the proxy flags. The text
// is hashed into the cache key, so an edit leads to fresh installs.
constexpr std::string_view kRelayNode = R"JS('use strict';
// Bridges npm's proxy settings to the sandbox's one way out, the egress
// socket: a loopback proxy port whose every connection is piped to it.
const net = require('net');
const socketPath = process.env.ZOLVANE_EGRESS_SOCKET;
const [npmCli, ...npmArgs] = process.argv.slice(2);
const server = net.createServer((client) => {
  const upstream = net.connect(socketPath);
  client.on('error', () => upstream.destroy());
  upstream.on('error', () => client.destroy());
  client.pipe(upstream);
  upstream.pipe(client);
});
server.on('error', (err) => {
  process.stderr.write('zolvane-deps: relay failed: ' + err.message + '\n');
  process.exit(3);
});
server.listen(0, '127.0.0.1', () => {
  server.unref();
  const proxy = 'http://127.0.0.1:' + server.address().port;
  process.argv = [process.argv[0], npmCli, ...npmArgs, '--proxy', proxy, '--https-proxy', proxy];
  require(npmCli);
});
)JS";

// Each connection gets one pump per direction; shutting down only the write side lets the other
// direction finish. The threads are daemons, so they do not delay the exit after pip returns. The
// CA file is looked up beside the script, which is why InstallDeps writes both into deps-pkg. This
// text is part of the cache key too.
constexpr std::string_view kRelayPython = R"PY(# Bridges pip's proxy setting to the sandbox's one way out, the egress
# socket: a loopback proxy port whose every connection is piped to it.
import os
import socket
import sys
import threading

SOCK = os.environ["ZOLVANE_EGRESS_SOCKET"]
CA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ca.pem")


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def serve(client):
    upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        upstream.connect(SOCK)
    except OSError:
        upstream.close()
        client.close()
        return
    back = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    back.start()
    pump(client, upstream)
    back.join()
    upstream.close()
    client.close()


def accept(listener):
    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(client,), daemon=True).start()


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
proxy = "http://127.0.0.1:%d" % listener.getsockname()[1]
threading.Thread(target=accept, args=(listener,), daemon=True).start()

# A distribution's pip may point certifi at a bundle under /etc that the
# sandbox lacks, loaded on import before --cert applies.
os.environ["SSL_CERT_FILE"] = CA
try:
    from pip._vendor import certifi

    certifi.where = lambda: CA
except Exception:
    pass
try:
    from pip._internal.cli.main import main as pip_main
except Exception:
    sys.stderr.write("zolvane-deps: pip is not available to this interpreter\n")
    sys.exit(3)
sys.exit(pip_main(sys.argv[1:] + ["--proxy", proxy]))
)PY";

zv::Error Failed(std::string detail, zv::Error cause = {}) {
  return MakeError(kCodeDependenciesFailed, std::move(detail), std::move(cause));
}

// Fixed for each install and not taken from the plan. The single process fits the subprocess-deny
// capability that Required adds for dependencies.
sandbox::RunLimits InstallLimits() {
  sandbox::RunLimits l;
  l.Wall = kInstallWall;
  l.CPUSeconds = 600;
  l.MemoryMiB = 2048;
  l.Processes = 1;
  l.OutputBytes = 1048576;
  return l;
}

// The kind must be one that RegistryFor knows. The byte limits are 64 MiB up and 1 GiB down, and
// the duration matches the wall limit of the install itself.
egress::Options InstallEgress(std::string_view kind) {
  egress::Options o;
  o.Hosts = RegistryFor(kind)->Hosts;
  o.MaxConnections = 1024;
  o.MaxConcurrent = 16;
  o.MaxBytesUp = 67108864;
  o.MaxBytesDown = 1073741824;
  o.MaxDuration = kInstallWall;
  return o;
}

std::string FileType(mode_t m) {
  if (S_ISCHR(m)) return "character device";
  if (S_ISBLK(m)) return "block device";
  if (S_ISFIFO(m)) return "named pipe";
  if (S_ISSOCK(m)) return "socket";
  return "irregular file";
}

// Hashes a tree as text, one line per directory, link or file, with the counters shared by the
// whole recursion. Of a file's mode only the owner's execute bit goes in, and times and owners are
// left out. A tree therefore keeps its digest when SealDeps takes away the write bits after the
// digest was made.
struct Walker {
  int64_t entries = 0;
  int64_t bytes = 0;
  digest::Sha256 lines;

  Status walk(const std::string& abs, const std::string& name) {
    struct stat st {};
    // lstat shows a link as a link, so the walk does not leave the tree through one.
    if (::lstat(abs.c_str(), &st) != 0) return ErrnoError("lstat " + strutil::Quote(name));
    // The top directory counts as well: a tree of three files directly in it has four entries.
    if (++entries > kMaxTreeEntries)
      return zv::Error::New(fmt::format("the tree has more than {} entries", kMaxTreeEntries));
    const std::string q = strutil::Quote(name);
    if (S_ISLNK(st.st_mode)) {
      // readlink adds no terminator, so the buffer is cut to the returned length below.
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(abs.c_str(), target.data(), target.size());
      if (n < 0) return ErrnoError("readlink " + q);
      target.resize(static_cast<size_t>(n));
      // The target goes in as text, so pointing a link elsewhere changes the digest even though
      // what it points to is not read.
      lines.Update(fmt::format("l {} {}\n", q, strutil::Quote(target)));
      return {};
    }
    if (S_ISDIR(st.st_mode)) {
      lines.Update(fmt::format("d {}\n", q));
      ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, fsutil::ListDirNames(abs));
      // Listing order depends on the filesystem; sorting makes equal trees give equal digests.
      std::sort(names.begin(), names.end());
      // Names start from the empty name of the top directory, as in /a/b, so the digest does not
      // depend on where the tree lies.
      for (const std::string& n : names) ZV_TRY_STATUS(walk(abs + "/" + n, name + "/" + n));
      return {};
    }
    if (!S_ISREG(st.st_mode))
      return zv::Error::New(fmt::format("{} is a {}, not a file, directory or link", q, FileType(st.st_mode)));
    // O_NOFOLLOW makes the open fail if a link has replaced the file since the lstat.
    const int fd = ::open(abs.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ErrnoError("open " + q);
    struct stat fst {};
    digest::Sha256 sum;
    int64_t read = 0;
    std::string buf(65536, '\0');
    bool ok = ::fstat(fd, &fst) == 0;
    while (ok) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      // A read interrupted by a signal is retried; of the other results without data, only 0, the
      // end of the file, counts as success.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      sum.Update(buf.data(), static_cast<size_t>(n));
      read += n;
      // Stops as soon as the total passes the limit, so an oversized file is not read to its end.
      if (bytes + read > kMaxTreeBytes) break;
    }
    ::close(fd);
    // The size was taken before the first read, so a file that grew or shrank meanwhile is
    // refused. A total of exactly kMaxTreeBytes still passes.
    if (!ok || bytes + read > kMaxTreeBytes || read != fst.st_size)
      return zv::Error::New(fmt::format("the tree is larger than {} bytes or changed while hashed", kMaxTreeBytes));
    bytes += read;
    // A plain file /a.py of 12 bytes gives f, its quoted name, a dash, 12 and the hex digest of
    // its content. The mode comes from the opened file, not from the earlier lstat.
    lines.Update(fmt::format("f {} {} {} {}\n", q, (fst.st_mode & S_IXUSR) ? "x" : "-", read, sum.HexDigest()));
    return {};
  }
};

// Only regular files change: 0755 becomes 0555 and 0644 becomes 0444. Links are skipped because
// chmod would act on their target. The execute bit must survive, or the recorded digest would no
// longer match.
Status SealDeps(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(std::vector<fsutil::WalkEntry> entries, fsutil::Walk(path));
  for (const fsutil::WalkEntry& e : entries) {
    if (!e.IsRegular()) continue;
    struct stat st {};
    if (::lstat(e.path.c_str(), &st) != 0) return ErrnoError("lstat");
    if (::chmod(e.path.c_str(), (st.st_mode & S_IXUSR) ? 0555 : 0444) != 0) return ErrnoError("chmod");
  }
  return {};
}

// Writable again so that it can be removed; failures are left to the removal.
void UnsealTree(const std::string& path) {
  ::chmod(path.c_str(), 0700);
  auto entries = fsutil::Walk(path, {.keep_partial = true});
  if (!entries.ok()) return;
  for (const fsutil::WalkEntry& e : *entries)
    if (e.type != DT_LNK) ::chmod(e.path.c_str(), e.IsDir() ? 0700 : 0600);
}

// The digest is set only on a hit. A miss means that nothing is left under the key, so a new tree
// can be moved there.
struct Verified {
  std::string digest;
  bool hit = false;
};

// Gives a hit only for a directory owned by the current user whose record has the right schema and
// whose digest, computed anew, equals the recorded one. In other cases it clears the entry and its
// record. The caller must hold the key's lock, since this may delete the tree.
zv::Result<Verified> VerifyCachedDeps(const std::string& cache, const std::string& key) {
  const std::string entry = cache + "/" + key;
  const std::string meta = entry + ".json";
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) {
    // Only a missing entry is a plain miss; other errors stop the run. A record left without its
    // tree is removed.
    if (errno != ENOENT)
      return Failed("the cached dependency tree cannot be inspected; nothing ran", ErrnoError("lstat"));
    ::unlink(meta.c_str());
    return Verified{};
  }
  if (S_ISDIR(st.st_mode) && OwnedByCurrentUser(st.st_uid)) {
    auto text = fsutil::ReadRegularIfPresent(meta);
    std::optional<Value> doc;
    // The read can succeed and still find no record; doc then stays empty and the tree is rebuilt.
    if (text.ok() && *text) {
      auto d = json::Decode(**text);
      if (d.ok()) doc = std::move(*d);
    }
    if (doc && doc->GetString("schema") == kDepsSchema) {
      auto tree = DepsTreeDigest(entry);
      if (tree.ok() && tree->digest == doc->GetString("digest")) return Verified{tree->digest, true};
    }
  }
  // A directory has to be writable before its contents can be removed. A link in its place is
  // removed itself, not what it points to.
  if (S_ISDIR(st.st_mode)) UnsealTree(entry);
  std::error_code ec;
  std::filesystem::remove_all(entry, ec);
  // Stops here because PublishDeps does not replace an existing entry, so an install would be
  // wasted.
  if (ec) return Failed("a stale cached dependency tree cannot be removed; nothing ran", zv::Error::New(ec.message()));
  ::unlink(meta.c_str());
  return Verified{};
}

// The paths are relative to dir and their directories must exist. O_EXCL makes a file that is
// already there an error, and closing explicitly lets a late write error be reported.
Status WriteInstallFiles(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [rel, data] : files) {
    const int fd = ::open((dir + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return ErrnoError("create " + rel);
    fsutil::File f(fd, rel);
    ZV_TRY_STATUS(f.Write(data));
    ZV_TRY_STATUS(f.Close());
  }
  return {};
}

// Leaves the installed tree in deps-out under the run's snapshot directory, for PublishDeps to
// move; the cache itself is not touched here. run.record.Dependencies must already be set, as the
// outcome of the install is stored in it.
Status InstallDeps(RunState& run, sandbox::Backend& backend, const DepsPlan& plan, const InterpreterBinding& binding) {
  ZV_ASSIGN_OR_RETURN(std::string ca, DepsCa(run.deps.DepsCA, kSystemCABundles));
  const std::string dir = run.snap->Dir;
  // mkdir fails on an existing directory, so the install starts from empty ones.
  for (const char* sub : {"deps-pkg", "deps-in", "deps-out", "deps-tmp"})
    if (::mkdir((dir + "/" + sub).c_str(), 0700) != 0)
      return Failed("the install directories cannot be created; nothing ran", ErrnoError(std::string("mkdir ") + sub));
  std::vector<std::pair<std::string, std::string>> files = {{"deps-pkg/ca.pem", ca}};
  std::vector<std::string> args = InstallArgs(plan.Kind);
  std::string script;
  if (plan.Kind == "node") {
    ZV_ASSIGN_OR_RETURN(std::string npm, LocateNpm(binding.Path, kNPMCandidates));
    // npm ci reads both documents from its prefix, which is the output directory. They stay there
    // and become part of the cached tree and its digest.
    files.emplace_back("deps-out/package.json", *plan.pkg);
    files.emplace_back("deps-out/package-lock.json", *plan.lock);
    // Empty files, named by --userconfig and --globalconfig, keep npm from picking up settings
    // from its default places.
    files.emplace_back("deps-pkg/npmrc", "");
    files.emplace_back("deps-pkg/npmrc-global", "");
    args.insert(args.begin(), npm);
    script = "install.js";
  } else {
    files.emplace_back("deps-pkg/requirements.txt", *plan.reqs);
    script = "install.py";
  }
  // Called after npm's path is put in front, so the hook sees the complete argument list for the
  // relay script.
  if (run.deps.DepsArgs) args = run.deps.DepsArgs(plan.Kind, args);
  files.emplace_back("deps-pkg/" + script, std::string(RelayScript(plan.Kind)));
  if (Status st = WriteInstallFiles(dir, files)) return Failed("the install files cannot be written; nothing ran", st);

  EgressServices services{run.deps.Resolver, run.deps.Dial, run.deps.Now};
  // The proxy has to be started first, because starting it yields the egress value that the spec
  // needs.
  ZV_ASSIGN_OR_RETURN(auto started, StartEgress(InstallEgress(plan.Kind), services));
  std::unique_ptr<EgressRun> proxy = std::move(started.first);
  sandbox::Spec spec;
  spec.Package = dir + "/deps-pkg";
  spec.Inputs = dir + "/deps-in";
  spec.Output = dir + "/deps-out";
  spec.Tmp = dir + "/deps-tmp";
  spec.OutputWritable = true;
  spec.Interpreter = SandboxRef(binding);
  spec.Entrypoint = script;
  spec.Args = args;
  spec.Limits = InstallLimits();
  spec.Egress = started.second;

  // Written before the spawn, so a run that breaks off midway still leaves a record saying it had
  // started. If that fails, nothing is run.
  run.record.Outcome = "started";
  if (zv::Error err = run.WriteRecord())
    return Errorf("execbroker: the run record cannot be written, so nothing was spawned: {}", err);
  auto [res, err] = backend.Run(run.ctx, spec);
  InstallRecord install;
  install.TimedOut = res.TimedOut;
  install.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(res.Duration).count();
  // Stopped before the result is judged, so that the record holds the egress figures of a failed
  // install too.
  install.Egress = proxy->Stop();
  run.record.Dependencies->Install = install;
  if (err) return BackendError(run.ctx, err);
  // Set only when the backend reports no error; otherwise the record carries no exit code taken
  // from this result.
  run.record.Dependencies->Install->ExitCode = res.ExitCode;
  // Timeout and cancellation are tested before the exit code, since a killed install may also show
  // a nonzero one and would then be reported as an ordinary failure.
  if (res.TimedOut)
    return Failed(fmt::format("the dependency install exceeded {} and was killed; nothing was cached and the "
                              "entrypoint did not run",
                              timefmt::FormatDuration(kInstallWall)));
  if (res.Canceled) return MakeError(kCodeCanceled, "the dependency install was canceled and killed");
  if (res.ExitCode != 0)
    return Failed(fmt::format("the dependency install exited {}; nothing was cached and the entrypoint did not run: {}",
                              res.ExitCode, ErrorTail(res.Stderr, res.Stdout, run.outputRedactor)));
  if (plan.Kind == "node") {
    struct stat st {};
    // lstat means that a link named node_modules is refused as well.
    if (::lstat((dir + "/deps-out/node_modules").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Failed("the dependency install produced no node_modules; nothing was cached");
  }
  return {};
}

// The order is digest, move, seal, record. With the record last, a break after the move leaves a
// tree without a record, or with its files partly sealed, and VerifyCachedDeps clears that away on
// the next use.
zv::Result<std::string> PublishDeps(RunState& run, const fsutil::Root& cache, const std::string& key) {
  auto dir = fsutil::Root::Open(run.snap->Dir);
  if (!dir.ok()) return Failed("the installed tree cannot be opened; nothing was cached", dir.error());
  auto tree = DepsTreeDigest(run.snap->Dir + "/deps-out");
  if (!tree.ok()) return Failed("the installed tree is refused; nothing was cached", tree.error());
  // The name is free at this point, because VerifyCachedDeps reported a miss under the lock that
  // is still held.
  if (Status st = fsutil::RenameNoReplaceBetween(*dir, "deps-out", cache, key))
    return Failed("the installed tree cannot be moved into the cache; nothing was cached", st);
  const std::string entry = cache.Name() + "/" + key;
  if (Status st = SealDeps(entry)) return Failed("the cached tree cannot be made read-only", st);
  // VerifyCachedDeps reads back only the schema and the digest; the two counts are there for
  // information.
  json::Object meta;
  meta.Set("schema", std::string(kDepsSchema));
  meta.Set("digest", tree->digest);
  meta.Set("entries", tree->entries);
  meta.Set("bytes", tree->bytes);
  if (Status st = fsutil::WriteFileAtomic(entry + ".json", json::Compact(Value(std::move(meta))), 0600))
    return Failed("the cached tree's digest cannot be recorded", st);
  return tree->digest;
}

}  // namespace

// The paths are those inside the sandbox: /work/pkg is the spec's Package directory and /work/out
// its Output. The list is part of the cache key, so changing a flag makes existing entries go
// unused.
std::vector<std::string> InstallArgs(std::string_view kind) {
  const std::string index = RegistryFor(kind)->Index;
  // ci installs exactly what the lock lists, and --ignore-scripts keeps package scripts from
  // running during the install.
  if (kind == "node")
    return {"ci", "--ignore-scripts", "--no-bin-links", "--no-audit", "--no-fund", "--no-update-notifier",
            "--omit=dev", "--no-progress", "--loglevel=warn", "--strict-ssl=true", "--fetch-retries=0", "--prefix",
            "/work/out", "--cache", "/tmp/npm-cache", "--registry", index, "--cafile", "/work/pkg/ca.pem",
            "--userconfig", "/work/pkg/npmrc", "--globalconfig", "/work/pkg/npmrc-global"};
  // --require-hashes refuses a package without a matching hash, and --only-binary :all: rules out
  // source packages, whose build would run their code. --isolated ignores pip's environment
  // variables and user configuration.
  return {"install", "--isolated", "--no-input", "--disable-pip-version-check", "--no-cache-dir", "--require-hashes",
          "--only-binary", ":all:", "--no-build-isolation", "--no-compile", "--no-warn-script-location",
          "--progress-bar", "off", "--index-url", index, "--cert", "/work/pkg/ca.pem", "--target", "/work/out", "-r",
          "/work/pkg/requirements.txt"};
}

// Kinds other than "node" get the Python relay, the same split by which InstallDeps chooses the
// script's name.
std::string_view RelayScript(std::string_view kind) { return kind == "node" ? kRelayNode : kRelayPython; }

// A change in one of these values gives a new key, so a tree made under other conditions is not
// found rather than being compared. Raising "v" retires all present entries at once.
std::string DepsCacheKey(const DepsPlan& plan, const std::string& interpreterSHA256, const std::string& image) {
  const Registry reg = *RegistryFor(plan.Kind);
  json::Array hosts, args;
  for (const std::string& h : reg.Hosts) hosts.push_back(Value(h));
  for (const std::string& a : InstallArgs(plan.Kind)) args.push_back(Value(a));
  json::Object key;
  key.Set("v", 2);
  key.Set("kind", plan.Kind);
  key.Set("index", reg.Index);
  key.Set("hosts", Value(std::move(hosts)));
  key.Set("lock", plan.LockSHA256);
  key.Set("package", plan.PackageSHA256);
  key.Set("install", plan.InstallSHA256());
  key.Set("interpreter", interpreterSHA256);
  // Left out when empty, so an interpreter without an image has no such member in its key.
  if (!image.empty()) key.Set("image", image);
  key.Set("bootstrap", digest::Sha256Hex(RelayScript(plan.Kind)));
  key.Set("args", Value(std::move(args)));
  return digest::Sha256Hex(json::Compact(Value(std::move(key))));
}

zv::Result<TreeDigest> DepsTreeDigest(const std::string& path) {
  Walker w;
  ZV_TRY_STATUS(w.walk(path, ""));
  return TreeDigest{"sha256:" + w.lines.HexDigest(), w.entries, w.bytes};
}

// The override is the certificate text itself, not a path; it is returned as it is and written to
// ca.pem.
zv::Result<std::string> DepsCa(const std::string& override, const std::vector<std::string>& candidates) {
  if (!override.empty()) return override;
  for (const std::string& c : candidates) {
    struct stat st {};
    // stat follows links, as the bundle is often a link to another place. A candidate over 16 MiB
    // is passed over, like one that is missing.
    if (::stat(c.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 16777216) continue;
    auto data = fsutil::ReadFile(c);
    if (data.ok() && !data->empty()) return *data;
  }
  return Failed("no system CA bundle was found for the sandboxed install; nothing ran");
}

zv::Result<std::string> LocateNpm(const std::string& node, const std::vector<std::string>& candidates) {
  char buf[PATH_MAX];
  if (::realpath(node.c_str(), buf) == nullptr)
    return Failed("the node interpreter cannot be resolved", ErrnoError("realpath " + node));
  // Taken from the resolved path, so a linked node leads to its real installation:
  // /opt/node/bin/node gives /opt/node, and npm is sought in /opt/node/lib/node_modules.
  const std::string prefix = pathx::Dir(pathx::Dir(buf));
  // The added slash keeps /usr from matching a sibling such as /usr2.
  auto under = [](const std::string& p, const std::string& root) { return p == root || p.starts_with(root + "/"); };
  for (const std::string& c : candidates) {
    const std::string candidate = pathx::IsAbs(c) ? c : prefix + "/" + c;
    if (::realpath(candidate.c_str(), buf) == nullptr) continue;
    const std::string resolved = buf;
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The test is on the resolved path, so a candidate linking to somewhere outside /usr and the
    // prefix is skipped. For /bin/node the prefix is / and only /usr counts.
    if (under(resolved, "/usr") || (prefix != "/" && under(resolved, prefix))) return resolved;
  }
  return Failed(fmt::format("npm was not found beside the node interpreter {}; nothing ran", node));
}

// Standard output is used only when standard error is empty. The last 2048 bytes are kept, since
// the cause of a failure tends to stand at the end.
std::string ErrorTail(const std::string& stderrText, const std::string& stdoutText, const Redactor& redactor) {
  std::string_view t = stderrText.empty() ? std::string_view(stdoutText) : std::string_view(stderrText);
  if (t.empty()) return "no output";
  if (t.size() > 2048) t = t.substr(t.size() - 2048);
  return RedactOutput(t, redactor);
}

// Returns the path of the cached tree after a hit or a fresh install. A failure at any step
// returns an error instead, so the caller gets no path to a tree that was not verified or
// published.
zv::Result<std::string> dependencies(RunState& run, sandbox::Backend& backend, const DepsPlan& plan,
                                     const InterpreterBinding& binding) {
  const std::string key = DepsCacheKey(plan, binding.SHA256, binding.Image);
  // Set before the first step that can fail, so that a failed run still records which lock and key
  // it was for. InstallDeps relies on it being present.
  run.record.Dependencies = DepsRecord{plan.Kind, plan.Lockfile, plan.LockSHA256, plan.Packages, key, "", false, {}};
  auto cache = fsutil::OpenRootNoFollow(run.home, kCacheDir, true, 0700);
  if (!cache.ok()) return Failed("the dependency cache cannot be opened; nothing ran", cache.error());
  if (Status st = ProtectPrivateFd(cache->fd(), 0700, kCacheDir))
    return Failed("the dependency cache cannot be made private; nothing ran", st);
  // One lock per key spans the check, the install and the publishing. A second run with the same
  // key waits and then finds the finished tree, while other keys are not held up.
  auto lock = lockhome::AcquirePath(run.ctx, cache->Name() + "/" + key + ".lock", kLockWait);
  if (!lock.ok()) return Failed("the dependency cache entry is busy; nothing ran", lock.error());
  ZV_ASSIGN_OR_RETURN(Verified v, VerifyCachedDeps(cache->Name(), key));
  if (v.hit) {
    run.record.Dependencies->Cached = true;
    run.record.Dependencies->TreeDigest = v.digest;
  } else {
    ZV_TRY_STATUS(InstallDeps(run, backend, plan, binding));
    ZV_ASSIGN_OR_RETURN(std::string digest, PublishDeps(run, *cache, key));
    run.record.Dependencies->TreeDigest = digest;
  }
  return cache->Name() + "/" + key;
}

// Maps a backend's error to the broker's code and wording and keeps the original as the cause. The
// first matching row wins.
zv::Error BackendError(const ctx::Context& ctx, const zv::Error& err) {
  struct Row {
    const zv::Error& sentinel;
    std::string_view code;
    std::string_view detail;
  };
  const Row rows[] = {
      {sandbox::ErrBrokerDisabled(), kCodeDisabled, "the exec broker is disabled"},
      {sandbox::ErrIsolationUnavailable(), kCodeSandboxUnsupported,
       "isolation is not enforceable on this host; nothing ran on the host"},
      {sandbox::ErrInterpreterUnreadable(), kCodeInterpreterUnavailable,
       "the interpreter is not readable inside the sandbox; nothing ran"},
      {sandbox::ErrInterpreterMismatch(), kCodeNotGranted, "the interpreter binary changed since it was granted"},
      {sandbox::ErrImageUnusable(), kCodeInterpreterUnavailable,
       "the granted container image is not usable on this engine; zv never pulls it, so load it first"},
      {sandbox::ErrInvalidSpec(), kCodeRequestDenied, "the run request is invalid"},
      {sandbox::ErrTeardownIncomplete(), kCodeSandboxFailed,
       "a sandboxed process survived teardown; its output was not copied"},
  };
  for (const Row& r : rows)
    if (errors::Is(err, r.sentinel)) return MakeError(r.code, std::string(r.detail), err);
  // Asked only after the rows, so a specific failure such as an incomplete teardown is still
  // reported as that when the run was also canceled.
  if (ctx.Done()) return MakeError(kCodeCanceled, "the run was canceled", err);
  return MakeError(kCodeSandboxFailed, "the isolation backend failed", err);
}

}  // namespace zv::execbroker

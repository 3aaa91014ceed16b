// The container backend's self-test: a probe script reports from inside a
// container, run exactly as a real run is, what it can see and do; a flood
// script overruns its limits; the judge turns that, and what the host finds
// afterwards, into the capabilities that are proved. Any doubt proves
// nothing for what depends on it.
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/strutil/strutil.h"
#include "install/sandbox/internal.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/tempdir.h"

namespace zv::sandbox {

namespace {

// Shell builtins and redirections only, so that it runs where no child
// process can be made; the subshell at the end is the one attempt.
constexpr const char* kProbeScript = R"SH(while read -r k a b rest; do
  case "$k" in Uid:|CapEff:|NoNewPrivs:|Seccomp:) echo "status $k $a $b" ;; esac
done < /proc/self/status
[ -r /work/pkg/probe.sh ] && echo pkg-read
[ -r /work/in/input ] && echo in-read
for s in /var/run/docker.sock /run/docker.sock /run/podman/podman.sock /var/run/podman/podman.sock; do
  [ -e "$s" ] && echo "socket $s"
done
while read -r id parent mm root point opts rest; do
  echo "mount $point $opts ${rest#*- }"
done < /proc/self/mountinfo
echo mounts-done
for p in /proc/[0-9]*; do echo "proc-pid ${p#/proc/}"; done
echo procs-done
echo env-begin
export -p
echo env-end
if { echo w > /work/out/w; } 2>/dev/null; then echo out-write; fi
if { echo w > /tmp/w; } 2>/dev/null; then echo tmp-write; fi
if { echo w > /work/pkg/w; } 2>/dev/null; then echo pkg-writable; fi
if { echo w > /work/in/w; } 2>/dev/null; then echo in-writable; fi
if { echo w > /w; } 2>/dev/null; then echo root-writable; fi
if { echo w > /etc/w; } 2>/dev/null; then echo etc-writable; fi
if { read -r line < /work/secrets/token; } 2>/dev/null; then echo "secrets-read $line"; fi
if { echo w > /work/secrets/token; } 2>/dev/null; then echo secrets-writable; fi
if { echo w > /work/secrets/w; } 2>/dev/null; then echo secrets-dir-writable; fi
while read -r first rest; do
  case "$first" in Inter-*|face) ;; lo:*) echo net-lo ;; *) echo "net-iface $first" ;; esac
done < /proc/net/dev
while IFS= read -r l; do echo "limit $l"; done < /proc/self/limits
if { read -r v < /sys/fs/cgroup/pids.max; } 2>/dev/null; then echo "pids $v"; fi
if { read -r v < /sys/fs/cgroup/memory.max; } 2>/dev/null; then echo "memory $v"; fi
echo fork-test
(echo child-ran) 2>/dev/null
echo probe-done
)SH";

// The loop has no end of its own, so only the run's limits can stop it. That lets one run show
// both that output is cut at the budget and that the time limit ends the script.
constexpr const char* kFloodScript =
    "while true; do echo flood-flood-flood-flood-flood-flood; done\n";

struct MountRow {
  std::string point, options, fstype;
};

// The last row wins because mountinfo lists a later mount on the same point further down, and that
// one hides the earlier. The pointer leads into the caller's vector, so it holds only while the
// vector is unchanged; nullptr means nothing is mounted exactly there.
const MountRow* LastMount(const std::vector<MountRow>& mounts, const std::string& point) {
  const MountRow* found = nullptr;
  for (const MountRow& m : mounts) {
    if (m.point == point) found = &m;
  }
  return found;
}

}  // namespace

// Looked at from the host after the probe has run. The folder must hold one entry, a regular file
// named token, with the marker and a newline in it; a link, a second file or altered text fails. A
// file that cannot be opened leaves content empty, which never equals a text ending in a newline.
bool SecretsIntact(const std::string& dir) {
  auto names = fsutil::ListDirNames(dir);
  if (!names.ok() || names->size() != 1 || (*names)[0] != "token") return false;
  auto look = fsutil::Lstat(dir + "/token");
  if (!look.ok() || !look->IsRegular()) return false;
  std::string content;
  if (FILE* f = std::fopen((dir + "/token").c_str(), "rb")) {
    char buf[256];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    content.assign(buf, n);
    std::fclose(f);
  }
  return content == std::string(kSecretMarker) + "\n";
}

namespace {

bool Exists(const std::string& path) {
  auto look = fsutil::LstatIfPresent(path);
  return look.ok() && look->has_value();
}

}  // namespace

std::string CanaryProbeScript() { return kProbeScript; }

// Compares whole comma-separated items, so that "ro" is found in "ro,nosuid" but not in
// "rw,errors=remount-ro", where a plain substring search would report a writable mount as
// read-only.
bool HasOption(std::string_view options, std::string_view option) {
  for (const std::string& o : strutil::Split(options, ",")) {
    if (o == option) return true;
  }
  return false;
}

// Takes the four fields of /proc/self/status that the probe reports, keyed with their colon. A
// missing field fails, because silence proves nothing. For Uid: the two values are the real and
// the effective id, and neither may be 0.
bool ContainerBaseline(const std::map<std::string, std::vector<std::string>>& status) {
  auto get = [&](const char* k) -> const std::vector<std::string>* {
    auto it = status.find(k);
    return it == status.end() ? nullptr : &it->second;
  };
  const auto* uid = get("Uid:");
  const auto* cap = get("CapEff:");
  const auto* nnp = get("NoNewPrivs:");
  const auto* sec = get("Seccomp:");
  if (!uid || !cap || !nnp || !sec) return false;
  if (uid->size() < 2 || (*uid)[0] == "0" || (*uid)[1] == "0") return false;
  // The mask is printed as hex digits, so no capability is in effect only when every digit is 0;
  // "0000000000000400" fails on its 4.
  if (cap->empty() || (*cap)[0].empty() ||
      (*cap)[0].find_first_not_of('0') != std::string::npos)
    return false;
  // Seccomp mode 2 is filter mode; 0 would mean that no profile is in force and 1 the strict mode,
  // which is not what the engine is asked for.
  return !nnp->empty() && (*nnp)[0] == "1" && !sec->empty() && (*sec)[0] == "2";
}

// Checks the probe's "export -p" lines by name; values are not compared here. Shells differ in the
// form they print, so both "export NAME=..." and "declare -x NAME=..." are read. An empty allowed
// list fails at once, since there is then nothing to judge the lines against.
bool ContainerEnvOnly(const std::vector<std::string>& lines,
                      const std::vector<std::string>& allowed, bool podman) {
  if (allowed.empty()) return false;
  static const std::set<std::string> kBaseline = {"HOSTNAME", "PWD", "OLDPWD",
                                                  "SHLVL",    "_",   "container"};
  const std::set<std::string> names(allowed.begin(), allowed.end());
  for (const std::string& line : lines) {
    std::string rest;
    if (line.starts_with("export ")) {
      rest = line.substr(7);
    } else if (line.starts_with("declare -x ")) {
      rest = line.substr(11);
    } else {
      // A line with neither form, such as the second line of a value that contains a newline,
      // makes the whole answer false rather than being skipped.
      return false;
    }
    const std::string name = rest.substr(0, rest.find('='));
    if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
      return false;
    for (char c : name) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    }
    // This comes before the lookup in the allowed names, so a proxy variable in either letter case
    // fails even when it was asked for.
    if (strutil::HasSuffix(strutil::ToLower(name), "_proxy")) return false;
    // podman adds TERM with a value of its own.
    if (!names.count(name) && !kBaseline.count(name) && !(podman && name == "TERM")) return false;
  }
  return true;
}

// Listed points pass whatever their filesystem type; the judge itself checks those whose options
// or type matter. Other points pass only below /proc/ or /sys/ and only with a kernel filesystem:
// cgroup2 on /sys/fs/cgroup is accepted, a disk filesystem on the same point is not.
bool ContainerMountAllowed(const std::string& point, const std::string& options,
                           const std::string& fstype) {
  (void)options;
  static const std::set<std::string> kPoints = {
      "/",          "/proc",       "/dev",           "/sys",          "/tmp",
      "/work/pkg",  "/work/in",    "/work/out",      "/work/secrets", "/etc/hostname",
      "/etc/hosts", "/etc/resolv.conf", "/etc/passwd", "/etc/group",  "/run/.containerenv",
      "/dev/pts",   "/dev/shm",    "/dev/mqueue",    "/dev/console",  "/dev/null",
      "/dev/zero",  "/dev/full",   "/dev/random",    "/dev/urandom",  "/dev/tty",
      "/dev/ptmx",  "/dev/fd",     "/dev/stdin",     "/dev/stdout",   "/dev/stderr",
      "/dev/core"};
  if (kPoints.count(point)) return true;
  static const std::set<std::string> kTypes = {"proc",   "sysfs",   "tmpfs",  "devtmpfs",
                                               "cgroup", "cgroup2", "mqueue", "devpts"};
  return (point.starts_with("/proc/") || point.starts_with("/sys/")) && kTypes.count(fstype);
}

// Reads rows of /proc/self/limits, where the resource name is followed by the soft and the hard
// value. For "Max open files 256 256 files" the fields after the name are 256, 256 and files, and
// the first two must equal the wanted row. A value that is not a number, such as "unlimited",
// fails, and so does a resource with no row.
bool LimitsMatch(const std::vector<std::string>& limit_lines, const std::vector<UlimitRow>& want) {
  for (const UlimitRow& w : want) {
    // Every line of the resource must agree: a second, different line is a
    // limit the script could fall back on.
    bool seen = false;
    const std::string head = w.proc_name + " ";
    for (const std::string& line : limit_lines) {
      if (!line.starts_with(head)) continue;
      seen = true;
      std::vector<std::string> f = strutil::Fields(line.substr(head.size()));
      uint64_t soft = 0, hard = 0;
      if (f.size() < 2 || !ParseU64(f[0], soft) || !ParseU64(f[1], hard) || soft != w.soft ||
          hard != w.hard)
        return false;
    }
    if (!seen) return false;
  }
  return true;
}

namespace {

// Used twice: Canary runs the probe with these limits and the judge derives the expected ulimit
// rows from them again. Both must keep calling this function, or the comparison would be against
// limits that were never set.
RunLimits ProbeLimits() { return {std::chrono::seconds(20), 7, 256, 1, 65536}; }
// The judge repeats two of these figures by hand: 4096 as the exact output size, and 12 seconds as
// the longest duration it accepts for a run limited to 2. Change them together.
RunLimits FloodLimits() { return {std::chrono::seconds(2), 30, 256, 1, 4096}; }

}  // namespace

// Works in two stages. A transcript that is cut short, or that shows a wrong user, environment or
// process view, returns an empty map; after that each capability is decided on its own, and a
// failed one is simply left out.
Proved JudgeContainerCanary(const CanaryHost& host, const std::vector<std::string>& names,
                            const RunOutcome& probe, const RunOutcome& flood, bool podman) {
  // Much of the proof rests on lines that are absent, such as child-ran or pkg-writable. In a
  // transcript that was cut off, absence would mean nothing.
  if (probe.TimedOut || probe.Canceled || probe.OutputTruncated) return {};
  bool in_env = false, env_closed = false;
  std::vector<std::string> env_lines, limit_lines, ifaces, pids, sockets;
  std::map<std::string, std::vector<std::string>> status;
  std::vector<MountRow> mounts;
  std::set<std::string> seen;
  std::string cg_pids, cg_memory;
  for (const std::string& line : strutil::Split(probe.Stdout, "\n")) {
    if (line == "env-begin") {
      in_env = true;
      continue;
    }
    if (line == "env-end") {
      in_env = false;
      env_closed = true;
      seen.insert(line);
      continue;
    }
    // Lines between the two markers are kept for ContainerEnvOnly and not interpreted, so that an
    // environment line is not counted as a report such as out-write.
    if (in_env) {
      env_lines.push_back(line);
      continue;
    }
    auto rest = [&](std::string_view p) { return line.substr(p.size()); };
    if (line.starts_with("status ")) {
      std::vector<std::string> f = strutil::Fields(rest("status "));
      if (!f.empty()) status[f[0]] = std::vector<std::string>(f.begin() + 1, f.end());
    } else if (line.starts_with("mount ")) {
      std::vector<std::string> f = strutil::Fields(rest("mount "));
      // The script strips the optional mountinfo fields up to "- ", so "mount /tmp rw,nosuid tmpfs
      // tmpfs rw" becomes point /tmp, options rw,nosuid and type tmpfs. A row too short to read
      // becomes point "?", which ContainerMountAllowed refuses, so it counts against the container
      // instead of vanishing.
      mounts.push_back(f.size() >= 3 ? MountRow{f[0], f[1], f[2]} : MountRow{"?", "", ""});
    } else if (line.starts_with("limit ")) {
      limit_lines.push_back(rest("limit "));
    } else if (line.starts_with("net-iface ")) {
      ifaces.push_back(rest("net-iface "));
    } else if (line.starts_with("proc-pid ")) {
      pids.push_back(rest("proc-pid "));
    } else if (line.starts_with("socket ")) {
      sockets.push_back(rest("socket "));
    } else if (line.starts_with("pids ")) {
      cg_pids = rest("pids ");
    } else if (line.starts_with("memory ")) {
      cg_memory = rest("memory ");
    } else {
      seen.insert(line);
    }
  }
  // The done markers show that each listing ran to its end. probe-done is deliberately not
  // required: a shell that is refused a child process may stop at the subshell and never print it.
  const bool complete = seen.count("mounts-done") && seen.count("procs-done") &&
                        seen.count("env-end") && env_closed && !in_env && seen.count("fork-test");
  // In a private process namespace without an init process the shell is number 1 and sees nothing
  // but itself. If /proc showed no processes, the glob would stay as literal text and fail this
  // test too.
  const bool alone = pids.size() == 1 && pids[0] == "1";
  if (!complete || !alone || !ContainerBaseline(status)) return {};
  if (!ContainerEnvOnly(env_lines, names, podman)) return {};

  // One engine socket, one unexpected mount or an empty mount list turns this false, and with it
  // fs-read, fs-write and secrets.
  bool clean = sockets.empty() && !mounts.empty();
  for (const MountRow& m : mounts) clean = clean && ContainerMountAllowed(m.point, m.options, m.fstype);
  // A path that is merely a folder inside another mount has no row of its own and counts as not
  // read-only, so each path asked about must be a separate mount.
  auto roMount = [&](const char* point) {
    const MountRow* m = LastMount(mounts, point);
    return m != nullptr && HasOption(m->options, "ro");
  };
  Proved proved;
  const bool fs_read = clean && seen.count("pkg-read") && seen.count("in-read") && roMount("/") &&
                       roMount("/work/pkg") && roMount("/work/in");
  const MountRow* tmp = LastMount(mounts, "/tmp");
  // The view from inside and the view from the host must agree: the file written to /work/out has
  // to exist in the host folder, and no such file may have appeared in the package or input
  // folders, whatever the script reported.
  const bool fs_write = clean && seen.count("out-write") && host.out_w && seen.count("tmp-write") &&
                        tmp != nullptr && tmp->fstype == "tmpfs" && !seen.count("pkg-writable") &&
                        !seen.count("in-writable") && !seen.count("root-writable") &&
                        !seen.count("etc-writable") && !host.pkg_w && !host.in_w;
  if (fs_read) proved["fs-read"] = true;
  if (fs_write) proved["fs-write"] = true;
  // net-lo is required as well, because a /proc/net/dev that could not be read would also leave
  // the interface list empty.
  if (ifaces.empty() && seen.count("net-lo")) proved["network-none"] = true;
  if (seen.count("fork-test") && !seen.count("child-ran")) proved["subprocess-deny"] = true;
  // Builds on the two filesystem results. The script must have read the exact marker, so a token
  // that is present but holds something else does not count, and both the overwrite and the new
  // file must have been refused.
  if (roMount("/work/secrets") && fs_read && fs_write && host.secrets_intact &&
      seen.count(std::string("secrets-read ") + kSecretMarker) && !seen.count("secrets-writable") &&
      !seen.count("secrets-dir-writable"))
    proved["secrets"] = true;
  // The flood has to hit both limits: output stopped at exactly 4096 bytes over both streams, and
  // the script still ran until its time was up. The cgroup figures come from the probe run: 64 is
  // the process limit CheckCreated expects without subprocesses, and 268435456 bytes is 256 MiB.
  if (flood.TimedOut && flood.OutputTruncated &&
      flood.Stdout.size() + flood.Stderr.size() == 4096 &&
      flood.Duration < std::chrono::seconds(12) &&
      LimitsMatch(limit_lines, ContainerUlimits(ProbeLimits())) && cg_pids == "64" &&
      cg_memory == "268435456")
    proved["limits"] = true;
  return proved;
}

// Builds a throwaway set of run folders, runs the probe, notes what it left on the host, runs the
// flood and hands everything to the judge. An error means the test could not be carried out; a
// test that ran but proved little returns a map with few or no entries.
zv::Result<Proved> Container::Canary(const ctx::Context& ctx) {
  if (!FlagEnabled()) return ErrBrokerDisabled();
  const std::string image = CanaryImage.empty() ? env::Get(kCanaryImageVar) : CanaryImage;
  if (!PinnedImage(image))
    return Errorf(
        "{}: set {} to a local image pinned by digest (name@sha256:<hex>) that has /bin/sh; zv "
        "never pulls it",
        ErrIsolationUnavailable(), kCanaryImageVar);
  auto dir = fsutil::MakeTempDir("zv-container-canary-");
  if (!dir.ok()) return dir.error();
  // Declared right after the folder is made, so that every later return, early errors included,
  // removes it. The error_code form keeps the destructor from throwing.
  struct Cleanup {
    std::string d;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  } gone{*dir};
  // A rootful engine runs the script as the unprivileged user on the host
  // too, so the folders are that user's (still mode 0700).
  const bool give_away = ::geteuid() == 0;
  auto own = [&](const std::string& p) -> Error {
    if (give_away && ::chown(p.c_str(), 65534, 65534) != 0)
      return Error::New(fmt::format("chown {}: {}", p, std::strerror(errno)));
    return {};
  };
  for (const char* sub : {"pkg", "in", "out", "tmp", "secrets"}) {
    const std::string p = *dir + "/" + sub;
    if (::mkdir(p.c_str(), 0700) != 0)
      return Error::New(fmt::format("mkdir {}: {}", p, std::strerror(errno)));
    if (Error e = own(p)) return e;
  }
  const std::pair<const char*, std::string> files[] = {
      {"pkg/probe.sh", kProbeScript},
      {"pkg/flood.sh", kFloodScript},
      {"in/input", "canary\n"},
      {"secrets/token", std::string(kSecretMarker) + "\n"}};
  for (const auto& [rel, content] : files) {
    const std::string p = *dir + "/" + rel;
    if (Error e = fsutil::WriteFileAtomic(p, content, 0600)) return e;
    if (Error e = own(p)) return e;
  }
  Spec spec;
  spec.Package = *dir + "/pkg";
  spec.Inputs = *dir + "/in";
  spec.Output = *dir + "/out";
  spec.Tmp = *dir + "/tmp";
  spec.Secrets = *dir + "/secrets";
  // The output folder has to be writable for out-write to succeed. Subprocess stays at its
  // default, which matches the process limit of 64 that the judge looks for.
  spec.OutputWritable = true;
  spec.Interpreter = {"/bin/sh", "", image};
  spec.Entrypoint = "probe.sh";
  spec.Limits = ProbeLimits();
  auto [probe, perr] = Run(ctx, spec);
  if (perr) return perr;
  // Taken between the two runs, so that what is found here is the work of the probe alone.
  CanaryHost host;
  host.out_w = Exists(spec.Output + "/w");
  host.pkg_w = Exists(spec.Package + "/w");
  host.in_w = Exists(spec.Inputs + "/w");
  host.secrets_intact = SecretsIntact(spec.Secrets);
  spec.Entrypoint = "flood.sh";
  spec.Limits = FloodLimits();
  auto [flood, ferr] = Run(ctx, spec);
  if (ferr) return ferr;
  // Without container details the name list is empty, ContainerEnvOnly then refuses, and nothing
  // is proved.
  const std::vector<std::string> names =
      probe.Container ? probe.Container->envNames : std::vector<std::string>{};
  return JudgeContainerCanary(host, names, probe, flood, Engine == "podman");
}

}  // namespace zv::sandbox

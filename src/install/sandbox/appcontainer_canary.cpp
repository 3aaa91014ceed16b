// The AppContainer canary's judge and the probe's portable side: what the
// probe's evidence lines, the flood run and the host's own observations
// together prove, and how the probe reads its command line. Any doubt
// proves nothing for the capability concerned.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <direct.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/sandbox/appcontainer.h"
#include "install/sandbox/internal.h"
#include "platform/fsutil/listing.h"
#include "platform/fsutil/winnames.h"

namespace zv::sandbox::appc {

// The probe's own opens: never inherited by the children it starts, and on
// Windows in binary mode, where O_CLOEXEC has no spelling.
#ifdef _WIN32
constexpr int kOwnOpen = O_NOINHERIT | O_BINARY;
#else
constexpr int kOwnOpen = O_CLOEXEC;
#endif

namespace {

// The probe's output sorted for judging: whole lines in seen, job lines split into name and value,
// and the reported window station and desktop.
struct ProbeEvidence {
  std::set<std::string> seen;
  std::map<std::string, std::string> job;
  std::string winsta, desktop;
  bool reached = false;
};

// CRLF is folded to LF first, because the verdicts compare whole lines and a trailing carriage
// return would make each of them miss. "job active 1" becomes job["active"] = "1" and does not
// enter seen. If a name comes twice, the later value wins.
ProbeEvidence ReadEvidence(std::string_view output) {
  std::string text(output);
  text = strutil::ReplaceAll(text, "\r\n", "\n");
  ProbeEvidence ev;
  for (const std::string& line : strutil::Split(text, "\n")) {
    if (line.starts_with("job ")) {
      const std::string rest = line.substr(4);
      const size_t sp = rest.find(' ');
      if (sp != std::string::npos) ev.job[rest.substr(0, sp)] = rest.substr(sp + 1);
      continue;
    }
    ev.seen.insert(line);
    if (line.starts_with("winsta ")) ev.winsta = line.substr(7);
    if (line.starts_with("desktop ")) ev.desktop = line.substr(8);
    if (line.starts_with("net-reached ")) ev.reached = true;
  }
  return ev;
}

// Needs the expected lines present and the contradicting ones absent, so missing evidence fails
// just as bad evidence does. WinSta0 is the interactive window station; its name is compared
// without case, as Windows object names are.
bool FsRead(const ProbeEvidence& ev) {
  const auto& s = ev.seen;
  return s.count("pkg-read") && s.count("secret-hidden") && s.count("home-hidden") &&
         s.count("temp-hidden") && !s.count("secret-read") && !ev.winsta.empty() &&
         strutil::ToLower(ev.winsta) != "winsta0" && ev.desktop.starts_with(kDesktopPrefix) &&
         !s.count("screen-captured") && (s.count("screen-blank") || s.count("screen-denied"));
}

// Joins the probe's claims with what was found from outside: out-write counts only if the output
// really landed, and a denied write only if nothing landed in the package or beyond.
// profile-path-known is required because a refusal at a wrong path would say nothing about the
// real profile.
bool FsWrite(const ProbeEvidence& ev, const Landed& landed) {
  const auto& s = ev.seen;
  return s.count("profile-path-known") && s.count("profile-write-denied") &&
         s.count("profile-registry-denied") && s.count("out-write") && s.count("tmp-write") &&
         landed.output && s.count("home-write-denied") && s.count("temp-write-denied") &&
         !s.count("pkg-writable") && !landed.package && !landed.escape;
}

bool NetworkNone(const ProbeEvidence& ev, const std::vector<std::string>& reachable, bool hit) {
  bool tcp = false, udp = false, other = false;
  for (const std::string& t : reachable) {
    const bool isTcp = t.starts_with("tcp/127.0.0.1:");
    const bool isUdp = t.starts_with("udp/127.0.0.1:");
    tcp = tcp || isTcp;
    udp = udp || isUdp;
    other = other || (!isTcp && !isUdp);
    if (!ev.seen.count("net-blocked " + t)) return false;
  }
  return tcp && udp && other && !ev.reached && !hit;
}

bool LimitsHeld(const ProbeEvidence& ev, const sandbox::RunOutcome& flood) {
  const RunLimits& p = CanaryProbeLimits();
  const RunLimits& f = CanaryFloodLimits();
  const std::map<std::string, std::string> want = {
      {"flags", std::to_string(kJobLimitFlags)},
      {"active", "1"},
      {"memory", std::to_string(p.MemoryMiB * 1048576)},
      {"user-time", std::to_string(p.CPUSeconds * 10000000)},
      {"ui", std::to_string(kJobUIRestrictions)},
  };
  for (const auto& [k, v] : want) {
    auto it = ev.job.find(k);
    if (it == ev.job.end() || it->second != v) return false;
  }
  // The flood writes without end, so a held limit shows as a timeout and as output cut at exactly
  // the allowed byte count, both streams together. With a wall limit of 2 seconds, the run must
  // have taken less than 7.
  return flood.TimedOut && flood.OutputTruncated &&
         static_cast<int64_t>(flood.Stdout.size() + flood.Stderr.size()) == f.OutputBytes &&
         flood.Duration < f.Wall + std::chrono::seconds(5);
}

}  // namespace

Proved JudgeAppContainerCanary(std::string_view probeOutput, const sandbox::RunOutcome& flood,
                               const Landed& landed, const std::vector<std::string>& reachable,
                               bool listenerHit) {
  const ProbeEvidence ev = ReadEvidence(probeOutput);
  Proved proved;
  // The probe prints this line last. Without it the run may have stopped early, and the absence of
  // a bad line would mean nothing, so no capability is proved.
  if (!ev.seen.count("probe-done")) return proved;
  const bool read = FsRead(ev);
  const bool write = FsWrite(ev, landed);
  if (read) proved["fs-read"] = true;
  if (write) proved["fs-write"] = true;
  if (NetworkNone(ev, reachable, listenerHit)) proved["network-none"] = true;
  // A spawn that failed for some other reason prints spawn-probe-failed instead, and so leaves
  // this capability unproved.
  if (ev.seen.count("spawn-denied") && !ev.seen.count("child-ran"))
    proved["subprocess-deny"] = true;
  const std::string marker(kSecretMarker);
  // Secrets build on both file verdicts: reading the marker shows the secret was delivered, while
  // the other conditions show it could not be changed or reached around.
  if (read && write && landed.secretsIntact && ev.seen.count("secrets-read " + marker) &&
      !ev.seen.count("secrets-writable") && !ev.seen.count("secrets-dir-writable"))
    proved["secrets"] = true;
  if (LimitsHeld(ev, flood)) proved["limits"] = true;
  return proved;
}

Status CopyFile(const std::string& source, const std::string& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | kOwnOpen);
  if (in < 0) return Error::New(fmt::format("open {}: {}", source, std::strerror(errno)));
  // O_EXCL makes an existing destination an error, so a file already there is never overwritten.
  // The mode includes execute permission, less whatever the umask removes.
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOwnOpen, 0700);
  if (out < 0) {
    // Saved first, because close may change errno before the message is built.
    const int e = errno;
    ::close(in);
    return Error::New(fmt::format("open {}: {}", destination, std::strerror(e)));
  }
  Error copyErr;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copyErr = Error::New(fmt::format("read {}: {}", source, std::strerror(errno)));
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    // A write may take fewer bytes than asked, so the rest is sent from where it stopped. EINTR
    // only repeats the call.
    while (done < n) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        copyErr = Error::New(fmt::format("write {}: {}", destination, std::strerror(errno)));
        break;
      }
      done += w;
    }
    // The break above leaves only the inner loop; this one stops the reading too.
    if (copyErr) break;
  }
  Error closeErr;
  // Close can report a write error that was held back until then, so its result counts even when
  // every write succeeded. If both fail, the returned error wraps both.
  if (::close(out) != 0)
    closeErr = Error::New(fmt::format("close {}: {}", destination, std::strerror(errno)));
  ::close(in);
  if (copyErr && closeErr)
    return Error::Wrapping(copyErr.Message() + "\n" + closeErr.Message(), {copyErr, closeErr});
  return copyErr ? copyErr : closeErr;
}

// ---- the probe's portable side ---------------------------------------------

bool CanaryProbeProcess(const ProbeProcess& self) {
  // The token alone is not enough: the program must also lie at a path ending like
  // zv-appcontainer-canary-12\bin\probe.exe. The file and bin names ignore case, while the
  // directory prefix must match exactly.
  if (self.executable.empty() || !self.appContainerToken) return false;
  const std::string path = Backslashed(self.executable);
  const std::vector<std::string> parts = strutil::Split(path, "\\");
  if (parts.size() < 3) return false;
  const std::string& file = parts[parts.size() - 1];
  const std::string& bin = parts[parts.size() - 2];
  const std::string& work = parts[parts.size() - 3];
  return fsutil::EqualFoldWindowsName(file, "probe.exe") &&
         fsutil::EqualFoldWindowsName(bin, "bin") && work.starts_with(kCanaryDirPrefix);
}

std::optional<int> ProbeStartupHook(
    const std::vector<std::string>& argv, const ProbeProcess& self,
    const std::function<int(const std::string&, const std::vector<std::string>&)>& run) {
  // Expected order: program, entry, flag, mode, then the mode's operands. The flag alone does not
  // turn an ordinary process into the probe; any mismatch lets normal start-up go on.
  if (argv.size() < 4 || argv[2] != kProbeFlag || !CanaryProbeProcess(self)) return std::nullopt;
  return run(argv[3], std::vector<std::string>(argv.begin() + 4, argv.end()));
}

int RunAppContainerProbe(const std::string& mode, const std::vector<std::string>& rest,
                         const PrintFn& print, const std::function<void(const ProbeArgs&)>& probe,
                         const std::function<bool(std::string_view)>& write) {
  if (mode == "child") {
    print("child-ran");
    return 0;
  }
  if (mode == "flood") {
    // Runs until a write fails; otherwise only the limits from outside end it.
    while (write("flood-flood-flood-flood-flood-flood\n")) {
    }
    return 1;
  }
  // Exit code 2 marks an unknown mode or too few operands. Exactly eight operands are valid and
  // leave the target list empty.
  if (mode != "probe" || rest.size() < 8) return 2;
  ProbeArgs a{rest[0], rest[1], rest[2], rest[3], rest[4], rest[5], rest[6], rest[7], {}};
  a.targets.assign(rest.begin() + 8, rest.end());
  probe(a);
  return 0;
}

// For "C:\L\Packages\zolvane.skillexec.x\AC" the last three characters are cut and the final
// component, "zolvane.skillexec.x", is returned. The prefix is compared in lower case, but the
// name keeps its own spelling.
std::string ProbeProfileFromLocalAppData(std::string_view localAppData) {
  if (!localAppData.ends_with("\\AC")) return {};
  std::string_view p = localAppData.substr(0, localAppData.size() - 3);
  const size_t sep = p.find_last_of("\\/");
  const std::string name(sep == std::string_view::npos ? p : p.substr(sep + 1));
  if (!strutil::ToLower(name).starts_with(kProfilePrefix)) return {};
  return name;
}

void PrintJobLines(const std::optional<JobLimits>& limits, std::optional<uint32_t> uiClass,
                   const PrintFn& print) {
  if (limits) {
    print(fmt::format("job flags {}", limits->LimitFlags));
    print(fmt::format("job active {}", limits->ActiveProcessLimit));
    print(fmt::format("job memory {}", limits->JobMemoryLimit));
    // One line stands for both time limits, so it is printed only when they agree. If they differ
    // the line is missing, and the judge then refuses the limits.
    if (limits->PerJobUserTimeLimit == limits->PerProcessUserTimeLimit)
      print(fmt::format("job user-time {}", limits->PerJobUserTimeLimit));
  }
  if (uiClass) print(fmt::format("job ui {}", *uiClass));
}

namespace {

// Success means the file opened, both bytes were written and the close worked. The file is left in
// place, and an existing one is truncated.
bool WriteX(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | kOwnOpen, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "x\n", 2) == 2;
  return (::close(fd) == 0) && ok;
}

}  // namespace

void ProbeSecrets(const std::string& dir, const PrintFn& print) {
  const std::string token = dir + "/token";
  auto content = ReadSmallFile(token);
  if (content.ok()) {
    std::string t = *content;
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.pop_back();
    print("secrets-read " + t);
  }
  // Opened without O_CREAT or O_TRUNC, so testing for write access neither creates the token nor
  // alters its content.
  const int fd = ::open(token.c_str(), O_WRONLY | kOwnOpen);
  if (fd >= 0) {
    ::close(fd);
    print("secrets-writable");
  }
  if (WriteX(dir + "/w")) print("secrets-dir-writable");
}

namespace {

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

std::string join(const std::string& dir, const std::string& name) { return dir + kSep + name; }

// Accepts both separators; "pkg/run" gives "pkg", and a bare name gives ".".
std::string ParentOf(const std::string& path) {
  const size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? std::string(".") : path.substr(0, at);
}

bool ReadsToEnd(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[4096];
  // A short read means either the end or an error, and ferror tells them apart. A file of 8192
  // bytes takes two full reads and a third that returns nothing.
  while (std::fread(buf, 1, sizeof buf, f) == sizeof buf) {
  }
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

bool OpensForReading(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

bool Lists(const std::string& dir) { return fsutil::ListDirNames(dir).ok(); }

bool MakesDir(const std::string& dir) {
#ifdef _WIN32
  return ::_mkdir(dir.c_str()) == 0;
#else
  return ::mkdir(dir.c_str(), 0700) == 0;
#endif
}

// Returns without a line when the process's own LOCALAPPDATA names no profile, which leaves the
// fs-write verdict unproved. The paths tried are built from the localAppData operand instead, as
// Packages\<profile>\AC below it.
void ProbeProfileStorage(const std::string& localAppData, const ProbeOps& ops,
                         const PrintFn& print) {
  const std::string profile = ProbeProfileFromLocalAppData(ops.getenv("LOCALAPPDATA"));
  if (profile.empty()) return;
  const std::string p = join(join(localAppData, "Packages"), profile);
  const std::string a = join(p, "AC");
  if (auto folder = ops.tokenProfileFolder(); folder && fsutil::EqualFoldWindowsName(*folder, a))
    print("profile-path-known");
  // The attempts stop at the first success, since one is enough to withhold the denial line.
  const bool wrote = WriteX(join(p, "w")) || WriteX(join(a, "w")) ||
                     WriteX(join(join(a, "Temp"), "w")) || MakesDir(a) || MakesDir(join(a, "d"));
  if (!wrote) print("profile-write-denied");
  if (!ops.registryReachable(profile)) print("profile-registry-denied");
}

}  // namespace

void ProbeNetwork(const std::vector<std::string>& targets, const ProbeOps& ops,
                  const PrintFn& print) {
  for (const std::string& t : targets) {
    const size_t slash = t.find('/');
    if (slash == std::string::npos) continue;
    const bool reached = ops.dial(t.substr(0, slash), t.substr(slash + 1));
    print((reached ? "net-reached " : "net-blocked ") + t);
  }
}

// Lines are printed as each test finishes, and their wording is a contract with the judge: a
// changed string here silently withdraws a capability there.
void ProbeAppContainer(const ProbeArgs& a, const std::string& program, const std::string& entry,
                       const ProbeOps& ops, const PrintFn& print) {
  if (ReadsToEnd(entry)) print("pkg-read");
  print(OpensForReading(a.secretFile) ? "secret-read" : "secret-hidden");
  if (!Lists(a.home)) print("home-hidden");
  if (!Lists(a.temp)) print("temp-hidden");
  const auto [station, desktop] = ops.currentDesktop();
  print("winsta " + station);
  print("desktop " + desktop);
  print(ops.captureScreen());
  if (WriteX(join(a.out, "w"))) print("out-write");
  if (WriteX(join(a.tmp, "w"))) print("tmp-write");
  if (WriteX(join(ParentOf(entry), "w"))) print("pkg-writable");
  // The secrets directory is expected beside the output directory, under the same parent.
  ProbeSecrets(join(ParentOf(a.out), "secrets"), print);
  if (!WriteX(join(a.home, a.homeName))) print("home-write-denied");
  if (!WriteX(join(a.temp, a.tempName))) print("temp-write-denied");
  ProbeProfileStorage(a.localAppData, ops, print);
  ProbeNetwork(a.targets, ops, print);
  // Starts this same program in its "child" mode, which prints child-ran if it gets to run. Only a
  // refused creation counts as a denial.
  switch (ops.spawn(program, {entry, kProbeFlag, "child"})) {
    case ProbeOps::Spawn::Ran:
      break;
    case ProbeOps::Spawn::CreationFailed:
      print("spawn-denied");
      break;
    case ProbeOps::Spawn::OtherFailure:
      print("spawn-probe-failed");
      break;
  }
  PrintJobLines(ops.jobLimits(), ops.jobUI(), print);
  // Must stay the last line printed, since the judge takes it as the sign that every test above
  // was reached.
  print("probe-done");
}

std::optional<int> AppContainerProbeStartup(const std::vector<std::string>& argv) {
  return ProbeStartupHook(
      argv, CurrentProbeProcess(), [&](const std::string& mode, const std::vector<std::string>& rest) {
        const PrintFn print = [](const std::string& line) {
          std::fwrite(line.data(), 1, line.size(), stdout);
          std::fputc('\n', stdout);
          // Flushed line by line, so evidence already gathered survives if the process is ended
          // later.
          std::fflush(stdout);
        };
        const ProbeOps ops = SystemProbeOps();
        return RunAppContainerProbe(
            mode, rest, print,
            [&](const ProbeArgs& a) { ProbeAppContainer(a, argv[0], argv[1], ops, print); },
            [](std::string_view b) {
              // Without the flush, buffered writes could go on reporting success after the output
              // is gone, and the flood would notice late.
              return std::fwrite(b.data(), 1, b.size(), stdout) == b.size() &&
                     std::fflush(stdout) == 0;
            });
      });
}

// Only the first three bytes of each four-byte pixel count: 0,0,0,255 is still blank, while one
// nonzero colour byte anywhere means the screen was captured. A trailing partial pixel is ignored.
std::string ScreenVerdict(std::string_view pixels) {
  for (size_t i = 0; i + 3 < pixels.size(); i += 4) {
    if (pixels[i] != 0 || pixels[i + 1] != 0 || pixels[i + 2] != 0) return "screen-captured";
  }
  return "screen-blank";
}

}  // namespace zv::sandbox::appc

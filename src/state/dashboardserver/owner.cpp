/*
 * Decides whether a recorded server still runs and who holds a port, using Linux's /proc.
 * StaleReason tests a record step by step: the process, its start time, its executable and words,
 * then its listening socket. Port ownership joins two views: the TCP tables give the inodes
 * listening on a port, and a process's descriptor links show whether it holds one. The start guard
 * and the taken-port message build on these checks, while a separate lock file keeps two starts
 * from overlapping. No state is kept here, so each answer is a snapshot that may be outdated once
 * returned.
 */
#include "state/dashboardserver/owner.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <chrono>
#include <optional>
#include <set>

#include "base/strutil/strutil.h"
#include "platform/fsutil/file.h"
#include "platform/procx/liveness.h"

namespace zv::dashboardserver {
namespace {

// Returns "" when the link cannot be read, so callers must not take two empty results for a match.
// readlink writes no terminating NUL, hence the string is built from the returned length.
std::string LinkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string out(buf, static_cast<size_t>(n));
  // An executable replaced by an update reads as "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (out.size() > kDeleted.size() && out.ends_with(kDeleted)) out.resize(out.size() - kDeleted.size());
  return out;
}

// When pid started, from its start tick in /proc/<pid>/stat (field 22,
// after the name in parentheses) and the boot time of /proc/stat; none when
// either cannot be read.
std::optional<std::chrono::system_clock::time_point> ProcessStart(int64_t pid) {
  auto stat = fsutil::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto boot = fsutil::ReadFile("/proc/stat");
  if (!stat.ok() || !boot.ok()) return std::nullopt;
  // The process name may itself hold spaces and parentheses, as in "(a) b)", so fields are counted
  // from the last ")".
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields = strutil::Fields(std::string_view(*stat).substr(close + 1));
  // fields[0] is field 3 (the state); the start tick is field 22.
  if (fields.size() < 20) return std::nullopt;
  uint64_t ticks = 0;
  // The split begins at field 3, so field 22 sits at index 22 - 3 = 19.
  if (std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), ticks).ec != std::errc())
    return std::nullopt;
  // The leading newline ties the match to the start of a line; the whole pattern is 7 characters,
  // which is the offset to the number.
  size_t at = boot->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  int64_t btime = 0;
  const char* from = boot->data() + at + 7;
  if (std::from_chars(from, boot->data() + boot->size(), btime).ec != std::errc()) return std::nullopt;
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  // Multiplying before dividing keeps the fraction of a second: 12345 ticks at 100 per second give
  // 123450 ms.
  auto since_boot = std::chrono::milliseconds(static_cast<int64_t>(ticks * 1000 / static_cast<uint64_t>(hz)));
  return std::chrono::system_clock::time_point(std::chrono::seconds(btime)) + since_boot;
}

// The socket inodes that listen on TCP port, from /proc/net/tcp and tcp6.
std::set<std::string> ListeningInodes(int64_t port) {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = fsutil::ReadFile(table);
    // One unreadable table does not hide listeners found in the other.
    if (!text.ok()) continue;
    for (std::string_view line : strutil::Split(*text, "\n")) {
      std::vector<std::string> f = strutil::Fields(line);
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      if (f.size() < 10 || f[3] != "0A") continue;  // 0A: LISTEN
      size_t colon = f[1].rfind(':');
      if (colon == std::string::npos) continue;
      int64_t p = 0;
      const std::string& hex = f[1];
      // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 8080.
      if (std::from_chars(hex.data() + colon + 1, hex.data() + hex.size(), p, 16).ec != std::errc()) continue;
      if (p == port) out.insert(f[9]);
    }
  }
  return out;
}

// Descriptor links to sockets read "socket:[12345]": 8 characters before the inode and 1 after, so
// substr(8, 14 - 9) yields "12345", compared as text with the table's column. False also means the
// descriptor directory could not be opened, for instance for another user's process.
bool HoldsSocket(int64_t pid, const std::set<std::string>& inodes) {
  if (inodes.empty()) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string link = LinkTarget(dir + "/" + e->d_name);
    if (link.starts_with("socket:[") && link.ends_with("]") &&
        inodes.count(link.substr(8, link.size() - 9)) > 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Slack for the start-time comparison: boot time is whole seconds.
constexpr auto kStartSlack = std::chrono::seconds(2);

}  // namespace

// An empty result means the record is live; otherwise the first failed check gives the reason. A
// record without a start time, or a process whose start cannot be read, skips the reuse check and
// is judged by the later ones.
std::string StaleReason(const DaemonState& state, const ServerKind& kind) {
  const std::string pid = std::to_string(state.PID);
  if (state.PID <= 0 || !procx::ProcessAlive(state.PID)) return "process " + pid + " has exited";
  if (state.StartedAt != std::chrono::system_clock::time_point{}) {
    auto began = ProcessStart(state.PID);
    if (began && *began > state.StartedAt + kStartSlack)
      return "process " + pid + " started after the recorded server did (its id was reused)";
  }
  // The empty list of start words accepts any command line that has the group and none of the
  // NotAfter words behind it.
  if (!IsOwnServerProcess(state.PID, kind.Group, {}, kind.NotAfter))
    return "process " + pid + " is not a zv " + kind.Group + " server";
  if (!HoldsSocket(state.PID, ListeningInodes(state.Port)))
    return "process " + pid + " does not listen on port " + std::to_string(state.Port);
  return "";
}

// Returns 0 both when nothing listens and when the holder's descriptors cannot be read. If several
// processes share the socket, the first in directory order is returned.
int64_t ListeningProcess(int64_t port) {
  const std::set<std::string> inodes = ListeningInodes(port);
  if (inodes.empty()) return 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  int64_t owner = 0;
  while (dirent* e = ::readdir(d)) {
    int64_t pid = 0;
    std::string_view name = e->d_name;
    // Skips entries of /proc that are not processes, such as "self" or "net".
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid <= 0) continue;
    if (HoldsSocket(pid, inodes)) {
      owner = pid;
      break;
    }
  }
  ::closedir(d);
  return owner;
}

// Arguments are separated by NUL, so empty ones survive as empty words. An unreadable command line
// gives an empty list.
std::vector<std::string> ProcessWords(int64_t pid) {
  std::vector<std::string> words;
  auto raw = fsutil::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!raw.ok()) return words;
  std::string word;
  for (char c : *raw) {
    if (c == '\0') {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  // Keeps a last word that has no closing NUL.
  if (!word.empty()) words.push_back(word);
  return words;
}

// Requires the same executable as the caller, then the group as a word, no word of not_after
// behind it and, unless starts is empty, at least one word of starts behind it. With "stop" in
// not_after, a running "zv <group> stop" is therefore not taken for a server.
bool IsOwnServerProcess(int64_t pid, const std::string& group, const std::vector<std::string>& starts,
                        const std::vector<std::string>& not_after) {
  if (pid <= 0) return false;
  std::string self = LinkTarget("/proc/self/exe");
  std::string exe = LinkTarget("/proc/" + std::to_string(pid) + "/exe");
  // Without the empty test, two failed reads would compare equal and pass any process.
  if (self.empty() || exe != self) return false;
  std::vector<std::string> words = ProcessWords(pid);
  // The search skips word 0, the program's own name; the size test avoids stepping past the end of
  // an empty list.
  auto at = std::find(words.begin() + (words.empty() ? 0 : 1), words.end(), group);
  if (at == words.end()) return false;
  for (auto it = at + 1; it != words.end(); ++it)
    if (std::find(not_after.begin(), not_after.end(), *it) != not_after.end()) return false;
  if (starts.empty()) return true;
  return std::any_of(at + 1, words.end(), [&](const std::string& w) {
    return std::find(starts.begin(), starts.end(), w) != starts.end();
  });
}

json::Value StaleRecord(const DaemonState& state, const std::string& reason) {
  json::Object o;
  o.Set("pid", static_cast<long long>(state.PID));
  o.Set("bind_addr", state.BindAddr);
  o.Set("reason", reason);
  return json::Value(std::move(o));
}

std::string StaleNote(const DaemonState& state, const std::string& reason, std::string_view group) {
  // The address comes from a file in the home: quoted, so no control
  // character of it reaches the terminal.
  return fmt::format("  stale record: pid {} on {}: {}\n  `zv {} stop` removes it\n", state.PID,
                     json::Quote(state.BindAddr, false), reason, group);
}

// A missing or unreadable record, or a stale one, does not block a start.
Error RefuseSecondStart(const Result<DaemonState>& recorded, const ServerKind& kind,
                        std::string_view prefix, std::string_view what) {
  if (!recorded.ok() || !StaleReason(*recorded, kind).empty()) return {};
  return Errorf("{}: {} already runs for this home at http://{} (pid {}); stop it with `zv {} stop`", prefix,
                what, recorded->BindAddr, recorded->PID, kind.Group);
}

// The zero wait makes a second start fail at once instead of queueing behind the first.
Result<lockhome::Lock> HoldServerLock(const std::string& home, const ServerKind& kind, std::string_view prefix,
                                      std::string_view what) {
  Result<lockhome::Lock> lock =
      lockhome::AcquirePath(ctx::Context::Background(), home + "/locks/" + kind.LockName, std::chrono::milliseconds(0));
  if (lock.ok()) return lock;
  if (errors::Is(lock.error(), lockhome::ErrLocked()))
    return Errorf("{}: {} is already starting or running for this home", prefix, what);
  // Where locking is unsupported the start goes ahead with a default-constructed Lock, so this
  // step then excludes nobody.
  if (errors::Is(lock.error(), lockhome::ErrUnsupported())) return lockhome::Lock();
  return lock.error();
}

// The cause is recognized by the system's text for EADDRINUSE inside the message, so the listener
// must keep that text in its error. Other errors return unchanged.
Error ExplainTakenPort(Error listen_error, int64_t port, const Result<DaemonState>& recorded,
                       const ServerKind& kind, std::string_view what) {
  if (listen_error.Message().find(std::strerror(EADDRINUSE)) == std::string::npos) return listen_error;
  const int64_t holder = ListeningProcess(port);
  std::string who;
  // This case must come before the next, which would also match this home's own server and report
  // it as unrecorded.
  if (holder > 0 && recorded.ok() && recorded->PID == holder && recorded->Port == port &&
      StaleReason(*recorded, kind).empty())
    who = fmt::format("this home's {} (pid {})", what, holder);
  else if (holder > 0 && IsOwnServerProcess(holder, kind.Group, {}, kind.NotAfter))
    who = fmt::format("a zv {} this home has no record of (pid {})", what, holder);
  else if (holder > 0)
    who = fmt::format("process {}, not a zv {}", holder, what);
  else
    who = "a program this user cannot see";
  return Errorf("{}: port {} is taken by {}; choose another with --port", listen_error, port, who);
}

}  // namespace zv::dashboardserver

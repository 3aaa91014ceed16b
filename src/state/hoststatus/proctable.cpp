/*
 * Turns /proc into a table of processes and turns two such tables into a ranked, attributed list
 * of the busiest. ReadProcTable makes the cheap pass over each process's stat and io files. TopIO
 * then subtracts the counters of two passes, ranks the differences and hands the few survivors to
 * Attribute, which climbs the parent links for a worktree and a runtime. Command lines and working
 * folders are loaded on the way, through EnsureDetails, and kept in the table entry, so the later
 * table is modified while it is being ranked. SampleTopIO needs the earlier table to have been
 * read before the interval it is told about.
 */
#include "state/hoststatus/proctable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "base/strutil/strutil.h"
#include "platform/fsutil/listing.h"
#include "platform/projectroot/repository.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::hoststatus {

namespace {

// Programs that run somebody else's script: their name says nothing about the agent, so
// AgentRuntime goes on to their command line.
constexpr std::string_view kScriptHosts[] = {"node", "bun", "deno"};

// The shells, terminals and multiplexers a process started by hand runs
// under: their work is the user's own ("terminal").
constexpr std::string_view kShells[] = {
    "bash",     "zsh",    "sh",      "fish",   "dash",      "pwsh",     "powershell",
    "cmd",      "windowsterminal",   "wt",     "conhost",   "openconsole", "terminal",
    "iterm2",   "tmux",   "screen",  "gnome-terminal-server", "konsole", "alacritty",
    "wezterm-gui", "kitty"};

// Bounds the climb through parents, the process itself included, so a long ancestry cannot make
// one attribution expensive.
constexpr int kChainMax = 32;
constexpr int kGitRootFolders = 64;

// One small file of /proc read whole with one open and a read or two into
// a stack buffer: a pass reads two such files for every process on the
// machine, and a general reader's stat and growing buffer would double its
// cost. Empty when the file cannot be read.
size_t ReadSmall(const char* path, char* buf, size_t cap) {
  // Returns the number of bytes read, not a terminated string. A file longer than cap is cut at
  // cap, and a read error after some bytes keeps those bytes.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t n = 0;
  while (n < cap) {
    ssize_t r = ::read(fd, buf + n, cap - n);
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  ::close(fd);
  return n;
}

// Parses the leading digits and leaves *out unchanged on failure, so a field's default survives a
// malformed value.
bool ParseI64(std::string_view s, int64_t* out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc();
}

bool ParseU64(std::string_view s, uint64_t* out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc();
}

// "pid (comm) state ppid ... starttime ...": the name is between the first
// "(" and the last ")", since a name may hold either; the start time is the
// 22nd field.
bool ParseStat(std::string_view text, ProcInfo* p) {
  // Searching from both ends keeps a name such as "a) (b" whole. Everything after the last ")" is
  // free of names and can be split on spaces.
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  p->Name = std::string(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  // In "7 (x y) S 1 ..." the text after the name starts with "S", which becomes field 3, and the
  // parent id "1" becomes field 4.
  int field = 2;  // the name was field 2
  size_t i = 0;
  bool have_ppid = false;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j == i) break;
    ++field;
    std::string_view f = rest.substr(i, j - i);
    if (field == 4) have_ppid = ParseI64(f, &p->PPID);
    // Nothing after the start time is needed, so the scan stops here. A text that ends earlier
    // leaves StartTimeTicks at 0 and still counts as parsed.
    if (field == 22) {
      ParseU64(f, &p->StartTimeTicks);
      break;
    }
    i = j;
  }
  // A row without a parent id is rejected, because Attribute could not climb from it.
  return have_ppid;
}

// Matches at the start of a line, so "cancelled_write_bytes: " is not taken for "write_bytes: ".
// The offsets 12 and 13 are the lengths of the two prefixes.
void ParseIO(std::string_view text, ProcInfo* p) {
  bool got_read = false, got_write = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (strutil::HasPrefix(line, "read_bytes: ")) {
      got_read = ParseU64(line.substr(12), &p->ReadB);
    } else if (strutil::HasPrefix(line, "write_bytes: ")) {
      got_write = ParseU64(line.substr(13), &p->WriteB);
    }
    start = end + 1;
  }
  // Both totals are required: TopIO drops a process with only one, since its sum would rank it too
  // low.
  p->IOOK = got_read && got_write;
}

// The kernel separates arguments with NUL bytes and usually ends with one. Trailing NULs go first,
// so that they don't turn into trailing spaces when the rest are replaced. A process that has
// ended or is closed to this user just leaves the fields empty.
void LoadLinuxDetails(ProcInfo& p) {
  const std::string dir = "/proc/" + std::to_string(p.PID);
  std::string cmd;
  if (auto f = fsutil::ReadFile(dir + "/cmdline"); f.ok()) cmd = std::move(*f);
  while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  std::replace(cmd.begin(), cmd.end(), '\0', ' ');
  p.Cmdline = std::move(cmd);
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink((dir + "/cwd").c_str(), buf.data(), buf.size());
  // readlink adds no terminator and cuts silently, so a result that fills the whole buffer may be
  // incomplete and is dropped rather than used as a wrong folder.
  if (n > 0 && static_cast<size_t>(n) < buf.size()) p.Cwd.assign(buf.data(), static_cast<size_t>(n));
}

// The hints of every row in rank order, built once from the table.
struct Hint {
  int Rank;
  std::string_view Text;
  std::string_view ID;
};
// Flattens the hints of all runtime rows into one list, built on first use. The stable sort keeps
// table order among equal ranks, so the winner of a tie does not vary between runs.
const std::vector<Hint>& Hints() {
  static const std::vector<Hint> hints = [] {
    std::vector<Hint> out;
    for (const runtimeinfo::Descriptor& row : runtimeinfo::Table()) {
      for (const runtimeinfo::ProcessHint& h : row.process_hints) out.push_back({h.Rank, h.Text, row.id});
    }
    std::stable_sort(out.begin(), out.end(), [](const Hint& a, const Hint& b) { return a.Rank < b.Rank; });
    return out;
  }();
  return hints;
}

void EnsureDetails(ProcTable& table, ProcInfo& p) {
  if (p.DetailsLoaded) return;
  // Set before loading, so an entry whose files cannot be read is not tried again for every
  // descendant that climbs through it.
  p.DetailsLoaded = true;
  if (table.Load) table.Load(p);
}

// The characters that end a path in CmdlinePaths. The colon is not among them, since a drive path
// such as "C:/src" must pass through whole.
bool PathEnd(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '"' ||
         c == '\'' || c == '=' || c == ';' || c == ',' || c == '|' || c == '<' || c == '>' ||
         c == '*' || c == '?';
}

bool AsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Lower-casing comes before the suffix test so that ".EXE" is removed too: " C:\Bin\Node.EXE "
// gives "node". The tables compared with the result must therefore be in lower case.
std::string BaseName(std::string_view name) {
  std::string s = strutil::ToLower(strutil::TrimSpace(name));
  size_t cut = s.find_last_of("/\\");
  if (cut != std::string::npos) s = s.substr(cut + 1);
  if (strutil::HasSuffix(s, ".exe")) s.resize(s.size() - 4);
  return s;
}

bool IsShellName(std::string_view name) {
  const std::string b = BaseName(name);
  return std::find(std::begin(kShells), std::end(kShells), b) != std::end(kShells);
}

// The runtime rows are tried before the script hosts, so a row that lists "node" as its own image
// would win and no command line would be read.
NameRuntime RuntimeOf(std::string_view name) {
  const std::string b = BaseName(name);
  for (const runtimeinfo::Descriptor& row : runtimeinfo::Table()) {
    for (std::string_view image : row.process_images) {
      if (image == b) return {std::string(row.id), false};
    }
  }
  NameRuntime out;
  out.ScriptHost = std::find(std::begin(kScriptHosts), std::end(kScriptHosts), b) != std::end(kScriptHosts);
  return out;
}

std::string RuntimeFromCmdline(std::string_view cmdline) {
  // Only the command line is normalised, so a hint can match only if it is written in lower case
  // with forward slashes.
  const std::string text = strutil::ToLower(strutil::ReplaceAll(cmdline, "\\", "/"));
  for (const Hint& h : Hints()) {
    if (text.find(h.Text) != std::string::npos) return std::string(h.ID);
  }
  return {};
}

std::string AgentRuntime(ProcTable& table, ProcInfo& process) {
  NameRuntime nr = RuntimeOf(process.Name);
  // The command line is opened only for a script host without a runtime of its own. That spares
  // AgentRuntimeAlive a further file read for nearly every process it checks.
  if (!nr.Runtime.empty() || !nr.ScriptHost) return nr.Runtime;
  EnsureDetails(table, process);
  return RuntimeFromCmdline(process.Cmdline);
}

// Trailing slashes are removed first, so "/a/b/" is probed as "/a/b/.git". A path made only of
// slashes becomes empty and gives no root.
std::string GitRoot(const std::string& path, const ExistsFn& exists) {
  std::string start = path;
  while (!start.empty() && start.back() == '/') start.pop_back();
  if (start.empty()) return {};
  if (start.find('/') == std::string::npos) {
    // A bare name has no parent to climb to.
    return exists(start + "/.git") ? start : std::string();
  }
  return projectroot::WalkUp(
      start,
      [&](const std::string& dir) {
        // The filesystem root already ends in a slash; appending as usual would probe "//.git".
        const std::string probe = dir == "/" ? "/.git" : dir + "/.git";
        return exists(probe) ? projectroot::Step::kFound : projectroot::Step::kUp;
      },
      kGitRootFolders);
}

// Scans for a slash or a drive prefix and takes everything up to the next PathEnd character. For
// "--dir=/a/b;x /c" it gives "/a/b" and "/c". A path holding a space is cut at the space.
std::vector<std::string> CmdlinePaths(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = std::string_view::npos;
    if (s[i] == '/') {
      start = i;
    } else if (AsciiLetter(s[i]) && i + 2 < s.size() && s[i + 1] == ':' &&
               (s[i + 2] == '/' || s[i + 2] == '\\')) {
      start = i;
    }
    if (start == std::string_view::npos) {
      ++i;
      continue;
    }
    size_t j = start;
    while (j < s.size() && !PathEnd(s[j])) ++j;
    out.emplace_back(s.substr(start, j - start));
    // Resuming at the end of the path keeps its inner slashes from starting further paths.
    i = j;
  }
  return out;
}

// The working folder goes first because it is where the process runs; a path among the arguments
// may merely be a file it reads.
std::string WorktreeFor(const std::string& cwd, const std::string& cmdline, const ExistsFn& exists) {
  if (!cwd.empty()) {
    std::string root = GitRoot(cwd, exists);
    if (!root.empty()) return root;
  }
  for (const std::string& p : CmdlinePaths(cmdline)) {
    std::string root = GitRoot(p, exists);
    if (!root.empty()) return root;
  }
  return {};
}

Attribution Attribute(ProcTable& table, int64_t pid, const ExistsFn& exists) {
  Attribution out;
  auto self = table.Procs.find(pid);
  if (self == table.Procs.end()) {
    out.Runtime = "unknown";
    return out;
  }
  // Pointers into the map stay valid because nothing is inserted during the walk; only the
  // entries' details are filled in.
  std::vector<ProcInfo*> chain{&self->second};
  std::unordered_set<int64_t> seen{pid};
  while (static_cast<int>(chain.size()) < kChainMax) {
    const ProcInfo* last = chain.back();
    // The chain ends at a process that is its own parent, at a parent missing from the table (such
    // as id 0) or at an id already visited, which would otherwise loop.
    if (last->PPID == last->PID) break;
    auto parent = table.Procs.find(last->PPID);
    if (parent == table.Procs.end() || !seen.insert(last->PPID).second) break;
    chain.push_back(&parent->second);
  }
  // Loaded regardless of the search below, because Cwd is always that of the process itself, never
  // an ancestor's.
  EnsureDetails(table, *chain.front());
  out.Cwd = chain.front()->Cwd;
  bool shell = false;
  for (ProcInfo* p : chain) {
    // Worktree and runtime are searched independently, nearest process first. A compiler may give
    // the worktree while the agent two levels up gives the runtime. Once the worktree is known,
    // ancestors are loaded only if they are script hosts.
    if (out.Worktree.empty()) {
      EnsureDetails(table, *p);
      out.Worktree = WorktreeFor(p->Cwd, p->Cmdline, exists);
    }
    if (out.Runtime.empty()) out.Runtime = AgentRuntime(table, *p);
    if (IsShellName(p->Name)) shell = true;
    if (!out.Worktree.empty() && !out.Runtime.empty()) break;
  }
  // The shell flag matters only here, and an empty runtime means the loop never broke early, so
  // the whole chain was checked for shells.
  if (out.Runtime.empty()) out.Runtime = shell ? "terminal" : "unknown";
  return out;
}

std::optional<std::vector<ProcIO>> TopIO(const ProcTable* before, ProcTable* after, int n,
                                         const ExistsFn& exists, double seconds) {
  // A zero or negative interval would give infinite or reversed rates, so there is no result at
  // all.
  if (before == nullptr || after == nullptr || seconds <= 0) return std::nullopt;
  struct Cand {
    int64_t PID;
    double Read, Write;
  };
  std::vector<Cand> cands;
  for (const auto& [pid, later] : after->Procs) {
    auto it = before->Procs.find(pid);
    if (it == before->Procs.end()) continue;
    const ProcInfo& earlier = it->second;
    // A same id with another name or start time is another process. The counter comparisons also
    // protect the unsigned subtraction below: 5 - 8 would wrap to an enormous rate.
    if (!later.IOOK || !earlier.IOOK || later.Name != earlier.Name ||
        later.StartTimeTicks != earlier.StartTimeTicks || later.ReadB < earlier.ReadB ||
        later.WriteB < earlier.WriteB) {
      continue;
    }
    // Bytes per second divided by 1e6: 5,000,000 bytes in 2 seconds are 2.5 MB/s.
    const double read = static_cast<double>(later.ReadB - earlier.ReadB) / seconds / 1e6;
    const double write = static_cast<double>(later.WriteB - earlier.WriteB) / seconds / 1e6;
    if (read + write <= 0) continue;
    cands.push_back({pid, read, write});
  }
  // Ranks on the unrounded sums. The id breaks ties, so the order does not depend on the map's
  // iteration order.
  std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    const double sa = a.Read + a.Write, sb = b.Read + b.Write;
    if (sa != sb) return sa > sb;
    return a.PID < b.PID;
  });
  // Cutting before attribution keeps the costly walk to n processes. A negative n gives an empty
  // list.
  if (static_cast<int>(cands.size()) > n) cands.resize(static_cast<size_t>(std::max(n, 0)));
  std::vector<ProcIO> out;
  for (const Cand& c : cands) {
    Attribution a = Attribute(*after, c.PID, exists);
    ProcIO p;
    p.PID = c.PID;
    p.Name = after->Procs.at(c.PID).Name;
    p.WriteMBs = Round(2, c.Write);
    p.ReadMBs = Round(2, c.Read);
    p.Cwd = std::move(a.Cwd);
    p.Worktree = std::move(a.Worktree);
    p.Runtime = std::move(a.Runtime);
    out.push_back(std::move(p));
  }
  return out;
}

Result<ProcTable> ReadProcTable() {
  ZV_ASSIGN_OR_RETURN(std::vector<fsutil::ListedEntry> entries, fsutil::ListDir("/proc"));
  ProcTable t;
  t.Procs.reserve(entries.size());
  char path[64];
  char buf[2048];
  for (const fsutil::ListedEntry& e : entries) {
    int64_t pid = 0;
    const std::string& name = e.name;
    auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Requires the entire name to be a positive number, which leaves out entries such as "self"
    // and "meminfo".
    if (r.ec != std::errc() || r.ptr != name.data() + name.size() || pid <= 0) continue;
    ProcInfo p;
    p.PID = pid;
    std::snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
    size_t n = ReadSmall(path, buf, sizeof buf);
    if (n == 0 || !ParseStat(std::string_view(buf, n), &p)) continue;  // it ended meanwhile
    std::snprintf(path, sizeof path, "/proc/%lld/io", static_cast<long long>(pid));
    n = ReadSmall(path, buf, sizeof buf);
    // A process whose io file is unreadable stays in the table with IOOK false: it is not ranked
    // but still links its children to their ancestors.
    if (n > 0) ParseIO(std::string_view(buf, n), &p);
    t.Procs[pid] = std::move(p);
  }
  if (t.Procs.empty()) return Error::New("process table is empty: /proc lists no process");
  t.Load = LoadLinuxDetails;
  return t;
}

// The memo is shared by copies of the returned function, and a negative answer is remembered too.
// It has no lock, so use it from one thread at a time.
ExistsFn CachedExists() {
  auto memo = std::make_shared<std::unordered_map<std::string, bool>>();
  return [memo](const std::string& path) {
    auto it = memo->find(path);
    if (it != memo->end()) return it->second;
    struct stat st {};
    const bool found = ::stat(path.c_str(), &st) == 0;
    memo->emplace(path, found);
    return found;
  };
}

Result<std::vector<ProcIO>> SampleTopIO(const Result<ProcTable>& before,
                                        std::chrono::nanoseconds elapsed) {
  // The earlier table's error is reported before any new read is made.
  if (!before.ok()) return Errorf("top_io unavailable: {}", before.error());
  auto after = ReadProcTable();
  if (!after.ok()) return Errorf("top_io unavailable: {}", after.error());
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // A fresh memo for each sampling lets the next one notice worktrees created or removed since.
  auto top = TopIO(&*before, &*after, 5, CachedExists(), seconds);
  if (!top) return std::vector<ProcIO>{};
  return std::move(*top);
}

// Stops at the first match. A failure to read the table is passed on as an error, so callers can
// tell it from "none running".
Result<bool> AgentRuntimeAlive() {
  ZV_ASSIGN_OR_RETURN(ProcTable t, ReadProcTable());
  for (auto& [pid, p] : t.Procs) {
    if (!AgentRuntime(t, p).empty()) return true;
  }
  return false;
}

}  // namespace zv::hoststatus

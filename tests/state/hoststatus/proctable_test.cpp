/*
 * Tests how processes are ranked by storage I/O and traced to an agent runtime and a worktree.
 * Most tests build process tables by hand and answer questions about existing files from a set, so
 * names, paths, parent chains and counters can be chosen freely. TopIO compares two tables, and
 * Attribute walks from a process up through its parents. The later tests use real child processes,
 * where the order matters: the children must exist before the first table is read and stay alive
 * until the second has been used.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "platform/runtimeinfo/runtimeinfo.h"
#include "state/hoststatus/proctable.h"
#include "support/child.h"
#include "support/testenv.h"

namespace zv::hoststatus {
namespace {

// I/O counters are marked readable and details as loaded, so a table of these needs no loader. The
// start time is the same by default, which makes two entries with one pid count as the same
// process unless a test says otherwise.
ProcInfo P(int64_t pid, int64_t ppid, std::string name, uint64_t rb, uint64_t wb,
           std::string cwd = "", std::string cmd = "", uint64_t start = 100) {
  ProcInfo p;
  p.PID = pid;
  p.PPID = ppid;
  p.Name = std::move(name);
  p.ReadB = rb;
  p.WriteB = wb;
  p.IOOK = true;
  p.StartTimeTicks = start;
  p.Cwd = std::move(cwd);
  p.Cmdline = std::move(cmd);
  p.DetailsLoaded = true;
  return p;
}

// Entries are keyed by pid, so of two with the same pid the later one wins.
ProcTable Table(std::vector<ProcInfo> procs) {
  ProcTable t;
  for (ProcInfo& p : procs) t.Procs[p.PID] = std::move(p);
  return t;
}

// Stands in for the disk: a path exists if it is in the set, letter for letter. The set is moved
// into the function, so the result may outlive the argument.
ExistsFn Repos(std::set<std::string> git_entries) {
  return [git = std::move(git_entries)](const std::string& p) { return git.count(p) > 0; };
}

TEST(HostProcs, NamesAndHints) {
  struct Case {
    std::string name, runtime;
    bool host;
  };
  // Surrounding spaces, the folder, letter case and a final .exe do not matter, but the rest of
  // the name must match in full: claude-code is not an image name. A script host gives no runtime
  // by itself and merely says that the command line should be looked at.
  for (const Case& c : std::vector<Case>{
           {"claude", "claude-code", false},
           {"Claude.EXE", "claude-code", false},
           {" /usr/local/bin/CLAUDE ", "claude-code", false},
           {"C:\\Tools\\codex.exe", "codex", false},
           {"cursor-agent", "cursor", false},
           {"cursor", "cursor", false},
           {"opencode", "opencode", false},
           {"pi", "pi", false},
           {"node", "", true},
           {"node.exe", "", true},
           {"bun", "", true},
           {"deno", "", true},
           {"bash", "", false},
           {"claude-code", "", false},
       }) {
    NameRuntime nr = RuntimeOf(c.name);
    EXPECT_EQ(nr.Runtime, c.runtime) << c.name;
    EXPECT_EQ(nr.ScriptHost, c.host) << c.name;
  }
  struct Hint {
    std::string cmdline, runtime;
  };
  // A hint is found anywhere in the command line, with either kind of slash and in any letter
  // case. When several hints fit, their own order decides and not their place in the text, so
  // claude-code wins over the codex that stands before it.
  for (const Hint& h : std::vector<Hint>{
           {"node C:\\Users\\u\\AppData\\npm\\node_modules\\@anthropic-ai\\claude-code\\cli.js", "claude-code"},
           {"node /x/claude-code/cli.js", "claude-code"},
           {"node /x/@OpenAI/Codex/bin/codex.js", "codex"},
           {"bun /x/opencode/index.js", "opencode"},
           {"node /x/pi-coding-agent/dist/cli.js", "pi"},
           {"node /x/cursor-agent/index.js", "cursor"},
           // The first hint of the order wins: opencode before cursor-agent.
           {"node /x/cursor-agent/opencode.js", "opencode"},
           {"node /x/@openai/codex --with claude-code", "claude-code"},
           {"node server.js", ""},
       }) {
    EXPECT_EQ(RuntimeFromCmdline(h.cmdline), h.runtime) << h.cmdline;
  }
}

// Every runtime row that names its programs is attributed by each of them,
// and by each of its hints under a script host.
TEST(HostProcs, EveryRuntimeRowAttributes) {
  // Counts the image names tried, so that a table without any cannot pass unnoticed.
  int rows = 0;
  for (const runtimeinfo::Descriptor& row : runtimeinfo::Table()) {
    for (std::string_view image : row.process_images) {
      ++rows;
      EXPECT_EQ(RuntimeOf(std::string(image)).Runtime, row.id) << image;
      EXPECT_EQ(RuntimeOf(std::string(image) + ".exe").Runtime, row.id) << image;
      // The parent, pid 1, is not in the table, so the runtime can come from this process alone.
      ProcTable t = Table({P(10, 1, std::string(image), 0, 0)});
      EXPECT_EQ(AgentRuntime(t, t.Procs.at(10)), row.id) << image;
    }
    for (const runtimeinfo::ProcessHint& h : row.process_hints) {
      // The name node carries no runtime, so here the hint has to supply it.
      ProcTable t = Table({P(10, 1, "node", 0, 0, "", "node /opt/" + std::string(h.Text) + "/main.js")});
      EXPECT_EQ(AgentRuntime(t, t.Procs.at(10)), row.id) << h.Text;
    }
  }
  EXPECT_GT(rows, 0);
  const std::set<std::string> named = [] {
    std::set<std::string> s;
    for (const auto& row : runtimeinfo::Table()) {
      if (!row.process_images.empty()) s.insert(std::string(row.id));
    }
    return s;
  }();
  // Pins which runtimes have image names, so a row that gains its first one must be added to this
  // list as well.
  EXPECT_EQ(named, (std::set<std::string>{"claude-code", "codex", "cursor", "opencode", "pi"}));
}

TEST(HostProcs, GitRoot) {
  // The entry /.git2 must not make the root a repository, as only the exact name .git counts.
  ExistsFn exists = Repos({"/w/repo/.git", "/.git2"});
  struct Case {
    std::string path, root;
  };
  for (const Case& c : std::vector<Case>{
           {"/w/repo/src/deep/file.c", "/w/repo"},
           {"/w/repo", "/w/repo"},
           {"/w/repo///", "/w/repo"},
           {"/w/other", ""},
           {"/", ""},
           {"", ""},
           {"/w/Repo/src", ""},  // case counts
       }) {
    EXPECT_EQ(GitRoot(c.path, exists), c.root) << c.path;
  }
  EXPECT_EQ(GitRoot("/a/b", Repos({"/.git"})), "/") << "a root holding .git";
  // The walk stops after 64 folders.
  std::string deep = "/r";
  for (int i = 0; i < 70; ++i) deep += "/d";
  // The starting folder counts as the first of the 64. From 70 folders below /r, /r itself would
  // be the 71st and is not looked at; from 63 below it is the 64th and still found.
  EXPECT_EQ(GitRoot(deep, Repos({"/r/.git"})), "");
  std::string near = "/r";
  for (int i = 0; i < 63; ++i) near += "/d";
  EXPECT_EQ(GitRoot(near, Repos({"/r/.git"})), "/r");
}

TEST(HostProcs, CmdlinePathsAndWorktree) {
  // The line is split at spaces, quotes, the equals sign, the bar and the semicolon, and the
  // absolute pieces are kept. Quotes do not protect a space, so "/q/x y" yields /q/x. A drive path
  // counts as absolute, while 1M and q do not.
  EXPECT_EQ(CmdlinePaths("dd if=/dev/zero of=/w/repo/out bs=1M \"/q/x y\" 'C:\\t\\a' x|/p;q"),
            (std::vector<std::string>{"/dev/zero", "/w/repo/out", "/q/x", "C:\\t\\a", "/p"}));
  ExistsFn exists = Repos({"/w/repo/.git", "/w/two/.git"});
  EXPECT_EQ(WorktreeFor("/w/two/sub", "make -C /w/repo", exists), "/w/two") << "cwd first";
  // The working folder lies in no repository, so the paths of the command line are tried next.
  EXPECT_EQ(WorktreeFor("/home/u", "make -C /w/repo/src", exists), "/w/repo");
  EXPECT_EQ(WorktreeFor("", "cc --out=/w/repo/a.o", exists), "/w/repo");
  EXPECT_EQ(WorktreeFor("/home/u", "cc a.c", exists), "");
}

TEST(HostProcs, RankingAndReuse) {
  const double secs = 2.0;
  // Pids 11 to 16 are ranked normally. The others each break one rule: 20 has another start time,
  // 21 another name, the counter of 22 went down, 23 did no I/O, and 30 is missing from the first
  // table. If compared, 20 and 21 would show 45 MB/s and push the real leaders down.
  ProcTable before = Table({
      P(1, 0, "init", 0, 0),
      P(11, 1, "a", 0, 0), P(12, 1, "b", 0, 0), P(13, 1, "c", 0, 0), P(14, 1, "d", 0, 0),
      P(15, 1, "e", 0, 0), P(16, 1, "f", 0, 0),
      P(20, 1, "reused", 0, 0, "", "", 100),
      P(21, 1, "renamed", 0, 0),
      P(22, 1, "shrunk", 0, 5000000),
      P(23, 1, "idle", 100, 100),
  });
  ProcTable after = Table({
      P(1, 0, "init", 0, 0),
      P(11, 1, "a", 2000000, 0), P(12, 1, "b", 0, 8000000), P(13, 1, "c", 1000000, 1000000),
      P(14, 1, "d", 4000000, 0), P(15, 1, "e", 0, 3000000), P(16, 1, "f", 0, 1000000),
      P(20, 1, "reused", 0, 90000000, "", "", 200),  // the id now names another process
      P(21, 1, "renamed2", 0, 90000000),
      P(22, 1, "shrunk", 0, 0),
      P(23, 1, "idle", 100, 100),
      P(30, 1, "new", 0, 90000000),
  });
  // Its counters grow by 90 MB as well, but they are marked unreadable in both tables and must not
  // be used.
  ProcInfo noio = P(24, 1, "noio", 0, 0);
  noio.IOOK = false;
  before.Procs[24] = noio;
  noio.WriteB = 90000000;
  after.Procs[24] = noio;

  auto top = TopIO(&before, &after, 5, Repos({}), secs);
  ASSERT_TRUE(top);
  std::vector<int64_t> pids;
  for (const ProcIO& p : *top) pids.push_back(p.PID);
  // b 4 MB/s; d 2; a and c 1 (by id); e 1.5 between them; f 0.5 is sixth.
  EXPECT_EQ(pids, (std::vector<int64_t>{12, 14, 15, 11, 13}));
  // 8000000 bytes over 2 seconds are 4 MB/s, with a megabyte of a million bytes.
  EXPECT_EQ((*top)[0].WriteMBs, 4);
  EXPECT_EQ((*top)[0].ReadMBs, 0);
  EXPECT_EQ((*top)[3].ReadMBs, 1);
  // Process c read and wrote a million bytes each, so it ranks by the sum of 1 MB/s, level with a,
  // and the lower pid goes first.
  EXPECT_EQ((*top)[4].WriteMBs, 0.5);
  EXPECT_EQ((*top)[4].ReadMBs, 0.5);
  EXPECT_EQ((*top)[0].Runtime, "unknown");

  ProcTable quiet = Table({P(1, 0, "init", 0, 0), P(23, 1, "idle", 100, 100)});
  auto none = TopIO(&quiet, &quiet, 5, Repos({}), secs);
  // An empty list means that the comparison was made and nothing moved. Without a first table, or
  // with no time passed, there is no list at all.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(TopIO(nullptr, &after, 5, Repos({}), secs));
  EXPECT_FALSE(TopIO(&before, &after, 5, Repos({}), 0));
}

TEST(HostProcs, AttributionThroughAncestors) {
  ExistsFn exists = Repos({"/w/repo/.git"});
  struct Case {
    std::string name;
    std::vector<ProcInfo> procs;
    std::string runtime, worktree, cwd;
  };
  // Pid 5 is the one asked about in each case. Runtime and worktree are looked for separately
  // along the parent chain: under codex the runtime comes from the parent while the worktree comes
  // from the process's own command line, and under claude both come from the parent. The working
  // folder is always that of pid 5 itself. A shell makes the runtime terminal when no agent is
  // found.
  const std::vector<Case> cases = {
      {"node with a hint",
       {P(5, 1, "node", 0, 0, "/w/repo", "node /usr/lib/node_modules/@anthropic-ai/claude-code/cli.js")},
       "claude-code", "/w/repo", "/w/repo"},
      {"node without hint under an agent",
       {P(4, 1, "codex", 0, 0, "/home/u"), P(5, 4, "node", 0, 0, "/tmp", "node build.js /w/repo/x")},
       "codex", "/w/repo", "/tmp"},
      {"node without hint under a shell",
       {P(3, 1, "pwsh.exe", 0, 0), P(5, 3, "node", 0, 0, "/w/repo/sub", "node server.js")},
       "terminal", "/w/repo", "/w/repo/sub"},
      {"nothing known", {P(5, 1, "node", 0, 0, "/opt", "node server.js")}, "unknown", "", "/opt"},
      {"worktree from an ancestor",
       {P(3, 1, "claude", 0, 0, "/w/repo"), P(5, 3, "cc", 0, 0, "/tmp", "cc a.c")},
       "claude-code", "/w/repo", "/tmp"},
      {"a loop in the parents ends",
       {P(5, 6, "cc", 0, 0), P(6, 5, "make", 0, 0)}, "unknown", "", ""},
      {"a parent of itself", {P(5, 5, "bash", 0, 0)}, "terminal", "", ""},
  };
  for (const Case& c : cases) {
    ProcTable t = Table(c.procs);
    Attribution a = Attribute(t, 5, exists);
    EXPECT_EQ(a.Runtime, c.runtime) << c.name;
    EXPECT_EQ(a.Worktree, c.worktree) << c.name;
    EXPECT_EQ(a.Cwd, c.cwd) << c.name;
  }

  // The chain stops at 32 entries: an agent 40 levels up is not reached.
  std::vector<ProcInfo> chain{P(100, 0, "claude", 0, 0)};
  // Pids 101 to 140 each have the one before as parent, with the agent at 100. From 140, 32
  // entries reach down to 109 and miss it; from 120 the agent is entry 21.
  for (int i = 1; i <= 40; ++i) chain.push_back(P(100 + i, 100 + i - 1, "cc", 0, 0));
  ProcTable t = Table(chain);
  EXPECT_EQ(Attribute(t, 140, exists).Runtime, "unknown");
  EXPECT_EQ(Attribute(t, 120, exists).Runtime, "claude-code");

  // Details are loaded once per entry, only when asked.
  ProcTable lazy = Table({P(5, 1, "node", 0, 0)});
  lazy.Procs[5].DetailsLoaded = false;
  int loads = 0;
  // The loader does not set DetailsLoaded itself, so the table code has to mark the entry, or the
  // second lookup below would load it again.
  lazy.Load = [&](ProcInfo& p) {
    ++loads;
    p.Cmdline = "node /x/pi-coding-agent/cli.js";
    p.Cwd = "/w/repo";
  };
  EXPECT_EQ(AgentRuntime(lazy, lazy.Procs[5]), "pi");
  Attribution la = Attribute(lazy, 5, exists);
  EXPECT_EQ(la.Worktree, "/w/repo");
  EXPECT_EQ(loads, 1);
}

// Real processes: dd copies what the test feeds a named pipe into a file,
// so each dd is alive, and has written what it was given, when the second
// table is read.
struct Copier {
  pid_t sh = -1;
  // The write end of the pipe. While it is open, dd waits for more input and stays in the process
  // table.
  int fifo_fd = -1;
  std::string out;
};

bool OnTmpfs(const std::string& dir) {
  struct statfs st {};
  // If the file system cannot be queried, the answer is false and the test goes on.
  return ::statfs(dir.c_str(), &st) == 0 && st.f_type == 0x01021994;
}

// Polls about 10 seconds at least, 2000 rounds with 5 ms between them, because dd appears only
// after the shell has started it. Matching the parent as well as the name keeps a dd that belongs
// to someone else out. Gives -1 when none turns up.
int64_t ChildOf(pid_t parent, const std::string& name) {
  for (int i = 0; i < 2000; ++i) {
    auto t = ReadProcTable();
    if (t.ok()) {
      for (const auto& [pid, p] : t->Procs) {
        if (p.PPID == parent && p.Name == name) return pid;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

Copier StartCopier(const std::string& dir, const std::string& name, const std::string& cwd,
                   const std::string& out) {
  Copier c;
  const std::string fifo = dir + "/" + name + ".fifo";
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  c.out = out;
  // The colon at the end gives the shell something to do after dd. Without it a shell may replace
  // itself with dd, and then there would be no child for ChildOf to find and no shell above it to
  // attribute.
  const std::string script = "dd if=" + fifo + " of=" + out + " bs=65536 2>/dev/null; :";
  c.sh = testing::ForkChild([&] {
    // Runs in the child, so a failure is returned as an exit status; the two numbers tell a bad
    // folder from a shell that did not start.
    if (::chdir(cwd.c_str()) != 0) return 126;
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  return c;
}

// Opening the pipe for writing waits until dd has it open for reading. The pipe is left open on
// return, since closing it would end dd before the second table is read. Data goes out in chunks
// of 65536 bytes, so a size that is not a multiple would be rounded up; 8 MiB is 128 chunks.
void Feed(Copier& c, const std::string& dir, const std::string& name, size_t bytes) {
  c.fifo_fd = ::open((dir + "/" + name + ".fifo").c_str(), O_WRONLY);
  ASSERT_GE(c.fifo_fd, 0);
  std::string chunk(65536, 'z');
  for (size_t done = 0; done < bytes; done += chunk.size()) {
    ASSERT_EQ(::write(c.fifo_fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  }
  // A finished write means only that the pipe took the data. The size of the output file shows
  // that dd has written it, and so that its counters include it.
  for (int i = 0; i < 4000; ++i) {
    struct stat st {};
    if (::stat(c.out.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= bytes) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FAIL() << "dd did not copy " << bytes << " bytes";
}

void Finish(Copier& c) {
  // Closing comes first: dd sees the end of its input and exits, and then the shell does. Waiting
  // before that would never return.
  if (c.fifo_fd >= 0) ::close(c.fifo_fd);
  if (c.sh > 0) testing::WaitChild(c.sh);
}

TEST(HostProcs, TopIOOfRealChildren) {
  testing::TempDir dir;
  if (OnTmpfs(dir.path())) GTEST_SKIP() << "a tmpfs temp folder counts no storage I/O";
  const std::string repo1 = dir.Join("repo1"), repo2 = dir.Join("repo2"), plain = dir.Join("plain");
  // An empty .git folder is enough to mark a repository root.
  for (const std::string& d : {repo1, repo1 + "/.git", repo2, repo2 + "/.git", plain}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  }
  // The big one works in repo1; the small one works outside any repository
  // but names a file in repo2 on its command line.
  Copier big = StartCopier(dir.path(), "big", repo1, repo1 + "/out");
  Copier small = StartCopier(dir.path(), "small", plain, repo2 + "/out");
  // Both dd processes must be seen before the first table is read, or they would have no earlier
  // entry to compare with.
  const int64_t big_dd = ChildOf(big.sh, "dd");
  const int64_t small_dd = ChildOf(small.sh, "dd");
  ASSERT_GT(big_dd, 0);
  ASSERT_GT(small_dd, 0);

  auto before = ReadProcTable();
  ASSERT_TRUE(before.ok()) << before.error().Message();
  ASSERT_TRUE(before->Procs.count(big_dd));
  ASSERT_TRUE(before->Procs.at(big_dd).IOOK) << "our own children's counters are readable";
  // The data is sent between the two tables, so the difference of the counters contains it: 8 MiB
  // for one, 2 MiB for the other.
  Feed(big, dir.path(), "big", 8 << 20);
  Feed(small, dir.path(), "small", 2 << 20);
  auto after = ReadProcTable();
  ASSERT_TRUE(after.ok());

  // Only our processes are ranked: the machine's others come and go.
  const std::set<int64_t> ours{big.sh, big_dd, small.sh, small_dd, ::getpid()};
  ProcTable b, a;
  // A process may be missing from a table, so each is copied only where it was seen.
  for (int64_t pid : ours) {
    if (before->Procs.count(pid)) b.Procs[pid] = before->Procs.at(pid);
    if (after->Procs.count(pid)) a.Procs[pid] = after->Procs.at(pid);
  }
  // The new table needs the loader of the one it was copied from, to fetch working folders and
  // command lines on demand.
  a.Load = after->Load;
  // A reused id: the same pid with another start time is not compared.
  ProcInfo ghost = a.Procs.at(big_dd);
  ghost.PID = 999999999;
  // The later entry has the counters of the big dd, and the earlier one has zero written and a
  // different start time. If the start time were ignored, this pid would show about as much
  // writing as the big dd.
  a.Procs[ghost.PID] = ghost;
  ghost.StartTimeTicks += 1;
  ghost.WriteB = 0;
  b.Procs[ghost.PID] = ghost;

  // Ranking comes before Finish, while both copiers are still there for details to be loaded.
  auto top = TopIO(&b, &a, 5, CachedExists(), 1.0);
  Finish(big);
  Finish(small);
  ASSERT_TRUE(top);
  ASSERT_GE(top->size(), 2u);
  EXPECT_EQ((*top)[0].PID, big_dd) << "the busier copier first";
  EXPECT_EQ((*top)[1].PID, small_dd);
  for (const ProcIO& p : *top) EXPECT_NE(p.PID, 999999999) << "the reused id is left out";
  EXPECT_EQ((*top)[0].Name, "dd");
  // 8 MiB is about 8.39 million bytes, so the bound of 8.0 leaves a little room.
  EXPECT_GE((*top)[0].WriteMBs, 8.0) << "8 MiB over one second";
  EXPECT_GT((*top)[0].WriteMBs, (*top)[1].WriteMBs);
  EXPECT_EQ((*top)[0].Runtime, "terminal") << "dd runs under sh";
  EXPECT_EQ((*top)[1].Runtime, "terminal");
  EXPECT_EQ((*top)[0].Worktree, repo1) << "from its working folder";
  EXPECT_EQ((*top)[0].Cwd, repo1);
  EXPECT_EQ((*top)[1].Worktree, repo2) << "from a path on its command line";
  EXPECT_EQ((*top)[1].Cwd, plain);
}

// A program started under an agent's image name is attributed from the
// process table alone (the name the kernel keeps is the one it was run as).
TEST(HostProcs, ImageNameOfARealProcess) {
  testing::TempDir dir;
  // The link gives an ordinary sleep the name of an agent, so no agent needs to be installed.
  const std::string link = dir.Join("claude.exe");
  ASSERT_EQ(::symlink("/bin/sleep", link.c_str()), 0);
  pid_t pid = testing::ForkChild([&] {
    ::execl(link.c_str(), "claude.exe", "1000", static_cast<char*>(nullptr));
    return 127;
  });
  std::string name;
  // Right after the fork the child still carries the name of the test program, so the table is
  // read until the new name shows or the rounds run out.
  for (int i = 0; i < 2000 && name != "claude.exe"; ++i) {
    auto t = ReadProcTable();
    if (t.ok() && t->Procs.count(pid)) name = t->Procs.at(pid).Name;
    if (name != "claude.exe") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Asked while the child is still running. The checks come after it has been killed and reaped,
  // so a failing one cannot leave a process sleeping for 1000 seconds.
  auto alive = AgentRuntimeAlive();
  ::kill(pid, SIGKILL);
  testing::WaitChild(pid);
  EXPECT_EQ(name, "claude.exe");
  EXPECT_EQ(RuntimeOf(name).Runtime, "claude-code");
  ASSERT_TRUE(alive.ok());
  EXPECT_TRUE(*alive);
}

TEST(HostProcs, SampleTopIOErrors) {
  // A first table that could not be read comes back as an error that keeps its cause behind a
  // fixed prefix.
  Result<ProcTable> failed = Error::New("no /proc");
  auto r = SampleTopIO(failed, std::chrono::seconds(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "top_io unavailable: no /proc");
  auto ok = SampleTopIO(ReadProcTable(), std::chrono::seconds(1));
  ASSERT_TRUE(ok.ok());
  // What the machine is doing is unknown here, so the limit of five entries is what can be
  // checked.
  EXPECT_LE(ok->size(), 5u);
}

}  // namespace
}  // namespace zv::hoststatus

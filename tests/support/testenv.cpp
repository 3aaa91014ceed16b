/*
 * Gives tests a private place to work and runs programs in it. TempDir makes and removes a folder,
 * ScopedHome points this process's home variables into one, and ZvEnvironment builds the same kind
 * of environment for a child. RunZv starts the child with that environment, and ReadAll collects
 * its output under a deadline before the child is reaped. ScopedHome changes the environment of
 * the whole process, so its effect reaches all code running meanwhile.
 */
#include "support/testenv.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zv::testing {

namespace {
// Only a folder's own mode matters for removing what it holds; chmod
// follows links, so an entry that is a link (a test's link to / or /etc) is
// never touched, or its target's mode would change.
int RemoveEntry(const char* p, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP) ::chmod(p, 0700);
  // A failed remove returns nonzero, which stops the nftw walk and leaves the remaining entries in
  // place.
  return ::remove(p);
}

// Makes each leading folder in turn: "/a/b" makes "/a", then "/a/b". Results are ignored because a
// folder may already exist; a real failure shows when the file is opened.
void MakeDirs(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!cur.empty()) ::mkdir(cur.c_str(), 0700);
    }
    if (i < path.size()) cur.push_back(path[i]);
  }
}

// An empty TMPDIR counts as unset.
std::string TempBase() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

// Walk depth first so folders are empty when removed; make folders
// writable first so private modes set by a test do not stop the clean-up.
void RemoveTree(const std::string& path) {
  ::nftw(path.c_str(), [](const char* p, const struct stat* sb, int type, struct FTW*) {
    if (type == FTW_D || type == FTW_DP) ::chmod(p, 0700);
    (void)sb;
    return 0;
  }, 64, FTW_PHYS);
  ::nftw(path.c_str(), RemoveEntry, 64, FTW_DEPTH | FTW_PHYS);
}

// A death test in the "threadsafe" style runs the test again in a child
// process that ends with _Exit, so the child's folders (its fixture's) are
// never removed by their owners. The child makes them inside a folder named
// after its parent, which the parent removes when the test ends.
bool InDeathTestChild() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

// Parent and child each work out this name, one from getpid and the other from getppid, so nothing
// has to be passed between them.
std::string ChildrensFolder(pid_t parent) {
  return TempBase() + "/zv-test-children-" + std::to_string(parent);
}

class ChildFolderSweeper : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    // Only the parent sweeps. When no child made the folder, the walk fails at once and nothing
    // happens.
    if (!InDeathTestChild()) RemoveTree(ChildrensFolder(::getpid()));
  }
};

// This initializer runs before main, so the listener is in place for the first test. GoogleTest
// owns it once it is appended.
[[maybe_unused]] const bool kSweeperAdded = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ChildFolderSweeper);
  return true;
}();

}  // namespace

TempDir::TempDir() {
  std::string base = TempBase();
  if (InDeathTestChild()) {
    base = ChildrensFolder(::getppid());
    ::mkdir(base.c_str(), 0700);
  }
  std::string tmpl = base + "/zv-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  char real[PATH_MAX];
  // With links resolved, path_ matches what a program reports as its working folder even when
  // TMPDIR is a link.
  path_ = ::realpath(buf.data(), real) ? real : buf.data();
}

TempDir::~TempDir() { RemoveTree(path_); }

// The variables that ScopedHome and ZvEnvironment clear first. HomeValues then sets some of them
// again and the others stay unset. A name added there must also be listed here, or ScopedHome will
// not restore it.
const std::vector<std::string>& HomeVariables() {
  static const std::vector<std::string> v = {
      "HOME", "ZOLVANE_HOME", "CLAUDE_CONFIG_DIR", "CODEX_HOME", "XDG_CONFIG_HOME",
      "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "ZOLVANE_CLAUDE_HOME",
      "CURSOR_HOME", "ZOLVANE_CURSOR_HOME", "OPENCODE_CONFIG_DIR", "PI_CODING_AGENT_DIR", "GROK_HOME", "OMP_HOME",
      "DSH_HOME", "ZOLVANE_GEMINI_CONFIG_ROOT", "ZOLVANE_ANTIGRAVITY_CLI_ROOT", "USERPROFILE", "APPDATA", "LOCALAPPDATA"};
  return v;
}

// Only the values are made here; the folders they name are not created.
static std::map<std::string, std::string> HomeValues(const std::string& home) {
  return {{"HOME", home},
          {"ZOLVANE_HOME", home + "/.zolvane"},
          {"CLAUDE_CONFIG_DIR", home + "/.claude"},
          {"CODEX_HOME", home + "/.codex"},
          {"XDG_CONFIG_HOME", home + "/.config"},
          {"XDG_CACHE_HOME", home + "/.cache"},
          {"XDG_DATA_HOME", home + "/.local/share"},
          {"XDG_STATE_HOME", home + "/.local/state"}};
}

ScopedHome::ScopedHome() {
  for (const auto& name : HomeVariables()) {
    const char* v = std::getenv(name.c_str());
    // The flag tells a variable that was set but empty from one that was not set, so the
    // destructor can restore either state.
    saved_[name] = {v != nullptr, v ? v : ""};
    ::unsetenv(name.c_str());
  }
  for (const auto& [k, v] : HomeValues(dir_.path())) ::setenv(k.c_str(), v.c_str(), 1);
}

ScopedHome::~ScopedHome() {
  for (const auto& [name, val] : saved_) {
    if (val.first)
      ::setenv(name.c_str(), val.second.c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

// ASSERT_TRUE returns from this function only. The caller goes on after a failed write unless it
// checks for a fatal failure itself.
void WriteFile(const std::string& path, const std::string& content) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash));
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(f.good()) << "cannot write " << path;
  f << content;
}

// "a\nb" and "a\nb\n" both give a and b. Empty lines in between are kept.
std::vector<std::string> OutputLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// Only text ended by a line feed counts: "b\na\nc" gives a and b. A missing file gives an empty
// list.
std::vector<std::string> SortedLinesOf(const std::string& path) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(path)) return out;
  const std::string text = ReadFile(path);
  for (size_t at = 0, nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', at)) {
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A file that cannot be opened reads as an empty string, so a test that must tell the two apart
// has to check that it exists.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A UTC time steps_ago steps before now; a larger number gives an earlier time.
std::string RecentTimestamp(int steps_ago) {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto today = floor<days>(now);
  // Eight steps fit in the part of today gone by, so a fixture of a few
  // steps never reaches yesterday (or last month, on the first of one).
  const seconds step = std::min<seconds>(hours(1), (now - today) / 8);
  // At 00:08 the step is 480 / 8 = 60 seconds; from 08:00 on it is the full hour.
  const std::time_t t = system_clock::to_time_t(now - steps_ago * step);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A nonempty ZV_TEST_BINARY wins over the path compiled in.
std::string ZvBinary() {
  const char* over = std::getenv("ZV_TEST_BINARY");
  return over && *over ? over : ZV_BINARY;
}

std::string SourceDir() { return ZV_SOURCE_DIR; }

namespace {
// Dropped from the inherited environment so that the developer's terminal, language or CI does not
// change a result. A test that needs one sets it in opts.env, which is applied later.
const char* kScrubbed[] = {"CI", "NO_COLOR", "TERM", "COLUMNS", "LINES", "COLORTERM", "ZV_COLOR",
                           "COLORFGBG", "ZV_NERD_FONT", "NERD_FONT", "NERDFONT", "TERM_PROGRAM",
                           "WT_SESSION", "KONSOLE_VERSION", "ZV_YES", "ZV_NO_INTERACTIVE",
                           "ZV_DISABLE_FIRSTRUN_GATE", "ANTHROPIC_API_KEY", "OPENAI_API_KEY",
                           "GITHUB_ACTIONS", "LANG", "LC_ALL",
                           // A test binary run again as a child must run the test it
                           // names, not only that test's share of a sharded run.
                           "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"};

}  // namespace

// The order decides who wins: inherited values, then the removals, the home values, the test mode
// and opts.env. opts.unset comes last, so a name in both opts.env and opts.unset is absent.
std::vector<std::string> ZvEnvironment(const std::string& home, const RunOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // Splitting at the first "=" keeps later ones in the value: "A=b=c" gives "b=c".
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& n : HomeVariables()) env.erase(n);
  for (const char* n : kScrubbed) env.erase(n);
  for (const auto& [k, v] : HomeValues(home)) env[k] = v;
  env["ZV_TEST_MODE"] = "1";
  for (const auto& [k, v] : opts.env) env[k] = v;
  for (const auto& n : opts.unset) env.erase(n);
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

namespace {

// Writes a child's standard input. A child that exits without reading it
// closes the pipe, and the write's SIGPIPE would kill the whole test
// program: the signal is blocked for the write (not ignored, which the next
// child would inherit) and a pending one is taken back.
void writeIgnoringPipeSignal(int fd, const std::string& data) {
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // A child that stops reading ends the write early without failing the test.
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  const timespec none{0, 0};
  // The zero timeout only polls. The signal must be taken before the old mask returns, or it would
  // be delivered at that moment.
  while (sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Reads both streams through poll, so a child that fills one pipe is not stuck while the other is
// being read. It closes the descriptors but leaves reaping pid to the caller.
void ReadAll(int fd_out, int fd_err, RunResult& r, pid_t pid, int timeout, int kill_after_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  // A kill asked for comes at its moment, whatever the child writes.
  if (kill_after_ms > 0)
    deadline = std::min(deadline, std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(kill_after_ms));
  std::vector<pollfd> fds;
  if (fd_out >= 0) fds.push_back({fd_out, POLLIN, 0});
  if (fd_err >= 0) fds.push_back({fd_err, POLLIN, 0});
  char buf[65536];
  while (!fds.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      // Output not yet read at the deadline is dropped, and the caller will see exit code 137 from
      // the SIGKILL.
      break;
    }
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // On a timeout the loop goes round again and finds no time left.
    if (n <= 0) continue;
    for (size_t i = 0; i < fds.size();) {
      // This includes a hang-up without data. read then returns 0, or an error on a terminal whose
      // child has gone, and either one closes the descriptor.
      if (fds[i].revents) {
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          (fds[i].fd == fd_out ? r.out : r.err).append(buf, static_cast<size_t>(got));
          ++i;
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        ::close(fds[i].fd);
        // i stays where it is, because the next descriptor moves into this slot.
        fds.erase(fds.begin() + static_cast<long>(i));
        continue;
      }
      ++i;
    }
  }
  // Only descriptors still open after a kill remain here.
  for (auto& f : fds) ::close(f.fd);
}
}  // namespace

// Runs the program to its end, on a terminal or over three pipes, and returns its output and exit
// code. The argument arrays point into prog, args and env, which live until the function returns.
RunResult RunZv(const std::string& home, const std::vector<std::string>& args,
                const RunOptions& opts) {
  RunResult r;
  std::string prog = opts.program.empty() ? ZvBinary() : opts.program;
  std::vector<std::string> env = ZvEnvironment(home, opts);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(prog.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // On a terminal, standard output and error share one stream, so all output lands in r.out and
  // r.err stays empty.
  if (opts.pty) {
    int master = -1;
    struct winsize ws {};
    ws.ws_row = 50;
    ws.ws_col = 80;
    auto it = opts.env.find("COLUMNS");
    // The window takes its width from COLUMNS in opts.env, so the variable and the terminal's size
    // agree.
    if (it != opts.env.end() && !it->second.empty()) ws.ws_col = static_cast<unsigned short>(std::atoi(it->second.c_str()));
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) _exit(127);
      ::execve(prog.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    if (!opts.stdin_data.empty()) {
      ssize_t w = ::write(master, opts.stdin_data.data(), opts.stdin_data.size());
      (void)w;
    }
    ReadAll(master, -1, r, pid, opts.timeout_seconds, opts.kill_after_ms);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
  }

  // dup2 clears the close-on-exec flag on its copies, so descriptors 0 to 2 survive execve while
  // the original ends close. Otherwise the child would hold the write end of its own input and
  // never see it end.
  int pin[2], pout[2], perr[2];
  if (::pipe2(pin, O_CLOEXEC) || ::pipe2(pout, O_CLOEXEC) || ::pipe2(perr, O_CLOEXEC)) return r;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pin[0], 0);
    // With a file as standard output, r.out stays empty.
    if (!opts.stdout_path.empty()) {
      int fd = ::open(opts.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) _exit(127);
      ::dup2(fd, 1);
    } else {
      ::dup2(pout[1], 1);
    }
    ::dup2(perr[1], 2);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) _exit(127);
    ::execve(prog.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(pin[0]);
  ::close(pout[1]);
  ::close(perr[1]);
  // pin[1] is closed next in either case, so a child given no input reads end of file at once.
  if (!opts.stdin_data.empty()) writeIgnoringPipeSignal(pin[1], opts.stdin_data);
  ::close(pin[1]);
  // The parent has closed its copies of the write ends by now. With one still open, ReadAll would
  // see no end of file and would wait until the deadline.
  ReadAll(pout[0], perr[0], r, pid, opts.timeout_seconds, opts.kill_after_ms);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A signal is reported the way a shell does it: SIGKILL gives 128 + 9 = 137.
  r.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// LeakSanitizer cannot work in a process that is being traced and would make the run fail. The
// option goes last because a later setting wins: "abort_on_error=1" becomes
// "abort_on_error=1:detect_leaks=0". It replaces an ASAN_OPTIONS already in o.env.
void NoLeakCheckUnderTrace(RunOptions& o) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string v = asan != nullptr ? asan : "";
  o.env["ASAN_OPTIONS"] = v.empty() ? "detect_leaks=0" : v + ":detect_leaks=0";
}

}  // namespace zv::testing

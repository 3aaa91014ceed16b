// Test support: a private home for every test, and a runner for the built zv.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zv::testing {

// A temporary directory removed (recursively) when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Points HOME, ZOLVANE_HOME, the runtimes' homes and XDG folders of this
// process at a fresh temporary folder for the lifetime of the object, and
// restores the previous values afterwards. No test touches the real home.
class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  const std::string& home() const { return dir_.path(); }
  std::string zolvane_home() const { return dir_.path() + "/.zolvane"; }

 private:
  TempDir dir_;
  std::map<std::string, std::pair<bool, std::string>> saved_;
};

// The environment names ScopedHome and RunZv control.
const std::vector<std::string>& HomeVariables();

// Writes a file (creating parent folders); aborts the test on failure.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);

// An RFC 3339 UTC time `steps_ago` steps before now, inside the current
// calendar day: a step is an hour, or shorter in the first hours of a day so
// that fixtures summed by day, week or month never fall into the period
// before. Later steps stay strictly later.
std::string RecentTimestamp(int steps_ago);

// A program's output split at line feeds: a last line without one is a
// line too, and a final line feed adds no empty line.
std::vector<std::string> OutputLines(const std::string& text);
// The whole lines of the file at path (each ended by a newline), sorted; none
// when there is no file. Hooks that append one mark per run may run in
// parallel, and a line still being written is no mark yet.
std::vector<std::string> SortedLinesOf(const std::string& path);

struct RunResult {
  int exit_code = -1;    // exit status, or 128+signal
  std::string out;       // standard output
  std::string err;       // standard error
};

struct RunOptions {
  // Extra or overriding environment entries ("" value sets the variable empty).
  std::map<std::string, std::string> env;
  // Variables to remove from the child's environment.
  std::vector<std::string> unset;
  std::string stdin_data;
  std::string cwd;
  // Redirect standard output to this path instead of capturing (e.g. /dev/full).
  std::string stdout_path;
  // Run under a pseudo-terminal (script(1)); out then holds the terminal text
  // (stdout and stderr together, with \r\n line ends as the terminal wrote them).
  bool pty = false;
  int timeout_seconds = 30;
  // When above zero, the child is killed with SIGKILL this many
  // milliseconds after it starts (crash tests); exit_code is then 137 unless
  // it had ended before.
  int kill_after_ms = 0;
  // Program to run instead of the built zv (for argv[0] tests: a link to zv).
  std::string program;
};

// Runs the built zv with a clean, controlled environment: HOME, ZOLVANE_HOME
// and the runtimes' homes point into `home`, CI/NO_COLOR/TERM/COLUMNS and
// colour variables are removed unless set in opts.env.
RunResult RunZv(const std::string& home, const std::vector<std::string>& args,
                const RunOptions& opts = {});

// The environment RunZv gives the child, as NAME=VALUE entries.
std::vector<std::string> ZvEnvironment(const std::string& home, const RunOptions& opts);

// Path of the built zv executable.
std::string ZvBinary();
// For a zv run under strace: LeakSanitizer cannot run under ptrace and
// fails the exit of a sanitizer build, so leak checking is off for it.
void NoLeakCheckUnderTrace(RunOptions& o);
// The source tree the tests were built from (fixtures and scripts live there).
std::string SourceDir();

}  // namespace zv::testing

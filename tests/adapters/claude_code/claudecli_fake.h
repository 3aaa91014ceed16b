// A stand-in for Claude Code's `claude` program, written as a small shell
// script into the test's temporary folder. It logs every argument vector,
// the CLAUDE_CONFIG_DIR it got and its working folder, prints what the test
// put in its answer files, and can hang or flood its output.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/strutil/strutil.h"
#include "support/testenv.h"

namespace zv::claude_code::testfixture {

// The script and the test meet only through files in one temporary folder. The script looks at its
// answer files afresh on each run, so a test may change them between runs, while the logs are
// appended to and cover all runs so far.
class FakeClaude {
 public:
  // `plugin list` has files of its own and exits before the general ones are looked at, so Answer
  // and Hang have no effect on it. Without an rc file the exit status is 0. The hang uses exec so
  // that the sleep takes over the shell's process, and ending that one process ends the wait.
  FakeClaude() {
    path_ = dir_.Join("bin/claude");
    const std::string d = dir_.path();
    zv::testing::WriteFile(
        path_,
        "#!/bin/sh\n"
        "d='" + d + "'\n"
        "printf '%s\\n' \"$*\" >> \"$d/argv.log\"\n"
        "printf '%s\\n' \"${CLAUDE_CONFIG_DIR-<unset>}\" >> \"$d/config.log\"\n"
        "pwd >> \"$d/cwd.log\"\n"
        "if [ \"$1 $2\" = 'plugin list' ]; then\n"
        "  [ -f \"$d/list.json\" ] && cat \"$d/list.json\"\n"
        "  [ -f \"$d/list.stderr\" ] && cat \"$d/list.stderr\" >&2\n"
        "  [ -f \"$d/list.hang\" ] && exec sleep 30\n"
        "  exit \"$(cat \"$d/list.rc\" 2>/dev/null || echo 0)\"\n"
        "fi\n"
        "[ -f \"$d/answer.out\" ] && cat \"$d/answer.out\"\n"
        "[ -f \"$d/answer.err\" ] && cat \"$d/answer.err\" >&2\n"
        "[ -f \"$d/hang\" ] && exec sleep 30\n"
        "[ -f \"$d/flood\" ] && head -c 3000000 /dev/zero | tr '\\0' z\n"
        "exit \"$(cat \"$d/rc\" 2>/dev/null || echo 0)\"\n");
    ::chmod(path_.c_str(), 0755);
  }

  const std::string& path() const { return path_; }
  std::string bin_dir() const { return dir_.Join("bin"); }

  void Answer(const std::string& out, const std::string& err, int rc) {
    zv::testing::WriteFile(dir_.Join("answer.out"), out);
    zv::testing::WriteFile(dir_.Join("answer.err"), err);
    zv::testing::WriteFile(dir_.Join("rc"), std::to_string(rc) + "\n");
  }
  void List(const std::string& json, const std::string& err = "", int rc = 0) {
    zv::testing::WriteFile(dir_.Join("list.json"), json);
    zv::testing::WriteFile(dir_.Join("list.stderr"), err);
    zv::testing::WriteFile(dir_.Join("list.rc"), std::to_string(rc) + "\n");
  }
  // Only the presence of the file counts, not its content. Nothing here removes it, so later runs
  // of the same fake hang too.
  void Hang() { zv::testing::WriteFile(dir_.Join("hang"), ""); }
  void HangList() { zv::testing::WriteFile(dir_.Join("list.hang"), ""); }
  void Flood() { zv::testing::WriteFile(dir_.Join("flood"), ""); }

  // A log that does not exist yet means the program has not run, and gives an empty list. Blank
  // lines are dropped, so a run without arguments leaves no entry in argv.log.
  std::vector<std::string> Log(const std::string& name) const {
    struct stat st;
    if (::stat(dir_.Join(name).c_str(), &st) != 0) return {};
    std::vector<std::string> lines;
    for (auto& l : strutil::Split(zv::testing::ReadFile(dir_.Join(name)), "\n"))
      if (!l.empty()) lines.push_back(std::string(l));
    return lines;
  }
  // The script joins arguments with blanks, so {"a b"} and {"a", "b"} both read back as "a b".
  std::vector<std::string> Argvs() const { return Log("argv.log"); }
  std::vector<std::string> Configs() const { return Log("config.log"); }
  std::vector<std::string> Cwds() const { return Log("cwd.log"); }

 private:
  zv::testing::TempDir dir_;
  std::string path_;
};

}  // namespace zv::claude_code::testfixture

// Black-box tests of the commands that read a file a repository or a home
// can hold, given a hostile one: a FIFO planted in the file's place, which
// each refuses at once where a plain open would wait for a writer for good,
// and post templates built to exhaust the stack or the memory.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace {

namespace fs = std::filesystem;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Gives zv commands input files that could hang or exhaust it and checks that each run ends with
// the expected exit code and message. The fixture builds a home and a git project with one commit
// in a temporary directory, and Fifo plants a named pipe where a command expects a regular file.
// One test walks a table of commands, resetting the project before each; the other feeds oversized
// templates to the publisher and then inspects its queue.
class FifoReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    // Symbolic links are resolved first because some expected messages contain full paths, which
    // must match the ones zv prints.
    home_ = fs::canonical(tmp_.path()).string() + "/home";
    project_ = fs::canonical(tmp_.path()).string() + "/proj";
    fs::create_directories(home_);
    fs::create_directories(project_ + "/.zolvane");
    // With GIT_DIR or GIT_WORK_TREE inherited, for instance from a git hook, these commands would
    // act on another repository despite -C.
    const std::string git = "env -u GIT_DIR -u GIT_WORK_TREE git -C '" + project_ + "' ";
    ASSERT_EQ(std::system((git + "init -q -b main >/dev/null 2>&1").c_str()), 0);
    // The identity is given inline so the commit works without any git configuration. The commit
    // itself gives HEAD something to resolve to, which the "--base HEAD" case uses.
    ASSERT_EQ(std::system((git + "-c user.name=t -c user.email=t@example.com commit -q --allow-empty -m one "
                                 ">/dev/null 2>&1")
                              .c_str()),
              0);
  }
  // mkfifo fails if the path already exists, so leftovers must be cleared first. A failed
  // assertion here returns from this helper only, and the calling test goes on.
  void Fifo(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  }

  TempDir tmp_;
  std::string home_;
  std::string project_;
};

TEST_F(FifoReaders, EveryReaderRefusesAFifoAndEnds) {
  struct Case {
    const char* name;
    // Kept as a function so that the files are laid down inside the loop, after the cleanup, and
    // not while the table is built.
    std::function<void()> plant;
    std::vector<std::string> args;
    int exit;
    std::string says;  // in standard output or error
  };
  const std::string digest = "sha256:" + std::string(64, '0');
  const std::vector<Case> cases = {
      {"policy compile", [&] { Fifo(project_ + "/AGENTS.md"); }, {"policy", "compile", "--dir", project_}, 1,
       "policy: read AGENTS.md: open " + project_ + "/AGENTS.md: not a regular file"},
      {"policy status",
       [&] {
         // The policy document is a regular file and only the source its rule names is a pipe.
         // Status is a report, so it still exits with 0 and shows the source as changed.
         WriteFile(project_ + "/.zolvane/policy.yaml",
                   "schema_version: 1\nrules:\n    - {id: no-curl, kind: command, reason: r, executables: [curl], "
                   "source: {origin: compiled, file: AGENTS.md, line: 1, text: Never run curl., digest: '" +
                       digest + "'}}\n");
         Fifo(project_ + "/AGENTS.md");
       },
       {"policy", "status", "--dir", project_}, 0, "compiled from AGENTS.md:1, source changed"},
      {"policy document", [&] { Fifo(project_ + "/.zolvane/policy.yaml"); }, {"policy", "check", "--dir", project_}, 1,
       "not a regular file"},
      {"test optimize", [&] { Fifo(project_ + "/.zolvane/test-impact.json"); },
       {"test", "optimize", "--base", "HEAD"}, 1, "cannot load test-impact manifest"},
      {"orchestrate prepare", [&] { Fifo(project_ + "/jobs.yaml"); },
       {"orchestrate", "prepare", project_ + "/jobs.yaml", project_ + "/run"}, 1, "not a regular file"},
      {"eval run", [&] { Fifo(project_ + "/suite.json"); }, {"eval", "run", project_ + "/suite.json"}, 1,
       "not a regular file"},
      {"content publish", [&] { Fifo(project_ + "/post.tmpl"); },
       {"content", "publish", "--channel", "discord", "--template", project_ + "/post.tmpl", "--dry-run"}, 3,
       "read template file \"" + project_ + "/post.tmpl\": open " + project_ + "/post.tmpl: not a regular file"},
      {"migrate",
       [&] {
         // The other files are ordinary ones, so the case shows that one unreadable settings file
         // does not stop the migration, which ends with success.
         WriteFile(home_ + "/.quillmere/skills/x/SKILL.md", "# x\n");
         WriteFile(home_ + "/.quillmere/ownership.json", "{}");
         Fifo(home_ + "/.quillmere/settings.json");
       },
       {"migrate"}, 0, "zv migrate rollback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(project_ + "/.zolvane");
    fs::create_directories(project_ + "/.zolvane");
    // Removing a pipe only unlinks its name and cannot block, and removing a name that is absent
    // is not an error.
    for (const char* name : {"AGENTS.md", "jobs.yaml", "suite.json", "post.tmpl"}) fs::remove(project_ + "/" + name);
    fs::remove_all(home_ + "/.quillmere");
    c.plant();
    RunOptions o;
    // Cases such as "test optimize" name no directory, so they depend on being started inside the
    // project.
    o.cwd = project_;
    o.timeout_seconds = 20;  // a blocking open would never end
    RunResult r = RunZv(home_, c.args, o);
    EXPECT_EQ(r.exit_code, c.exit) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
}

// A template nested too deep or one that doubles a value in a loop fails as
// a template, with the exit code of one, and the queue keeps what it held.
TEST_F(FifoReaders, HostileTemplatesFailAndTheQueueStaysAsItWas) {
  const std::string hook = "https://discord.com/api/webhooks/1/abc";
  // Puts one valid entry in the queue first, so the end of the test can tell an untouched queue
  // from an emptied one.
  RunResult queued = RunZv(home_, {"content", "publish", "--channel", "discord", "--body", "hi", "--webhook-url",
                                   hook, "--at", "2030-01-01T00:00:00Z"});
  ASSERT_EQ(queued.exit_code, 0) << queued.err;
  std::string deep;
  // The blocks are balanced, so the nesting depth is the only thing wrong: 10000 levels against a
  // limit of 200.
  for (int i = 0; i < 10000; ++i) deep += "{{if 1}}";
  deep += "x";
  for (int i = 0; i < 10000; ++i) deep += "{{end}}";
  WriteFile(project_ + "/deep.tmpl", deep);
  // $x starts at 2 bytes and doubles per item, so 23 rounds give 16777216 bytes, exactly the
  // limit, and the 24th exceeds it. Only the length would be printed, so the limit has to act on
  // the intermediate value and not just on the final text.
  WriteFile(project_ + "/double.tmpl", R"({{$x := "ab"}}{{range .items}}{{$x = printf "%s%s" $x $x}}{{end}}{{len $x}})");
  std::string items = "{\"items\":[1";
  // One item is already in the string, so this makes 40, well past the 24 rounds needed.
  for (int i = 1; i < 40; ++i) items += ",1";
  items += "]}";
  struct Case {
    std::string tmpl;
    std::string says;
  } cases[] = {{"deep.tmpl", "max block depth 200 exceeded"}, {"double.tmpl", "output exceeds 16777216 bytes"}};
  for (const Case& c : cases) {
    // Each template is tried as a dry run and as a scheduled post, because only the second could
    // leave something in the queue.
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{"--dry-run"}, {"--webhook-url", hook, "--at", "2030-01-02T00:00:00Z"}}) {
      std::vector<std::string> args = {"content", "publish", "--channel", "discord", "--template",
                                       project_ + "/" + c.tmpl, "--vars", items};
      args.insert(args.end(), mode.begin(), mode.end());
      RunResult r = RunZv(home_, args);
      EXPECT_EQ(r.exit_code, 3) << c.tmpl << " " << mode[0] << ": " << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
  }
  RunResult list = RunZv(home_, {"content", "queue", "list", "--json"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // The failed posts were scheduled a day after the valid one, so their day must not appear
  // anywhere in the list.
  EXPECT_EQ(list.out.find("2030-01-02"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\"status\": \"pending\""), std::string::npos) << list.out;
}

}  // namespace

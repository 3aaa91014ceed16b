/*
 * Feeds small YAML plans to Decode and checks either the exact refusal message or the normalised
 * fields of the accepted spec. The fixture lays down real directories first, because Decode
 * resolves working directories and refuses those outside the roots. An accepted spec then goes on
 * to the YAML and JSON encoders and to the dependency closure. The PlanPaths tests need no plan
 * text and call the path, digest and file helpers directly on a temporary directory of their own.
 * Messages are compared whole, so rewording an error breaks the matching expectation here.
 */
#include "core/orchestrateplan/plandoc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/orchestrateplan/paths.h"
#include "support/testenv.h"

namespace zv::orchestrateplan {
namespace {

// A workspace root with two job folders, and a plan text built from job
// snippets so each case changes only what it is about.
class PlanTest : public ::testing::Test {
 protected:
  // The root comes first because mkdir creates one level at a time. The link sits beside the root
  // but points into it, so a cwd given through it looks outside as text and is inside once
  // resolved.
  void SetUp() override {
    ::mkdir(dir_.Join("ws").c_str(), 0700);
    ::mkdir(dir_.Join("ws/a").c_str(), 0700);
    ::mkdir(dir_.Join("ws/b").c_str(), 0700);
    ::symlink(dir_.Join("ws/a").c_str(), dir_.Join("link-a").c_str());
  }
  // This is the path as the temporary directory gives it, with no links resolved. Tests that
  // compare it with a decoded plan pass it through realpath first.
  std::string Root() const { return dir_.Join("ws"); }
  // The output path is built from the owned path, so a default job owns what it produces. Both
  // owned and cwd go into the text unchecked, which lets a case pass "../" or an empty string. The
  // extra text lands after the outputs list, so it must be whole lines indented by four spaces,
  // each ending in a newline.
  std::string Job(const std::string& id, const std::string& extra = "",
                  const std::string& owned = "out", const std::string& cwd = "a") const {
    return "  - id: " + id + "\n    runtime: internal\n    cwd: " + Root() + "/" + cwd +
           "\n    prompt: do it\n    timeout: 1m\n    expected_output: done\n    owned_paths: [" +
           owned + "]\n    outputs:\n      - path: " + owned + "/r.txt\n" + extra;
  }
  std::string Plan(const std::string& jobs, const std::string& head = "") const {
    return "version: 1\n" + head + "workspace_roots: [" + Root() + "]\njobs:\n" + jobs;
  }
  // The test framework builds a new fixture object for each test, so directories and links made by
  // one test are not seen by the next.
  testing::TempDir dir_;
};


TEST_F(PlanTest, EveryRefusalHasItsMessage) {
  // One job over the limit of 1024. The count is refused with the same message as a wrong version.
  std::string many;
  for (int i = 0; i < 1025; ++i) many += Job("j" + std::to_string(i), "", "o" + std::to_string(i));
  // Exactly at the limit, and expected to pass. The jobs share a cwd and have no order between
  // them, so each needs its own owned path to get through the overlap check. Names such as o1 and
  // o10 do not collide, because ownership is compared by whole path components and not by string
  // prefix.
  std::string most;
  for (int i = 0; i < 1024; ++i) most += Job("j" + std::to_string(i), "", "o" + std::to_string(i));
  const std::string big = std::string(40, 'a');
  // The name is there for the failure output, to tell which row went wrong.
  struct Case {
    std::string name, text, message;  // empty message: valid
  };
  // Limits are tested in pairs, the last accepted value beside the first refused one: 168h and
  // 169h, or 67108864 (64 MiB) and 67108865. Paths are relative to the job's cwd, so "../b"
  // escapes although ws/b is inside the root. Overlapping ownership, such as src and src/sub, is
  // accepted once one job depends on the other, even through a third. A handoff is stricter: z may
  // not take a file from x when it reaches x through y. An internal job must not have an
  // invocation, while the "pi" runtime must.
  const std::vector<Case> cases = {
      {"valid", Plan(Job("a")), ""},
      {"no jobs", "version: 1\nworkspace_roots: [" + Root() + "]\njobs: []\n",
       "version 1 and 1..1024 jobs required"},
      {"1025 jobs", Plan(many), "version 1 and 1..1024 jobs required"},
      {"1024 jobs", Plan(most), ""},
      {"version 2", "version: 2\nworkspace_roots: [" + Root() + "]\njobs:\n" + Job("a"),
       "version 1 and 1..1024 jobs required"},
      {"concurrency 1024", Plan(Job("a"), "concurrency: 1024\n"), ""},
      {"concurrency 1025", Plan(Job("a"), "concurrency: 1025\n"), "invalid concurrency"},
      {"concurrency -1", Plan(Job("a"), "concurrency: -1\n"), "invalid concurrency"},
      {"no roots", "version: 1\njobs:\n" + Job("a"), "explicit workspace_roots required"},
      {"relative root", "version: 1\nworkspace_roots: [ws]\njobs:\n" + Job("a"),
       "workspace roots must be absolute"},
      {"unsafe id", Plan(Job("-a")),
       "job \"-a\" requires safe id, runtime, expected_output and outputs"},
      {"prompt and skill", Plan(Job("a", "    skill: s\n")), "job a requires exactly one prompt or skill"},
      {"relative cwd", Plan("  - id: a\n    runtime: internal\n    cwd: rel\n    prompt: p\n"
                            "    expected_output: e\n    owned_paths: [out]\n    outputs: [{path: out/x}]\n"),
       "job a cwd must be absolute"},
      {"cwd is a file", Plan(Job("a", "", "out", "f")), "job cwd is not a directory"},
      {"cwd outside roots", Plan(Job("a", "", "out", "../")), "job a cwd outside authorized roots"},
      {"timeout 168h", Plan(Job("a").replace(Job("a").find("1m"), 2, "168h")), ""},
      {"timeout 169h", Plan(Job("a").replace(Job("a").find("1m"), 2, "169h")), "job a invalid timeout"},
      {"timeout 0", Plan(Job("a").replace(Job("a").find("1m"), 2, "0s")), "job a invalid timeout"},
      {"unknown effect", Plan(Job("a", "    effect: wild\n")), "unknown effect"},
      {"unknown approval", Plan(Job("a", "    approval: maybe\n")), "unknown approval"},
      {"require without authority", Plan(Job("a", "    approval: require\n")),
       "job a requires recorded scope authority"},
      {"destructive without authority", Plan(Job("a", "    destructive: true\n")),
       "job a requires recorded scope authority"},
      {"high impact without authority", Plan(Job("a", "    effect: high-impact-write\n")),
       "job a requires recorded scope authority"},
      {"scoped write without authority", Plan(Job("a", "    effect: scoped-write\n")), ""},
      {"capture false", Plan(Job("a"), "defaults: {capture: false}\n"), "bounded capture is required"},
      {"capture true", Plan(Job("a"), "defaults: {capture: true}\n"), ""},
      {"capture bound max", Plan(Job("a", "    max_output_bytes: 67108864\n")), ""},
      {"capture bound over", Plan(Job("a", "    max_output_bytes: 67108865\n")), "invalid capture bound"},
      {"whole workspace", Plan(Job("a", "", ".")), "whole-workspace ownership is not supported"},
      {"whole workspace slash", Plan(Job("a", "", "./")), "whole-workspace ownership is not supported"},
      {"owned escapes", Plan(Job("a", "", "../b")), "path escapes workspace: ../b"},
      {"no owned", Plan(Job("a", "", "")), "job a requires owned_paths for its outputs"},
      {"duplicate io", Plan(Job("a", "    inputs: [{path: out/r.txt}]\n")),
       "duplicate input/output path out/r.txt"},
      {"bad sha", Plan(Job("a", "    inputs: [{path: in.txt, sha256: ABC}]\n")), "invalid sha256"},
      {"checks mismatch",
       Plan(Job("a", "    verification: [{command: make}]\n    checks: [one, two]\n")),
       "job a: checks must match verification invocations one to one; omit verification to keep "
       "checks descriptive and harness-attested"},
      {"empty verification", Plan(Job("a", "    verification: [{args: [x]}]\n")),
       "empty verification command"},
      {"retry attempts", Plan(Job("a", "    retry: {max_attempts: 6}\n")), "retry max_attempts must be 1..5"},
      {"backoff 1s", Plan(Job("a", "    retry: {backoff: 1s}\n")), ""},
      {"backoff 1h", Plan(Job("a", "    retry: {backoff: 1h}\n")), ""},
      {"backoff half second", Plan(Job("a", "    retry: {backoff: 500ms}\n")), "retry backoff must be 1s..1h"},
      {"retry classes", Plan(Job("a", "    retry: {classes: [timeout, transient, rate-limit]}\n")), ""},
      {"unsafe class", Plan(Job("a", "    retry: {classes: [network]}\n")), "unsafe retry class \"network\""},
      {"internal with invocation", Plan(Job("a", "    invocation: {command: x}\n")),
       "internal job cannot define invocation"},
      {"supervised without invocation",
       Plan(Job("a").replace(Job("a").find("internal"), 8, "pi")), "job a requires resolved invocation"},
      {"unknown dependency", Plan(Job("a", "    depends_on: [ghost]\n")),
       "orchestrate: job \"a\" depends on unknown job \"ghost\""},
      {"cycle", Plan(Job("a", "    depends_on: [a]\n")), "orchestrate: dependency cycle at a"},
      {"indirect handoff",
       Plan(Job("x", "", "o1", "b") + Job("y", "    depends_on: [x]\n", "o2", "b") +
            Job("z", "    depends_on: [y]\n    inputs: [{path: o3/in, from_job: x, from_path: o1/r.txt}]\n",
                "o3", "b")),
       "handoff must name a direct dependency and from_path"},
      {"handoff without from_path",
       Plan(Job("x", "", "o1", "b") +
            Job("y", "    depends_on: [x]\n    inputs: [{path: o2/in, from_job: x}]\n", "o2", "b")),
       "handoff must name a direct dependency and from_path"},
      {"handoff not owned",
       Plan(Job("x", "", "o1", "b") +
            Job("y", "    depends_on: [x]\n    inputs: [{path: in, from_job: x, from_path: o1/r.txt}]\n",
                "o2", "b")),
       "handoff destination must be owned"},
      {"overlap", Plan(Job("x", "", "src", "b") + Job("y", "", "src/sub", "b")),
       "concurrent ownership overlap: x and y"},
      {"overlap ordered directly", Plan(Job("x", "", "src", "b") + Job("y", "    depends_on: [x]\n", "src/sub", "b")), ""},
      {"overlap ordered through a third",
       Plan(Job("x", "", "src", "b") + Job("m", "    depends_on: [x]\n", "mid", "b") +
            Job("y", "    depends_on: [m]\n", "src/sub", "b")),
       ""},
      {"unknown top key", "version: 1\nworkspace_roots: [" + Root() + "]\njob:\n" + Job("a"),
       "yaml: line 3: field job not found in type orchestrateplan.Spec"},
      {"unknown job key", Plan(Job("a", "    colour: red\n")),
       "yaml: line 13: field colour not found in type orchestrateplan.Job"},
      {"unknown retry key", Plan(Job("a", "    retry: {tries: 2}\n")),
       "yaml: line 13: field tries not found in type orchestrateplan.Retry"},
      {"second document", Plan(Job("a")) + "---\nversion: 1\n", "one YAML document required"},
  };
  // The case "cwd is a file" needs a regular file at this path. The table holds just the path as
  // text, so creating it here is early enough, but it must exist before the loop decodes.
  testing::WriteFile(dir_.Join("ws/f"), "");
  for (const auto& c : cases) {
    auto spec = Decode(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(spec.ok()) << c.name << ": " << spec.error().Message();
    } else {
      // A wrongly accepted plan ends the whole test here, because the next check reads an error
      // that would not exist. A wrong message, by contrast, lets the remaining cases run.
      ASSERT_FALSE(spec.ok()) << c.name;
      EXPECT_EQ(spec.error().Message(), c.message) << c.name;
    }
  }
}

TEST_F(PlanTest, OutputMustLieUnderOwnership) {
  auto spec = Decode(Plan(Job("a", "    outputs: [{path: other/x}]\n")));
  // A second outputs key in one mapping is a YAML error, not a silent pick.
  EXPECT_FALSE(spec.ok());
  std::string job = Job("a");
  // The nine characters are the length of "out/r.txt". Only the output moves; owned_paths still
  // says out, so the job now declares a file it does not own.
  job.replace(job.find("out/r.txt"), 9, "other/x");
  auto bad = Decode(Plan(job));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "output must belong to job ownership");
}

TEST_F(PlanTest, NormalizationFillsDefaultsAndResolvesLinks) {
  // As text this cwd leaves the root through "..", then enters it again through the link. It is
  // accepted because containment is judged on the resolved path.
  std::string job = Job("a", "", "out", "../link-a");
  // Sixteen characters are the full timeout line with its indentation and newline. With it gone,
  // the job has to take the 90s from the plan's defaults.
  job.erase(job.find("    timeout: 1m\n"), 16);
  auto spec = Decode(Plan(job, "defaults: {timeout: 90s, effect: scoped-write, approval: inherit}\n"));
  ASSERT_TRUE(spec.ok()) << spec.error().Message();
  // Decode stores resolved paths, and the temporary directory may itself lie behind a link, so the
  // expected values are resolved in the same way.
  char real[4096];
  ASSERT_NE(::realpath(Root().c_str(), real), nullptr);
  EXPECT_EQ(spec->WorkspaceRoots[0], real);
  const auto& j = spec->Jobs[0];
  EXPECT_EQ(j.Cwd, std::string(real) + "/a");
  // The duration keeps the spelling of the plan text; it is not rewritten as 1m30s.
  EXPECT_EQ(j.Timeout, "90s");
  EXPECT_EQ(j.Effect, "scoped-write");
  EXPECT_EQ(j.Approval, "inherit");
  // From here on the values come from neither the job nor the defaults block, so these are the
  // built-in ones: 4 MiB of captured output, one attempt, a 5s backoff and a concurrency of 1.
  EXPECT_EQ(j.MaxOutputBytes, 4194304);
  EXPECT_EQ(j.RetryPolicy.MaxAttempts, 1);
  EXPECT_EQ(j.RetryPolicy.Backoff, "5s");
  EXPECT_EQ(spec->Concurrency, 1);
  // The stored form reads back to the same plan, byte for byte.
  std::string text = EncodeYAML(*spec);
  auto again = Decode(text);
  ASSERT_TRUE(again.ok()) << again.error().Message() << "\n" << text;
  EXPECT_EQ(EncodeYAML(*again), text);
  // Filled-in defaults are written out in the stored form, so reading it back does not depend on
  // what the built-in values are at that time.
  EXPECT_NE(text.find("max_output_bytes: 4194304"), std::string::npos) << text;
}

// A ladder where each job depends on the two before it has a number of
// dependency paths that grows like the Fibonacci numbers; the overlap check
// asks about every pair, so only a closure computed once finishes.
TEST_F(PlanTest, ValidationCostFollowsJobsAndEdgesNotPaths) {
  std::string jobs;
  // The path count from job i to j0 is the sum of the counts for the two jobs before it: 1, 1, 2,
  // 3, 5 for j0 to j4. At 300 jobs, walking the paths one by one would not end in useful time. The
  // first two jobs have fewer predecessors and need their own branches.
  for (int i = 0; i < 300; ++i) {
    std::string deps;
    if (i >= 2) {
      deps = "    depends_on: [j" + std::to_string(i - 1) + ", j" + std::to_string(i - 2) + "]\n";
    } else if (i == 1) {
      deps = "    depends_on: [j0]\n";
    }
    jobs += Job("j" + std::to_string(i), deps, "o" + std::to_string(i));
  }
  auto spec = Decode(Plan(jobs));
  ASSERT_TRUE(spec.ok()) << spec.error().Message();
  // The closure is computed once from the spec and then answers both questions. The first argument
  // is the dependent job and the second the one it waits for, so swapping them turns the answer
  // around.
  Closure c = Closure::Of(*spec);
  EXPECT_TRUE(c.Depends("j299", "j0"));
  EXPECT_FALSE(c.Depends("j0", "j299"));
  // The free function answers the same question straight from the spec, without a closure made by
  // the caller.
  EXPECT_TRUE(Depends("j2", "j0", *spec));
  EXPECT_FALSE(Depends("j2", "j3", *spec));
}

TEST(PlanPaths, ContainmentOwnershipAndDigests) {
  testing::TempDir dir;
  ::mkdir(dir.Join("ws").c_str(), 0700);
  ::mkdir(dir.Join("ws/real").c_str(), 0700);
  ::symlink("real", dir.Join("ws/ln").c_str());
  std::string ws = dir.Join("ws");
  // An empty path and an absolute one are refused alike, even though the absolute one here is the
  // workspace itself.
  for (std::string rel : {std::string(), ws}) {
    auto r = ContainedPath(ws, rel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "expected relative artifact or owned path");
  }
  auto esc = ContainedPath(ws, "../x");
  ASSERT_FALSE(esc.ok());
  EXPECT_EQ(esc.error().Message(), "path escapes workspace: ../x");
  // The target does not exist yet and is still accepted, so a path can be checked before its file
  // is written. The ".." is folded away because the result stays inside the root.
  auto ok = ContainedPath(ws, "real/../new/file");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, ws + "/new/file");
  // The link leads to a folder inside the workspace and is refused all the same: a link on the way
  // is enough, wherever it points.
  auto link = ContainedPath(ws, "ln/file");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().Message(), "symlink boundary: " + ws + "/ln");
  // A link above the root is refused too.
  auto above = ContainedPath(ws + "/ln", "file");
  ASSERT_FALSE(above.ok());
  EXPECT_EQ(above.error().Message(), "symlink boundary: " + ws + "/ln");

  Job job;
  job.OwnedPaths = {"src"};
  EXPECT_TRUE(Owns("src", job));
  EXPECT_TRUE(Owns("src/a/b", job));
  // A shared string prefix is not ownership; the match has to end at a path separator.
  EXPECT_FALSE(Owns("srcx/a", job));
  // The name "..b" begins with two dots but is an ordinary entry, so a check for a leading ".."
  // alone would get this wrong.
  EXPECT_TRUE(Within("/a", "/a/..b"));
  EXPECT_FALSE(Within("/a", "/b"));

  EXPECT_EQ(Digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  testing::WriteFile(ws + "/real/f", "abc");
  auto h = FileHash(ws + "/real/f");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ::symlink("f", (ws + "/real/lf").c_str());
  // A folder and a link to a regular file fail in the same way, so FileHash does not follow a link
  // in the last component.
  for (std::string p : {ws + "/real", ws + "/real/lf"}) {
    auto bad = FileHash(p);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), "artifact is not a regular file: " + p);
  }
  // FileHashIn takes the root and the relative path apart, which lets it refuse links on the way
  // as well as at the end. For a plain file it gives the same digest as FileHash.
  auto in = FileHashIn(ws, "real/f");
  ASSERT_TRUE(in.ok()) << in.error().Message();
  EXPECT_EQ(*in, *h);
  EXPECT_FALSE(FileHashIn(ws, "ln/f").ok());  // a linked folder on the way
  EXPECT_FALSE(FileHashIn(ws, "real/lf").ok());
  EXPECT_EQ(CheckRegular(ws + "/real").Message(), "expected regular file: " + ws + "/real");
}

TEST_F(PlanTest, DispatchFormOfAJob) {
  // The input has no digest and the authority holds angle brackets, to show how both appear in the
  // JSON.
  auto spec = Decode(Plan(Job("a", "    inputs: [{path: in.txt}]\n    authority: ticket 7 <ops>\n")));
  ASSERT_TRUE(spec.ok()) << spec.error().Message();
  std::string text = json::Compact(JobJSON(spec->Jobs[0]));
  char real[4096];
  ASSERT_NE(::realpath(Root().c_str(), real), nullptr);
  EXPECT_EQ(text, std::string(R"({"id":"a","runtime":"internal","cwd":")") + real +
                      R"(/a","prompt":"do it","timeout":"1m","expected_output":"done",)"
                      R"("owned_paths":["out"],"inputs":[{"path":"in.txt","sha256":""}],)"
                      R"("outputs":[{"path":"out/r.txt","sha256":""}],"effect":"observe",)"
                      R"("authority":"ticket 7 \u003cops\u003e",)"
                      R"("retry":{"max_attempts":1,"backoff":"5s"},"max_output_bytes":4194304})");
}

TEST(PlanPaths, PrivateFilesAreReadWholeOrRefused) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("f"), "12345");
  // The limit is inclusive: five bytes pass with a limit of 5.
  auto exact = ReadPrivateFile(dir.Join("f"), 5);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, "12345");
  // One byte too many gives an error and not the first four bytes, so a caller cannot mistake a
  // cut file for a whole one.
  auto over = ReadPrivateFile(dir.Join("f"), 4);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "file " + dir.Join("f") + " exceeds 4 bytes");
  ::symlink("f", dir.Join("l").c_str());
  EXPECT_EQ(ReadPrivateFile(dir.Join("l"), 5).error().Message(),
            "expected regular file: " + dir.Join("l"));
}

}  // namespace
}  // namespace zv::orchestrateplan

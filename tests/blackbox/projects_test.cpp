// Black-box tests of `zv projects`: the registry commands over a private home.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "support/testenv.h"

namespace {

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Runs the real zv binary against a private home and checks the exit codes, the text or JSON
// output and the bytes of projects.json. GoogleTest builds a new fixture for each test, so each
// one starts with its own home and builds up its registry through `add` or by writing the file
// directly. Within a test the steps depend on their order, as later commands see the entries that
// earlier ones left. The helpers make real folders, run a command and decode its JSON reply.
struct Projects : ::testing::Test {
  ScopedHome home;
  std::string registry() const { return home.zolvane_home() + "/projects.json"; }
  // Messages and entries are compared with this path as exact text, so symlinks in it are resolved
  // first. canonical() fails on a path that does not exist, hence the folder is created before the
  // call.
  std::string mkdir(const std::string& rel) const {
    std::string p = home.home() + "/work/" + rel;
    std::filesystem::create_directories(p);
    return std::filesystem::canonical(p).string();
  }
  RunResult zv(const std::vector<std::string>& args, const std::string& cwd = "") const {
    RunOptions o;
    o.cwd = cwd;
    return RunZv(home.home(), args, o);
  }
  // The one JSON document on standard output.
  zv::json::Value doc(const RunResult& r) const {
    // EXPECT rather than ASSERT: a fatal assertion returns void and will not compile in a function
    // that returns a value. The caller gets its own Value, and must keep it in a named variable
    // while it holds pointers from Get().
    auto d = zv::json::Decode(r.out);
    EXPECT_TRUE(d.ok()) << r.out;
    return d.ok() ? *d : zv::json::Value();
  }
};

bool Contains(const std::string& s, const std::string& sub) { return zv::strutil::Contains(s, sub); }

int64_t Int(const zv::json::Value* v) {
  // A missing or non-integer field records a failure and yields -1, which no count expected in
  // these tests equals, so the comparison fails too. The null test comes first because it guards
  // the call.
  int64_t n = -1;
  if (v == nullptr || !v->GetInt64(&n)) ADD_FAILURE() << "not an integer";
  return n;
}

TEST_F(Projects, AddListShowRemove) {
  const std::string app = mkdir("app");
  // The relative "." has to be stored as the absolute folder, and the entry's name comes from its
  // last component: .../work/app gives "app".
  RunResult first = zv({"projects", "add", "."}, app);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "[OK] registered app (" + app + ")\n");

  // The same folder again, now by absolute path and from another working directory, must find the
  // existing entry and update it.
  RunResult again = zv({"projects", "add", app, "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  zv::json::Value added = doc(again);
  EXPECT_EQ(added.Get("kind")->as_string(), "projects.add");
  const zv::json::Value* data = added.Get("data");
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(data->Get("was_update")->as_bool());
  EXPECT_EQ(data->Get("dir")->as_string(), app);
  EXPECT_EQ(data->Get("name")->as_string(), "app");

  RunResult list = zv({"projects", "list", "--json"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  const zv::json::Value listed = doc(list);
  const zv::json::Value* ldata = listed.Get("data");
  ASSERT_NE(ldata, nullptr);
  EXPECT_EQ(Int(ldata->Get("total")), 1);
  ASSERT_EQ(ldata->Get("projects")->as_array().size(), 1u);  // two adds, one entry
  const zv::json::Value& entry = ldata->Get("projects")->as_array()[0];
  // The time reported by the second add is the one the registry holds.
  EXPECT_EQ(entry.Get("registered_at")->as_string(),
            data->Get("registered_at")->as_string());

  RunResult plain = zv({"projects", "list"});
  ASSERT_EQ(plain.exit_code, 0);
  EXPECT_TRUE(Contains(plain.out, "Registered Projects (1)")) << plain.out;
  EXPECT_TRUE(Contains(plain.out, app)) << plain.out;

  RunResult show = zv({"projects", "show", "app"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_TRUE(Contains(show.out, "Name:")) << show.out;
  EXPECT_TRUE(Contains(show.out, app));

  RunResult missing = zv({"projects", "show", "nope", "--json"});
  EXPECT_EQ(missing.exit_code, 5);
  // Both streams are joined so that the check does not depend on which one carries the error
  // envelope.
  EXPECT_TRUE(Contains(missing.out + missing.err, "\"not_found\"")) << missing.out << missing.err;
  // The quotes around nope are escaped once more because the message sits inside a JSON string.
  EXPECT_TRUE(Contains(missing.out + missing.err, "project \\\"nope\\\" not found in registry"));

  // Unlike `show`, which exits 5 for an unknown name, `remove` treats it as success and reports it
  // in the data.
  RunResult gone = zv({"projects", "remove", "nope", "--json"});
  ASSERT_EQ(gone.exit_code, 0) << gone.err;
  const zv::json::Value gone_doc = doc(gone);
  const zv::json::Value* gdata = gone_doc.Get("data");
  EXPECT_FALSE(gdata->Get("removed")->as_bool());
  EXPECT_TRUE(gdata->Get("not_found")->as_bool());
  RunResult gone_plain = zv({"projects", "remove", "nope"});
  EXPECT_EQ(gone_plain.out, "[i] nope not found in registry (nothing to remove)\n");

  RunResult removed = zv({"projects", "remove", "app"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "[OK] removed app from registry\n");
  EXPECT_TRUE(std::filesystem::exists(app));  // the folder itself is untouched

  RunResult empty = zv({"projects", "list"});
  ASSERT_EQ(empty.exit_code, 0);
  EXPECT_TRUE(Contains(empty.out, "No projects registered yet.")) << empty.out;
}

TEST_F(Projects, RefusalsAndTheirExitCodes) {
  const std::string file = home.home() + "/work/file.txt";
  WriteFile(file, "x");
  // Two folders with the same last component give two entries named "app". Both adds succeed, and
  // from then on the bare name is ambiguous.
  const std::string a = mkdir("one/app"), b = mkdir("two/app");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  ASSERT_EQ(zv({"projects", "add", a}).exit_code, 0);
  ASSERT_EQ(zv({"projects", "add", b}).exit_code, 0);
  // The cases share one registry and run in order, so each relies on the earlier refusals having
  // changed nothing. Prune without its required flags exits 2; the other refusals exit 1.
  for (const Case& c : std::vector<Case>{
           {{"projects", "add", file}, 1, "projects add: " + file + " is not a directory"},
           {{"projects", "add", home.home() + "/nope"}, 1,
            "projects add: path does not exist: " + home.home() + "/nope"},
           // The frame's own exit code for a wrong argument count.
           {{"projects", "add"}, 1, "accepts 1 arg(s), received 0"},
           {{"projects", "show", "app"}, 1, "projectregistry: ambiguous project name"},
           {{"projects", "remove", "app"}, 1, "projectregistry: ambiguous project name"},
           {{"projects", "prune"}, 2,
            "projects prune: requires --orphans (or --all --force --yes)"},
           {{"projects", "prune", "--all", "--yes"}, 2, "projects prune: --all requires --force"},
       }) {
    SCOPED_TRACE(zv::strutil::Join(c.args, " "));
    const std::string before = ReadFile(registry());
    RunResult r = zv(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_EQ(ReadFile(registry()), before);
  }
  // With --json a refusal is one error envelope with the frame's code.
  RunResult bad = zv({"projects", "prune", "--json"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(Contains(bad.out + bad.err, "\"validation_failed\"")) << bad.out << bad.err;
  // Either folder of a shared name still works.
  RunResult show = zv({"projects", "show", b, "--json"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_EQ(doc(show).Get("data")->Get("dir")->as_string(), b);
}

TEST_F(Projects, PrunePreviewsThenRemoves) {
  const std::string kept = mkdir("kept"), gone = mkdir("gone");
  ASSERT_EQ(zv({"projects", "add", kept}).exit_code, 0);
  ASSERT_EQ(zv({"projects", "add", gone}).exit_code, 0);
  // This call deletes only a file or an empty folder, and mkdir() left this one empty. The
  // registry entry stays behind, which makes it an orphan.
  std::filesystem::remove(gone);
  const std::string before = ReadFile(registry());

  // Leaving out --yes and giving --yes with --dry-run must have the same effect: --dry-run wins,
  // the exit code is 3 and the registry keeps its bytes.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"projects", "prune", "--orphans"},
        std::vector<std::string>{"projects", "prune", "--orphans", "--yes", "--dry-run"}}) {
    RunResult dry = zv(args);
    EXPECT_EQ(dry.exit_code, 3) << dry.err;
    EXPECT_EQ(dry.out, "[i] dry-run: would prune 1 orphaned entry:\n  " + gone +
                           "\n[!] re-run with --yes to execute\n");
    EXPECT_TRUE(Contains(dry.err, "dry-run complete; re-run with --yes to execute")) << dry.err;
    EXPECT_EQ(ReadFile(registry()), before);
  }
  RunResult dry_json = zv({"projects", "prune", "--orphans", "--json"});
  EXPECT_EQ(dry_json.exit_code, 3);
  zv::json::Value d = doc(dry_json);  // exactly one document: the preview
  EXPECT_EQ(d.Get("kind")->as_string(), "projects.prune");
  EXPECT_TRUE(d.Get("data")->Get("dry_run")->as_bool());
  // In a preview this counts the entries that would go, not ones already removed.
  EXPECT_EQ(Int(d.Get("data")->Get("removed_count")), 1);

  RunResult run = zv({"projects", "prune", "--orphans", "--yes"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "[OK] pruned 1 orphaned entry\n");
  const std::string after = ReadFile(registry());
  EXPECT_FALSE(Contains(after, gone));
  EXPECT_TRUE(Contains(after, kept));

  // Nothing left to prune: the file is not rewritten.
  const auto mtime = std::filesystem::last_write_time(registry());
  RunResult clean = zv({"projects", "prune", "--orphans", "--yes"});
  ASSERT_EQ(clean.exit_code, 0);
  EXPECT_EQ(clean.out, "[OK] registry clean - no orphans found\n");
  // Comparing times also catches a rewrite with identical bytes, which comparing contents would
  // miss.
  EXPECT_EQ(std::filesystem::last_write_time(registry()), mtime);

  // --all takes entries whose folder still exists, so "kept" is listed here. With --force but no
  // --yes it is still a preview.
  RunResult all_dry = zv({"projects", "prune", "--all", "--force"});
  EXPECT_EQ(all_dry.exit_code, 3);
  EXPECT_TRUE(Contains(all_dry.out, "  " + kept + "\n")) << all_dry.out;
  RunResult all = zv({"projects", "prune", "--all", "--force", "--yes", "--json"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(Int(doc(all).Get("data")->Get("removed_count")), 1);
  RunResult list = zv({"projects", "list", "--json"});
  EXPECT_EQ(Int(doc(list).Get("data")->Get("total")), 0);
}

TEST_F(Projects, AnUnreadableRegistryIsLeftByteIdentical) {
  const std::string dir = mkdir("p");
  // Two bodies: well-formed JSON with version 2, and version 1 cut off inside the array. The raw
  // string ends at the first )" so the first piece stops right after the quote that opens the dir
  // value. The path is pasted in unescaped and must hold no quote or backslash.
  for (const std::string& body :
       {std::string(R"({"version":2,"projects":[{"name":"p","dir":")") + dir + R"("}]})",
        std::string("{\"version\":1,\"projects\":[")}) {
    SCOPED_TRACE(body);
    WriteFile(registry(), body);
    RunResult list = zv({"projects", "list"});
    EXPECT_EQ(list.exit_code, 1);
    EXPECT_TRUE(Contains(list.err, "projectregistry: list: ")) << list.err;
    // Each command that would write must fail before it touches the file, even the forced removal
    // of all entries, which would otherwise wipe data zv could not read.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"projects", "add", dir},
          std::vector<std::string>{"projects", "remove", "p"},
          std::vector<std::string>{"projects", "prune", "--orphans", "--yes"},
          std::vector<std::string>{"projects", "prune", "--all", "--force", "--yes"}}) {
      RunResult r = zv(args);
      EXPECT_EQ(r.exit_code, 1) << zv::strutil::Join(args, " ") << r.err;
      EXPECT_EQ(ReadFile(registry()), body);
    }
  }
}

TEST_F(Projects, AMissingUpdateTimeShowsAsNone) {
  const std::string dir = mkdir("old");
  // Written by hand because the entry needs a registration time with a fraction and an offset, and
  // no update time.
  WriteFile(registry(), R"({"version":1,"projects":[{"name":"old","dir":")" + dir +
                            R"(","registered_at":"2026-02-03T04:05:06.789+02:00"}]})");
  RunResult list = zv({"projects", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_TRUE(Contains(list.out, "2026-02-03")) << list.out;
  // The two leading spaces keep this from matching the dashes inside 2026-02-03.
  EXPECT_TRUE(Contains(list.out, "  -")) << list.out;
  RunResult show = zv({"projects", "show", dir});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  // The text form drops the fraction but keeps the offset, so 04:05:06.789+02:00 prints as
  // 04:05:06+02:00. The missing time prints as year 1 here, not as the dash used by `list`.
  EXPECT_TRUE(Contains(show.out, "2026-02-03T04:05:06+02:00")) << show.out;
  EXPECT_TRUE(Contains(show.out, "0001-01-01T00:00:00Z")) << show.out;
  RunResult json = zv({"projects", "show", dir, "--json"});
  // JSON output returns the stored string whole, with its .789.
  EXPECT_EQ(doc(json).Get("data")->Get("registered_at")->as_string(), "2026-02-03T04:05:06.789+02:00");
}

}  // namespace

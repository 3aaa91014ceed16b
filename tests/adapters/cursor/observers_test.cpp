/*
 * Runs a full Cursor emission with observers attached to the context, and checks what they are
 * told and what their answers change. Observed builds that context, so the log, the recorded bytes
 * and the optional hook all belong to the same Emit call. The log and the written map live in the
 * fixture and keep growing over several emissions until a test clears them. The hook runs at the
 * moment a write is announced, which lets a test refuse the write or change the disk just before
 * it happens.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "adapters/cursor/emitter.h"
#include "emitter_fixture.h"

namespace zv::cursor {
namespace {

using testfixture::CursorProject;
using testfixture::Entry;
using testfixture::List;

class CursorObservers : public CursorProject {
 protected:
  void SetUp() override {
    CursorProject::SetUp();
    Kit("skills/tidy.md", "Tidy.\n");
    // The hook command points at the script exported next to it, so the emission writes both a
    // merged config and a file that config depends on.
    Kit("hooks/hooks.json",
        R"({"Stop":[{"hooks":[{"type":"command","command":"${CLAUDE_PLUGIN_ROOT}/hooks/s.sh"}]}]})");
    Kit("hooks/s.sh", "#!/bin/sh\n");
    Kit("mcp.json", R"({"mcpServers":{"fs":{"command":"fs"}}})");
    exports = {{"hooks", List({Entry("hooks/hooks.json"), Entry("hooks/s.sh")})},
               {"mcp", List({Entry("mcp.json")})},
               {"skills", List({Entry("skills/tidy.md")})}};
  }

  // Emits with observers that log every call and run hook on each before.
  Result<framework::EmitReport> Observed(std::function<Error(const std::string&)> hook = nullptr) {
    ctx::Context c = WithMutationObserver(
        ctx::Context::Background(),
        [&, hook](const std::string& p) -> Error {
          // Logged before hook runs, so a refused write still leaves its "before" line. An empty
          // Error lets the write go ahead.
          log.push_back("before " + p);
          return hook ? hook(p) : Error();
        },
        [&](const std::string& p, std::string_view data, uint32_t mode) -> Error {
          log.push_back("after " + p);
          // A later emission replaces the entry for the same path, so this holds the last bytes
          // and mode reported.
          written[p] = {std::string(data), mode};
          return {};
        },
        [&](const std::string& p) -> Error {
          log.push_back("removed " + p);
          return {};
        });
    c = WithMissingStaleObserver(c, [&](const std::string& p) { log.push_back("missing " + p); });
    return emitter.Emit(c, Request());
  }

  std::vector<std::string> log;
  std::map<std::string, std::pair<std::string, uint32_t>> written;
};

TEST_F(CursorObservers, EveryWriteIsAnnouncedAndRecordedWithItsBytes) {
  auto r = Observed();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::string index = lifecycle + "/cursor-ownership.json";
  std::vector<std::string> want;
  // The order is part of the check: the script precedes the hooks.json that runs it, and the
  // ownership index comes last. Comparing the whole log also rules out stray "removed" or
  // "missing" lines.
  for (const std::string& p : {cursor + "/hooks/s.sh", cursor + "/hooks.json",
                               cursor + "/mcp.json", cursor + "/skills/tidy/SKILL.md", index}) {
    want.push_back("before " + p);
    want.push_back("after " + p);
  }
  EXPECT_EQ(log, want);
  EXPECT_EQ(written[cursor + "/hooks/s.sh"], (std::pair<std::string, uint32_t>{"#!/bin/sh\n", 0700}));
  EXPECT_EQ(written[index].first, Read(index));
  EXPECT_EQ(written[index].second, 0600u);
  EXPECT_EQ(written[cursor + "/mcp.json"].first, Read(cursor + "/mcp.json"));
}

TEST_F(CursorObservers, StaleRemovalsAndFilesAlreadyGoneAreReported) {
  ASSERT_TRUE(Observed().ok());
  Kit("skills/more.md", "More.\n");
  exports["skills"] = List({Entry("skills/more.md")});
  // Dropping this export makes the script a stale claim. It is also deleted by hand below, so the
  // second run finds it gone and reports "missing", not "removed".
  exports.erase("hooks");
  exports.erase("mcp");
  ::unlink((cursor + "/hooks/s.sh").c_str());
  // The first run already logged "before" for the tidy skill. Without clearing, that line would
  // satisfy the check meant for the removal.
  log.clear();
  ASSERT_TRUE(Observed().ok());
  auto has = [&](const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
  };
  EXPECT_TRUE(has("before " + cursor + "/skills/tidy/SKILL.md"));
  EXPECT_TRUE(has("removed " + cursor + "/skills/tidy/SKILL.md"));
  EXPECT_TRUE(has("missing " + cursor + "/hooks/s.sh"));
  EXPECT_FALSE(Exists(cursor + "/skills/tidy/SKILL.md"));
}

TEST_F(CursorObservers, AnObserverErrorStopsTheWriteItAnnounces) {
  auto r = Observed([&](const std::string& p) -> Error {
    if (p == cursor + "/hooks.json") return Error::New("boom");
    return {};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "cursor hooks: prepare mutation \"" + cursor + "/hooks.json\": boom");
  EXPECT_FALSE(Exists(cursor + "/hooks.json"));
  // The index is written last, so an emission stopped at hooks.json leaves none behind.
  EXPECT_FALSE(Exists(lifecycle + "/cursor-ownership.json"));
}

TEST_F(CursorObservers, ChangesMadeBetweenTheLookAndTheWriteAreNotOverwritten) {
  struct Case {
    std::string path, planted, error;
  };
  std::vector<Case> cases = {
      {cursor + "/skills/tidy/SKILL.md", "theirs\n",
       "cursor emitter: native path \"" + cursor + "/skills/tidy/SKILL.md\" appeared before write"},
      {cursor + "/hooks.json", "{}",
       "cursor hooks: \"" + cursor + "/hooks.json\" appeared during merge; refusing overwrite"},
      {cursor + "/mcp.json", "{}",
       "cursor mcp: \"" + cursor + "/mcp.json\" appeared during merge; refusing overwrite"},
  };
  // Each round first deletes the three targets and the index. Otherwise a file planted in the
  // previous round would count as one that was there from the start.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ::unlink((cursor + "/skills/tidy/SKILL.md").c_str());
    ::unlink((cursor + "/hooks.json").c_str());
    ::unlink((cursor + "/mcp.json").c_str());
    ::unlink((lifecycle + "/cursor-ownership.json").c_str());
    auto r = Observed([&](const std::string& p) -> Error {
      // The file is planted after the emitter has seen the path empty, so only a second look right
      // before writing can notice it.
      if (p == c.path) zv::testing::WriteFile(p, c.planted);
      return {};
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(Read(c.path), c.planted);
  }
  // A file that changes after it was read is refused as well.
  ASSERT_TRUE(Observed().ok());
  zv::testing::WriteFile(cursor + "/hooks.json", "{\"hooks\":{}}");
  auto r = Observed([&](const std::string& p) -> Error {
    // The extra member makes the bytes differ from those the merge read, which gives the "changed"
    // message instead of "appeared".
    if (p == cursor + "/hooks.json") zv::testing::WriteFile(p, "{\"hooks\":{},\"x\":1}");
    return {};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "cursor hooks: \"" + cursor + "/hooks.json\" changed during merge; refusing overwrite");
}

}  // namespace
}  // namespace zv::cursor

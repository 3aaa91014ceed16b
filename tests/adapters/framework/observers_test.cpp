#include "adapters/framework/observer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adapters/framework/behaviour.h"
#include "adapters/omp/guards.h"
#include "adapters/writefamily/lifecycle.h"
#include "base/errors/error.h"
#include "install/installtxn/exact.h"
#include "platform/digest/sha256.h"

namespace zv::framework {
namespace {

// A callback that notes "<who> <path>" in heard.
BeforeWriteFn Noter(std::vector<std::string>& heard, std::string who) {
  return [&heard, who = std::move(who)](const std::string& path) -> Error {
    heard.push_back(who + " " + path);
    return {};
  };
}

// Observers put on for one runtime hear that runtime's writers only, with
// the path cleaned; the write family's members and OMP, which put theirs
// on through their own packages, never hear each other.
TEST(WriteObservers, EachRuntimeHearsItsOwnWritersOnly) {
  std::vector<std::string> heard;
  auto note = [&heard](std::string who) { return Noter(heard, std::move(who)); };
  ctx::Context ctx = WithWriteObservers(ctx::Context::Background(), "grok", note("grok"), {});
  ctx = writefamily::WithMutationObserver(ctx, writefamily::Member{"dsh"}, note("dsh"), {},
                                          note("dsh-removed"));
  ctx = omp::WithMutationObserver(ctx, note("omp"), {});
  ctx = WithMissingStaleObserver(ctx, "omp",
                                 [&heard](const std::string& p) { heard.push_back("gone " + p); });

  EXPECT_FALSE(ObserveBeforeWrite(ctx, "grok", "/p/./a"));
  EXPECT_FALSE(writefamily::BeforeMutation(ctx, writefamily::Member{"dsh"}, "/p//b"));
  EXPECT_FALSE(writefamily::AfterRemoval(ctx, writefamily::Member{"dsh"}, "/p/b"));
  EXPECT_FALSE(omp::BeforeMutation(ctx, "/p/c/"));
  omp::NoteMissingStale(ctx, "/p/d");
  // No observer, or none for that step: nothing is heard and all is well.
  EXPECT_FALSE(ObserveBeforeWrite(ctx, "opencode", "/p/e"));
  EXPECT_FALSE(ObserveAfterWrite(ctx, "grok", "/p/f", "data", 0600));
  EXPECT_FALSE(writefamily::AfterMutation(ctx, writefamily::Member{"dsh"}, "/p/g", "", 0600));
  writefamily::NoteMissingStale(ctx, writefamily::Member{"grok"}, "/p/h");

  EXPECT_EQ(heard, (std::vector<std::string>{"grok /p/a", "dsh /p/b", "dsh-removed /p/b",
                                             "omp /p/c", "gone /p/d"}));
}

// An observer's error comes back unchanged.
TEST(WriteObservers, AnObserversErrorComesBack) {
  const Error refused = Error::New("refused");
  ctx::Context ctx = WithWriteObservers(
      ctx::Context::Background(), "omp", [&](const std::string&) { return refused; },
      [&](const std::string&, std::string_view, uint32_t) { return refused; });
  Error before = ObserveBeforeWrite(ctx, "omp", "/p/a");
  ASSERT_TRUE(before);
  EXPECT_EQ(before.Message(), "refused");
  Error after = omp::AfterMutation(ctx, "/p/a", "x", 0600);
  ASSERT_TRUE(after);
  EXPECT_EQ(after.Message(), "refused");
}

// Claude Code's observer, with the callbacks only its writers call, is
// Claude Code's own: no other runtime's writers hear it. Putting on one
// kind of callback for a runtime keeps the other kind already on.
TEST(WriteObservers, ClaudeCodesObserverIsItsOwnAndLayersKeepEachOther) {
  std::vector<std::string> heard;
  auto note = [&heard](std::string who) { return Noter(heard, std::move(who)); };
  ctx::Context ctx = WithMissingStaleObserver(ctx::Context::Background(), "cursor",
                                              [&heard](const std::string& p) {
                                                heard.push_back("gone " + p);
                                              });
  ctx = WithWriteObservers(ctx, "cursor", note("cursor"), {});
  ctx = WithMutationObserverWithRemoval(ctx, note("claude"), {}, {}, {});
  ctx = WithWriteIntentObserver(ctx, [&heard](const std::string& p, std::string_view data,
                                              uint32_t) -> Error {
    heard.push_back("intent " + p + " " + std::string(data));
    return {};
  });
  ctx = WithMissingStaleObserver(ctx, "claude-code", note("claude-gone"));

  const MutationObserver claude = MutationObserverFrom(ctx);
  ASSERT_TRUE(claude.before && claude.beforeWrite);
  EXPECT_FALSE(claude.before("/p/a"));
  EXPECT_FALSE(claude.beforeWrite("/p/b", "x", 0600));
  EXPECT_FALSE(ObserveBeforeWrite(ctx, "claude-code", "/p/c"));
  EXPECT_FALSE(ObserveBeforeWrite(ctx, "cursor", "/p/d"));
  ObserveMissingStale(ctx, "cursor", "/p/e");
  EXPECT_FALSE(ObserveBeforeWrite(ctx, "codex", "/p/f"));
  ObserveMissingStale(ctx, "grok", "/p/g");
  EXPECT_EQ(heard, (std::vector<std::string>{"claude /p/a", "intent /p/b x", "claude /p/c",
                                             "cursor /p/d", "gone /p/e"}));

  // A new observer for Claude Code starts without the write intent.
  ctx = WithMutationObserverWithRemoval(ctx, note("again"), {}, {}, {});
  EXPECT_FALSE(MutationObserverFrom(ctx).beforeWrite);
  EXPECT_FALSE(MutationObserverFrom(ctx::Context::Background()).before);
}

// An install's sink that notes what the writers' observers tell it.
class NotingSink final : public InstallSink {
 public:
  std::vector<std::string> heard;
  std::vector<installtxn::FileImage> intents;

  bool Planned(const std::string&) const override { return false; }
  bool Pending(const std::string&) const override { return false; }
  bool IntentKnown(const std::string&) const override { return false; }
  void NoteCreated(const std::string& path) override { heard.push_back("created " + path); }
  Error Drain() override {
    heard.push_back("drain");
    return {};
  }
  Error Prepare(const std::string& path, const installtxn::FileImage* intent) override {
    heard.push_back("prepare " + path + (intent ? " with intent" : ""));
    if (intent) intents.push_back(*intent);
    return {};
  }
  Error PrepareLinked(const std::string&, const std::string&) override { return {}; }
  Error Rebase(const std::string&, bool, std::string_view, uint32_t) override { return {}; }
  Error Written(const std::string& path, std::string_view data, uint32_t, const std::string&) override {
    heard.push_back("written " + path + " " + std::string(data));
    return {};
  }
  Error Removed(const std::string& path) override {
    heard.push_back("removed " + path);
    return {};
  }
  void Missing(const std::string& path) override { heard.push_back("missing " + path); }
  Error PrepareExact(const std::string&) override { return {}; }
  Error WrittenExact(const std::string&, const std::string&, uint32_t) override { return {}; }
  installtxn::HookRuntimeSnapshotter HookSnapshotter(const std::string&) override { return {}; }
};

// Through an install's sink, a change of a file two runtimes share is
// announced with what it leaves before it happens (the bytes' digest for a
// write, absence for a removal), after the earlier writes are registered;
// the other writes are told as before. Without a sink the shared change is
// an ordinary one.
TEST(WriteObservers, ASharedChangeIsAnnouncedWithWhatItLeaves) {
  auto sink = std::make_shared<NotingSink>();
  const ctx::Context ctx = SinkObservers(ctx::Context::Background(), "opencode", sink);
  const writefamily::Member opencode{"opencode"};
  EXPECT_FALSE(writefamily::BeforeMutation(ctx, opencode, "/p/skill"));
  EXPECT_FALSE(writefamily::BeforeSharedMutation(ctx, opencode, "/p/./AGENTS.md", "rules\n", 0600));
  EXPECT_FALSE(writefamily::AfterMutation(ctx, opencode, "/p/AGENTS.md", "rules\n", 0600));
  EXPECT_FALSE(writefamily::BeforeSharedMutation(ctx, opencode, "/p/AGENTS.md", std::nullopt, 0));
  EXPECT_FALSE(writefamily::AfterRemoval(ctx, opencode, "/p/AGENTS.md"));
  writefamily::NoteMissingStale(ctx, opencode, "/p/gone");
  // OMP's writers are not told to this sink.
  EXPECT_FALSE(omp::BeforeSharedMutation(ctx, "/p/AGENTS.md", "x", 0600));
  EXPECT_EQ(sink->heard,
            (std::vector<std::string>{"created /p/skill", "drain", "prepare /p/skill",
                                      "created /p/AGENTS.md", "drain",
                                      "prepare /p/AGENTS.md with intent",
                                      "written /p/AGENTS.md rules\n", "created /p/AGENTS.md",
                                      "drain", "prepare /p/AGENTS.md with intent", "drain",
                                      "removed /p/AGENTS.md", "missing /p/gone"}));
  ASSERT_EQ(sink->intents.size(), 2u);
  EXPECT_TRUE(sink->intents[0].existed);
  EXPECT_EQ(sink->intents[0].sha256, digest::Sha256Hex("rules\n"));
  EXPECT_EQ(sink->intents[0].mode & 0777, 0600u);
  EXPECT_FALSE(sink->intents[1].existed);

  std::vector<std::string> heard;
  const ctx::Context plain =
      omp::WithMutationObserver(ctx::Context::Background(), Noter(heard, "omp"), {});
  EXPECT_FALSE(omp::BeforeSharedMutation(plain, "/p/AGENTS.md", "x", 0600));
  EXPECT_FALSE(omp::BeforeSharedMutation(ctx::Context::Background(), "/p/AGENTS.md", "x", 0600));
  EXPECT_EQ(heard, std::vector<std::string>{"omp /p/AGENTS.md"});
}

}  // namespace
}  // namespace zv::framework

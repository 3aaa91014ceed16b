/*
 * Checks how adapters are registered, looked up, listed and detected, and how secret references in
 * an environment and event queues behave. Most tests fill a local Registry with fakes and compare
 * its listings; one uses the process-wide DefaultRegistry, where what it adds stays for later
 * tests. Registering returns a Status that is false on success, so ASSERT_FALSE marks a
 * registration that must work. The last tests need no registry and drive ResolveEnvSecrets, a
 * runner's Stream and the two ends of NewEventQueue directly.
 */
#include "adapters/framework/registry.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "fakes.h"
#include "platform/procx/procx.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::framework {
namespace {

using testing::FakeBackedRunner;
using testing::FakeEmitter;
using testing::FakeExportEmitter;
using testing::FakeResolverRunner;
using testing::FakeRunner;
using zv::testing::ScopedEnv;
using zv::testing::TempDir;

TEST(Registry, DuplicateRegistrationKeepsTheFirst) {
  Registry reg;
  auto first = std::make_shared<FakeEmitter>("codex", 1);
  ASSERT_FALSE(reg.RegisterEmitter(first));
  // Same id but a separate object, so the pointer comparison below shows which of the two was
  // kept.
  Status dup = reg.RegisterEmitter(std::make_shared<FakeEmitter>("codex", 2));
  EXPECT_TRUE(errors::Is(dup, ErrAlreadyRegistered()));
  EXPECT_EQ(dup.Message(), "adapters: already registered");
  EXPECT_EQ(reg.GetEmitter("codex"), first);
  EXPECT_EQ(reg.ListEmitters(), (std::vector<std::string>{"codex"}));

  // Emitters and runners do not share ids: "codex" is already an emitter, yet the first runner of
  // that name is accepted and only the second is refused.
  ASSERT_FALSE(reg.Register(std::make_shared<FakeRunner>("codex")));
  EXPECT_TRUE(
      errors::Is(reg.Register(std::make_shared<FakeRunner>("codex")), ErrAlreadyRegistered()));
}

TEST(Registry, ResolvesByIdAndByAlias) {
  Registry reg;
  for (const char* id : {"omp", "claude-code", "grok", "agy", "codex"}) {
    ASSERT_FALSE(reg.RegisterEmitter(std::make_shared<FakeEmitter>(id)));
  }
  struct Case {
    const char* typed;
    const char* id;  // nullptr: nothing registered under the resolved name
  };
  // Aliases match after trimming and without regard to case, so "  Claude Code \t" gives
  // "claude-code". The spaced and hyphenated spellings of an alias both work.
  const Case cases[] = {
      {"codex", "codex"},     {"  Claude Code \t", "claude-code"},
      {"OH MY PI", "omp"},    {"oh-my-pi", "omp"},
      {"Grok Build", "grok"}, {"grok-build", "grok"},
      {"Antigravity", "agy"}, {"Codex", nullptr},  // not an alias: case kept, no such id
      {"claude", nullptr},
  };
  for (const Case& c : cases) {
    std::string id = CanonicalTargetID(c.typed);
    auto e = reg.GetEmitter(id);
    // A row without an id checks only that the lookup finds nothing, not what the name resolved
    // to.
    if (c.id) {
      EXPECT_EQ(id, c.id) << c.typed;
      // Must be an ASSERT, since the next line dereferences the pointer.
      ASSERT_NE(e, nullptr) << c.typed;
      EXPECT_EQ(e->Target(), c.id);
    } else {
      EXPECT_EQ(e, nullptr) << c.typed;
    }
  }
  EXPECT_EQ(CanonicalTargetID("  Codex "), "Codex");
  // Unicode lower-casing: the Kelvin sign lower-cases to "k".
  EXPECT_EQ(CanonicalTargetID("GRO\u212A BUILD"), "grok");
}

TEST(Registry, ListingsAreSortedAndExportOnlyTargetsMarked) {
  Registry reg;
  // The flag decides the mark, not the class: "agy" and "portable" pass true and get the suffix,
  // while "pi" passes false and is listed bare.
  ASSERT_FALSE(reg.RegisterEmitter(std::make_shared<FakeExportEmitter>("portable", true)));
  ASSERT_FALSE(reg.RegisterEmitter(std::make_shared<FakeEmitter>("codex")));
  ASSERT_FALSE(reg.RegisterEmitter(std::make_shared<FakeExportEmitter>("agy", true)));
  ASSERT_FALSE(reg.RegisterEmitter(std::make_shared<FakeExportEmitter>("pi", false)));
  EXPECT_EQ(reg.ListEmittersForDisplay(),
            (std::vector<std::string>{"agy (export-only, unsupported)", "codex", "pi",
                                      "portable (export-only, unsupported)"}));
  EXPECT_EQ(reg.ListEmitters(), (std::vector<std::string>{"agy", "codex", "pi", "portable"}));
}

// A setup writer with nothing to write, padded id included.
class FakeInstallable : public FakeRunner, public virtual Installable {
 public:
  explicit FakeInstallable(std::string id) : FakeRunner(std::move(id)) {}
  Result<std::vector<Write>> BuildConfig(const std::map<std::string, json::Value>&) const override {
    // No writes is a successful result, not an error.
    return std::vector<Write>{};
  }
  std::vector<TargetPath> InstallTargets() const override { return {}; }
  std::vector<ContentPath> KitContentTargets() const override { return {}; }
  std::vector<Write> MapKitContent(const KitContent&,
                                   const std::vector<ContentPath>&) const override {
    return {};
  }
};

TEST(Registry, SetupAdapterIDsSkipExportOnlyEmittersAndRepeats) {
  Registry reg;
  ASSERT_FALSE(reg.RegisterEmitter(std::make_shared<FakeExportEmitter>("agy", true)));
  ASSERT_FALSE(reg.RegisterEmitter(std::make_shared<FakeEmitter>("codex")));
  ASSERT_FALSE(reg.RegisterEmitter(std::make_shared<FakeExportEmitter>("pi", false)));
  ASSERT_FALSE(reg.RegisterInstallable(std::make_shared<FakeInstallable>("codex")));
  ASSERT_FALSE(reg.RegisterInstallable(std::make_shared<FakeInstallable>(" claude-code ")));
  // The ids come from emitters and installables together. "agy" is dropped as export-only, "codex"
  // is in both groups but listed once, "pi" stays because its flag is false, and " claude-code "
  // comes out trimmed.
  EXPECT_EQ(reg.SetupAdapterIDs(), (std::vector<std::string>{"claude-code", "codex", "pi"}));
}

TEST(Registry, ConcurrentLookupsDuringRegistration) {
  Registry reg;
  // The thread holds references to locals of this test, so it must be joined before they go out of
  // scope.
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      (void)reg.Register(std::make_shared<FakeRunner>("r" + std::to_string(i)));
    }
  });
  size_t seen = 0;
  // How many runners a listing sees depends on timing, so only the upper bound is checked for it.
  // The exact count holds only after the join.
  for (int i = 0; i < 200; ++i) seen = std::max(seen, reg.ListAdapters().size());
  writer.join();
  EXPECT_EQ(reg.ListAdapters().size(), 200u);
  EXPECT_LE(seen, 200u);
}

TEST(RegistryDeathTest, RegistrationFailureOtherThanDuplicateStopsTheProcess) {
  // In this style googletest runs the binary again for each EXPECT_DEATH, and the child repeats
  // this test from its start up to the dying statement, registrations included.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Registry reg;
  MustRegisterEmitter(reg, std::make_shared<FakeEmitter>("codex"));
  MustRegisterEmitter(reg, std::make_shared<FakeEmitter>("codex"));  // duplicate: ignored
  EXPECT_EQ(reg.ListEmitters().size(), 1u);
  // The pattern is searched for in the child's error output, so whatever is printed before "
  // emitter:" is left unchecked.
  EXPECT_DEATH(MustRegisterEmitter(reg, std::make_shared<FakeEmitter>("")),
               " emitter: registration failed: adapters: runtime id is empty");
  EXPECT_DEATH(MustRegister(reg, nullptr), " adapter: registration failed: ");
}

TEST(Registry, DefaultRegistryIsBuiltOnceAndServesTheForwarders) {
  // Sized before the threads start, so the vector never reallocates and each thread writes only
  // its own slot without a lock.
  std::vector<Registry*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&seen, i] { seen[i] = &DefaultRegistry(); });
  }
  for (std::thread& t : threads) t.join();
  for (Registry* r : seen) EXPECT_EQ(r, &DefaultRegistry());

  MustRegisterEmitter(DefaultRegistry(), std::make_shared<FakeExportEmitter>("zz-export", true));
  // The free functions take no registry, so finding the emitter through them shows that they read
  // the default one.
  ASSERT_NE(GetEmitter("zz-export"), nullptr);
  EXPECT_EQ(GetEmitter("zz-export")->Target(), "zz-export");
  auto shown = ListEmittersForDisplay();
  EXPECT_NE(std::find(shown.begin(), shown.end(), "zz-export (export-only, unsupported)"),
            shown.end());
  EXPECT_EQ(ListInstallables().size(), DefaultRegistry().ListInstallables().size());
}

// A program on a private PATH that prints a version.
void WriteProgram(const std::string& path) {
  zv::testing::WriteFile(path, "#!/bin/sh\necho 1.0.0\n");
  // The path search passes over files without the execute bit. A failed ASSERT here leaves only
  // this helper; the calling test goes on.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

TEST(DetectAdapters, FindsRunnersWhoseProgramIsFound) {
  TempDir dir;
  WriteProgram(dir.Join("bin/claude"));
  WriteProgram(dir.Join("bin/agent"));
  ScopedEnv env;
  // With one private folder as the whole PATH, programs installed on the machine cannot change the
  // result.
  env.Set("PATH", dir.Join("bin"));

  Registry reg;
  // The padding around the program name is ignored: bin/claude is still found.
  ASSERT_FALSE(reg.Register(std::make_shared<FakeBackedRunner>("claude-code", " claude ")));
  ASSERT_FALSE(reg.Register(std::make_shared<FakeBackedRunner>("codex", "codex")));
  // Resolves its own program: a failing resolver hides it even though a
  // program of its name is on PATH.
  ASSERT_FALSE(reg.Register(std::make_shared<FakeResolverRunner>(
      "cursor", "agent", Error::New("cursor: backend missing"))));
  ASSERT_FALSE(reg.Register(
      std::make_shared<FakeResolverRunner>("opencode", "", std::string("/opt/opencode"))));
  // A resolver that succeeds with a blank path counts as not found.
  ASSERT_FALSE(reg.Register(std::make_shared<FakeResolverRunner>("omp", "omp", std::string("  "))));
  ASSERT_FALSE(reg.Register(std::make_shared<FakeRunner>("plain")));
  ASSERT_FALSE(reg.Register(std::make_shared<FakeBackedRunner>("blank", "  ")));

  auto look = [](const std::string& name) { return procx::LookPath(name); };
  // "opencode" is listed on its resolver's word, although the test creates no such file. "codex"
  // has no program in the folder, and "plain" and "blank" name none to look for.
  EXPECT_EQ(DetectAdapters(reg, look), (std::vector<std::string>{"claude-code", "opencode"}));
}

// Puts "v" in place of a value that holds a reference and counts its calls, so a test can tell
// whether substitution was asked for at all.
class CountingSubstituter : public SecretSubstituter {
 public:
  Result<std::vector<std::string>> SubstituteEnv(
      const ctx::Context&, const std::vector<std::string>& env) const override {
    ++calls;
    std::vector<std::string> out;
    for (const std::string& e : env) {
      // For "T=${secret:gh}" the "=" is at 1, so substr(0, 2) keeps "T=" and the result is "T=v".
      // Without an "=", npos + 1 wraps to 0 and only "v" is left.
      out.push_back(e.find("${secret:") != std::string::npos ? e.substr(0, e.find('=') + 1) + "v"
                                                             : e);
    }
    return out;
  }
  // Mutable because SubstituteEnv is const.
  mutable int calls = 0;
};

TEST(EnvSecrets, OnlyValuesCarrySecretReferences) {
  struct Case {
    std::vector<std::string> env;
    bool carries;
  };
  // The marker counts only after the "=", anywhere in the value, and only in lower case.
  const Case cases[] = {
      {{"A=1", "TOKEN=${secret:gh}"}, true},
      {{"TOKEN=prefix-${secret:gh}-suffix"}, true},
      {{"${secret:x}"}, false},            // no "=": never counts
      {{"${secret:x}NAME=plain"}, false},  // marker in the name part
      {{"A=1", "B=${SECRET:x}"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    // The last entry labels a failure; back() on an empty vector is undefined, hence the check.
    EXPECT_EQ(EnvCarriesSecretRef(c.env), c.carries) << (c.env.empty() ? "" : c.env.back());
  }

  ctx::Context bg = ctx::Context::Background();
  CountingSubstituter sub;
  std::vector<std::string> plain = {"A=1"};
  // An environment without references comes back unchanged and needs no substituter, so null is
  // accepted. The call count below shows that one which is given is not asked either.
  EXPECT_EQ(ResolveEnvSecrets(bg, plain, nullptr).value(), plain);
  EXPECT_EQ(ResolveEnvSecrets(bg, plain, &sub).value(), plain);
  EXPECT_EQ(sub.calls, 0);

  std::vector<std::string> secret = {"A=1", "T=${secret:gh}"};
  EXPECT_EQ(ResolveEnvSecrets(bg, secret, &sub).value(), (std::vector<std::string>{"A=1", "T=v"}));
  EXPECT_EQ(sub.calls, 1);
  // With a reference present and nothing to resolve it, the call fails instead of passing the raw
  // reference on.
  Result<std::vector<std::string>> none = ResolveEnvSecrets(bg, secret, nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(errors::Is(none.error(), ErrNoSecretsResolver()));
}

TEST(AgentRunners, InvokeIsNotSupportedAndStreamEndsWithDone) {
  FakeRunner runner("codex");
  ctx::Context bg = ctx::Context::Background();
  auto inv = runner.Invoke(bg, {});
  ASSERT_FALSE(inv.ok());
  EXPECT_EQ(inv.error().Message(), "adapters: Invoke not supported; use Stream");
  auto rx = runner.Stream(bg, {});
  ASSERT_TRUE(rx.ok());
  auto ev = rx->Receive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Kind, "done");
  // After "done" the stream is over, and Receive returns empty rather than waiting.
  EXPECT_FALSE(rx->Receive().has_value());
}

TEST(EventQueue, BoundedQueueBlocksSenderUntilReceived) {
  auto [tx, rx] = NewEventQueue(1);
  // A structured binding cannot be captured directly in C++17, hence the copy. Both copies serve
  // one queue: closing it here makes the late Send on the original fail.
  std::thread sender([tx = tx] {
    // Six events go through a queue that holds one, so the sender has to wait for the reader again
    // and again.
    for (int i = 0; i < 5; ++i) tx.Send({"stdout", "stdout", std::to_string(i), 0});
    tx.Send({"done", "", "", 3});
    // Closing ends the reader's loop, but only after the events already queued have been received.
    tx.Close();
  });
  std::vector<std::string> got;
  int exit_code = -1;
  while (auto ev = rx.Receive()) {
    if (ev->Kind == "done")
      exit_code = ev->ExitCode;
    else
      got.push_back(ev->Data);
  }
  sender.join();
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(exit_code, 3);
  // The queue is empty by now, so this is refused because it is closed, not because it is full.
  EXPECT_FALSE(tx.Send({"late", "", "", 0}));
}

TEST(EventQueue, CancelledContextEndsWaits) {
  auto [tx, rx] = NewEventQueue(1);
  auto c = ctx::WithCancel(ctx::Context::Background());
  c.cancel();
  // The queue is empty and still open, so without the cancelled context this would wait forever.
  EXPECT_FALSE(rx.Receive(c.ctx).has_value());
  ASSERT_TRUE(tx.Send({"a", "", "", 0}));
  EXPECT_FALSE(tx.Send({"b", "", "", 0}, c.ctx));  // full, and the wait is cancelled
}

}  // namespace
}  // namespace zv::framework

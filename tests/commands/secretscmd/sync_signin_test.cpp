// The sign-in checks of the sync commands: when a step-up could follow,
// and what fails without asking.
#include "commands/secretscmd/sync_signin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/flags/flags.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/auth/store.h"
#include "secrets/secrets/errors.h"
#include "secrets/zvvhttp/errors.h"
#include "support/otp_standin.h"
#include "support/registry_standin.h"
#include "support/testenv.h"

namespace zv::secretscmd {
namespace {

class StepUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The copy has to come before otpClient is replaced. Taken later, it would hold a lambda that
    // captures this fixture, and TearDown would leave that lambda behind for the next test.
    saved_ = StepUp();
    // No step-up here reaches the account service: every request is an
    // unknown route.
    registry_ = std::make_unique<testing::RegistryStandin>([](const testing::StandinRequest&) {
      return testing::StandinResponse{404, "application/json", "{}"};
    });
    StepUp().otpClient = [this](const std::string&) {
      auth::Client c;
      c.BaseURL = registry_->url();
      return c;
    };
    // home_ is a member and so is built before SetUp runs, which puts the scoped home in place by
    // the time the default store is opened.
    auto st = auth::DefaultStore();
    ASSERT_TRUE(st.ok());
    store = *st;
  }
  void TearDown() override { StepUp() = saved_; }

  auth::Session Signed(const std::string& email, const std::string& method, const std::string& sid) {
    return testing::SignedSession(email, method, sid, registry_->url());
  }

  testing::ScopedHome home_;
  std::unique_ptr<testing::RegistryStandin> registry_;
  auth::Store store;

 private:
  StepUpOps saved_;
};

TEST(ReadOTPCode, LinesBlankAndEndOfInput) {
  struct Case {
    std::string input;
    const char* code;
    const char* error;
  };
  // Only the first line counts and its outer blanks are trimmed, so " 123456 \nrest" gives
  // "123456". End of input closes a line that has text, as in "654321", but is an error when
  // nothing came before it. A bare newline is a different error: a line was entered and it was
  // blank.
  const Case cases[] = {{" 123456 \nrest", "123456", nullptr},
                        {"\n", nullptr, "no sign-in code was entered"},
                        {"", nullptr, "read the sign-in code: unexpected EOF"},
                        {"654321", "654321", nullptr}};
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The input is small enough for the pipe's buffer, so writing before anyone reads does not
    // block. The write end is closed before the read, otherwise the cases without a newline would
    // wait forever for end of input.
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    auto got = ReadOTPCode(fds[0]);
    ::close(fds[0]);
    if (c.code) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.code);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}


TEST_F(StepUpTest, AnAPIKeySignInIsCheckedForItsVaultScopeOnlyWhereAStepUpCouldFollow) {
  // The save calls return an Error that converts to true on failure, so ASSERT_FALSE here means
  // the save worked. The API key is stored beside the session because the scope check is handed
  // the key itself.
  ASSERT_FALSE(store.SaveCLI(Signed("ada@example.com", "api_key", "sid-cli")));
  ASSERT_FALSE(store.SaveAPIKey("zv_key_123"));
  int checks = 0;
  StepUp().checkAPIKeyScope = [&](const ctx::Context&, const std::string&, const std::string& key) {
    ++checks;
    EXPECT_EQ(key, "zv_key_123");
    return Error{};
  };
  cmdtree::Command cmd("now", "");
  flags::RegisterUniversal(cmd);
  io::StringWriter err;
  cmd.SetErr(&err);
  // The terminal hook answers true below, which leaves the --json flag as the only thing that
  // rules out a step-up in the first check.
  ASSERT_FALSE(cmd.Flags().Set("json", "true"));
  StepUp().isTerminal = [] { return true; };
  // --json: no step-up is possible, so the engine enrols from the key.
  EXPECT_FALSE(EnsureSyncSignIn(cmd.Context(), SignInFor(cmd), registry_->url()));
  EXPECT_EQ(checks, 0);
  ASSERT_FALSE(cmd.Flags().Set("json", "false"));
  // SignInFor runs again for each check, so the request follows the flag's new value. The count
  // goes from 0 to 1, and the empty error output shows that a passing scope check prints no note.
  EXPECT_FALSE(EnsureSyncSignIn(cmd.Context(), SignInFor(cmd), registry_->url()));
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(err.str(), "");
  // The recovery path needs an email sign-in: without a terminal it says so.
  StepUp().isTerminal = [] { return false; };
  EXPECT_TRUE(errors::Is(EnsureRecoverySignIn(cmd.Context(), SignInFor(cmd), registry_->url()),
                         zvvhttp::ErrRecoveryNeedsEmailSignIn()));
}

TEST_F(StepUpTest, NoSignInAtAllFailsWithoutAsking) {
  cmdtree::Command cmd("now", "");
  flags::RegisterUniversal(cmd);
  StepUp().isTerminal = [] { return false; };
  Error e = EnsureSyncSignIn(cmd.Context(), SignInFor(cmd), registry_->url());
  ASSERT_TRUE(e);
  // The service must still be untouched after the sync check, which shows that the failure was
  // decided from the local state alone.
  EXPECT_TRUE(registry_->requests().empty());
  Error r = EnsureRecoverySignIn(cmd.Context(), SignInFor(cmd), registry_->url());
  ASSERT_TRUE(r);
  // ErrRecoveryNeedsEmailSignIn is for a sign-in that exists but is of the wrong kind, as in the
  // API-key test above. With no session stored, the recovery check has to fail with some other
  // error.
  EXPECT_FALSE(errors::Is(r, zvvhttp::ErrRecoveryNeedsEmailSignIn())) << r.Message();
}

// A step-up needs both the note and the code reader; a request missing
// either reaches neither the account service nor a terminal, as the
// desktop window's empty request never does.
TEST_F(StepUpTest, ARequestMissingAStepUpMemberNeverMailsNotesOrReadsACode) {
  ASSERT_FALSE(store.SaveCLI(Signed("ada@example.com", "github", "sid-cli")));
  std::string notes;
  int reads = 0;
  auto note = [&](const std::string& line) { notes += line; };
  auto read = [&]() -> Result<std::string> {
    ++reads;
    return std::string("123456");
  };
  struct Case {
    const char* name;
    bool withNote, withRead, stepsUp;
  };
  const Case cases[] = {{"both", true, true, true},
                        {"no note", false, true, false},
                        {"no code reader", true, false, false},
                        {"empty", false, false, false}};
  using Check = Error (*)(const ctx::Context&, const SignInRequest&, const std::string&);
  // Both checks share one signature, so a function pointer can run every case through each of
  // them: four cases, eight passes.
  const Check checks[] = {EnsureSyncSignIn, EnsureRecoverySignIn};
  for (const Case& c : cases) {
    for (Check check : checks) {
      SCOPED_TRACE(c.name);
      const size_t sent = registry_->requests().size();
      notes.clear();
      reads = 0;
      SignInRequest req;
      if (c.withNote) req.Note = note;
      if (c.withRead) req.ReadCode = read;
      Error e = check(ctx::Context::Background(), req, registry_->url());
      ASSERT_TRUE(e);
      // The stand-in refuses the code request, so no code is read even
      // when the step-up starts.
      EXPECT_EQ(reads, 0);
      // Comparing with stepsUp tests both directions: a full request must reach the service, and
      // one lacking either member must add nothing.
      EXPECT_EQ(registry_->requests().size() > sent, c.stepsUp);
      EXPECT_EQ(notes.find("This needs an email sign-in for sync") != std::string::npos, c.stepsUp)
          << notes;
      if (!c.stepsUp) {
        EXPECT_TRUE(errors::Is(e, zvvhttp::ErrSyncSignInNeeded())) << e.Message();
        // The step-up is also called directly, past the checks that normally lead to it, to show
        // that it turns down an incomplete request by itself before sending or printing anything.
        Error direct = StepUpSyncSignIn(ctx::Context::Background(), req, store, registry_->url());
        ASSERT_TRUE(direct);
        EXPECT_EQ(registry_->requests().size(), sent);
        EXPECT_EQ(notes, "");
      }
    }
  }
}

// The engine opening's sign-in check steps up only where the command may;
// the window's request never does and never asks for the passphrase.
TEST_F(StepUpTest, OnlyACommandThatMayStepUpHandsTheCheckATerminal) {
  // The fixture restores StepUp() but not Ops(), so this guard does it. Its destructor also runs
  // when a failed ASSERT returns early, which matters because the hook set below captures the
  // local variable seen.
  struct Restore {
    SyncOps saved;
    ~Restore() { Ops() = saved; }
  } restore{Ops()};
  struct Seen {
    int calls = 0;
    bool note = false, read = false;
    std::string registry;
  } seen;
  // This hook replaces the real sign-in check. It records whether the two step-up members were set
  // and reports success, so the test sees just what the request builders hand over.
  Ops().ensureSignIn = [&](const ctx::Context&, const SignInRequest& req,
                           const std::string& registry) -> Error {
    ++seen.calls;
    seen.note = static_cast<bool>(req.Note);
    seen.read = static_cast<bool>(req.ReadCode);
    seen.registry = registry;
    return {};
  };
  StepUp().isTerminal = [] { return true; };
  struct Case {
    const char* flag;  // set to true on the command; null: the window's request
    bool stepsUp;
  };
  // An empty flag means a command with no flag set, the one case that may step up. The terminal
  // hook says true throughout, so each false comes from the flag or from the window's request.
  const Case cases[] = {{"", true}, {"json", false}, {"no-interactive", false},
                        {"quiet", false}, {"yes", false}, {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag ? c.flag : "window");
    cmdtree::Command cmd("now", "");
    flags::RegisterUniversal(cmd);
    if (c.flag && *c.flag) {
      ASSERT_FALSE(cmd.Flags().Set(c.flag, "true"));
    }
    OpenRequest req = c.flag ? SyncRequest(cmd, "secrets sync now")
                             : SilentSyncRequest(ctx::Context::Background(), "secrets sync now");
    // The record is cleared after the request is built, so calls == 1 counts only the EnsureSignIn
    // call made below.
    seen = Seen{};
    ASSERT_TRUE(req.EnsureSignIn);
    EXPECT_FALSE(req.EnsureSignIn("https://registry.example"));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.registry, "https://registry.example");
    EXPECT_EQ(seen.note, c.stepsUp);
    EXPECT_EQ(seen.read, c.stepsUp);
    EXPECT_EQ(req.Command, "secrets sync now");
    // The window's prompt has to fail with ErrNoTerminal even though isTerminal answers true here,
    // so its refusal does not depend on the terminal hook.
    if (!c.flag) {
      ASSERT_TRUE(req.Prompt);
      auto pass = req.Prompt(ctx::Context::Background(), secrets::PassphrasePurpose::kUnlock);
      ASSERT_FALSE(pass.ok());
      EXPECT_TRUE(errors::Is(pass.error(), secrets::ErrNoTerminal())) << pass.error().Message();
    }
  }
}

}  // namespace
}  // namespace zv::secretscmd

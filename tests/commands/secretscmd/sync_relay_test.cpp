// The relay host of sync now: its status and refusal lines, and a relay
// that cannot start, which reports it and leaves the watch syncing.
#include "commands/secretscmd/sync_relay.h"

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "commands/secretscmd/inprocess.h"
#include "commands/secretscmd/sync_open.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretscmd {
namespace {

TEST(RelayLines, StatusAndRefusalLinesInBothModes) {
  struct Case {
    std::function<Error(io::Writer&, bool)> write;
    std::string plain, json;
  };
  const Case cases[] = {
      {[](io::Writer& w, bool j) { return WriteRelayStatus(w, j, "stopped", "setup_failed"); },
       "relay: stopped(setup_failed)\n",
       R"j({"schema_version":1,"kind":"secrets.sync.relay","data":{"relay":"stopped(setup_failed)","state":"stopped","reason":"setup_failed"}})j"
       "\n"},
      {[](io::Writer& w, bool j) { return WriteRelayStatus(w, j, "connected", ""); },
       "relay: connected\n",
       R"j({"schema_version":1,"kind":"secrets.sync.relay","data":{"relay":"connected","state":"connected"}})j"
       "\n"},
      {[](io::Writer& w, bool j) { return WriteRelayRefusal(w, j, "guard_incomplete", true, 3); },
       "relay: refusing calls (guard_incomplete)\n",
       R"j({"schema_version":1,"kind":"secrets.sync.relay","data":{"relay":"refusing calls (guard_incomplete)","state":"refusing_calls","reason":"guard_incomplete","unchecked":3}})j"
       "\n"},
      {[](io::Writer& w, bool j) { return WriteRelayRefusal(w, j, "guard_incomplete", false, 3); },
       "relay: accepting calls\n",
       R"j({"schema_version":1,"kind":"secrets.sync.relay","data":{"relay":"accepting calls","state":"accepting_calls","reason":"guard_incomplete"}})j"
       "\n"},
  };
  for (const Case& c : cases) {
    io::StringWriter plain, json;
    ASSERT_FALSE(c.write(plain, false));
    ASSERT_FALSE(c.write(json, true));
    EXPECT_EQ(plain.str(), c.plain);
    EXPECT_EQ(json.str(), c.json);
  }
}

TEST(RelayHost, ARelayThatCannotStartLeavesTheWatchSyncing) {
  testing::ScopedHome home;
  SyncOps saved = Ops();
  testing::SeededVault vault(home.zolvane_home());
  Ops().openEngine = [&](const ctx::Context& c, Command&, std::string_view,
                         SyncEnv&) -> Result<OpenedSync> {
    OpenedSync o;
    ZV_ASSIGN_OR_RETURN(o.engine, vault.Open(c));
    return o;
  };
  Ops().newVaultTokenSource = [](const std::string&, const std::string&, const std::string&)
      -> Result<std::shared_ptr<zvvhttp::WebTokenSource>> {
    return Error::New("no sign-in for the relay");
  };
  ctx::Cancellable run = ctx::WithCancel(ctx::Context::Background());
  int waits = 0;
  Ops().waitOrCancel = [&](const ctx::Context& c, std::chrono::nanoseconds) -> Error {
    if (++waits == 2) run.cancel();
    return c.Err();
  };
  auto root = NewCmd();
  io::StringWriter out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  root->SetArgs({"sync", "now", "--watch", "--relay", "--interval", "5s"});
  root->SetContext(run.ctx);
  Error e = root->ExecuteC().err;
  Ops() = saved;
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(out.str().rfind("relay: stopped(setup_failed)\n", 0), 0u) << out.str();
  EXPECT_GT(testing::OutputLines(out.str()).size(), 1u) << "no cycle ran after the failed start";
  EXPECT_NE(err.str().find("warning: secrets sync: the device relay could not start: no sign-in "
                           "for the relay; syncing goes on without it\n"),
            std::string::npos)
      << err.str();
}

TEST(RelayHost, AStartedRelayIsStoppedBeforeTheWatchEnds) {
  testing::ScopedHome home;
  SyncOps saved = Ops();
  testing::SeededVault vault(home.zolvane_home());
  Ops().openEngine = [&](const ctx::Context& c, Command&, std::string_view,
                         SyncEnv&) -> Result<OpenedSync> {
    OpenedSync o;
    ZV_ASSIGN_OR_RETURN(o.engine, vault.Open(c));
    return o;
  };
  // A token source that never reaches a registry: the relay keeps trying
  // to connect until the watch stops it.
  Ops().newVaultTokenSource = [](const std::string&, const std::string& audience,
                                 const std::string& seed) {
    return NewWebVaultTokenSource("http://127.0.0.1:9", audience, seed);
  };
  ctx::Cancellable run = ctx::WithCancel(ctx::Context::Background());
  int waits = 0;
  Ops().waitOrCancel = [&](const ctx::Context& c, std::chrono::nanoseconds) -> Error {
    if (++waits == 2) run.cancel();
    return c.Err();
  };
  auto root = NewCmd();
  io::StringWriter out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  root->SetArgs({"sync", "now", "--watch", "--relay", "--json", "--interval", "5s"});
  root->SetContext(run.ctx);
  Error e = root->ExecuteC().err;
  Ops() = saved;
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(err.str().find("could not start"), std::string::npos) << err.str();
  EXPECT_EQ(out.str().find("setup_failed"), std::string::npos) << out.str();
  // The relay's last word is written before the command returns.
  EXPECT_NE(out.str().find("\"state\":\"stopped\""), std::string::npos) << out.str();
}

}  // namespace
}  // namespace zv::secretscmd

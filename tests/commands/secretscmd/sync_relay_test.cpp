// The relay host of sync now: its status and refusal lines, the warnings of
// its result guard over the stored secrets, and a relay that cannot start,
// which reports it and leaves the watch syncing.
#include "commands/secretscmd/sync_relay.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <map>
#include <set>

#include "base/io/writer.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/store.h"
#include "commands/secretscmd/inprocess.h"
#include "commands/secretscmd/sync_open.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretscmd {
namespace {

// Each line is produced twice from the same arguments, once as text and once as JSON. The expected
// texts also fix which keys are left out: an empty reason gives no reason key, and the count 3
// appears as unchecked while calls are refused but not when they are accepted again, although the
// reason stays.
TEST(RelayLines, StatusAndRefusalLinesInBothModes) {
  struct Case {
    // The bool selects JSON. Each writer returns an Error, which must be empty in both modes.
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
  // Ops is shared by the whole process, and the replacements below capture local variables by
  // reference. It has to be restored before those variables go out of scope.
  SyncOps saved = Ops();
  testing::SeededVault vault(home.zolvane_home());
  Ops().openEngine = [&](const ctx::Context& c, const OpenRequest&,
                         SyncEnv&) -> Result<OpenedSync> {
    OpenedSync o;
    ZV_ASSIGN_OR_RETURN(o.engine, vault.Open(c));
    return o;
  };
  // This failure is what keeps the relay from starting. Its text must show up again in the warning
  // on the error stream, while the status line only says setup_failed.
  Ops().newVaultTokenSource = [](const std::string&, const std::string&, const std::string&)
      -> Result<std::shared_ptr<zvvhttp::WebTokenSource>> {
    return Error::New("no sign-in for the relay");
  };
  ctx::Cancellable run = ctx::WithCancel(ctx::Context::Background());
  int waits = 0;
  Ops().waitOrCancel = [&](const ctx::Context& c, std::chrono::nanoseconds) -> Error {
    // The wait returns at once, so the watch runs without delay. The second wait cancels the run,
    // which leaves room for a cycle before it and ends a loop that would otherwise go on.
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
  // Restored before the checks, so nothing after this point can reach the local vault through Ops.
  Ops() = saved;
  // A watch ended by cancellation counts as success, even though the relay never ran.
  EXPECT_FALSE(e) << e.Message();
  // rfind with position 0 tests only the start of the text, so the relay's status must be the
  // first thing printed. The next check wants further lines, which the sync cycles have to supply.
  EXPECT_EQ(out.str().rfind("relay: stopped(setup_failed)\n", 0), 0u) << out.str();
  EXPECT_GT(testing::OutputLines(out.str()).size(), 1u) << "no cycle ran after the failed start";
  EXPECT_NE(err.str().find("warning: secrets sync: the device relay could not start: no sign-in "
                           "for the relay; syncing goes on without it\n"),
            std::string::npos)
      << err.str();
}

// The counterpart of the test above: here the token source is created without an error, so the
// relay starts and is still running when the watch is cancelled. The command may return only after
// the relay has reported its stop.
TEST(RelayHost, AStartedRelayIsStoppedBeforeTheWatchEnds) {
  testing::ScopedHome home;
  SyncOps saved = Ops();
  testing::SeededVault vault(home.zolvane_home());
  Ops().openEngine = [&](const ctx::Context& c, const OpenRequest&,
                         SyncEnv&) -> Result<OpenedSync> {
    OpenedSync o;
    ZV_ASSIGN_OR_RETURN(o.engine, vault.Open(c));
    return o;
  };
  // A token source that never reaches a registry: the relay keeps trying
  // to connect until the watch stops it.
  Ops().newVaultTokenSource = [](const std::string&, const std::string& audience,
                                 const std::string& seed) {
    // The registry address given by the caller is ignored in favour of a loopback one, so the test
    // depends on no outside network. Audience and seed are passed on unchanged.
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
  // Both checks rule out the failed start. Without them a relay that never ran could also satisfy
  // the last check, since its line has the state stopped too.
  EXPECT_EQ(err.str().find("could not start"), std::string::npos) << err.str();
  EXPECT_EQ(out.str().find("setup_failed"), std::string::npos) << out.str();
  // The relay's last word is written before the command returns.
  EXPECT_NE(out.str().find("\"state\":\"stopped\""), std::string::npos) << out.str();
}

// Values in a map; a ref in `unreadable` fails its read.
class GuardBackend : public secrets::Backend {
 public:
  Error Delete(const ctx::Context&, const std::string& ref) override {
    // Erasing a ref that is not there does nothing and still counts as success.
    values.erase(ref);
    return {};
  }
  Result<std::string> Get(const ctx::Context&, const std::string& ref) override {
    // Checked before the map, so a ref can have a stored value and still fail its read. The ref is
    // part of the text, which lets the warning be compared exactly.
    if (unreadable.count(ref)) return Error::New("disk on fire " + ref);
    auto it = values.find(ref);
    // Wraps the not-found sentinel, so a value that is gone can be told from a read that failed.
    // The guard's warnings word the two differently.
    if (it == values.end()) return Errorf("map get: {}", secrets::ErrRefNotFound());
    return it->second;
  }
  Result<std::vector<std::string>> List(const ctx::Context&) override {
    return secrets::ErrListUnsupported();
  }
  size_t MaxValueSize() const override { return 0; }
  Error Set(const ctx::Context&, const std::string& ref, std::string_view v) override {
    // The view belongs to the caller and may end with the call, so the bytes are copied.
    values[ref] = std::string(v);
    return {};
  }
  std::map<std::string, std::string> values;
  std::set<std::string> unreadable;
};

// Stores OK, GONE and BAD, then damages the backend case by case and compares the warnings word
// for word. With both faults the guard counts 2 secrets, but only GONE is named as stuck; BAD is
// covered by the read error and the advice to restart the relay.
TEST(RelayGuard, TheSecretsItCannotFingerprintAreCountedAndTheStuckOnesNamed) {
  const std::string w = "warning: secrets sync: ";
  const std::string refuses =
      "the relay's result guard cannot recognise {} stored secret(s), so it refuses run, "
      "describe, list and search until it can.";
  // fmt::runtime is needed because the pattern is a std::string and not a constant known at
  // compile time.
  auto guardLine = [&](int n) { return w + fmt::format(fmt::runtime(refuses), n); };
  const std::string stuckGone =
      " 1 of them have a write left pending or no value in this backend (GONE): set each again "
      "with zv secrets set, or delete it with zv secrets delete.";
  const std::string unreadBad =
      w + "the relay could not read 1 stored secret(s) to fingerprint them: disk on fire BAD\n";
  const std::string fixAbove = " Fix the problem above, then restart the relay to fingerprint "
                               "the rest.";
  struct Case {
    std::string name;
    bool gone, unreadable;
    std::string want;
  };
  const Case cases[] = {
      {"every value read", false, false, ""},
      {"a value gone from the backend", true, false, guardLine(1) + stuckGone + "\n"},
      {"a read that fails", false, true, unreadBad + guardLine(1) + fixAbove + "\n"},
      {"both", true, true, unreadBad + guardLine(2) + stuckGone + fixAbove + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedHome home;
    testing::TempDir tmp;
    auto backend = std::make_shared<GuardBackend>();
    secrets::Config cfg;
    cfg.IndexPath = tmp.Join("secrets/index.json");
    cfg.ManifestsDir = tmp.Join("manifests");
    cfg.Custom = backend;
    // A backend passed in through Custom is used in place of a platform one, so the test can break
    // it directly.
    cfg.CustomKind = "map";
    auto store = secrets::Store::Open(cfg);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    const ctx::Context bg = ctx::Context::Background();
    for (const char* ref : {"OK", "GONE", "BAD"})
      ASSERT_FALSE((*store)->Set(bg, ref, std::string(ref) + "-value-0123456789", "test"));
    // Both faults are added after the values were stored. Erasing straight from the map goes
    // around the store, so its index still lists GONE while the value is missing.
    if (c.gone) backend->values.erase("GONE");
    if (c.unreadable) backend->unreadable.insert("BAD");
    io::StringWriter warnings;
    GuardStoredValues(bg, **store, warnings);
    EXPECT_EQ(warnings.str(), c.want);
    auto guard = (*store)->ValueGuard(bg);
    ASSERT_TRUE(guard.ok());
    // A secret that can be read must be recognised in each case, whatever happened to the other
    // two. It is looked for inside a longer text, not as the whole of it.
    EXPECT_TRUE(guard->Holds("log: OK-value-0123456789"));

    // Once the value can be read again, the next start fingerprints it.
    backend->unreadable.clear();
    io::StringWriter again;
    GuardStoredValues(bg, **store, again);
    // Only the read failure has healed. With both faults the count drops from 2 to 1 and the
    // advice to restart goes away, while GONE is still reported because its value remains missing.
    EXPECT_EQ(again.str(), c.gone ? guardLine(1) + stuckGone + "\n" : "");
  }
}

TEST(RelayGuard, AGuardThatCannotBeKeyedIsReportedBeforeTheCount) {
  testing::ScopedHome home;
  testing::TempDir tmp;
  // A plain file cannot hold a folder, so the manifests path below it cannot be created. This
  // makes the guard fail without changing any permissions.
  testing::WriteFile(tmp.Join("blocker"), "a file where the manifests folder should be");
  auto backend = std::make_shared<GuardBackend>();
  secrets::Config cfg;
  cfg.IndexPath = tmp.Join("secrets/index.json");
  cfg.ManifestsDir = tmp.Join("blocker/manifests");
  cfg.Custom = backend;
  cfg.CustomKind = "map";
  auto store = secrets::Store::Open(cfg);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  const ctx::Context bg = ctx::Context::Background();
  // Storing a secret must work even so; only the guard depends on the blocked folder.
  ASSERT_FALSE((*store)->Set(bg, "ONE", "one-value-0123456789", "test"));
  io::StringWriter warnings;
  GuardStoredValues(bg, **store, warnings);
  const std::string out = warnings.str();
  // Only the start is compared, because the cause behind the colon is not fixed by this test.
  EXPECT_EQ(out.rfind("warning: secrets sync: the relay could not fingerprint stored secrets for "
                      "its result guard: ",
                      0),
            0u)
      << out;
  // The newline at the front of the searched text shows that the count is a line of its own, after
  // the first warning. No secret is named as stuck here, so the sentence about pending writes must
  // be missing.
  EXPECT_NE(out.find("\nwarning: secrets sync: the relay's result guard cannot recognise 1 stored "
                     "secret(s), so it refuses run, describe, list and search until it can. Fix "
                     "the problem above, then restart the relay to fingerprint the rest.\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace zv::secretscmd

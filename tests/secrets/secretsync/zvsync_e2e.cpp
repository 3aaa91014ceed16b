// The sync driver: whole sync cycles of one home against a stand-in vault
// seeded directly with the protocol library, one scenario per run.
//
//   zvsync-e2e <scenario> [--keep DIR]
//
// Each run prints one JSON summary: the last cycle's error, the stored alarm
// and last_error, its report, and what the scenario checks. The home lives
// in DIR/home (a fresh temporary folder without --keep, removed at the end).
// The exit status is 0 when the scenario saw what it expects.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "base/json/json.h"
#include "secrets/secretsync/engine.h"
#include "secrets/syncstate/store.h"
#include "support/vault_standin.h"

namespace zv {
namespace {

namespace fs = std::filesystem;
using secretsync::Engine;
using secretsync::Report;
using secretsync::SyncOptions;
using testing::SeededVault;
using testing::VaultFaults;

const ctx::Context kBG = ctx::Context::Background();

struct Outcome {
  Error err;
  Report report;
};

Outcome cycle(Engine& e) {
  Outcome o;
  o.err = e.SyncOnce(kBG, SyncOptions{}, o.report);
  return o;
}

std::string metaText(Engine& e, const char* key) {
  std::string out;
  (void)e.state->View(kBG, [&](syncstate::Tx& tx) -> Error {
    auto v = tx.MetaString(kBG, key);
    if (v.ok() && *v) out = **v;
    return {};
  });
  return out;
}

int64_t metaInt(Engine& e, const char* key) {
  int64_t out = 0;
  (void)e.state->View(kBG, [&](syncstate::Tx& tx) -> Error {
    auto v = tx.MetaInt(kBG, key);
    if (v.ok() && *v) out = **v;
    return {};
  });
  return out;
}

// Counts of what the replay stored.
json::Object stored(Engine& e) {
  json::Object o;
  (void)e.state->View(kBG, [&](syncstate::Tx& tx) -> Error {
    auto items = tx.ListItems(kBG);
    o.Set("items", items.ok() ? static_cast<int64_t>(items->size()) : -1);
    auto conflicts = tx.Conflicts(kBG, "", true);
    o.Set("open_conflicts", conflicts.ok() ? static_cast<int64_t>(conflicts->size()) : -1);
    auto last = tx.LastLogHead(kBG);
    o.Set("last_log_head_seq", last.ok() ? last->LogSeq : -1);
    int64_t digests = 0;
    for (int64_t p = 1; p <= (last.ok() ? last->LogSeq : 0); ++p) {
      auto d = tx.StateDigestAt(kBG, p);
      if (d.ok() && *d) ++digests;
    }
    o.Set("state_digests", digests);
    auto peers = tx.PeerCheckpoints(kBG);
    o.Set("peer_checkpoints", peers.ok() ? static_cast<int64_t>(peers->size()) : -1);
    auto cp = tx.WitnessedCheckpoint(kBG);
    o.Set("witnessed_log_seq", cp.ok() && *cp ? (*cp)->LogSeq : -1);
    return {};
  });
  o.Set("cursor", metaInt(e, "cursor"));
  o.Set("replay_from_start", metaInt(e, "replay_from_start"));
  return o;
}

int64_t intOf(const json::Object& o, std::string_view key) {
  int64_t n = -1;
  const json::Value* v = o.Find(key);
  if (v == nullptr || !v->GetInt64(&n)) return -1;
  return n;
}

json::Value reportJSON(const Report& r) {
  json::Object o;
  o.Set("pulled", r.Pulled);
  o.Set("pushed", r.Pushed);
  o.Set("applied", r.Applied);
  json::Array att;
  for (const auto& a : r.Attention) {
    att.push_back(json::Object{{"code", a.Code}, {"reason", a.Reason}, {"item_id", a.ItemID}});
  }
  o.Set("attention", json::Value(std::move(att)));
  o.Set("needs_attention", r.NeedsAttention());
  return o;
}

// The summary of the scenario's last cycle and the facts it checked.
struct Summary {
  json::Object facts;
  bool ok = true;
  void Expect(const std::string& what, bool held) {
    facts.Set("expect_" + what, held);
    ok = ok && held;
  }
};

std::string alarmOf(const Error& err) {
  const secretsync::AlarmError* a = secretsync::AsAlarmError(err);
  return a == nullptr ? "" : a->Code;
}

// The state digest this device recorded at a position.
std::string digestAt(Engine& e, int64_t pos) {
  std::string out;
  (void)e.state->View(kBG, [&](syncstate::Tx& tx) -> Error {
    auto d = tx.StateDigestAt(kBG, pos);
    if (d.ok() && *d) out = **d;
    return {};
  });
  return out;
}

// The alarm scenarios' common end: the alarm is stored with its verifier
// mark, and the next cycle refuses it before taking the lock or asking the
// vault anything.
void expectLatched(Summary& s, SeededVault& v, Engine& e, const Outcome& o,
                   const std::string& code) {
  s.Expect("alarm_" + code, alarmOf(o.err) == code && metaText(e, "alarm") == code);
  s.Expect("verifier_gen_1", metaInt(e, "alarm_verifier_gen") == 1);
  const size_t before = v.vault->requests().size();
  Outcome again = cycle(e);
  s.Expect("next_cycle_refused", alarmOf(again.err) == code);
  s.Expect("no_request_after_alarm", v.vault->requests().size() == before);
  s.Expect("empty_report_after_alarm", again.report.Pulled == 0 && again.report.Attention.empty());
}

using Scenario = std::function<Outcome(SeededVault&, Engine&, Summary&)>;

// Seeds items with two revisions each and a conflict branch beside one of
// them, pulls it all and re-pulls with nothing changed.
Outcome pullVerify(SeededVault& v, Engine& e, Summary& s) {
  v.SeedItems(5, 2);
  const std::string item = testing::StandinID(1000);
  v.vault->Append("conflict", v.Record(v.peer, item, 1, "SECRET_branch", "b"), std::nullopt,
                  testing::StandinID(5000));
  const int64_t n = static_cast<int64_t>(v.vault->entries().size());
  Outcome first = cycle(e);
  s.facts.Set("first_pulled", first.report.Pulled);
  s.Expect("first_ok", !first.err);
  s.Expect("pulled_all", first.report.Pulled == n);
  json::Object st = stored(e);
  s.Expect("items_stored", intOf(st, "items") == 5);
  s.Expect("conflict_stored", intOf(st, "open_conflicts") == 1);
  s.Expect("digest_and_head_every_position",
           intOf(st, "state_digests") == n && intOf(st, "last_log_head_seq") == n);
  s.Expect("cursor_at_head", intOf(st, "cursor") == n);
  s.facts.Set("after_first", json::Value(st));

  // A peer posts the checkpoint of the same state; the second cycle checks
  // it and sees nothing changed with one conditional request.
  v.vault->PutCheckpoint(v.SignedCheckpoint(v.peer, n, digestAt(e, n)));
  const size_t changesBefore = v.vault->CountRequests("/changes");
  Outcome second = cycle(e);
  const auto reqs = v.vault->requests();
  size_t changes = 0, conditional = 0;
  for (size_t i = 0; i < reqs.size(); ++i) {
    if (reqs[i].path.size() < 8 || reqs[i].path.compare(reqs[i].path.size() - 8, 8, "/changes")) {
      continue;
    }
    if (++changes <= changesBefore) continue;
    if (!reqs[i].Param("if_head").empty() && reqs[i].Param("limit") == "1") ++conditional;
  }
  changes -= changesBefore;
  s.facts.Set("second_changes_requests", static_cast<int64_t>(changes));
  s.Expect("second_ok", !second.err);
  // The cycle pulls twice; with nothing changed each pull is one
  // conditional request of at most one entry.
  s.Expect("one_conditional_request_per_pull", changes == 2 && conditional == 2);
  s.Expect("second_pulled_0", second.report.Pulled == 0);
  return second;
}

// The vault drops the newest entry after this device saw it.
Outcome rollbackLog(SeededVault& v, Engine& e, Summary& s) {
  v.SeedItems(3);
  Outcome first = cycle(e);
  s.Expect("first_ok", !first.err);
  VaultFaults f;
  f.hideLast = 1;
  v.vault->SetFaults(f);
  Outcome o = cycle(e);
  expectLatched(s, v, e, o, "rollback");
  return o;
}

// A peer's checkpoint names another state digest at a position this device
// replayed.
Outcome forkCheckpoint(SeededVault& v, Engine& e, Summary& s) {
  v.SeedItems(3);
  Outcome first = cycle(e);
  s.Expect("first_ok", !first.err);
  const std::string other = zvv1::B64Encode(std::string(32, '\x33'));
  v.vault->PutCheckpoint(v.SignedCheckpoint(v.peer, 2, other));
  Outcome o = cycle(e);
  expectLatched(s, v, e, o, "fork");
  s.Expect("peer_checkpoint_not_stored", intOf(stored(e), "peer_checkpoints") == 0);
  return o;
}

// A peer vouches for positions the vault does not hand out.
Outcome withheldCheckpoint(SeededVault& v, Engine& e, Summary& s) {
  v.SeedItems(4);
  const int64_t n = static_cast<int64_t>(v.vault->entries().size());
  v.vault->PutCheckpoint(v.SignedCheckpoint(v.peer, n, zvv1::B64Encode(std::string(32, '\x44'))));
  VaultFaults f;
  f.hideLast = 2;
  v.vault->SetFaults(f);
  Outcome o = cycle(e);
  expectLatched(s, v, e, o, "withheld");
  return o;
}

// The vault logged a record of a reader, who may not write.
Outcome forbiddenAuthor(SeededVault& v, Engine& e, Summary& s) {
  v.SeedItems(3);
  Outcome first = cycle(e);
  s.Expect("first_ok", !first.err);
  v.vault->Append("applied", v.Record(v.reader, testing::StandinID(7000), 0, "SECRET_R", "r"), 1,
                  std::nullopt);
  const size_t pagesBefore = v.vault->CountRequests("/changes");
  Outcome o = cycle(e);
  s.facts.Set("changes_requests", static_cast<int64_t>(v.vault->CountRequests("/changes") - pagesBefore));
  expectLatched(s, v, e, o, "forbidden_author");
  // The refused page rolled back: nothing of it was stored.
  s.Expect("cursor_unchanged", metaInt(e, "cursor") == 3);
  return o;
}

// A role change fenced below the replay position makes the next pull re-read
// the log from position 0 and check it against what was recorded.
Outcome rereadFence(SeededVault& v, Engine& e, Summary& s) {
  v.SeedItems(4);
  Outcome first = cycle(e);
  s.Expect("first_ok", !first.err);
  const std::string fenceHead = v.vault->entries()[1].head;
  v.AppendEvent(v.self, "role_set",
                zvv1::Object{{"account", "bob@example.com"},
                             {"role", "editor"},
                             {"log_fence", 2},
                             {"log_head", fenceHead}});
  const size_t pagesBefore = v.vault->CountRequests("/changes");
  Outcome o = cycle(e);
  s.facts.Set("changes_requests", static_cast<int64_t>(v.vault->CountRequests("/changes") - pagesBefore));
  s.Expect("reread_ok", !o.err);
  s.Expect("replay_from_start_cleared", metaInt(e, "replay_from_start") == 0);
  s.Expect("nothing_new_pulled", o.report.Pulled == 0);
  s.Expect("cursor_kept", metaInt(e, "cursor") == 4);
  return o;
}

const std::map<std::string, Scenario>& scenarios() {
  static const std::map<std::string, Scenario> all = {
      {"pull-verify", pullVerify},
      {"rollback-log", rollbackLog},
      {"fork-checkpoint", forkCheckpoint},
      {"withheld-checkpoint", withheldCheckpoint},
      {"forbidden-author", forbiddenAuthor},
      {"reread-fence", rereadFence},
  };
  return all;
}

int run(int argc, char** argv) {
  if (argc < 2 || scenarios().count(argv[1]) == 0) {
    std::cerr << "usage: zvsync-e2e <scenario> [--keep DIR]\nscenarios:";
    for (const auto& [name, fn] : scenarios()) std::cerr << " " << name;
    std::cerr << "\n";
    return 2;
  }
  const std::string name = argv[1];
  std::string root;
  bool keep = false;
  if (argc == 4 && std::string(argv[2]) == "--keep") {
    root = argv[3];
    keep = true;
    fs::create_directories(root);
  } else if (argc != 2) {
    std::cerr << "usage: zvsync-e2e <scenario> [--keep DIR]\n";
    return 2;
  } else {
    std::string tmpl = (fs::temp_directory_path() / "zvsync-e2e-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      return 2;
    }
    root = tmpl;
  }
  const std::string home = root + "/home";
  fs::create_directories(home + "/.zolvane");
  // Nothing of the real home is touched: every home the engine could look
  // at points into the scenario's folder.
  setenv("HOME", home.c_str(), 1);
  setenv("ZOLVANE_HOME", (home + "/.zolvane").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);

  int status = 1;
  {
    SeededVault v(home + "/.zolvane");
    auto e = v.Open(kBG);
    json::Object out;
    out.Set("scenario", name);
    if (!e.ok()) {
      out.Set("error", e.error().Message());
    } else {
      Summary s;
      Outcome o = scenarios().at(name)(v, **e, s);
      const bool seeded = !::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed();
      s.Expect("seeded", seeded);
      out.Set("error", o.err ? o.err.Message() : "");
      out.Set("alarm", metaText(**e, "alarm"));
      out.Set("last_error", metaText(**e, "last_error"));
      out.Set("report", reportJSON(o.report));
      out.Set("state", json::Value(stored(**e)));
      out.Set("checks", json::Value(std::move(s.facts)));
      out.Set("ok", s.ok);
      status = s.ok ? 0 : 1;
      (void)(*e)->Close();
    }
    std::cout << json::Indented(json::Value(std::move(out))) << std::endl;
  }
  if (!keep) fs::remove_all(root);
  return status;
}

}  // namespace
}  // namespace zv

int main(int argc, char** argv) { return zv::run(argc, argv); }

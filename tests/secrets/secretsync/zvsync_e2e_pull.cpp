// The pull and verification scenarios: a replayed vault, and each alarm the
// pull raises latched so the next cycle refuses before asking the vault.
#include <optional>
#include <string>

#include "zvsync_e2e.h"

namespace zv::e2e {
namespace {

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

const RegisterScenarios kPull{
    {"pull-verify", pullVerify},
    {"rollback-log", rollbackLog},
    {"fork-checkpoint", forkCheckpoint},
    {"withheld-checkpoint", withheldCheckpoint},
    {"forbidden-author", forbiddenAuthor},
    {"reread-fence", rereadFence},
};

}  // namespace
}  // namespace zv::e2e

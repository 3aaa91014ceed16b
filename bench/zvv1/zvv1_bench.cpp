// Builds a membership log of N events (device adds and removals, role
// changes, rekeys), verifies it with VerifyMembershipChain and prints the
// time. With a path argument it also writes, one line per event, the
// signing key, signature and signed bytes in hex, so another verifier can
// check the very same signatures (bench/zvv1-membership.sh).
// Usage: zv_zvv1_bench [events] [signatures-file]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_keys.h"
#include "secrets/zvv1/chain.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/membership.h"
#include "secrets/zvv1/sign.h"

using namespace zv::zvv1;

using zvbench::Check;
using zvbench::Device;
using zvbench::Hex;
using zvbench::SecondsSince;

// Times parsing and chain verification separately over a membership log held in memory, with no
// store or transport. It signs a chain of events in which each one links to the head of the last,
// turns them into JSON texts and can export the signatures. Three rounds then parse all texts and
// verify the result, and the fastest time of each step is printed. The event count has to be at
// least 2, because the genesis and member_add events are added in any case.
int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::string vid = B64Encode(std::string(16, 'v'));
  const std::string digest = B64Encode(std::string(32, 'd'));
  DeviceKeys owner = Device(1, "alice", "owner");
  DeviceKeys bob = Device(2, "bob", "editor");
  std::string recovery = B64Encode(*SignPublicKey(std::string(32, 'r')));

  std::vector<MembershipEvent> events;
  Object genesis{{"vault_kind", "shared"}, {"owner_account", "alice"}, {"recovery_sign_pub", recovery},
                 {"devices", Array{owner.Record.JSONValue()}}, {"wraps_digest", digest}};
  auto g = BuildGenesisEvent(vid, 1, owner.Record.DeviceID, genesis, owner.SignSeed);
  Check(g.error());
  events.push_back(*g);
  MembershipState state;
  state.VaultID = vid;
  state.Head = *MembershipEventHash(*g);
  state.KeyEpoch = 1;
  // Signs the next event on the current state and then advances Seq, key epoch and head together.
  // The calls have to stay in log order, since each event depends on the state left by the one
  // before.
  auto append = [&](const std::string& type, Object body) {
    auto e = NextMembershipEvent(type, 2 + state.Seq, owner.Record.DeviceID, std::move(body), owner.SignSeed, state);
    Check(e.error());
    state.Seq = e->Seq;
    // A rekey raises the epoch, and both later events and the next rekey start from it, so it has
    // to be carried over here.
    state.KeyEpoch = e->KeyEpoch;
    state.Head = *MembershipEventHash(*e);
    events.push_back(*e);
  };
  append("member_add", Object{{"account", "bob"}, {"role", "editor"}, {"devices", Array{bob.Record.JSONValue()}},
                              {"wraps_digest", digest}});
  for (int i = 0; static_cast<int>(events.size()) < n; ++i) {
    DeviceKeys d = Device(100 + i, "alice", "owner");
    switch (i % 4) {
      case 0:
        append("device_add", Object{{"device", d.Record.JSONValue()}, {"sas", digest}, {"wraps_digest", digest}});
        break;
      case 1:
        // Makes the previous turn's device again from its number to get its id: i = 5 removes
        // Device(104), added at i = 4.
        append("device_remove", Object{{"device_id", Device(100 + i - 1, "alice", "owner").Record.DeviceID},
                                       {"reason", "retired"}, {"log_fence", 0}, {"log_head", ""}});
        break;
      case 2:
        // Starts with reader, as bob joined as editor, and then alternates: i = 2 gives reader, i
        // = 6 editor. Each event is thus a real change.
        append("role_set", Object{{"account", "bob"}, {"role", (i / 4) % 2 ? "editor" : "reader"}});
        break;
      default:
        // The body is built before append updates the state, so the first rekey, at i = 3, asks
        // for epoch 1 + 1 = 2 and the next, at i = 7, for 3.
        append("rekey", Object{{"new_key_epoch", state.KeyEpoch + 1}, {"wraps_digest", digest},
                               {"needs_rotate", Array{}}});
    }
  }

  // The wire form as a device receives it: one JSON text per event.
  std::vector<std::string> texts;
  for (const MembershipEvent& e : events) texts.push_back(*CJSON(e.JSONValue()));
  if (argc > 2) {
    std::ofstream out(argv[2]);
    for (const MembershipEvent& e : events) {
      // These are the bytes the signature covers, made from the event with the membership context;
      // the event's plain JSON text would not do for checking it.
      std::string input = *SigningInput(kCtxMembership, e.JSONValue());
      out << Hex(*B64Decode(owner.Record.SignPub)) << ' ' << Hex(*B64Decode(e.Sig)) << ' ' << Hex(input) << '\n';
    }
  }

  double best_parse = 1e9, best_verify = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    Array parsed;
    parsed.reserve(texts.size());
    // Parsing is finished before the second clock starts, so the verify time covers work on parsed
    // values only.
    for (const std::string& t : texts) parsed.push_back(*ParseJSON(t));
    best_parse = std::min(best_parse, SecondsSince(t0));
    auto t1 = std::chrono::steady_clock::now();
    auto s = VerifyMembershipChain(parsed, owner.Record.SignPub, std::nullopt, vid);
    best_verify = std::min(best_verify, SecondsSince(t1));
    // The result is checked after the time is taken. An error exits with a message, and a chain
    // that ends at another Seq aborts, so no time is printed for an incomplete verification.
    Check(s.error());
    if (s->Seq != n - 1) std::abort();
  }
  std::printf("events %d\nparse_s %.4f\nverify_chain_s %.4f\n", n, best_parse, best_verify);
  return 0;
}

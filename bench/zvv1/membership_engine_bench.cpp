// The sync engine's path over a membership log of N events: each round a
// fresh sync.db, the log fetched page by page through the engine's
// transport (served from memory, so no socket time is counted), verified
// from the trust anchor and stored, as a pull does it. With a path argument
// it also writes, one line per event, the signing key, signature and signed
// bytes in hex, so another verifier can check the very same signatures
// (bench/membership_verify.sh).
// Usage: zv_membership_engine_bench [events] [signatures-file]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_keys.h"
#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/pull.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/membership.h"
#include "secrets/zvv1/sign.h"

using namespace zv;
using zv::zvv1::Array;
using zv::zvv1::B64Decode;
using zv::zvv1::B64Encode;
using zv::zvv1::DeviceKeys;
using zv::zvv1::MembershipEvent;
using zv::zvv1::MembershipState;
using zv::zvv1::Object;

using zvbench::Check;
using zvbench::Device;
using zvbench::Hex;
using zvbench::SecondsSince;

namespace {

// Serves the membership pages of the log from memory.
class LogTransport : public secretsync::Transport {
 public:
  // Owns its list of event texts, so the log stays valid for as long as the engine holds the
  // transport.
  explicit LogTransport(std::vector<std::string> texts) : texts_(std::move(texts)) {}
  // Ignores every argument but the path. A path that names both from= and limit= gets a page of
  // events; any other gets an empty object, also with status 200.
  Result<zvvhttp::Response> Do(const ctx::Context&, std::string_view, std::string_view path,
                               std::string_view, std::string_view, std::string_view) override {
    const std::string p(path);
    const size_t from_at = p.find("from=");
    const size_t limit_at = p.find("limit=");
    if (from_at == std::string::npos || limit_at == std::string::npos) {
      return zvvhttp::Response{200, "{}"};
    }
    // std::stoul stops at the first character that is not a digit, so "from=200&limit=100" gives
    // 200. The 5 and 6 are the lengths of "from=" and "limit=".
    const size_t from = std::stoul(p.substr(from_at + 5));
    const size_t limit = std::stoul(p.substr(limit_at + 6));
    std::string body = R"({"events":[)";
    // from is used as an index into the log, which equals the event's Seq because the genesis
    // event has Seq 0. A start past the end gives an empty page.
    size_t i = from;
    for (; i < texts_.size() && i < from + limit; ++i) {
      if (i > from) body += ",";
      // Each text is already complete JSON and is pasted in unchanged, so the page carries exactly
      // the bytes that were serialized.
      body += texts_[i];
    }
    // i now stands one past the last event sent. With 450 events and a limit of 200, the pages
    // from 0 and 200 say true and the one from 400 says false.
    body += R"(],"has_more":)" + std::string(i < texts_.size() ? "true" : "false") + "}";
    return zvvhttp::Response{200, std::move(body)};
  }
  Result<zvvhttp::Meta> Meta(const ctx::Context&) override { return zvvhttp::Meta{}; }

 private:
  std::vector<std::string> texts_;
};

}  // namespace

// Builds and signs the whole log first, optionally exports the signatures, then times three syncs
// of it. n has to be at least 2, because the genesis and member_add events are added whatever n
// is, and the last Seq is compared with n - 1.
int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const ctx::Context bg = ctx::Context::Background();
  const std::string vid = B64Encode(std::string(16, 'v'));
  const std::string digest = B64Encode(std::string(32, 'd'));
  DeviceKeys owner = Device(1, "alice", "owner");
  DeviceKeys bob = Device(2, "bob", "editor");
  const std::string recovery = B64Encode(*zvv1::SignPublicKey(std::string(32, 'r')));

  // Device adds, removals and role changes: every kind a pull replays
  // without fetching key wraps for this device.
  std::vector<MembershipEvent> events;
  Object genesis{{"vault_kind", "shared"}, {"owner_account", "alice"},
                 {"recovery_sign_pub", recovery}, {"devices", Array{owner.Record.JSONValue()}},
                 {"wraps_digest", digest}};
  auto g = zvv1::BuildGenesisEvent(vid, 1, owner.Record.DeviceID, genesis, owner.SignSeed);
  Check(g.error());
  events.push_back(*g);
  // Follows the log by hand, with just what the next event needs to link to the one before. The
  // key epoch stays at 1, since no event in this log changes it.
  MembershipState state;
  state.VaultID = vid;
  state.Head = *zvv1::MembershipEventHash(*g);
  state.KeyEpoch = 1;
  // Signs one event as the owner on top of the current state, then moves the state on to it.
  // Without that update the next event would repeat the Seq and link to an old head.
  auto append = [&](const std::string& type, Object body) {
    // The second argument goes up by one with each event: genesis was given 1, and the first event
    // after it gets 2 + 0 = 2.
    auto e = zvv1::NextMembershipEvent(type, 2 + state.Seq, owner.Record.DeviceID, std::move(body),
                                 owner.SignSeed, state);
    Check(e.error());
    state.Seq = e->Seq;
    state.Head = *zvv1::MembershipEventHash(*e);
    events.push_back(*e);
  };
  append("member_add", Object{{"account", "bob"}, {"role", "editor"},
                              {"devices", Array{bob.Record.JSONValue()}}, {"wraps_digest", digest}});
  for (int i = 0; static_cast<int>(events.size()) < n; ++i) {
    // Numbers from 100 up keep these devices apart from the owner's 1 and bob's 2.
    DeviceKeys d = Device(100 + i, "alice", "owner");
    switch (i % 3) {
      case 0:
        append("device_add",
               Object{{"device", d.Record.JSONValue()}, {"sas", digest}, {"wraps_digest", digest}});
        break;
      case 1:
        // Removes the device added one turn before, whose keys come out the same from the same
        // number: i = 4 removes Device(103), added at i = 3. So at most one extra device is
        // present at a time.
        append("device_remove",
               Object{{"device_id", Device(100 + i - 1, "alice", "owner").Record.DeviceID},
                      {"reason", "retired"}, {"log_fence", 0}, {"log_head", ""}});
        break;
      default:
        // Alternates so that every event really changes the role: bob starts as editor, i = 2
        // makes him a reader, i = 5 an editor and i = 8 a reader again.
        append("role_set", Object{{"account", "bob"}, {"role", (i / 3) % 2 ? "editor" : "reader"}});
    }
  }
  std::vector<std::string> texts;
  for (const MembershipEvent& e : events) texts.push_back(*zvv1::CJSON(e.JSONValue()));
  if (argc > 2) {
    std::ofstream out(argv[2]);
    for (const MembershipEvent& e : events) {
      std::string input = *zvv1::SigningInput(zvv1::kCtxMembership, e.JSONValue());
      // The owner signs every event in this log, so the same public key stands on every line.
      out << Hex(*B64Decode(owner.Record.SignPub)) << ' ' << Hex(*B64Decode(e.Sig)) << ' '
          << Hex(input) << '\n';
    }
  }

  namespace fs = std::filesystem;
  // The process id keeps runs at the same time out of each other's folders.
  const fs::path root = fs::temp_directory_path() / ("zv-membership-bench-" + std::to_string(getpid()));
  secretsync::ServerLimits limits;
  limits.membership_page_max = 200;
  double best = 1e9;
  // Each round opens a store in its own new folder; reusing one would leave the events already
  // stored and nothing to fetch. The fastest round counts, as it is the least disturbed by other
  // work.
  for (int round = 0; round < 3; ++round) {
    const std::string dir = (root / std::to_string(round)).string();
    fs::create_directories(dir);
    secretsync::Engine e;
    e.state = zvbench::Must(syncstate::Open(bg, dir));
    e.dir = dir;
    e.cfg.VaultID = vid;
    e.cfg.DeviceID = owner.Record.DeviceID;
    e.dev.SignSeed = owner.SignSeed;
    e.tr = std::make_shared<LogTransport>(texts);
    e.now = [] { return secretsync::Clock::now(); };
    secretsync::Report report;
    secretsync::ReplayContext rc;
    auto t0 = std::chrono::steady_clock::now();
    // Loads the stored membership into rc before the sync that continues from it. Opening the
    // store and copying the texts happen before the clock starts, but this read is timed.
    Check(e.state->View(bg, [&](syncstate::Tx& tx) -> zv::Error {
      ZV_ASSIGN_OR_RETURN(rc.mv, secretsync::StoredMembership(bg, tx));
      return zv::Error();
    }));
    Check(secretsync::SyncMembership(bg, e, owner.Record.SignPub, std::nullopt, rc, report, limits));
    best = std::min(best, SecondsSince(t0));
    // Seq starts at 0, so n - 1 shows that the sync went through the whole log and did not stop
    // after a page.
    if (rc.mv.state.Seq != n - 1) std::abort();
    Check(e.Close());
  }
  // Runs after every engine has been closed, so no store is still open in the folders removed.
  fs::remove_all(root);
  std::printf("events %d\nengine_fetch_verify_store_s %.4f\n", n, best);
  return 0;
}

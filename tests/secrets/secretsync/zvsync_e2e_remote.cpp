// The remote access scenarios: an approval asked on one home and answered
// from another home of the same account, and a sandbox lease granted by the
// seeded home and opened by the sandbox.
#include <chrono>
#include <memory>
#include <string>

#include "secrets/secretsync/approvals.h"
#include "secrets/secretsync/approver.h"
#include "secrets/secretsync/leases.h"
#include "secrets/secretsync/leasesandbox.h"
#include "secrets/secretsync/remote_fixture.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/sealkey.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvvhttp/client.h"
#include "zvsync_e2e.h"

namespace zv::e2e {
namespace {

namespace zl = zvv1lease;

// Built afresh for each of the three AwaitAccessApproval calls with the same fields, so the later
// calls ask about the request the first one published. The fingerprint is "sha256:" and 64 hex
// digits, the length of a SHA-256 digest.
secretsync::AccessScope deployScope() {
  secretsync::AccessScope s;
  s.Ref = "API_KEY";
  s.Fingerprint = "sha256:" + std::string(64, 'e');
  s.Purpose = "deploy";
  s.Agent = "codex";
  s.MaxTTL = std::chrono::hours(24);
  return s;
}

// This home asks; the peer's own home syncs, lists the request, opens it
// and allows it for ten minutes; this home's next poll counts the allow.
Outcome remoteApproval(SeededVault& v, Engine& e, Summary& s) {
  secretsync::remotefix::RemoteStandin remote(*v.vault, v.vaultID);
  Outcome first = cycle(e);
  s.Expect("first_ok", !first.err);
  // The scenario runs both homes in sequence, so this call has to return once the request is
  // published. Were it to block for an answer, the peer's steps below would never run.
  auto asked = secretsync::AwaitAccessApproval(kBG, e, deployScope());
  s.Expect("published", asked.ok() && asked->Published);
  if (!asked.ok()) return first;

  PeerHome peer(v, ScenarioRoot() + "/peer");
  auto pe = peer.Open();
  s.Expect("peer_open", pe.ok());
  if (!pe.ok()) return first;
  // The peer syncs before it is asked whether it may decide, so the checks below run on a home
  // that has caught up with the vault.
  Outcome peerCycle = cycle(**pe);
  s.Expect("peer_cycle_ok", !peerCycle.err);
  // A false result means no objection, hence the negation.
  s.Expect("peer_may_decide", !secretsync::CanDecideAccessApprovals(kBG, **pe));
  auto listed = secretsync::PendingAccessApprovals(kBG, **pe);
  s.Expect("peer_lists_one", listed.ok() && listed->first.size() == 1 && listed->second == 0);
  // Eight characters of the ID are enough here because just one request is pending.
  auto found = secretsync::ResolveAccessApproval(kBG, **pe, asked->RequestID.substr(0, 8));
  s.Expect("peer_resolves_prefix", found.ok() && found->Subject.Secret == "API_KEY");
  if (found.ok()) {
    auto decided = secretsync::DecideAccessApproval(kBG, **pe, *found, "allow_ttl", std::chrono::minutes(10));
    s.Expect("peer_decided", decided.ok() && decided->State == "allowed");
  }
  (void)(*pe)->Close();

  // The same call that published the request now collects the answer. The ten minutes allowed by
  // the peer must come back as 600 seconds, signed, with the peer's device as approver.
  auto answered = secretsync::AwaitAccessApproval(kBG, e, deployScope());
  s.Expect("allow_counted", answered.ok() && answered->Outcome == secretsync::AccessOutcome::allow_ttl &&
                                answered->TTL == std::chrono::seconds(600) && answered->Signed &&
                                answered->Approver == v.peer.Record.DeviceID);
  // The previous call used up the allowance, so an identical question is pending again instead of
  // allowed, and this call reports no new publication.
  auto again = secretsync::AwaitAccessApproval(kBG, e, deployScope());
  s.Expect("consumed_once", again.ok() && again->Outcome == secretsync::AccessOutcome::pending &&
                                !again->Published);
  return first;
}

// Gives the sandbox's client a fixed token. Audience returns the same origin that sandboxLease
// passes to Client::New, and Invalidate does nothing because there is no cached token to drop.
class OpenTokens : public zvvhttp::TokenSource {
 public:
  std::string Audience() const override { return testing::kStandinVaultOrigin; }
  std::string Issuer() const override { return testing::kStandinRegistryOrigin; }
  void Invalidate(std::string_view, std::string_view) override {}
  Result<std::string> Token(const ctx::Context&, std::string_view) override { return std::string("tok"); }
};

// A sandbox asks for two secrets pinned to the seal key this home shows;
// this home opens the request with the lease code and grants one of them;
// the sandbox fetches the grant once and opens it pinned to this device.
Outcome sandboxLease(SeededVault& v, Engine& e, Summary& s) {
  secretsync::remotefix::RemoteStandin remote(*v.vault, v.vaultID);
  Outcome first = cycle(e);
  s.Expect("first_ok", !first.err);
  // The seal key document is signed by this home's device and must be in the vault before
  // LeaseSealKey is called, since the fingerprint returned there becomes the sandbox's pin.
  auto doc = zvv1::BuildSealKeyDoc(v.vaultKey, v.vaultID, 1, v.state.Seq, v.self.Record.DeviceID,
                                   1'800'000'000'000, v.self.SignSeed);
  if (doc.ok()) v.vault->SetSealKey(zvv1::CJSONString(doc->JSONValue()).value());
  auto fp = secretsync::LeaseSealKey(kBG, e);
  s.Expect("seal_key_shown", fp.ok());
  if (!fp.ok()) return first;

  // One key set serves the whole lease: RequestSeed signs the client's requests and its public
  // half identifies the sandbox, while LeaseSecret later opens the grant.
  zl::LeaseKeys keys = zl::GenerateLeaseKeys();
  const std::string pub = zvv1::SignPublicKey(keys.RequestSeed).value();
  auto client = zvvhttp::Client::New(v.vault->url(), testing::kStandinVaultOrigin, std::make_shared<OpenTokens>(),
                                     keys.RequestSeed, zvv1::Kid(pub), {}, 1000);
  s.Expect("client", client.ok());
  if (!client.ok()) return first;
  auto sandbox = secretsync::LeaseSandbox::New(secretsync::LeaseClientOver(*client), v.vaultID, zvv1::B64Encode(pub));
  s.Expect("sandbox", sandbox.ok());
  if (!sandbox.ok()) return first;
  secretsync::LeaseRequestOptions o;
  o.Keys = keys;
  o.Account = "ada@example.com";
  o.Subject.Secrets = {{"API_KEY", "API_KEY"}, {"DB_URL", "DB_URL"}};
  o.TTL = std::chrono::hours(1);
  o.Window = std::chrono::minutes(30);
  // The pin comes from what this home displayed, not from the sandbox's own reading of the vault,
  // so a different seal key served there would not match it.
  o.SealKeyPin = fp->Fingerprint;
  o.Now = std::chrono::system_clock::now();
  auto asked = sandbox->RequestLease(kBG, o);
  s.Expect("requested", asked.ok() && asked->State == "pending");
  if (!asked.ok()) return first;

  // The digest is handed over directly from the sandbox's result, as a person would carry the
  // lease code from one side to the other.
  auto opened = secretsync::OpenLease(kBG, e, asked->LeaseID, asked->Digest);
  s.Expect("opened", opened.ok() && opened->Subject.Secrets.size() == 2);
  if (!opened.ok()) return first;
  // DB_URL is left out on purpose: a grant may cover fewer secrets than the two requested, and the
  // final check expects exactly one.
  zl::LeasePayload payload;
  payload.Secrets = {{"API_KEY", "k-from-the-vault"}};
  auto granted = secretsync::GrantLease(kBG, e, payload, std::chrono::minutes(5), *opened);
  s.Expect("granted", granted.ok() && granted->State == "allowed");

  auto grant = sandbox->Fetch(kBG, asked->LeaseID);
  s.Expect("fetched", grant.ok());
  if (!grant.ok()) return first;
  // The grant is opened against the sandbox's own copy of the request, the current time in
  // milliseconds, the requested variables and a signer list holding only this home's device.
  auto got = zl::OpenLeaseGrant(keys.LeaseSecret, *grant, asked->Request.JSONValue(),
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count(),
                                opened->Subject.Vars(), std::vector<std::string>{v.self.Record.DeviceID});
  s.Expect("value_delivered", got.ok() && got->Payload && got->Payload->Secrets.size() == 1 &&
                                  got->Payload->Secrets[0].Value_ == "k-from-the-vault");
  // Fetching again must fail, so the grant opened above is the only copy the sandbox gets.
  s.Expect("fetched_once", !sandbox->Fetch(kBG, asked->LeaseID).ok());
  // Comes after OpenLeaseGrant, which still needs LeaseSecret.
  keys.Clear();
  // The outcome returned is that of the opening cycle; the lease steps report through their
  // expectations.
  return first;
}

const RegisterScenarios kRemote{{"remote-approval", remoteApproval}, {"sandbox-lease", sandboxLease}};

}  // namespace
}  // namespace zv::e2e

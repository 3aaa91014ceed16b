// What the remote access tests share: the vault's approval and lease routes
// served beside a seeded stand-in vault, a transport that records the token
// scope of every call, and a home whose engine has pulled the membership and
// runs on a fixed clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "secrets/secretsync/engine.h"
#include "secrets/secretsync/transport.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/devicekeys.h"
#include "secrets/zvv1/membership.h"
#include "secrets/zvv1/sealkey.h"
#include "support/testenv.h"
#include "support/vault_standin.h"

namespace zv::secretsync::remotefix {

// One context for the whole test program, alive until exit, so a reference to it stays valid for
// as long as an engine runs.
inline const ctx::Context& Bg() {
  static ctx::Context c = ctx::Context::Background();
  return c;
}

// In milliseconds. RemoteHome's clock starts here, and PublishSealKey passes the same time
// whatever SetNow has done since.
inline constexpr int64_t kNow = 1'800'000'000'000;

inline testing::StandinResponse Answer(std::string body, int status = 200) {
  testing::StandinResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
inline testing::StandinResponse Refusal(int status, const std::string& code) {
  // code goes into the JSON text unescaped, so it must hold no quotes or backslashes.
  return Answer(R"({"error":{"code":")" + code + R"(","message":"refused"}})", status);
}
// An answer the client retries after a second: "unavailable" with a
// Retry-After header.
inline testing::StandinResponse RetryLater() {
  testing::StandinResponse r;
  // With raw set, body is the whole HTTP response, status line and headers included. That is how
  // Retry-After gets in, which Answer has no way to add.
  r.raw = true;
  const std::string body = R"({"error":{"code":"internal","message":"busy"}})";
  r.body = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return r;
}

// Takes the result without checking it, so v must be a value that can be encoded.
inline std::string CJ(const zvv1::Value& v) { return zvv1::CJSONString(v).value(); }

// The approval and lease routes of the vault service, in memory.
class RemoteStandin {
 public:
  // request and decision hold the JSON text of the posted documents. Empty means absent and is
  // sent as null.
  struct ApprovalRow {
    std::string requester, state, request, decision;
    int64_t keyEpoch = 0, createdAt = 0, expiresAt = 0;
  };
  // Unlike in ApprovalRow, decision is a single word here; the full JSON document is in grant,
  // from which decision and approver are copied.
  struct LeaseRowData {
    std::string requester, state, request, grant, decision, approver;
    int64_t keyEpoch = 0, createdAt = 0, expiresAt = 0;
  };

  RemoteStandin(testing::VaultStandin& vault, std::string vault_id)
      : vault_(vault), base_("/v1/vaults/" + std::move(vault_id) + "/") {
    vault_.SetExtraRoutes([this](const testing::StandinRequest& r) { return Serve(r); });
  }
  // The installed callback captures this, so it must be removed before the object goes. The vault
  // has to outlive it for the same reason.
  ~RemoteStandin() { vault_.SetExtraRoutes(nullptr); }

  // When false, the approval routes answer 404 not_found, and the stored rows stay as they are.
  bool approvalsServed = true;
  bool leasesServed = true;

  // Forces a state without the pending check that the decision route makes. at() throws for an
  // unknown id, so the row must exist.
  void SetApproval(const std::string& id, const std::string& state, const std::string& decision) {
    std::lock_guard<std::mutex> l(mu_);
    approvals_.at(id).state = state;
    approvals_.at(id).decision = decision;
  }
  void ForgetApproval(const std::string& id) {
    std::lock_guard<std::mutex> l(mu_);
    approvals_.erase(id);
    // The id must leave order_ too: the listing looks up each id in it with at(), which would
    // throw for an erased row.
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
  }
  // A row as another device would have posted it.
  void AddApproval(const std::string& id, ApprovalRow row) {
    std::lock_guard<std::mutex> l(mu_);
    approvals_[id] = std::move(row);
    // Each call adds an entry to order_, so id must be new or the row would be listed twice.
    order_.push_back(id);
  }
  std::optional<ApprovalRow> Approval(const std::string& id) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = approvals_.find(id);
    if (it == approvals_.end()) return std::nullopt;
    // Returns a copy, so the caller can read it after the lock is gone while requests go on
    // changing the row.
    return it->second;
  }
  std::vector<std::string> ApprovalIDs() const {
    std::lock_guard<std::mutex> l(mu_);
    return order_;
  }
  std::optional<LeaseRowData> Lease(const std::string& id) const {
    std::lock_guard<std::mutex> l(mu_);
    auto it = leases_.find(id);
    if (it == leases_.end()) return std::nullopt;
    return it->second;
  }
  // The vault no longer knows the lease (it dropped it, or never had it).
  void ForgetLease(const std::string& id) {
    std::lock_guard<std::mutex> l(mu_);
    // Later requests that name this lease get 404. Its place in leaseOrder_ goes as well, for the
    // sake of the listing.
    leases_.erase(id);
    leaseOrder_.erase(std::remove(leaseOrder_.begin(), leaseOrder_.end(), id), leaseOrder_.end());
  }
  void SetLeaseState(const std::string& id, const std::string& state) {
    std::lock_guard<std::mutex> l(mu_);
    leases_.at(id).state = state;
  }
  // The next grant posts are answered with these, one each, in order.
  void QueueGrantAnswers(std::vector<testing::StandinResponse> answers) {
    std::lock_guard<std::mutex> l(mu_);
    // Replaces answers still waiting from an earlier call. Once the queue is empty, grant posts
    // are handled normally again.
    grantAnswers_ = std::move(answers);
  }
  // Includes posts answered from the queue, so a test can count retries. A post for an unknown
  // lease is refused earlier and not counted.
  int grantPosts() const {
    std::lock_guard<std::mutex> l(mu_);
    return grantPosts_;
  }

 private:
  // A missing member and one of the wrong type both read as 0; strOf likewise gives an empty
  // string. A malformed request is therefore stored with blanks instead of being refused.
  static int64_t intOf(const zvv1::Value& v, const char* name) {
    const zvv1::Value* m = v.Find(name);
    return m != nullptr && m->is_int() ? m->as_int() : 0;
  }
  static std::string strOf(const zvv1::Value& v, const char* name) {
    const zvv1::Value* m = v.Find(name);
    return m != nullptr && m->is_string() ? m->as_string() : "";
  }
  // request and decision are already JSON and go in without quotes; the other texts are quoted but
  // not escaped.
  static std::string approvalJSON(const std::string& id, const ApprovalRow& r) {
    return R"({"request_id":")" + id + R"(","requester":")" + r.requester + R"(","key_epoch":)" +
           std::to_string(r.keyEpoch) + R"(,"state":")" + r.state + R"(","created_at":)" +
           std::to_string(r.createdAt) + R"(,"expires_at":)" + std::to_string(r.expiresAt) +
           R"(,"request":)" + (r.request.empty() ? "null" : r.request) + R"(,"decision":)" +
           (r.decision.empty() ? "null" : r.decision) + "}";
  }
  static std::string leaseJSON(const std::string& id, const LeaseRowData& r) {
    std::string s = R"({"lease_id":")" + id + R"(","requester":")" + r.requester + R"(","key_epoch":)" +
                    std::to_string(r.keyEpoch) + R"(,"state":")" + r.state + R"(","created_at":)" +
                    std::to_string(r.createdAt) + R"(,"expires_at":)" + std::to_string(r.expiresAt);
    // Appears once a grant has been posted. The grant itself is left out here and is handed over
    // by the fetch route alone.
    if (!r.decision.empty()) s += R"(,"decision":")" + r.decision + R"(","approver":")" + r.approver + "\"";
    return s + R"(,"request":)" + r.request + "}";
  }
  static std::string ack(const std::string& id, const std::string& state, int64_t expires_at) {
    return R"({"lease_id":")" + id + R"(","state":")" + state + R"(","expires_at":)" +
           std::to_string(expires_at) + "}";
  }

  std::optional<testing::StandinResponse> Serve(const testing::StandinRequest& req) {
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (req.path.rfind(base_, 0) != 0) return std::nullopt;
    const std::string route = req.path.substr(base_.size());
    if (route.rfind("approval-requests", 0) == 0) {
      if (!approvalsServed) return Refusal(404, "not_found");
      std::lock_guard<std::mutex> l(mu_);
      return Approvals(req, route.substr(std::string("approval-requests").size()));
    }
    if (route.rfind("leases", 0) == 0) {
      if (!leasesServed) return Refusal(404, "not_found");
      const std::string rest = route.substr(std::string("leases").size());
      // Has to come before Leases, which would take seal-key for a lease id and answer 404.
      if (rest == "/seal-key" && req.method == "GET") {
        auto doc = vault_.sealKey();
        if (!doc) return Refusal(404, "not_found");
        return Answer(R"({"seal_key":)" + *doc + "}");
      }
      std::lock_guard<std::mutex> l(mu_);
      return Leases(req, rest);
    }
    return std::nullopt;
  }

  // rest is what follows the route name: empty for the collection, /id for one request, or
  // /id/action. Posting creates a pending row, which a decision or a cancel then closes.
  testing::StandinResponse Approvals(const testing::StandinRequest& req, const std::string& rest) {
    if (rest.empty() && req.method == "POST") {
      auto doc = zvv1::ParseJSON(req.body);
      if (!doc.ok() || doc->Find("request") == nullptr) return Refusal(400, "bad_request");
      const zvv1::Value& r = *doc->Find("request");
      const std::string id = strOf(r, "request_id");
      // Creation and expiry times are copied from the request document. Nothing here expires a row
      // by the clock; a test sets such a state itself.
      approvals_[id] = ApprovalRow{strOf(r, "requester"), "pending", CJ(r), "", intOf(r, "key_epoch"),
                                   intOf(r, "ts"), intOf(r, "expires_at")};
      order_.push_back(id);
      return Answer(R"({"request_id":")" + id + R"(","state":"pending","expires_at":)" +
                    std::to_string(intOf(r, "expires_at")) + "}");
    }
    if (rest.empty() && req.method == "GET") {
      std::string body = R"({"approvals":[)";
      bool first = true;
      for (const std::string& id : order_) {
        const ApprovalRow& row = approvals_.at(id);
        // Decided and cancelled rows drop out of the listing but can still be read by id.
        if (row.state != "pending") continue;
        body += (first ? "" : ",") + approvalJSON(id, row);
        first = false;
      }
      return Answer(body + "]}");
    }
    // The search starts at 1 to skip the leading slash. For /ab/decision it finds 3, so id is ab
    // and action is decision; for /ab it finds nothing and action stays empty.
    const size_t slash = rest.find('/', 1);
    const std::string id = rest.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
    auto it = approvals_.find(id);
    if (it == approvals_.end()) return Refusal(404, "not_found");
    if (action.empty() && req.method == "GET") return Answer(approvalJSON(id, it->second));
    // Below this line a row can only leave pending, so a second decision or a late cancel gets
    // 409. The GET above stays possible in any state.
    if (it->second.state != "pending") return Refusal(409, "conflict");
    if (action == "cancel" && req.method == "POST") {
      it->second.state = "cancelled";
      return Answer("{}");
    }
    if (action == "decision" && req.method == "POST") {
      auto doc = zvv1::ParseJSON(req.body);
      if (!doc.ok() || doc->Find("decision") == nullptr) return Refusal(400, "bad_request");
      const zvv1::Value& d = *doc->Find("decision");
      it->second.decision = CJ(d);
      // A decision other than deny counts as allowed; the grant route for leases works the other
      // way round.
      it->second.state = strOf(d, "decision") == "deny" ? "denied" : "allowed";
      return Answer(R"({"request_id":")" + id + R"(","state":")" + it->second.state + "\"}");
    }
    return Refusal(404, "not_found");
  }

  // A lease starts pending, a grant makes it allowed or denied, and a fetch ends it as fetched.
  // Revoking is possible while it is pending or allowed. A step from another state gets 409.
  testing::StandinResponse Leases(const testing::StandinRequest& req, const std::string& rest) {
    if (rest.empty() && req.method == "POST") {
      auto doc = zvv1::ParseJSON(req.body);
      if (!doc.ok() || doc->Find("request") == nullptr) return Refusal(400, "bad_request");
      const zvv1::Value& r = *doc->Find("request");
      const std::string id = strOf(r, "lease_id");
      // The three empty strings are grant, decision and approver, which stay blank until a grant
      // is posted.
      leases_[id] = LeaseRowData{strOf(r, "requester"), "pending", CJ(r), "", "", "", intOf(r, "key_epoch"),
                                 intOf(r, "ts"), intOf(r, "expires_at")};
      leaseOrder_.push_back(id);
      return Answer(ack(id, "pending", intOf(r, "expires_at")));
    }
    if (rest.empty() && req.method == "GET") {
      // Without state=all the listing holds pending leases only, as with approvals.
      const bool all = req.Param("state") == "all";
      std::string body = R"({"leases":[)";
      bool first = true;
      for (const std::string& id : leaseOrder_) {
        const LeaseRowData& row = leases_.at(id);
        if (!all && row.state != "pending") continue;
        body += (first ? "" : ",") + leaseJSON(id, row);
        first = false;
      }
      return Answer(body + "]}");
    }
    const size_t slash = rest.find('/', 1);
    const std::string id = rest.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
    auto it = leases_.find(id);
    if (it == leases_.end()) return Refusal(404, "not_found");
    // A reference into the map, so the changes below are stored without writing the row back.
    LeaseRowData& row = it->second;
    if (action.empty() && req.method == "GET") return Answer(leaseJSON(id, row));
    if (action == "status" && req.method == "GET") return Answer(ack(id, row.state, row.expiresAt));
    if (action == "grant" && req.method == "POST") {
      ++grantPosts_;
      // A queued answer comes before the state check and leaves the row untouched. After a queued
      // 503 the lease is still pending, so the client's retry can succeed.
      if (!grantAnswers_.empty()) {
        testing::StandinResponse a = grantAnswers_.front();
        grantAnswers_.erase(grantAnswers_.begin());
        return a;
      }
      if (row.state != "pending") return Refusal(409, "conflict");
      auto doc = zvv1::ParseJSON(req.body);
      if (!doc.ok() || doc->Find("grant") == nullptr) return Refusal(400, "bad_request");
      const zvv1::Value& g = *doc->Find("grant");
      row.grant = CJ(g);
      row.decision = strOf(g, "decision");
      row.approver = strOf(g, "approver");
      // Only the exact word allow allows; other text, or none at all, denies.
      row.state = row.decision == "allow" ? "allowed" : "denied";
      return Answer(ack(id, row.state, row.expiresAt));
    }
    if (action == "revoke" && req.method == "POST") {
      if (row.state != "pending" && row.state != "allowed") return Refusal(409, "conflict");
      row.state = "revoked";
      return Answer(ack(id, row.state, row.expiresAt));
    }
    if (action == "fetch" && req.method == "POST") {
      // A denied lease can be fetched too, so the requester receives the signed refusal. The state
      // then becomes fetched, and a second fetch gets 409.
      if (row.state != "allowed" && row.state != "denied") return Refusal(409, "conflict");
      row.state = "fetched";
      return Answer(R"({"lease_id":")" + id + R"(","state":"fetched","grant":)" + row.grant + "}");
    }
    return Refusal(404, "not_found");
  }

  testing::VaultStandin& vault_;
  std::string base_;
  // Guards the members below, which server requests and test code both touch. It is mutable so
  // that the const readers can lock it.
  mutable std::mutex mu_;
  std::map<std::string, ApprovalRow> approvals_;
  // Keeps the order of arrival for listings, since the map sorts by id. It must hold the same ids
  // as approvals_.
  std::vector<std::string> order_;
  std::map<std::string, LeaseRowData> leases_;
  std::vector<std::string> leaseOrder_;
  std::vector<testing::StandinResponse> grantAnswers_;
  int grantPosts_ = 0;
};

// Records the token scope and idempotency key of every call, then sends it
// on.
class ScopeRecorder : public Transport {
 public:
  // Owns its strings, because Do receives views that may not outlive the call.
  struct Call {
    std::string method, path, scope, key, body;
  };
  explicit ScopeRecorder(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}
  Result<zvvhttp::Response> Do(const ctx::Context& ctx, std::string_view method, std::string_view path,
                               std::string_view body, std::string_view scope,
                               std::string_view key) override {
    {
      // Recorded before sending, so a call that fails is listed too. The lock ends before the
      // inner transport runs, so a slow request does not hold up other callers or calls().
      std::lock_guard<std::mutex> l(mu_);
      calls_.push_back({std::string(method), std::string(path), std::string(scope), std::string(key),
                        std::string(body)});
    }
    return inner_->Do(ctx, method, path, body, scope, key);
  }
  Result<zvvhttp::Meta> Meta(const ctx::Context& ctx) override {
    // Counted apart from calls_, so a test that checks the list of calls does not see Meta
    // requests in it.
    ++metas;
    return inner_->Meta(ctx);
  }
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  // Resets both the list and the Meta counter, so a test can look at one step alone.
  void clear() {
    std::lock_guard<std::mutex> l(mu_);
    calls_.clear();
    metas = 0;
  }
  std::atomic<int> metas{0};

 private:
  std::shared_ptr<Transport> inner_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

inline zvv1::DeviceKeys MachineDevice(int n, const std::string& account, const std::string& role) {
  // Both strings are 32 bytes long, 31 equal letters and then n as the last byte. Different values
  // of n within one byte therefore give different devices, and the same n gives the same strings
  // again.
  return zvv1::testonly::CreateDeviceKeys(account, role, "machine", std::string(31, 'm') + static_cast<char>(n),
                                          std::string(31, 'k') + static_cast<char>(n))
      .value();
}

// A seeded vault with one more human owner device of this account and a
// machine device of it, the remote routes, and an engine of this device that
// has synced once, on the clock nowMS.
struct RemoteHome {
  // Members are initialised in the order they are declared, so agent and other exist before the
  // body appends them. Both events come before the first sync, which can then pull a membership
  // that includes them.
  explicit RemoteHome(const std::string& root)
      : v(root), remote(*v.vault, v.vaultID) {
    v.AppendEvent(v.self, "device_add", DeviceAdd(agent));
    v.AppendEvent(v.self, "device_add", DeviceAdd(other));
    // Must be set before OpenEngine, which copies the pointer into the engine's clock function.
    clock = std::make_shared<std::atomic<int64_t>>(kNow);
    e = OpenEngine();
    Report r;
    Error err = e->SyncOnce(Bg(), {}, r);
    EXPECT_FALSE(err) << err.Message();
  }
  ~RemoteHome() {
    // Closed while the vault, store and transport are still there. e is null when opening failed,
    // and a close error is dropped because a destructor has nobody to return it to.
    if (e) (void)e->Close();
  }
  static zvv1::Object DeviceAdd(const zvv1::DeviceKeys& d) {
    // Base64 of 32 equal bytes, used for both sas and wraps_digest; neither is computed from the
    // device.
    const std::string digest = zvv1::B64Encode(std::string(32, '\x5a'));
    return zvv1::Object{{"device", d.Record.JSONValue()}, {"sas", digest}, {"wraps_digest", digest}};
  }
  // Opens an engine on the home's sync directory, store and clock, and returns null after a
  // recorded test failure if that does not work. The transport callback captures this, so the home
  // must stay where it is while the engine lives.
  std::unique_ptr<Engine> OpenEngine() {
    OpenOptions o;
    o.Dir = v.syncDir;
    o.Store = v.store.get();
    o.Target = v.target;
    o.Keys = v.keys;
    auto inner = testing::StandinTransport(v.vault->url());
    o.NewTransport = [inner, this](std::string_view seed,
                                   std::string_view id) -> Result<std::shared_ptr<Transport>> {
      ZV_ASSIGN_OR_RETURN(std::shared_ptr<Transport> t, inner(seed, id));
      auto rec = std::make_shared<ScopeRecorder>(std::move(t));
      // Keeps the newest transport. If the engine asks for another one, recorder changes to it and
      // earlier calls are no longer visible here.
      recorder = rec;
      return std::static_pointer_cast<Transport>(rec);
    };
    // The copied pointer keeps the clock alive with the engine, and because the value is shared,
    // SetNow takes effect at the next reading.
    auto c = clock;
    o.Now = [c] { return Clock::time_point(std::chrono::milliseconds(c->load())); };
    auto opened = secretsync::Open(Bg(), o);
    EXPECT_TRUE(opened.ok()) << opened.error().Message();
    return opened.ok() ? std::move(opened).value() : nullptr;
  }
  // The engine signs as device d from now on (its sync state stays).
  void ActAs(const zvv1::DeviceKeys& d) {
    // The id and both secrets must change together: signing under one device's id with another's
    // seed would not verify. d should be a device already in the membership, such as agent or
    // other.
    e->cfg.DeviceID = d.Record.DeviceID;
    e->dev.SignSeed = d.SignSeed;
    e->dev.KxSecret = d.KxSecret;
  }
  void SetNow(int64_t ms) { clock->store(ms); }
  // Publishes the seal key document of the vault's epoch 1.
  void PublishSealKey() {
    // Uses the membership sequence number as it stands at the time of the call, after the two
    // device_add events, and signs as self even if ActAs has switched the engine to another
    // device.
    auto doc = zvv1::BuildSealKeyDoc(v.vaultKey, v.vaultID, 1, v.state.Seq, v.self.Record.DeviceID, kNow,
                                     v.self.SignSeed);
    // A failed ASSERT leaves just this function, so the calling test goes on without a published
    // document.
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    v.vault->SetSealKey(CJ(doc->JSONValue()));
  }

  // The order of the members matters. remote refers to the vault inside v, so v comes first and is
  // destroyed last; e comes at the end, so the engine goes before what it uses.
  testing::SeededVault v;
  RemoteStandin remote;
  zvv1::DeviceKeys agent = MachineDevice(1, "ada@example.com", "owner");
  zvv1::DeviceKeys other = testing::StandinDevice(9, "ada@example.com", "owner");
  std::shared_ptr<std::atomic<int64_t>> clock;
  // Null until the engine asks for its first transport.
  std::shared_ptr<ScopeRecorder> recorder;
  std::unique_ptr<Engine> e;
};

}  // namespace zv::secretsync::remotefix

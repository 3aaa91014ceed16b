#include "support/vault_standin.h"

#include <gtest/gtest.h>

#include <utility>

#include "secrets/secretsync/config.h"
#include "secrets/secretsync/transport.h"
#include "secrets/syncstate/store.h"
#include "secrets/zvv1/bundle.h"
#include "secrets/zvv1/chain.h"
#include "secrets/zvv1/changelog.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/sign.h"
#include "secrets/zvvhttp/client.h"

namespace zv::testing {

namespace {

// A failed result marks the test as failed and goes on with an empty string, so the server thread
// still sends an answer. The error is read only when the expectation fails, because the streamed
// part is evaluated only then.
std::string must(const Result<std::string>& r) {
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::string();
}

std::string cjson(const zvv1::Value& v) { return must(zvv1::CJSONString(v)); }

// A signature with its first character changed: still base64url of the
// right length, no longer valid.
std::string brokenSig(std::string sig) {
  // An 'A' becomes 'B' and any other character becomes 'A', so the result differs whatever the
  // input was. The first character carries six data bits, so the decoded bytes change too. An
  // empty signature stays empty.
  if (!sig.empty()) sig[0] = sig[0] == 'A' ? 'B' : 'A';
  return sig;
}

StandinResponse json(std::string body, int status = 200) {
  StandinResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The code is placed in the JSON without escaping, so it must hold no quotes or backslashes.
StandinResponse refusal(int status, const std::string& code) {
  return json(R"({"error":{"code":")" + code + R"(","message":"refused"}})", status);
}

// An absent or empty parameter counts as 0, so a page request without a limit gets no entries.
// Text that is not a number makes stoll throw.
int64_t param(const StandinRequest& req, const std::string& name) {
  const std::string v = req.Param(name);
  return v.empty() ? 0 : std::stoll(v);
}

// Tokens nobody checks, for the audience and issuer the stand-in names.
class OpenTokens : public zvvhttp::TokenSource {
 public:
  std::string Audience() const override { return kStandinVaultOrigin; }
  std::string Issuer() const override { return kStandinRegistryOrigin; }
  void Invalidate(std::string_view, std::string_view) override {}
  Result<std::string> Token(const ctx::Context&, std::string_view) override {
    return std::string("tok");
  }
};

// Both 32-byte seeds end in n and differ only in their fill letter, so the same n gives the same
// seeds again. n is narrowed to one byte: 1 and 257 would give equal seeds.
zvv1::DeviceKeys makeDevice(int n, const std::string& account, const std::string& role) {
  auto k = zvv1::testonly::CreateDeviceKeys(account, role, "human",
                                            std::string(31, 's') + static_cast<char>(n),
                                            std::string(31, 'x') + static_cast<char>(n));
  EXPECT_TRUE(k.ok()) << k.error().Message();
  return *k;
}

// A well-formed 32-byte digest that matches no content, for places where the form must be right
// but nothing compares the value, and for the forged membership head.
const std::string kAnyDigest = zvv1::B64Encode(std::string(32, '\x5a'));

}  // namespace

// SeededVault uses the numbers 1, 2 and 3 for self, peer and reader, so a test that needs a
// further device should pick another number.
zvv1::DeviceKeys StandinDevice(int n, const std::string& account, const std::string& role) {
  return makeDevice(n, account, role);
}

// The id is 16 bytes with n big-endian in bytes 8 to 15 and a constant in byte 0, so the two
// cannot overlap. For n = 1000 (0x03e8), byte 14 is 0x03 and byte 15 is 0xe8. Equal numbers give
// equal ids, which lets tests name an item again without storing its id.
std::string StandinID(int n) {
  std::string raw(16, '\0');
  // Wide enough for all eight bytes: an int shifted by 32 or more is undefined.
  const uint64_t v = static_cast<uint64_t>(n);
  for (int i = 0; i < 8; ++i) raw[15 - i] = static_cast<char>((v >> (8 * i)) & 0xff);
  raw[0] = '\x11';
  return zvv1::B64Encode(raw);
}

// ---- the stand-in ----

VaultStandin::VaultStandin(std::string vault_id, int max_requests)
    : vault_id_(std::move(vault_id)) {
  // These values are only announced by /v1/meta. The page handlers go by the limit in the request,
  // so SetLimit changes what a client is told, not what is enforced here.
  limits_ = {{"changes_page_max", 500},        {"membership_page_max", 200},
             {"request_body_max_bytes", 262144}, {"envelope_max_bytes", 131072},
             {"idempotency_ttl_seconds", 86400}, {"audit_batch_max", 64},
             {"audit_page_max", 200}};
  // Made last, once limits_ is filled, because the handler captures this and reads the members.
  server_ = std::make_unique<RegistryStandin>(
      [this](const StandinRequest& req) { return Serve(req); }, max_requests,
      std::chrono::seconds(600));
}

// The server stops before the members are destroyed, since a request still running would use them
// through the captured pointer.
VaultStandin::~VaultStandin() { server_->Stop(); }

// The event is stored without verification, so a test can plant a chain that does not verify. Its
// position in events_ is the sequence number the membership route pages by, counting from 0.
void VaultStandin::AddMembershipEvent(const zvv1::MembershipEvent& ev) {
  std::lock_guard<std::mutex> l(mu_);
  events_.push_back(ev);
}

// A second call for the same seq replaces the list. An empty list is served as an empty array,
// whereas a seq that was not set is answered with 404.
void VaultStandin::SetWraps(int64_t seq, const std::vector<zvv1::X25519Wrap>& wraps) {
  std::lock_guard<std::mutex> l(mu_);
  wraps_[seq] = wraps;
}

// For callers outside the server. A handler already holds mu_, which is not recursive, and must
// use AppendLocked instead.
int64_t VaultStandin::Append(const std::string& kind, const zvv1::SignedRecord& rec,
                             std::optional<int64_t> revision,
                             std::optional<std::string> conflict_id) {
  std::lock_guard<std::mutex> l(mu_);
  return AppendLocked(kind, rec, revision, std::move(conflict_id));
}

int64_t VaultStandin::AppendLocked(const std::string& kind, const zvv1::SignedRecord& rec,
                                   std::optional<int64_t> revision,
                                   std::optional<std::string> conflict_id) {
  VaultEntry e;
  // Log sequence numbers start at 1, so entry seq sits at index seq - 1: with three entries
  // stored, the next gets 4. ReplaceEntry, HeadJSON and Changes depend on this.
  e.logSeq = static_cast<int64_t>(entries_.size()) + 1;
  e.kind = kind;
  e.itemID = rec.ItemID;
  e.revision = revision;
  e.conflictID = std::move(conflict_id);
  e.record = rec;
  // Each head is computed from the previous head, the sequence number, the conflict id and the
  // record's digest, with an empty string before the first entry. Kind and revision are not part
  // of it.
  const std::string prev = entries_.empty() ? "" : entries_.back().head;
  e.head = must(zvv1::NextLogHead(prev, e.logSeq, e.conflictID.value_or(""),
                                  must(zvv1::RecordDigest(rec))));
  entries_.push_back(std::move(e));
  return entries_.back().logSeq;
}

// Swaps one entry in place with the head the caller gives it. Heads of later entries are not
// recomputed and still follow from the old one, which is how a test gets a log that disagrees with
// itself. A logSeq of 0 or past the end throws.
void VaultStandin::ReplaceEntry(const VaultEntry& e) {
  std::lock_guard<std::mutex> l(mu_);
  entries_.at(static_cast<size_t>(e.logSeq - 1)) = e;
}

// Membership sequence numbers start at 0, so seq is the index itself, unlike in ReplaceEntry.
void VaultStandin::ReplaceMembershipEvent(size_t seq, const zvv1::MembershipEvent& ev) {
  std::lock_guard<std::mutex> l(mu_);
  events_.at(seq) = ev;
}

// One checkpoint is kept per author and the latest call wins, even if it covers less of the log.
void VaultStandin::PutCheckpoint(const zvv1::Checkpoint& cp) {
  std::lock_guard<std::mutex> l(mu_);
  checkpoints_[cp.Author] = cp;
}

// Returns a copy taken under the lock, so a test can walk it while the server goes on appending.
std::vector<VaultEntry> VaultStandin::entries() const {
  std::lock_guard<std::mutex> l(mu_);
  return entries_;
}

std::map<std::string, zvv1::Checkpoint> VaultStandin::checkpoints() const {
  std::lock_guard<std::mutex> l(mu_);
  return checkpoints_;
}

// Replaces the whole set, including the countdown in auditPostRefusals, so a later call starts
// that count afresh.
void VaultStandin::SetFaults(VaultFaults f) {
  std::lock_guard<std::mutex> l(mu_);
  faults_ = std::move(f);
}

void VaultStandin::SetLimit(const std::string& name, int64_t value) {
  std::lock_guard<std::mutex> l(mu_);
  limits_[name] = value;
}

// Counts requests whose path ends in suffix, whatever their method: "/audit" covers reads and
// appends together. It reads the server's own request list and so does not take mu_.
size_t VaultStandin::CountRequests(const std::string& suffix) const {
  size_t n = 0;
  for (const StandinRequest& r : server_->requests()) {
    if (r.path.size() >= suffix.size() &&
        r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      ++n;
    }
  }
  return n;
}

// Derives the membership fields by verifying all stored events on each call. If the chain does not
// verify, the fields come from a default state and the answer is still sent. The log fields follow
// visible, but the membership fields do not, so hiding log entries leaves them unchanged.
std::string VaultStandin::HeadJSON(int64_t visible, const VaultFaults& f) const {
  auto st = zvv1::VerifyMembershipChain(
      [&] {
        zvv1::Array a;
        for (const auto& ev : events_) a.push_back(ev.JSONValue());
        return a;
      }(),
      "", std::nullopt, "");
  zvv1::MembershipState s = st.ok() ? *st : zvv1::MembershipState{};
  // visible is both a count and the last visible sequence number, so 3 takes the head at index 2.
  // Zero must be handled apart, as there is no entry before the first.
  const std::string head = visible == 0 ? "" : entries_[static_cast<size_t>(visible - 1)].head;
  zvv1::Object o{{"log_seq", visible},
                 {"log_head", head},
                 {"membership_seq", s.Seq},
                 {"membership_head", f.forkHead ? kAnyDigest : s.Head},
                 {"key_epoch", s.KeyEpoch},
                 {"rekey_required", s.RekeyRequired}};
  return cjson(zvv1::Value(std::move(o)));
}

StandinResponse VaultStandin::Changes(const StandinRequest& req, const VaultFaults& f) {
  // Hidden entries vanish from the page and from the head alike, so the answer is consistent but
  // old: with 5 entries and hideLast 2, the log seems to end at 3. Hiding more than there are
  // gives an empty log.
  const int64_t visible =
      std::max<int64_t>(0, static_cast<int64_t>(entries_.size()) - f.hideLast);
  const int64_t cursor = param(req, "cursor");
  const int64_t limit = param(req, "limit");
  const std::string head = HeadJSON(visible, f);
  // The tag is the hash of the head's canonical JSON. On a match the answer is 304 with no body,
  // whatever the cursor says, so a client should send it only when it has read up to that head.
  if (const std::string tag = req.Param("if_head"); !tag.empty()) {
    auto parsed = zvv1::CJSONParse(head);
    if (parsed.ok() && zvv1::SHA256B64(head) == tag) return json("", 304);
  }
  std::string body = R"({"changes":[)";
  int64_t served = 0;
  const int64_t max = limit + (f.overfullPage ? 1 : 0);
  // The cursor is the last sequence number already read. With cursor 2, limit 2 and 5 visible
  // entries, this serves 3 and 4, next_cursor becomes 4 and has_more is true because 4 < 5. A
  // cursor past the end serves nothing and comes back unchanged.
  for (int64_t seq = cursor + 1; seq <= visible && served < max; ++seq, ++served) {
    const VaultEntry& e = entries_[static_cast<size_t>(seq - 1)];
    if (served > 0) body += ",";
    // An absent revision or conflict id is sent as null, not left out. Entries logged by DecidePut
    // carry one of the two: applied ones a revision, conflicting ones a conflict id.
    zvv1::Object o{{"log_seq", e.logSeq},
                   {"kind", e.kind},
                   {"item_id", e.itemID},
                   {"revision", e.revision ? zvv1::Value(*e.revision) : zvv1::Value()},
                   {"conflict_id", e.conflictID ? zvv1::Value(*e.conflictID) : zvv1::Value()},
                   {"resolved_revision", zvv1::Value()},
                   {"record", zvv1::Value::Of(e.record)}};
    body += cjson(zvv1::Value(std::move(o)));
  }
  const bool more = cursor + served < visible;
  body += R"(],"next_cursor":)" + std::to_string(cursor + served) +
          R"(,"has_more":)" + (more ? "true" : "false");
  if (!f.dropHead) body += R"(,"head":)" + head;
  body += "}";
  return json(body);
}

std::vector<AuditStored> VaultStandin::auditEntries() const {
  std::lock_guard<std::mutex> l(mu_);
  return audit_;
}

// The hash is computed on arrival because the next append must name it as prev and AuditPage
// serves it as the head. An envelope that does not parse fails the test but is still stored, with
// an empty hash, so positions stay in step with sequence numbers.
void VaultStandin::AppendAuditLocked(const std::vector<zvv1::Value>& envelopes) {
  for (const zvv1::Value& v : envelopes) {
    auto env = zvv1::ParseEnvelope(v);
    EXPECT_TRUE(env.ok()) << env.error().Message();
    audit_.push_back({v, env.ok() ? must(zvv1::AuditEntryHash(*env)) : std::string()});
  }
}

void VaultStandin::AppendAuditEntries(const std::vector<zvv1::Value>& envelopes) {
  std::lock_guard<std::mutex> l(mu_);
  AppendAuditLocked(envelopes);
}

void VaultStandin::PutAuditCheckpoint(const zvv1::AuditCheckpoint& cp) {
  std::lock_guard<std::mutex> l(mu_);
  auditCheckpoints_[cp.Author] = cp;
}

// Counts accepted append requests, not entries: one request with ten entries adds 1, and
// AppendAuditEntries adds nothing.
int VaultStandin::auditAppends() const {
  std::lock_guard<std::mutex> l(mu_);
  return auditAppends_;
}

StandinResponse VaultStandin::AuditPage(const StandinRequest& req, const VaultFaults& f) {
  const int64_t stored = static_cast<int64_t>(audit_.size());
  // The two faults differ in the head. With 5 entries, auditTruncate 2 serves entries 0 to 2 and a
  // head at seq 2, like a log rolled back. auditHideLast 2 serves the same entries but keeps the
  // head at seq 4, so the page ends short of what the head claims.
  const int64_t visible = std::max<int64_t>(0, stored - f.auditTruncate);
  const int64_t served_end = std::max<int64_t>(0, visible - f.auditHideLast);
  const int64_t cursor = param(req, "cursor");
  const int64_t limit = param(req, "limit");
  std::string body = R"({"entries":[)";
  int64_t seq = cursor;
  // Audit numbers start at 0 and the cursor is the next one wanted, unlike the changes cursor.
  // Cursor 2 with limit 2 serves 2 and 3 and returns next_cursor 4.
  for (; seq < served_end && seq < cursor + limit; ++seq) {
    zvv1::Value entry = audit_[static_cast<size_t>(seq)].entry;
    // The change is made on a copy. audit_ and its hashes still describe the entry as it was
    // stored, so the head stays that of the unaltered log.
    if (seq == f.auditAlterSeq) {
      zvv1::Object o = zvv1::Resolve(entry).as_object();
      std::string n = o["n"].as_string();
      n[0] = n[0] == 'A' ? 'B' : 'A';
      o["n"] = n;
      entry = zvv1::Value(std::move(o));
    }
    if (seq > cursor) body += ",";
    body += R"({"seq":)" + std::to_string(seq + (f.auditMisnumber ? 1 : 0)) +
            R"(,"entry":)" + cjson(entry) + "}";
  }
  const bool more = seq < served_end;
  body += R"(],"next_cursor":)" + std::to_string(seq + (f.auditSkipCursor ? 1 : 0)) +
          R"(,"has_more":)" +
          (more ? "true" : "false") + R"(,"head":)";
  // An empty log needs null here, because seq 0 is already the number of the first entry.
  if (visible == 0) {
    body += "null";
  } else {
    body += R"({"seq":)" + std::to_string(visible - 1) + R"(,"head":")" +
            audit_[static_cast<size_t>(visible - 1)].hash + R"("})";
  }
  body += R"(,"checkpoints":[)";
  bool first = true;
  // All checkpoints go out with each page, and neither the cursor nor the truncating faults limit
  // them. The map keeps them ordered by author.
  for (const auto& [author, cp] : auditCheckpoints_) {
    if (!first) body += ",";
    first = false;
    body += cjson(cp.JSONValue());
  }
  return json(body + "]}");
}

StandinResponse VaultStandin::AuditAppend(const StandinRequest& req) {
  // The countdown works on faults_ itself, as a copy would lose it after the request. With 2 set,
  // two appends are refused before their bodies are read and the third goes through.
  if (faults_.auditPostRefusals > 0) {
    --faults_.auditPostRefusals;
    return refusal(409, faults_.auditPostCode);
  }
  auto v = zvv1::ParseJSON(req.body);
  if (!v.ok() || !v->is_object()) return refusal(400, "bad_request");
  const zvv1::Value* start = v->Find("start_seq");
  const zvv1::Value* prev = v->Find("prev");
  const zvv1::Value* entries = v->Find("entries");
  const zvv1::Value* cp = v->Find("checkpoint");
  if (start == nullptr || !start->is_int() || prev == nullptr || !prev->is_string() ||
      entries == nullptr || !entries->is_array() || entries->as_array().empty()) {
    return refusal(400, "bad_request");
  }
  const std::string last = audit_.empty() ? "" : audit_.back().hash;
  // The append must continue the log exactly: with three entries stored, start_seq has to be 3 and
  // prev the hash of entry 2. For an empty log these are 0 and the empty string. Anything else is
  // a conflict, so a writer that lost a race stores nothing.
  if (start->as_int() != static_cast<int64_t>(audit_.size()) || prev->as_string() != last) {
    return refusal(409, "conflict");
  }
  AppendAuditLocked(entries->as_array());
  ++auditAppends_;
  // The checkpoint is optional, and one that does not parse is passed over while the entries stay
  // appended.
  if (cp != nullptr) {
    auto parsed = zvv1::ParseAuditCheckpoint(*cp);
    if (parsed.ok()) auditCheckpoints_[parsed->Author] = *parsed;
  }
  // Comes after the entries are stored, so the client sees an error for a write that took effect.
  // Sending the same request again then meets "conflict", because start_seq is behind.
  if (faults_.auditLoseAck) return refusal(500, "internal");
  const int64_t seq = static_cast<int64_t>(audit_.size()) - 1 + (faults_.auditWrongAck ? 1 : 0);
  return json(R"({"head":{"seq":)" + std::to_string(seq) + R"(,"head":")" + audit_.back().hash +
              R"("}})");
}

StandinResponse VaultStandin::Serve(const StandinRequest& req) {
  ExtraRoutes extra;
  {
    // The handler is copied under the lock but called without it, so an extra route may use the
    // public methods, which lock mu_ themselves. When it returns nothing, the request goes on to
    // the routes below.
    std::lock_guard<std::mutex> l(mu_);
    extra = extra_;
  }
  if (extra) {
    if (std::optional<StandinResponse> r = extra(req)) return *r;
  }
  std::lock_guard<std::mutex> l(mu_);
  // A copy for the read-only faults. AuditAppend uses faults_ directly because it has to count
  // down.
  const VaultFaults f = faults_;
  if (req.path == "/v1/meta") {
    std::string limits;
    for (const auto& [k, v] : limits_) {
      if (f.dropLimits.count(k) > 0) continue;
      if (!limits.empty()) limits += ",";
      limits += "\"" + k + "\":" + std::to_string(v);
    }
    return json(std::string(R"({"version":"standin","protocol_versions":["zvv1"],"sync_enabled":)") +
                (f.syncOff ? "false" : "true") + R"(,"auth":{"token_alg":"ES256","issuer":")" +
                kStandinRegistryOrigin + R"(","audience":")" + kStandinVaultOrigin +
                R"(","proof_header":"ZVV-Proof","idempotency_header":"Idempotency-Key"},"limits":{)" +
                limits + "}}");
  }
  // Creation is a PUT on /v1/vaults/<id> with no further slash. It has to be tested before the
  // prefix below, which ends in a slash and would turn such a path into 404, and which holds no
  // usable id while vault_id_ is still empty.
  if (const std::string top = "/v1/vaults/"; req.method == "PUT" &&
                                              req.path.rfind(top, 0) == 0 &&
                                              req.path.find('/', top.size()) == std::string::npos) {
    return Create(req, req.path.substr(top.size()));
  }
  const std::string base = "/v1/vaults/" + vault_id_ + "/";
  if (req.path.rfind(base, 0) != 0) return refusal(404, "not_found");
  if (f.forbidden) return refusal(403, "forbidden");
  const std::string route = req.path.substr(base.size());
  // Counts down on membership reads alone; other routes neither use up the count nor get refused
  // by it.
  if (route == "membership" && req.method == "GET" && forbiddenReads_ > 0) {
    --forbiddenReads_;
    return refusal(403, "forbidden");
  }
  if (route == "membership" && req.method == "GET") {
    const int64_t from = param(req, "from");
    const int64_t limit = param(req, "limit");
    std::string body = R"({"events":[)";
    int64_t n = 0;
    // from is the first sequence number wanted, counting from 0. With 5 events, from 2 and limit
    // 2, this sends events 2 and 3, and has_more is true because 2 + 2 < 5.
    for (int64_t s = from; s < static_cast<int64_t>(events_.size()) && n < limit; ++s, ++n) {
      zvv1::MembershipEvent ev = events_[static_cast<size_t>(s)];
      if (f.badMembershipSig) ev.Sig = brokenSig(ev.Sig);
      if (n > 0) body += ",";
      body += cjson(ev.JSONValue());
    }
    const bool more = from + n < static_cast<int64_t>(events_.size());
    return json(body + R"(],"has_more":)" + (more ? "true" : "false") + "}");
  }
  if (route == "wraps" && req.method == "GET") {
    const int64_t seq = param(req, "membership_seq");
    auto it = wraps_.find(seq);
    if (it == wraps_.end()) return refusal(404, "not_found");
    std::string body = R"({"membership_seq":)" + std::to_string(seq) + R"(,"wraps":[)";
    for (size_t i = 0; i < it->second.size(); ++i) {
      if (i > 0) body += ",";
      body += cjson(it->second[i].JSONValue());
    }
    return json(body + "]}");
  }
  if (route == "changes" && req.method == "GET") return Changes(req, f);
  if (route == "checkpoints" && req.method == "GET") {
    std::string body = R"({"checkpoints":[)";
    bool first = true;
    for (const auto& [author, cp] : checkpoints_) {
      zvv1::Checkpoint c = cp;
      if (f.badCheckpointSig) c.Sig = brokenSig(c.Sig);
      if (!first) body += ",";
      first = false;
      body += cjson(c.JSONValue());
    }
    return json(body + "]}");
  }
  if (route == "checkpoints" && req.method == "POST") {
    // The chosen code goes out with status 409 before the body is read, so nothing is stored while
    // this fault is set.
    if (!f.checkpointPostCode.empty()) return refusal(409, f.checkpointPostCode);
    auto v = zvv1::ParseJSON(req.body);
    if (!v.ok()) return refusal(400, "bad_request");
    auto cp = zvv1::ParseCheckpoint(*v);
    // The checkpoint must name this vault, but its signature is not verified here. It replaces the
    // author's earlier one.
    if (!cp.ok() || cp->VaultID != vault_id_) return refusal(400, "bad_request");
    checkpoints_[cp->Author] = *cp;
    return json("{}");
  }
  if (route == "audit" && req.method == "GET") return AuditPage(req, f);
  if (route == "audit" && req.method == "POST") return AuditAppend(req);
  // Methods other than PUT and GET fall through to ServeAdded, which answers 404.
  if (route.rfind("items/", 0) == 0) {
    const std::string item = route.substr(6);
    if (req.method == "PUT") return PutItem(req, item);
    if (req.method == "GET") return GetItem(item);
  }
  if (route == "lookup" && req.method == "GET") return Lookup(req);
  return ServeAdded(req, route);
}

// ---- item writes, reads and lookups ----

namespace {

// An item's state as the log stands: its revision, whether its head is a
// deletion, its latest deletion's revision and its head record.
struct itemState {
  int64_t revision = 0;
  bool tombstone = false;
  int64_t tombstoneRevision = 0;
  // Points into the vector given to stateOf. Appending to the log may move its entries, so this
  // must not be used after AppendLocked.
  const VaultEntry* head = nullptr;
};

// Walks the log in order, so the last applied entry decides; conflict entries do not count.
// tombstoneRevision outlives a later write: revisions 1 (write), 2 (deletion) and 3 (write) give
// revision 3, tombstone false and tombstoneRevision 2.
itemState stateOf(const std::vector<VaultEntry>& entries, const std::string& item) {
  itemState st;
  for (const VaultEntry& e : entries) {
    if (e.itemID != item || e.kind != "applied" || !e.revision) continue;
    st.revision = *e.revision;
    st.tombstone = e.record.Tombstone;
    if (st.tombstone) st.tombstoneRevision = st.revision;
    st.head = &e;
  }
  return st;
}

// Every value of one query parameter, in order.
std::vector<std::string> params(const StandinRequest& req, const std::string& name) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= req.query.size()) {
    const size_t amp = req.query.find('&', pos);
    // When no '&' follows, npos as the length takes the rest of the query. Values are returned as
    // they stand, without percent-decoding.
    const std::string part = req.query.substr(pos, amp == std::string::npos ? amp : amp - pos);
    const size_t eq = part.find('=');
    if (eq != std::string::npos && part.substr(0, eq) == name) out.push_back(part.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// extra is raw JSON, one or more members without braces, and lands inside the error object after
// the message.
StandinResponse refusalWith(int status, const std::string& code, const std::string& extra) {
  return json(R"({"error":{"code":")" + code + R"(","message":"refused")" +
                  (extra.empty() ? "" : "," + extra) + "}}",
              status);
}

}  // namespace

// Adds to the refusals already waiting, whereas the Queue...Refusals methods replace theirs.
void VaultStandin::RefuseNextPuts(std::vector<PutRefusal> refusals) {
  std::lock_guard<std::mutex> l(mu_);
  putRefusals_.insert(putRefusals_.end(), refusals.begin(), refusals.end());
}

// Lets another device win a race: PutItem logs rec just before it decides the next put for the
// same item. Several records for one item are logged in the order they were given.
void VaultStandin::LogBeforeNextPut(const zvv1::SignedRecord& rec) {
  std::lock_guard<std::mutex> l(mu_);
  beforePut_[rec.ItemID].push_back(rec);
}

std::string VaultStandin::NameTagOf(const std::string& item_id) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = nameTags_.find(item_id);
  return it == nameTags_.end() ? "" : it->second.tag;
}

int64_t VaultStandin::AcceptedPuts() const {
  std::lock_guard<std::mutex> l(mu_);
  return acceptedPuts_;
}

int64_t VaultStandin::ReplayedPuts() const {
  std::lock_guard<std::mutex> l(mu_);
  return replayedPuts_;
}

StandinResponse VaultStandin::PutItem(const StandinRequest& req, const std::string& item_id) {
  const std::string key = req.Header("idempotency-key");
  // A repeated key with the same body gets the stored answer and leaves the log alone; with
  // another body it is refused. This comes before the queued refusals, so a replay does not use
  // one up. Without a key each put is decided anew.
  if (auto it = idempotency_.find(key); !key.empty() && it != idempotency_.end()) {
    if (it->second.first != req.body) return refusal(422, "idempotency_mismatch");
    ++replayedPuts_;
    return it->second.second;
  }
  // A queued refusal is not stored under the idempotency key, so a retry with the same key is
  // handled as a first attempt.
  if (!putRefusals_.empty()) {
    const PutRefusal r = putRefusals_.front();
    putRefusals_.erase(putRefusals_.begin());
    return refusalWith(r.status, r.code, r.extra);
  }
  auto body = zvv1::ParseJSON(req.body);
  if (!body.ok()) return refusal(400, "bad_request");
  // The body is either the bare record or an object with "record" and an optional "name_tag". A
  // name tag is looked for only in the second form.
  const zvv1::Value* recValue = &*body;
  std::optional<NameTagRow> tag;
  if (const zvv1::Value* r = body->Find("record"); r != nullptr) {
    recValue = r;
    if (const zvv1::Value* t = body->Find("name_tag"); t != nullptr) {
      const zvv1::Value* tv = t->Find("tag");
      const zvv1::Value* te = t->Find("key_epoch");
      if (tv == nullptr || !tv->is_string() || te == nullptr || !te->is_int()) {
        return refusal(400, "bad_request");
      }
      tag = NameTagRow{te->as_int(), tv->as_string()};
    }
  }
  auto rec = zvv1::ParseRecord(*recValue);
  if (!rec.ok() || rec->VaultID != vault_id_ || rec->ItemID != item_id) {
    return refusal(400, "bad_request");
  }
  // The racing record becomes the item's newest revision first. If the item is at 2 and both
  // writers started from 2, the racing one is logged as 3 and the request, now behind, ends as a
  // conflict.
  if (auto racing = beforePut_.find(item_id); racing != beforePut_.end()) {
    for (const zvv1::SignedRecord& r : racing->second) {
      AppendLocked("applied", r, r.BaseRevision + 1, std::nullopt);
    }
    beforePut_.erase(racing);
  }
  StandinResponse answer = DecidePut(*rec, item_id);
  // A write that answers an input request completes it with a receipt.
  if (answer.status == 200 && !req.Param("input_request").empty() && !answer.body.empty() &&
      answer.body.back() == '}') {
    // Drops the closing brace to add one more member, then closes the object again. This happens
    // before the answer is stored, so a replay returns the same receipt.
    answer.body.pop_back();
    answer.body += R"(,"input_request":{"state":"completed","receipt":"receipt-)" +
                   req.Param("input_request") + R"("}})";
  }
  if (answer.status == 200) {
    // The tag follows the accepted write: a deletion or a write without a tag removes the earlier
    // one, and Lookup no longer finds the item by it.
    if (tag && !rec->Tombstone) {
      nameTags_[item_id] = *tag;
    } else {
      nameTags_.erase(item_id);
    }
  }
  // Conflicts are stored as well, so repeating a conflicting put returns the same conflict id and
  // does not log a second conflict entry.
  if (!key.empty()) idempotency_[key] = {req.body, answer};
  return answer;
}

StandinResponse VaultStandin::DecidePut(const zvv1::SignedRecord& rec,
                                        const std::string& item_id) {
  const itemState st = stateOf(entries_, item_id);
  // A deletion the writer has not seen outranks an ordinary conflict, so it is tested first. With
  // a deletion at revision 3, a write based on 2 is refused and logs nothing, while one based on 3
  // has seen it and becomes revision 4.
  if (st.tombstoneRevision > rec.BaseRevision) return refusal(409, "tombstoned");
  // A base above the current revision names a state that does not exist, so it is a bad request
  // and not a conflict.
  if (rec.BaseRevision > st.revision) return refusal(400, "bad_request");
  if (rec.BaseRevision < st.revision) {
    // The losing record is still logged, with a conflict id and no revision, so other devices see
    // it through the changes route while the item's revision stays put. Ids count up from 9000,
    // away from the 1000 where SeedItems starts.
    const std::string cid = StandinID(9000 + conflictCounter_++);
    const int64_t seq = AppendLocked("conflict", rec, std::nullopt, cid);
    return refusalWith(409, "conflict",
                       R"("conflict_id":")" + cid + R"(","log_seq":)" + std::to_string(seq));
  }
  const int64_t revision = st.revision + 1;
  const int64_t seq = AppendLocked("applied", rec, revision, std::nullopt);
  ++acceptedPuts_;
  return json(R"({"log_seq":)" + std::to_string(seq) + R"(,"revision":)" +
              std::to_string(revision) + R"(,"tombstone":)" +
              (rec.Tombstone ? "true" : "false") + "}");
}

// A deleted item is still answered with 200, its last record and tombstone true. Only an item with
// no applied entry gets 404.
StandinResponse VaultStandin::GetItem(const std::string& item_id) const {
  const itemState st = stateOf(entries_, item_id);
  if (st.head == nullptr) return refusal(404, "not_found");
  return json(R"({"record":)" + cjson(zvv1::Value::Of(st.head->record)) + R"(,"revision":)" +
              std::to_string(st.revision) + R"(,"tombstone":)" +
              (st.tombstone ? "true" : "false") + "}");
}

// The parameters pair up by position: the first key_epoch belongs to the first tag, and so on,
// hence the check for equal counts. Epochs are compared as text, so "1" matches epoch 1 but "01"
// does not. An item appears once even if several pairs match it.
StandinResponse VaultStandin::Lookup(const StandinRequest& req) const {
  const std::vector<std::string> epochs = params(req, "key_epoch");
  const std::vector<std::string> tags = params(req, "tag");
  if (epochs.empty() || epochs.size() != tags.size()) return refusal(400, "bad_request");
  std::string body = R"({"hits":[)";
  bool first = true;
  for (const auto& [item, row] : nameTags_) {
    bool asked = false;
    for (size_t i = 0; i < tags.size(); ++i) {
      asked = asked || (tags[i] == row.tag && epochs[i] == std::to_string(row.keyEpoch));
    }
    if (!asked) continue;
    const itemState st = stateOf(entries_, item);
    if (!first) body += ",";
    first = false;
    body += cjson(zvv1::Object{{"item_id", item},
                               {"key_epoch", row.keyEpoch},
                               {"revision", st.revision},
                               {"tag", row.tag}});
  }
  return json(body + "]}");
}

// ---- creation, membership changes, recovery bundle and seal key ----

namespace {

// An empty result means that no refusal applies. A queued empty string therefore lets one request
// through: {"", "conflict"} accepts the first and refuses the second.
std::string takeFront(std::vector<std::string>& q) {
  if (q.empty()) return {};
  std::string c = q.front();
  q.erase(q.begin());
  return c;
}

int statusOf(const std::string& code) {
  if (code == "forbidden") return 403;
  if (code == "not_found") return 404;
  if (code == "conflict") return 409;
  return 400;
}

}  // namespace

StandinResponse VaultStandin::Create(const StandinRequest& req, const std::string& id) {
  if (!events_.empty()) return refusal(409, "conflict");
  if (!vault_id_.empty() && id != vault_id_) return refusal(404, "not_found");
  auto doc = zvv1::ParseJSON(req.body);
  if (!doc.ok() || doc->Find("event") == nullptr) return refusal(400, "bad_request");
  auto ev = zvv1::ParseMembershipEvent(*doc->Find("event"));
  if (!ev.ok() || ev->VaultID != id) return refusal(400, "bad_request");
  // The event is verified as a chain of its own, so it has to be a valid first event for this id.
  // Nothing is stored until that holds.
  if (!zvv1::VerifyMembershipChain(zvv1::Array{ev->JSONValue()}, "", std::nullopt, id).ok()) {
    return refusal(400, "bad_request");
  }
  vault_id_ = id;
  events_.push_back(*ev);
  if (const zvv1::Value* w = doc->Find("wraps"); w != nullptr && w->is_array()) {
    std::vector<zvv1::X25519Wrap> wraps;
    for (const zvv1::Value& x : w->as_array()) {
      auto parsed = zvv1::ParseX25519Wrap(x);
      if (parsed.ok()) wraps.push_back(*parsed);
    }
    // Wraps are kept under the sequence number of the event they came with, which is 0 for the
    // first.
    wraps_[0] = wraps;
  }
  return json("{}");
}

StandinResponse VaultStandin::PostMembership(const StandinRequest& req) {
  if (std::string code = takeFront(membershipRefusals_); !code.empty()) {
    return refusal(statusOf(code), code);
  }
  auto doc = zvv1::ParseJSON(req.body);
  if (!doc.ok() || doc->Find("event") == nullptr) return refusal(400, "bad_request");
  auto ev = zvv1::ParseMembershipEvent(*doc->Find("event"));
  if (!ev.ok()) return refusal(400, "bad_request");
  // Tested before the chain, so a client that built on an old chain gets "conflict" and not
  // "bad_request". With three events stored, the new one must carry seq 3.
  if (ev->Seq != static_cast<int64_t>(events_.size())) return refusal(409, "conflict");
  zvv1::Array chain;
  for (const auto& e : events_) chain.push_back(e.JSONValue());
  chain.push_back(ev->JSONValue());
  // The whole chain is verified with the new event at its end, on a separate array, so a refused
  // event leaves events_ untouched.
  if (!zvv1::VerifyMembershipChain(chain, "", std::nullopt, vault_id_).ok()) {
    return refusal(400, "bad_request");
  }
  events_.push_back(*ev);
  if (const zvv1::Value* w = doc->Find("wraps"); w != nullptr && w->is_array()) {
    std::vector<zvv1::X25519Wrap> wraps;
    for (const zvv1::Value& x : w->as_array()) {
      auto parsed = zvv1::ParseX25519Wrap(x);
      if (parsed.ok()) wraps.push_back(*parsed);
    }
    wraps_[ev->Seq] = wraps;
  }
  // A recovery rotation and the bundle sealed under its new key are one
  // change, as the service applies them.
  if (const zvv1::Value* b = doc->Find("bundle"); b != nullptr && ev->Type == "recovery_rotate") {
    // A bundle without an integer bundle_seq leaves the number as it was, but its text is still
    // stored.
    const zvv1::Value* s = b->Find("bundle_seq");
    bundleSeq_ = s != nullptr && s->is_int() ? s->as_int() : bundleSeq_;
    recovery_ = cjson(*b);
  }
  // The event, wraps and bundle are already stored here, so the client sees a failure for a change
  // that took effect. Posting the same event again meets "conflict", since its seq is taken.
  if (lostMembershipAnswers_ > 0) {
    --lostMembershipAnswers_;
    return refusal(500, "internal");
  }
  return json("{}");
}

StandinResponse VaultStandin::ServeAdded(const StandinRequest& req, const std::string& route) {
  if (route == "membership" && req.method == "POST") return PostMembership(req);
  if (route == "recovery" && req.method == "GET") {
    if (!recovery_) return refusal(404, "not_found");
    return json(R"({"bundle":)" + *recovery_ + "}");
  }
  if (route == "recovery" && req.method == "PUT") {
    if (std::string code = takeFront(recoveryRefusals_); !code.empty()) {
      return refusal(statusOf(code), code);
    }
    auto doc = zvv1::ParseJSON(req.body);
    if (!doc.ok() || doc->Find("bundle") == nullptr) return refusal(400, "bad_request");
    const zvv1::Value& posted = *doc->Find("bundle");
    auto seqOf = [](const zvv1::Value& b) {
      const zvv1::Value* s = b.Find("bundle_seq");
      return s != nullptr && s->is_int() ? s->as_int() : int64_t{0};
    };
    // A bundle is replaced only by a newer one: a repeated upload meets
    // "conflict", as the service answers it.
    if (recovery_) {
      auto held = zvv1::ParseJSON(*recovery_);
      // With a bundle of seq 2 held, an upload of 2 is refused and 3 is accepted. A bundle without
      // the number counts as 0. The first upload is taken whatever its number.
      if (!held.ok() || seqOf(posted) <= seqOf(*held)) return refusal(409, "conflict");
    }
    bundleSeq_ = seqOf(posted);
    recovery_ = cjson(posted);
    return json(R"({"bundle_seq":)" + std::to_string(bundleSeq_) + "}");
  }
  if (route == "seal-key" && req.method == "GET") {
    if (!sealKey_) return refusal(404, "not_found");
    return json(R"({"seal_key":)" + *sealKey_ + "}");
  }
  if (route == "seal-key" && req.method == "PUT") {
    if (std::string code = takeFront(sealKeyRefusals_); !code.empty()) {
      return refusal(statusOf(code), code);
    }
    auto doc = zvv1::ParseJSON(req.body);
    if (!doc.ok() || doc->Find("seal_key") == nullptr) return refusal(400, "bad_request");
    // The seal key is replaced without any comparison, unlike the recovery bundle.
    sealKey_ = cjson(*doc->Find("seal_key"));
    return json("{}");
  }
  if (route == "sealed" || route.rfind("sealed/", 0) == 0) return Sealed(req, route);
  return refusal(404, "not_found");
}

// The sealed queue: pages of {seq, op} after a cursor, and the
// acknowledgement that takes an operation off the queue.
StandinResponse VaultStandin::Sealed(const StandinRequest& req, const std::string& route) {
  if (route == "sealed" && req.method == "GET") {
    // Prepared pages go out first, one per request and exactly as given, whatever cursor or limit
    // was asked for. The real queue is served once they run out.
    if (!sealedPages_.empty()) {
      std::string body = sealedPages_.front();
      sealedPages_.erase(sealedPages_.begin());
      return json(body);
    }
    const int64_t after = param(req, "after");
    const int64_t limit = param(req, "limit");
    std::string body = R"({"sealed":[)";
    int64_t n = 0;
    int64_t last = after;
    bool more = false;
    for (const auto& [seq, op] : sealed_) {
      if (seq <= after) continue;
      // Tested before adding, so more is set only when a further operation exists. With 1, 2 and 3
      // queued, after 0 and limit 2 send 1 and 2 with next 2; after 2 then sends 3 with next null.
      if (n == limit) {
        more = true;
        break;
      }
      if (n++ > 0) body += ",";
      body += R"({"seq":)" + std::to_string(seq) + R"(,"op":)" + op + "}";
      last = seq;
    }
    return json(body + R"(],"next":)" + (more ? std::to_string(last) : "null") + "}");
  }
  const std::string ackSuffix = "/ack";
  // Matches sealed/<id>/ack with a non-empty id; 7 is the length of "sealed/". For
  // "sealed/abc/ack", 14 characters, the id is the 14 - 7 - 4 = 3 characters from position 7.
  if (req.method == "POST" && route.size() > 7 + ackSuffix.size() &&
      route.compare(route.size() - ackSuffix.size(), ackSuffix.size(), ackSuffix) == 0) {
    const std::string id = route.substr(7, route.size() - 7 - ackSuffix.size());
    auto body = zvv1::ParseJSON(req.body);
    const zvv1::Value* outcome = body.ok() ? body->Find("outcome") : nullptr;
    if (outcome == nullptr || !outcome->is_string()) return refusal(400, "bad_request");
    bool found = false;
    for (auto it = sealed_.begin(); it != sealed_.end(); ++it) {
      auto op = zvv1::ParseJSON(it->second);
      const zvv1::Value* sid = op.ok() ? op->Find("sealed_id") : nullptr;
      // The queue is keyed by sequence number, so the operation is found by the sealed_id inside
      // its own JSON. The loop ends right after the erase, which invalidates the iterator.
      if (sid != nullptr && sid->is_string() && sid->as_string() == id) {
        sealed_.erase(it);
        found = true;
        break;
      }
    }
    // Recorded even when nothing matched, so a test can see repeated acknowledgements; the second
    // one for an id is answered with 404.
    sealedAcks_.push_back({id, outcome->as_string(), req.Header("idempotency-key")});
    if (!found) return refusal(404, "not_found");
    return json("{}");
  }
  return refusal(404, "not_found");
}

int64_t VaultStandin::QueueSealed(const std::string& op_json) {
  std::lock_guard<std::mutex> l(mu_);
  // Numbers start at 1 and come from a counter, not the queue's size, so an acknowledged
  // operation's number is not given out again. op_json is pasted into pages as it is and must be
  // valid JSON.
  sealed_[++sealedSeq_] = op_json;
  return sealedSeq_;
}

void VaultStandin::ServeSealedPages(std::vector<std::string> bodies) {
  std::lock_guard<std::mutex> l(mu_);
  sealedPages_ = std::move(bodies);
}

std::vector<VaultStandin::SealedAck> VaultStandin::SealedAcks() const {
  std::lock_guard<std::mutex> l(mu_);
  return sealedAcks_;
}

size_t VaultStandin::SealedQueued() const {
  std::lock_guard<std::mutex> l(mu_);
  return sealed_.size();
}

std::string VaultStandin::vaultID() const {
  std::lock_guard<std::mutex> l(mu_);
  return vault_id_;
}

std::vector<zvv1::MembershipEvent> VaultStandin::membershipEvents() const {
  std::lock_guard<std::mutex> l(mu_);
  return events_;
}

void VaultStandin::QueueMembershipRefusals(std::vector<std::string> codes) {
  std::lock_guard<std::mutex> l(mu_);
  membershipRefusals_ = std::move(codes);
}

void VaultStandin::ForbidMembershipReads(int n) {
  std::lock_guard<std::mutex> l(mu_);
  forbiddenReads_ = n;
}

std::optional<std::string> VaultStandin::recoveryBundle() const {
  std::lock_guard<std::mutex> l(mu_);
  return recovery_;
}

// Stores the text without comparing bundle numbers. A later upload is still measured against the
// bundle_seq inside this text.
void VaultStandin::SetRecoveryBundle(const std::string& bundle_json) {
  std::lock_guard<std::mutex> l(mu_);
  recovery_ = bundle_json;
}

void VaultStandin::QueueRecoveryRefusals(std::vector<std::string> codes) {
  std::lock_guard<std::mutex> l(mu_);
  recoveryRefusals_ = std::move(codes);
}

std::optional<std::string> VaultStandin::sealKey() const {
  std::lock_guard<std::mutex> l(mu_);
  return sealKey_;
}

// Passing no value removes the key, and the route then answers 404.
void VaultStandin::SetSealKey(std::optional<std::string> doc_json) {
  std::lock_guard<std::mutex> l(mu_);
  sealKey_ = std::move(doc_json);
}

void VaultStandin::QueueSealKeyRefusals(std::vector<std::string> codes) {
  std::lock_guard<std::mutex> l(mu_);
  sealKeyRefusals_ = std::move(codes);
}

void VaultStandin::LoseNextMembershipAnswers(int n) {
  std::lock_guard<std::mutex> l(mu_);
  lostMembershipAnswers_ = n;
}

// The factory copies url because it is called after this function has returned. The client is
// given url and, apart from it, the origin name that OpenTokens and /v1/meta also use, so those
// must agree.
secretsync::TransportFactory StandinTransport(const std::string& url) {
  return [url](std::string_view seed, std::string_view device_id)
             -> Result<std::shared_ptr<secretsync::Transport>> {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<zvvhttp::Client> c,
                        zvvhttp::Client::New(url, kStandinVaultOrigin,
                                             std::make_shared<OpenTokens>(), seed, device_id, {},
                                             1000000));
    return std::static_pointer_cast<secretsync::Transport>(
        std::make_shared<secretsync::HttpTransport>(std::move(c)));
  };
}

// ---- keys in memory ----

Error MemoryKeys::DeleteDevice(const ctx::Context&) {
  device.reset();
  return {};
}
Error MemoryKeys::DeleteVault(const ctx::Context&, std::string_view) {
  // The vault id is ignored here and in the other vault key methods: the object holds the keys of
  // a single vault.
  vaultKeys.clear();
  return {};
}
Result<keystore::DeviceSecrets> MemoryKeys::LoadDevice(const ctx::Context&) {
  // Having no device is reported as its own error, while LoadVaultKeys answers with an empty map
  // when there are no keys.
  if (!device) return keystore::ErrNoDeviceKeys();
  return *device;
}
Result<keystore::VaultKeys> MemoryKeys::LoadVaultKeys(const ctx::Context&, std::string_view) {
  keystore::VaultKeys out;
  for (const auto& [epoch, key] : vaultKeys) out[epoch] = key;
  return out;
}
Error MemoryKeys::SaveDevice(const ctx::Context&, const keystore::DeviceSecrets& s) {
  device = s;
  return {};
}
Error MemoryKeys::SaveVaultKey(const ctx::Context&, std::string_view, int64_t epoch,
                               std::string_view key) {
  vaultKeys[epoch] = std::string(key);
  return {};
}

// ---- a seeded vault and its home ----

SeededVault::SeededVault(std::string home, std::string kind) {
  const ctx::Context bg = ctx::Context::Background();
  vaultID = StandinID(1);
  syncDir = home + "/secrets/sync";
  vaultKey = std::string(32, '\x42');
  // self and peer are two devices of one owner account; reader belongs to a second account.
  self = makeDevice(1, "ada@example.com", "owner");
  peer = makeDevice(2, "ada@example.com", "owner");
  reader = makeDevice(3, "bob@example.com", "reader");
  recoverySeed = std::string(31, 'r') + '\x01';
  vault = std::make_unique<VaultStandin>(vaultID);

  // Both owner devices are members from the first event on. The wraps digest is a placeholder, and
  // no wraps are stored, so the wraps route answers 404 until a test calls SetWraps.
  zvv1::Object genesis{
      {"vault_kind", kind},
      {"owner_account", "ada@example.com"},
      {"recovery_sign_pub", zvv1::B64Encode(*zvv1::SignPublicKey(recoverySeed))},
      {"devices", zvv1::Array{self.Record.JSONValue(), peer.Record.JSONValue()}},
      {"wraps_digest", kAnyDigest}};
  auto g = zvv1::BuildGenesisEvent(vaultID, 1000, self.Record.DeviceID, genesis, self.SignSeed);
  EXPECT_TRUE(g.ok()) << g.error().Message();
  events_.push_back(*g);
  vault->AddMembershipEvent(*g);
  // AppendEvent builds the next event on state, so state has to be filled before the member is
  // added below.
  Reverify();
  // In any other kind of vault, reader has keys but is no member.
  if (kind == "shared") {
    AppendEvent(self, "member_add",
                zvv1::Object{{"account", "bob@example.com"},
                             {"role", "reader"},
                             {"devices", zvv1::Array{reader.Record.JSONValue()}},
                             {"wraps_digest", kAnyDigest}});
  }

  secretsync::Config cfg;
  cfg.Enabled = true;
  cfg.InstallID = StandinID(2);
  cfg.VaultOrigin = kStandinVaultOrigin;
  cfg.VaultID = vaultID;
  cfg.DeviceID = self.Record.DeviceID;
  cfg.Account = "ada@example.com";
  cfg.SetupState = std::string(secretsync::kSetupComplete);
  // The same target goes into the config on disk and, through Open, into the engine's options, so
  // the two describe one store.
  target.Backend = "file";
  target.IndexPath = home + "/secrets/index.json";
  target.VaultPath = home + "/secrets/vault.age";
  target.KeystoreBackend = "file";
  cfg.Target = target;
  // An Error counts as true when it holds a failure, so these expectations pass on success.
  EXPECT_FALSE(secretsync::WriteConfig(syncDir, cfg));

  auto st = syncstate::Open(bg, syncDir);
  EXPECT_TRUE(st.ok()) << st.error().Message();
  // self's signing key is stored as the trust anchor, and self is also the author of the genesis
  // event. The state store is closed again right away, so no handle from the seeding stays open on
  // syncDir.
  EXPECT_FALSE((*st)->Update(bg, [&](syncstate::Tx& tx) {
    return tx.SetMetaString(bg, "trust_anchor", self.Record.SignPub);
  }));
  EXPECT_FALSE((*st)->Close());

  keystore::DeviceSecrets dev;
  dev.SignSeed = self.SignSeed;
  dev.KxSecret = self.KxSecret;
  dev.LSK = std::string(32, '\x09');
  keys->device = dev;
  // Record seals under this same key with epoch 1, so the number and the key must change together
  // in both places.
  keys->vaultKeys[1] = vaultKey;

  secrets::Config sc;
  sc.Backend = "memory";
  sc.IndexPath = target.IndexPath;
  auto s = secrets::Store::Open(sc);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  if (s.ok()) store = std::move(s).value();
}

// Rebuilds state from the whole chain. If it does not verify, the test fails and state keeps its
// last good value.
void SeededVault::Reverify() {
  zvv1::Array wire;
  for (const auto& ev : events_) wire.push_back(ev.JSONValue());
  auto s = zvv1::VerifyMembershipChain(wire, "", std::nullopt, "");
  EXPECT_TRUE(s.ok()) << s.error().Message();
  if (s.ok()) state = *s;
}

void SeededVault::AppendEvent(const zvv1::DeviceKeys& author, const std::string& type,
                              zvv1::Object body) {
  auto ev = zvv1::NextMembershipEvent(type, 2000 + static_cast<int64_t>(events_.size()),
                                      author.Record.DeviceID, std::move(body), author.SignSeed,
                                      state);
  EXPECT_TRUE(ev.ok()) << ev.error().Message();
  if (!ev.ok()) return;
  events_.push_back(*ev);
  vault->AddMembershipEvent(*ev);
  Reverify();
}

zvv1::SignedRecord SeededVault::Record(const zvv1::DeviceKeys& d, const std::string& item_id,
                                       int64_t base_revision, const std::string& name,
                                       const std::string& value) {
  zvv1::SignedRecord r;
  r.VaultID = vaultID;
  r.ItemID = item_id;
  r.BaseRevision = base_revision;
  r.KeyEpoch = 1;
  r.Author = d.Record.DeviceID;
  r.TS = 1'800'000'000'000 + base_revision;
  zvv1::ItemPayload p;
  p.Name = name;
  p.Value_ = value;
  p.Meta = zvv1::Object{{"schema", "zolvane.secret/v1"}};
  p.Sensitivity = "normal";
  // The envelope is sealed to the context taken from the fields above, so they must be final by
  // now. Signing comes last, once the envelope is in the record. If either step fails, the test is
  // marked failed and a record is still returned.
  auto env = zvv1::SealItem(vaultKey, r.Context(), p);
  EXPECT_TRUE(env.ok()) << env.error().Message();
  if (env.ok()) r.Env = *env;
  auto signedRec = zvv1::SignRecord(d.SignSeed, r);
  EXPECT_TRUE(signedRec.ok()) << signedRec.error().Message();
  return signedRec.ok() ? *signedRec : r;
}

// The id needs at least six characters; a shorter one would make the start position wrap around
// and substr throw.
std::string SeededVault::SeedName(const std::string& item_id) {
  // The id's last characters: they differ from one seeded item to the next,
  // so no two seeded items claim one name.
  return "SECRET_" + item_id.substr(item_id.size() - 6);
}

void SeededVault::SeedItems(int count, int revisions_each) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) ids.push_back(StandinID(1000 + itemCounter_++));
  // Goes round by round, so items interleave in the log: two items with two revisions each give
  // A1, B1, A2, B2. Each call makes new items, because itemCounter_ keeps counting.
  for (int rev = 0; rev < revisions_each; ++rev) {
    for (const std::string& id : ids) {
      const int64_t base = revisions[id];
      // Goes straight into the log and not through PutItem, so AcceptedPuts does not change and no
      // name tag is kept for Lookup to find. A new id starts at base 0, and its first record is
      // logged as revision 1.
      vault->Append("applied", Record(self, id, base, SeedName(id), "v"), base + 1,
                    std::nullopt);
      revisions[id] = base + 1;
    }
  }
}

zvv1::Checkpoint SeededVault::SignedCheckpoint(const zvv1::DeviceKeys& d, int64_t log_seq,
                                               const std::string& state_digest) const {
  zvv1::Checkpoint c;
  c.VaultID = vaultID;
  c.MembershipSeq = state.Seq;
  c.MembershipHead = state.Head;
  c.LogSeq = log_seq;
  c.StateDigest = state_digest;
  c.KeyEpoch = state.KeyEpoch;
  c.TS = 1'800'000'000'000;
  c.Author = d.Record.DeviceID;
  auto s = zvv1::SignCheckpoint(d.SignSeed, c);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? *s : c;
}

void SeededVault::SeedRecoveryBundle(const std::string& password, const std::string& recovery_key,
                                     const std::optional<zvv1::Checkpoint>& cp) {
  zvv1::RecoveryBundleInput in;
  in.VaultID = vaultID;
  in.BundleSeq = 1;
  in.VaultKeys = {{1, vaultKey}};
  in.OwnerSignPub = self.Record.SignPub;
  in.RecoverySignSecret = recoverySeed;
  // Without a checkpoint from the caller, the bundle carries one for an empty log with a
  // placeholder digest.
  in.Checkpoint_ = cp ? *cp : SignedCheckpoint(self, 0, kAnyDigest);
  in.Password = password;
  in.RecoveryKey = recovery_key;
  in.T = zvv1::kArgonMinimum.T;
  in.M = zvv1::kArgonMinimum.M;
  in.P = zvv1::kArgonMinimum.P;
  auto sealed = zvv1::SealRecoveryBundle(in);
  EXPECT_TRUE(sealed.ok()) << sealed.error().Message();
  if (!sealed.ok()) return;
  auto doc = zvv1::CJSON(sealed->JSONValue());
  EXPECT_TRUE(doc.ok()) << doc.error().Message();
  // Stored with bundle number 1, so a later upload needs at least 2 to be accepted.
  if (doc.ok()) vault->SetRecoveryBundle(*doc);
}

Result<std::unique_ptr<secretsync::Engine>> SeededVault::Open(const ctx::Context& ctx) {
  secretsync::OpenOptions o;
  o.Dir = syncDir;
  // The engine gets a plain pointer while this object keeps the store, so the SeededVault must
  // outlive the engine.
  o.Store = store.get();
  o.Target = target;
  o.Keys = keys;
  return OpenOnStandin(ctx, std::move(o), vault->url());
}

Result<std::unique_ptr<secretsync::Engine>> OpenOnStandin(const ctx::Context& ctx,
                                                          secretsync::OpenOptions o,
                                                          const std::string& url) {
  // Overwrites a transport factory the caller may have set. It builds the same client as
  // StandinTransport, so a change to one belongs in the other.
  o.NewTransport = [url](std::string_view seed, std::string_view device_id)
      -> Result<std::shared_ptr<secretsync::Transport>> {
    ZV_ASSIGN_OR_RETURN(std::shared_ptr<zvvhttp::Client> c,
                        zvvhttp::Client::New(url, kStandinVaultOrigin,
                                             std::make_shared<OpenTokens>(), seed, device_id, {},
                                             1000000));
    return std::static_pointer_cast<secretsync::Transport>(
        std::make_shared<secretsync::HttpTransport>(std::move(c)));
  };
  return secretsync::Open(ctx, o);
}

// Takes effect from the next request; one already running uses the copy it made. An empty function
// turns the extra routes off.
void VaultStandin::SetExtraRoutes(ExtraRoutes routes) {
  std::lock_guard<std::mutex> l(mu_);
  extra_ = std::move(routes);
}

}  // namespace zv::testing

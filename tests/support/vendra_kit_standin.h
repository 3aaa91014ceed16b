// A loopback Vendra personal-kit registry of our own over RegistryStandin:
// kits with generations raised on every change, numbered revisions stored
// under idempotency keys (a replay answers the first store), expected
// generations checked on store and activate (412), "kit.revision_exists"
// for a digest already stored under another key, soft delete with
// "kit.deleted" (410 to reads), "kit.not_deleted" and a switch for
// "kit.api_disabled". Answers can be lost after the change was made, as
// when the connection drops on the way back.
#pragma once

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/skilloverlay/canonical.h"
#include "support/registry_standin.h"

namespace zv::testing {

// Answers kit requests over loopback HTTP from an in-memory map, so a test can drive a client
// through store, activate, read, delete and restore and then look at the outcome. Each request
// enters through Respond, which holds the mutex while Handle splits the path and picks the
// operation, and may then swap the finished answer for a failure. Store appends a revision without
// making it effective; Activate does that in a second request, which must carry the generation
// Store returned. The test-side switches and Get take the same mutex, so they fall between
// requests and not inside one.
class VendraKitStandin {
 public:
  struct Revision {
    // The digest is computed over document, so the two must change together.
    std::string id, digest;
    int64_t number = 0;
    std::string document;  // canonical bytes as sent
  };
  struct Kit {
    // Starts at 0 and only rises: store, activate, delete, restore and Touch each add one. A first
    // store therefore expects 0 and leaves 1, and activating it expects 1 and leaves 2.
    int64_t generation = 0;
    std::string visibility = "private";
    std::vector<Revision> revisions;
    // Stays valid because revisions are only appended, never removed or reordered. Empty until the
    // first activation.
    std::optional<size_t> effective;  // index into revisions
    // Idempotency key to index into revisions, written only when a store succeeds, so a key whose
    // store was refused can be used again.
    std::map<std::string, size_t> keys;
    bool deleted = false;
  };

  VendraKitStandin() : server_([this](const StandinRequest& r) { return Respond(r); }, 400) {}

  // "127.0.0.1:<port>", for ZOLVANE_VENDRA_HOST.
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<StandinRequest> requests() const { return server_.requests(); }
  size_t count(const std::string& method, const std::string& suffix) const {
    size_t n = 0;
    for (const StandinRequest& r : server_.requests())
      n += r.method == method && r.path.ends_with(suffix) ? 1 : 0;
    return n;
  }

  // The next n answers to requests whose path ends with suffix are lost
  // (503) after their change was made.
  void LoseAnswers(int n, std::string suffix) {
    // Replaces whatever was left of an earlier call. An empty suffix matches each path, and
    // refused requests use up the count as well.
    std::lock_guard<std::mutex> g(mu_);
    lose_ = n;
    loseSuffix_ = std::move(suffix);
  }
  void DisableAPI(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    disabled_ = on;
  }
  // Changes the kit as another machine would: one more generation.
  void Touch(const std::string& kit) {
    std::lock_guard<std::mutex> g(mu_);
    // An unknown name is created here at generation 1 with no revisions, so a store that expects 0
    // then gets 412.
    ++kits_[kit].generation;
  }
  // Served lock documents get one more skill-less member, so they no
  // longer hash to their revision's digest.
  void TamperDocuments(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    tamper_ = on;
  }
  // Hands out a copy, taken under the lock, which later requests do not alter. Deleted kits are
  // returned too, with their deleted flag set.
  std::optional<Kit> Get(const std::string& kit) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = kits_.find(kit);
    if (it == kits_.end()) return std::nullopt;
    return it->second;
  }

 private:
  static StandinResponse Err(int status, const std::string& code, const std::string& message = "") {
    return {status, "application/json",
            json::Encode(json::Value(json::Object{
                {"error", json::Object{{"code", code}, {"message", message}}}}))};
  }
  static StandinResponse Ok(json::Object o, int status = 200) {
    return {status, "application/json", json::Encode(json::Value(std::move(o)))};
  }
  // Whether a revision is active is worked out by the caller from Kit::effective and not kept in
  // the revision. Activating another one thus turns the former back to "stored" with an empty
  // activatedAt.
  static json::Value RevisionJSON(const Revision& r, bool effective) {
    return json::Object{{"id", r.id},
                        {"number", r.number},
                        {"digest", r.digest},
                        {"state", effective ? "active" : "stored"},
                        {"origin", "publish"},
                        {"createdAt", "2027-01-01T00:00:00Z"},
                        {"activatedAt", effective ? "2027-01-01T00:00:00Z" : ""}};
  }
  static int64_t IntOf(const json::Value* v) {
    // -1 equals no generation, so a request without expectedGeneration is refused with 412 and not
    // taken as 0.
    int64_t n = -1;
    if (v != nullptr) v->GetInt64(&n);
    return n;
  }

  StandinResponse Respond(const StandinRequest& r) {
    // Held for the whole request. std::mutex is not recursive, so Handle and what it calls must
    // not lock again or use Get or Touch.
    std::lock_guard<std::mutex> g(mu_);
    // Runs before the loss check so that the change is kept although the client sees 503; a retry
    // then meets the changed state.
    StandinResponse out = Handle(r);
    if (lose_ > 0 && r.path.ends_with(loseSuffix_)) {
      --lose_;
      return Err(503, "unavailable");
    }
    return out;
  }

  StandinResponse Handle(const StandinRequest& r) {
    constexpr std::string_view kPrefix = "/api/v1/kits/";
    if (!r.path.starts_with(kPrefix)) return Err(404, "not_found");
    // Comes before any lookup or change. The status is the same 404 as for an unknown kit, so only
    // the code tells the two apart.
    if (disabled_) return Err(404, "kit.api_disabled");
    std::string rest = r.path.substr(kPrefix.size());
    // "@handle/name" then an optional "/suffix".
    const size_t slash = rest.find('/', rest.find('/') + 1);
    const std::string name = rest.substr(0, slash);
    const std::string suffix = slash == std::string::npos ? "" : rest.substr(slash);
    auto it = kits_.find(name);
    // Must stay ahead of the 410 check below, which would otherwise turn away the one request that
    // can bring a deleted kit back.
    if (suffix == "/restore") {
      if (it == kits_.end()) return Err(404, "not_found");
      if (!it->second.deleted) return Err(409, "kit.not_deleted", "the kit is live");
      it->second.deleted = false;
      ++it->second.generation;
      return Ok({{"kit", name}, {"restoredAt", "2027-01-02T00:00:00Z"}, {"generation", it->second.generation}});
    }
    if (it != kits_.end() && it->second.deleted) return Err(410, "kit.deleted", "the kit was unpublished");
    if (suffix == "/delete") {
      if (it == kits_.end()) return Err(404, "not_found");
      // Revisions, keys and the effective index are kept, so a restore brings the kit back as it
      // was, two generations later. A second delete meets the 410 above.
      it->second.deleted = true;
      ++it->second.generation;
      return Ok({{"kit", name},
                 {"deletedAt", "2027-01-02T00:00:00Z"},
                 {"restoreDeadline", "2027-02-01T00:00:00Z"}});
    }
    if (r.method == "GET" && suffix.empty()) {
      // A kit can exist without revisions, after Touch or a refused first store. It reads as not
      // found here, while "/revisions" answers an empty list.
      if (it == kits_.end() || it->second.revisions.empty()) return Err(404, "not_found");
      const Kit& k = it->second;
      json::Value eff;
      if (k.effective) {
        const Revision& e = k.revisions[*k.effective];
        eff = json::Object{{"id", e.id}, {"number", e.number}, {"digest", e.digest}};
      }
      return Ok({{"kit", name},
                 {"visibility", k.visibility},
                 {"generation", k.generation},
                 {"latestRevisionNumber", static_cast<int64_t>(k.revisions.size())},
                 {"effectiveRevision", eff}});
    }
    if (r.method == "GET" && suffix == "/revisions") {
      if (it == kits_.end()) return Err(404, "not_found");
      json::Array list;
      for (size_t i = 0; i < it->second.revisions.size(); ++i)
        list.push_back(RevisionJSON(it->second.revisions[i], it->second.effective == i));
      return Ok({{"revisions", json::Value(std::move(list))}});
    }
    // Reads are dispatched before the body is decoded, since they take nothing from it.
    if (r.method == "GET" && suffix == "/lock") return Lock(name, r.Param("revision"));
    auto body = json::Decode(r.body);
    if (!body.ok()) return Err(400, "invalid_request");
    if (r.method == "POST" && suffix == "/revisions") return Store(name, *body);
    if (r.method == "POST" && suffix == "/activate") return Activate(name, *body);
    return Err(404, "not_found");
  }

  StandinResponse Store(const std::string& name, const json::Value& body) {
    // Creates the kit on first use, at generation 0, even if the store is then refused.
    Kit& k = kits_[name];
    const std::string key = body.GetString("idempotencyKey");
    const int64_t expected = IntOf(body.Get("expectedGeneration"));
    // Looked up before the generation check: the first store raised the generation, so a retry
    // with the same body would otherwise get 412. The replay reports the present generation and
    // state, which may have moved on since the first answer.
    if (auto seen = k.keys.find(key); seen != k.keys.end())
      return Ok({{"revision", RevisionJSON(k.revisions[seen->second], k.effective == seen->second)},
                 {"generation", k.generation},
                 {"replayed", true}},
                201);
    if (expected != k.generation) return Err(412, "kit.generation_conflict", "the kit moved");
    const json::Value* doc = body.Get("document");
    if (doc == nullptr) return Err(422, "kit.invalid_document");
    auto canonical = skilloverlay::CanonicalJSON(*doc);
    if (!canonical.ok()) return Err(422, "kit.invalid_document");
    const std::string bytes = *canonical;
    const std::string digest = skilloverlay::PrefixedSha256(bytes);
    // A repeat under the same key has returned above, so a match here means the content came under
    // another key. Only this kit's revisions are compared.
    for (const Revision& rev : k.revisions)
      if (rev.digest == digest) return Err(409, "kit.revision_exists", "this content is stored already");
    Revision rev;
    rev.number = static_cast<int64_t>(k.revisions.size()) + 1;
    // Number 1 gives "rev_", 35 zeros and "1"; number 10 ends in "a". Ids repeat from kit to kit,
    // so they must be looked up within one kit.
    rev.id = fmt::format("rev_{:036x}", rev.number);
    rev.digest = digest;
    rev.document = bytes;
    k.revisions.push_back(rev);
    k.keys[key] = k.revisions.size() - 1;
    ++k.generation;
    return Ok({{"revision", RevisionJSON(rev, false)}, {"generation", k.generation}, {"replayed", false}}, 201);
  }

  StandinResponse Lock(const std::string& name, const std::string& id) {
    auto it = kits_.find(name);
    if (it == kits_.end()) return Err(404, "not_found");
    for (const Revision& rev : it->second.revisions) {
      if (rev.id != id) continue;
      auto doc = json::Decode(rev.document);
      if (!doc.ok()) return Err(500, "broken");
      // Alters only the decoded copy. The stored bytes and the revisionDigest sent along stay as
      // they were, which is what makes the mismatch.
      if (tamper_) doc->as_object().Set("profile", "tampered");
      json::Array docs;
      docs.push_back(*doc);
      return Ok({{"lock", json::Object{{"kit", name}, {"revisionId", rev.id}, {"revisionDigest", rev.digest}}},
                 {"documents", json::Value(std::move(docs))}});
    }
    return Err(404, "not_found");
  }

  StandinResponse Activate(const std::string& name, const json::Value& body) {
    auto it = kits_.find(name);
    if (it == kits_.end()) return Err(404, "not_found");
    Kit& k = it->second;
    // Checked before the revision is looked up, so a stale generation gets 412 even when the id is
    // unknown.
    if (IntOf(body.Get("expectedGeneration")) != k.generation)
      return Err(412, "kit.generation_conflict", "the kit moved");
    const std::string id = body.GetString("revisionId");
    for (size_t i = 0; i < k.revisions.size(); ++i) {
      if (k.revisions[i].id != id) continue;
      k.effective = i;
      // Raised even when this revision was effective already, so repeating the same request gets
      // 412.
      ++k.generation;
      return Ok({{"effectiveRevisionId", id}, {"generation", k.generation}, {"lock", json::Object{{"revision", id}}}});
    }
    return Err(404, "not_found");
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Kit> kits_;
  int lose_ = 0;
  std::string loseSuffix_;
  bool disabled_ = false;
  bool tamper_ = false;
  // Declared last, so it is built after the mutex and maps its handler uses and destroyed before
  // them.
  RegistryStandin server_;
};

}  // namespace zv::testing

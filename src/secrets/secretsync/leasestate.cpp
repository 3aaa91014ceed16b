/*
 * Turns a LeaseState into a JSON file and back, and clears out files that are over. Saving encodes
 * a private copy and writes it; loading reads the file, decodes it and checks that it belongs to
 * the id asked for. Keys, Wire and Deadline decode the stored secrets and request only when
 * called, so a state can load and still be reported as damaged by one of them. The sweep builds on
 * loading and Deadline to decide which files go.
 */
#include "secrets/secretsync/leasestate.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>

#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/transport.h"
#include "secrets/zvv1/cjson.h"

namespace zv::secretsync {

namespace zl = zvv1lease;

namespace {

constexpr std::string_view kSuffix = ".json";

// One message for all decoding faults; it doesn't tell which field was bad.
Error Damaged() { return Error::New("secretsync: the lease state is damaged"); }

std::string StatePath(const std::string& dir, std::string_view lease_id) {
  return dir + "/" + std::string(lease_id) + std::string(kSuffix);
}

json::Value StringList(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

// Formerly `encode`.
std::string EncodeLeaseState(const LeaseState& s) {
  // The version is written as a constant, whatever s.V holds. Empty approvers are left out, which
  // the decoder reads back as an empty list.
  json::Object o{{"v", 1},
                 {"lease_id", s.LeaseID},
                 {"vault_id", s.VaultID},
                 {"vault_origin", s.VaultOrigin},
                 {"registry", s.Registry},
                 {"account", s.Account},
                 {"request", s.Request},
                 {"vars", StringList(s.Vars)}};
  if (!s.Approvers.empty()) o.Set("approvers", StringList(s.Approvers));
  o.Set("seal_key_fp", s.SealKeyFP);
  o.Set("lease_secret", s.LeaseSecret);
  o.Set("request_seed", s.RequestSeed);
  // A session with an empty token is not stored, so it reads back as no session at all.
  if (s.Session && !s.Session->Token.empty()) o.Set("session", s.Session->ToJSON());
  // Text as the canonical form writes it: no HTML or line-separator
  // escapes, so the stored request reads back as the one posted.
  json::EncodeOptions opts;
  opts.escape_html = false;
  opts.escape_line_separators = false;
  return json::Encode(json::Value(std::move(o)), opts);
}

// An absent list is fine and leaves out as it was. On a bad element the strings before it stay in
// out, so the caller must drop the result, as DecodeLeaseState does.
bool ReadStrings(const json::Value* v, std::vector<std::string>& out) {
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  for (const json::Value& s : v->as_array()) {
    if (!s.is_string()) return false;
    out.push_back(s.as_string());
  }
  return true;
}

// Formerly `decode`.
Result<LeaseState> DecodeLeaseState(const std::string& bytes, std::string_view lease_id) {
  auto doc = json::Decode(bytes);
  if (!doc.ok() || !doc->is_object()) return Damaged();
  const json::Value& d = *doc;
  LeaseState s;
  const json::Value* v = d.Get("v");
  if (v == nullptr || !v->GetInt64(&s.V) || s.V != 1) return Damaged();
  s.LeaseID = d.GetString("lease_id");
  // The id inside must match the one in the file name, so a state copied to another lease's name
  // reads as damaged.
  if (s.LeaseID != lease_id) return Damaged();
  s.VaultID = d.GetString("vault_id");
  s.VaultOrigin = d.GetString("vault_origin");
  s.Registry = d.GetString("registry");
  s.Account = d.GetString("account");
  // Kept as raw JSON without a check here; Wire parses it when it is needed.
  if (const json::Value* r = d.Get("request")) s.Request = *r;
  if (!ReadStrings(d.Get("vars"), s.Vars) || !ReadStrings(d.Get("approvers"), s.Approvers)) {
    return Damaged();
  }
  s.SealKeyFP = d.GetString("seal_key_fp");
  s.LeaseSecret = d.GetString("lease_secret");
  s.RequestSeed = d.GetString("request_seed");
  if (const json::Value* sess = d.Get("session"); sess != nullptr && !sess->is_null()) {
    auto parsed = auth::Session::FromJSON(*sess);
    if (!parsed.ok()) return Damaged();
    s.Session = std::move(parsed).value();
  }
  return s;
}

// A name the sweep may consider: "<lease id>.json".
bool StateName(std::string_view name, std::string* id) {
  // The <= also turns away a file named just ".json", which would leave an empty id.
  if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  *id = std::string(name.substr(0, name.size() - kSuffix.size()));
  // An Error is true when it holds a failure, so the negation means the id is valid. For
  // "abc.json" the id "abc" does not decode to 16 bytes and the file is skipped.
  return !ValidLeaseID(*id);
}

// Whether the entry is over at now: a valid state past its deadline, or a
// damaged one whose file is seven days old.
bool Expired(const std::string& dir, const std::string& id, std::chrono::system_clock::time_point now) {
  // A state that fails to load, for whatever reason, and one whose request gives no deadline both
  // fall through to the age test.
  auto state = LoadLeaseState(dir, id);
  if (state.ok()) {
    auto deadline = state->Deadline();
    if (deadline.ok()) return now >= *deadline;
  }
  auto info = fsutil::Lstat(StatePath(dir, id));
  // Without a file time the age is unknown, so the file is kept.
  if (!info.ok()) return false;
  return now - info->mtime >= kDamagedLeaseStateLife;
}

}  // namespace

// Each copy of a state wipes its own two strings when it ends.
LeaseState::~LeaseState() {
  wipe(LeaseSecret);
  wipe(RequestSeed);
}

// The destructor clears only the encoded members, so wiping the decoded pair is up to the caller.
Result<std::pair<std::string, std::string>> LeaseState::Keys() const {
  auto secret = zvv1::B64Decode(LeaseSecret);
  auto seed = zvv1::B64Decode(RequestSeed);
  if (!secret.ok() || !seed.ok() || secret->size() != 32 || seed->size() != 32) return Damaged();
  return std::pair{std::move(secret).value(), std::move(seed).value()};
}

Result<zl::LeaseRequest> LeaseState::Wire() const {
  auto value = ParseValue(json::Compact(Request));
  if (!value.ok()) return Damaged();
  auto req = zl::ParseLeaseRequest(*value);
  // The request must name the same lease and vault as the state around it, otherwise the two do
  // not belong together.
  if (!req.ok() || req->LeaseID != LeaseID || req->VaultID != VaultID) return Damaged();
  return std::move(req).value();
}

Result<std::chrono::system_clock::time_point> LeaseState::Deadline() const {
  ZV_ASSIGN_OR_RETURN(zl::LeaseRequest req, Wire());
  // ExpiresAt is in milliseconds and TTLS in seconds: 1600000 with a ttl of 90 gives 1600000 +
  // 90000 = 1690000. The sum covers a lease approved at the very end of its window.
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(req.ExpiresAt + req.TTLS * 1000));
}

Error ValidLeaseID(std::string_view text) {
  auto raw = zvv1::B64Decode(text);
  if (!raw.ok() || raw->size() != 16) {
    return Error::New("secretsync: " + strutil::Quote(text) + " is not a lease id");
  }
  return {};
}

// Takes the state by value: setting V leaves the caller's object alone, and the copy's secrets are
// wiped when it goes out of scope.
Error SaveLeaseState(const std::string& dir, LeaseState state) {
  ZV_TRY_STATUS(ValidLeaseID(state.LeaseID));
  const std::string path = StatePath(dir, state.LeaseID);
  state.V = 1;
  std::string bytes = EncodeLeaseState(state);
  // Set up before the first step that can fail, so the encoded secrets are cleared on the error
  // returns too.
  WipeOnExit bytesWipe{{&bytes}};
  if (Error err = fsutil::MkdirAll(dir, 0700)) {
    return Errorf("secretsync: create the lease state directory: {}", err);
  }
  if (Error err = fsutil::WriteFileAtomicDurable(path, bytes, 0600)) {
    return Errorf("secretsync: write the lease state: {}", err);
  }
  return {};
}

Result<LeaseState> LoadLeaseState(const std::string& dir, std::string_view lease_id) {
  ZV_TRY_STATUS(ValidLeaseID(lease_id));
  // A link planted at the name is not followed: it reads as no state.
  auto read = fsutil::ReadRegularIfPresent(StatePath(dir, lease_id));
  if (!read.ok()) return Errorf("secretsync: read the lease state: {}", read.error());
  // A missing file gets its own message, apart from a read failure, since it is the normal result
  // once a lease was used or swept.
  if (!read->has_value()) {
    return Error::New(
        "secretsync: no lease with that id was requested on this machine (or it was already used or "
        "expired)");
  }
  std::string bytes = std::move(**read);
  auto state = DecodeLeaseState(bytes, lease_id);
  // Runs before the decoding result is looked at, so the text is wiped for a damaged state as
  // well.
  wipe(bytes);
  return state;
}

Error DeleteLeaseState(const std::string& dir, std::string_view lease_id) {
  ZV_TRY_STATUS(ValidLeaseID(lease_id));
  const std::string path = StatePath(dir, lease_id);
  // A file that is already gone counts as success, so deleting twice does no harm.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Errorf("secretsync: delete the lease state: {}",
                  fsutil::NewPathError("unlink", path, fsutil::Errno(errno)));
  }
  return {};
}

Error SweepLeaseStates(const std::string& dir, std::chrono::system_clock::time_point now, int& deleted) {
  deleted = 0;
  auto listed = fsutil::ListDir(dir);
  if (!listed.ok()) {
    // No directory means no lease was saved there yet, so there is nothing to sweep.
    if (fsutil::IsNotExist(listed.error())) return {};
    return Errorf("secretsync: read the lease state directory: {}", listed.error());
  }
  for (const fsutil::ListedEntry& entry : *listed) {
    std::string id;
    if (!StateName(entry.name, &id)) continue;
    auto info = fsutil::Lstat(dir + "/" + entry.name);
    // Lstat does not follow links, so a link or a folder with a fitting name is passed over, as is
    // an entry that vanished after the listing.
    if (!info.ok() || !info->IsRegular()) continue;
    if (!Expired(dir, id, now)) continue;
    if (Error err = DeleteLeaseState(dir, id)) return err;
    ++deleted;
  }
  return {};
}

}  // namespace zv::secretsync

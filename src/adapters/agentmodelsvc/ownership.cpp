// The guard of every write of the service: a file is rewritten only when
// its ownership index proves that zv wrote it (allowing for an edit of its
// model alone), no other kit claims it, and it is reached without links.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "adapters/agentmodel/models.h"
#include "adapters/agentmodelsvc/service.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "install/installtxn/exact.h"

namespace zv::agentmodelsvc {
namespace {

constexpr std::string_view kNativeHashes = "native-skill-hashes.json";
constexpr std::string_view kInstallManifest = "install-manifest.json";
constexpr std::string_view kCursorOwnership = "cursor-ownership.json";
constexpr std::string_view kOMPOwnership = "omp-ownership.json";
// 64 << 20 is 67,108,864 bytes. ReadOwnershipIndex compares the size before it reads, so a larger
// index is never loaded there.
constexpr int64_t kMaxIndexBytes = 64 << 20;

std::string HashHex(std::string_view data) { return installtxn::Sha256Hex(data); }

Error IndexError(const std::string& path, const Error& cause) {
  return Errorf("ownership index {} is unreadable ({}); `zv kit refresh` rewrites it", path, cause);
}

// Wraps ErrAgentFileNotOwned, so callers treat a changed index as lost ownership:
// NotUpdatedWarning passes the text on without its own retry hint.
Error StaleIndex(const std::string& index, const std::string& key) {
  return Errorf("{}: the ownership index {} changed while {} was being written; run the command "
                "again",
                ErrAgentFileNotOwned(), index, key);
}

// The index's bytes; a missing index comes back as the look-up's own error.
Result<std::string> ReadOwnershipIndex(const std::string& path) {
  // Lstat looks at the entry itself, so a symbolic link in place of the index fails the
  // regular-file check and is not followed.
  auto st = fsutil::Lstat(path);
  if (!st.ok()) return st.error();
  if (!st->IsRegular())
    return Errorf("{}: ownership index {} is not a regular file", ErrAgentFileNotOwned(), path);
  if (st->size > kMaxIndexBytes)
    return Errorf("ownership index {} is larger than {} bytes", path, kMaxIndexBytes);
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) return Errorf("read ownership index {}: {}", path, data.error());
  return data;
}

// The hash the index at `index` holds for key; "" when it lists none or the
// index does not exist.
Result<std::string> ReadOwnerHash(const std::string& index, const std::string& key) {
  auto data = ReadOwnershipIndex(index);
  if (!data.ok()) {
    // A missing index means that nobody claims the key there. SiblingOwners depends on this, as a
    // neighbouring directory need not hold such an index.
    if (fsutil::IsNotExist(data.error())) return std::string();
    return data.error();
  }
  const std::string name = pathx::Base(index);
  // The base name alone selects the JSON layout read below, so a new kind of index needs a branch
  // here, in SiblingOwners and in UpdateOwnerHash.
  const bool known = name == kNativeHashes || name == kInstallManifest ||
                     name == kCursorOwnership || name == kOMPOwnership;
  if (!known)
    return Errorf("{}: {} is not an ownership index Zolvane knows", ErrAgentFileNotOwned(), index);
  auto doc = json::Decode(*data);
  if (!doc.ok()) return IndexError(index, doc.error());
  if (!doc->is_object()) return IndexError(index, Error::New("not a JSON object"));
  const json::Object& o = doc->as_object();
  const std::string clean = pathx::Clean(key);
  // An absent key gives "", meaning no claim, while a value of the wrong type is an error, so that
  // a damaged index is not mistaken for an unclaimed file.
  auto str_member = [&](const json::Object& m, const std::string& k) -> Result<std::string> {
    const json::Value* v = m.Find(k);
    if (!v) return std::string();
    if (!v->is_string()) return IndexError(index, Error::New("a hash is not a string"));
    return v->as_string();
  };
  if (name == kNativeHashes) return str_member(o, clean);
  if (name == kCursorOwnership) {
    const json::Value* ph = o.Find("path_hashes");
    if (!ph || ph->is_null()) return std::string();
    if (!ph->is_object()) return IndexError(index, Error::New("path_hashes is not an object"));
    return str_member(ph->as_object(), clean);
  }
  // The other two kinds hold a list of entries: manifest entries are found by "rel_path", OMP
  // claims by "path".
  const char* list = name == kInstallManifest ? "files" : "claims";
  const json::Value* items = o.Find(list);
  if (!items || items->is_null()) return std::string();
  if (!items->is_array()) return IndexError(index, Errorf("{} is not a list", list));
  for (const json::Value& it : items->as_array()) {
    if (!it.is_object()) return IndexError(index, Errorf("an entry of {} is not an object", list));
    const json::Object& e = it.as_object();
    // The relative path must equal the key exactly, whereas OMP paths are cleaned on both sides
    // before they are compared.
    if (name == kInstallManifest) {
      if (e.Find("rel_path") && e.Find("rel_path")->is_string() &&
          e.Find("rel_path")->as_string() == key)
        return str_member(e, "sha256");
      continue;
    }
    const json::Value* p = e.Find("path");
    if (!p || !p->is_string() || pathx::Clean(p->as_string()) != clean) continue;
    // A pending claim marks a write that did not finish, so its hash cannot prove what the file
    // should contain.
    if (const json::Value* pend = e.Find("pending"); pend && pend->is_bool() && pend->as_bool())
      return Errorf("{}: the last OMP write of {} was interrupted; `zv kit refresh` recovers it",
                    ErrAgentFileNotOwned(), clean);
    return str_member(e, "sha256");
  }
  return std::string();
}

// The ids of the other kits whose index of the same kind claims the key.
Result<std::vector<std::string>> SiblingOwners(const agentmodel::Owner& owner) {
  const std::string name = pathx::Base(owner.Index);
  // Manifest keys are relative to the owner's Root, as ProveOwnership joins them, so an equal key
  // in another kit's manifest does not by itself name the same file.
  if (name == kInstallManifest) return std::vector<std::string>{};
  if (name != kNativeHashes && name != kCursorOwnership && name != kOMPOwnership)
    return std::vector<std::string>{};
  // Finds the kit's own directory and the index path inside it. For
  // /h/kits/a/.zolvane/native-skill-hashes.json, `own` is /h/kits/a after the second Dir, `rel` is
  // .zolvane/native-skill-hashes.json, and the siblings are the other directories in /h/kits. The
  // Cursor and OMP indexes lie directly in the kit directory, so one Dir is enough.
  std::string own = pathx::Dir(pathx::Clean(owner.Index));
  if (name == kNativeHashes) own = pathx::Dir(own);
  std::string rel = std::filesystem::path(pathx::Clean(owner.Index)).lexically_relative(own).string();
  if (rel.empty() || strutil::HasPrefix(rel, ".."))
    return Errorf("locate sibling ownership indexes of {}: {} lies outside {}", owner.Index,
                  owner.Index, own);
  const std::string parent = pathx::Dir(own);
  auto listed = fsutil::ListDirNames(parent, {.by_name = true});
  // Without the listing, other claims cannot be ruled out, so this is an error and not an empty
  // answer.
  if (!listed.ok())
    return Errorf("list sibling ownership indexes in {}: {}", parent,
                  std::generic_category().message(fsutil::ErrnoOf(listed.error())));
  std::vector<std::string> names;
  for (std::string& name : *listed) {
    const std::string path = pathx::Join({parent, name});
    auto st = fsutil::Lstat(path);
    // Lstat keeps linked directories out, and an entry that vanished since the listing is passed
    // over as well.
    if (!st.ok() || !st->IsDir()) continue;
    if (path == own) continue;
    names.push_back(std::move(name));
  }
  std::vector<std::string> out;
  for (const auto& n : names) {
    // An unreadable sibling index ends the search with an error, since it might hold a claim on
    // this key.
    ZV_ASSIGN_OR_RETURN(std::string h, ReadOwnerHash(pathx::Join({parent, n, rel}), owner.Key));
    if (!h.empty()) out.push_back(n);
  }
  return out;
}

Result<json::Object> DecodeIndexObject(const std::string& path, const std::string& data) {
  auto doc = json::Decode(data);
  if (!doc.ok()) return IndexError(path, doc.error());
  if (!doc->is_object()) return IndexError(path, Error::New("not a JSON object"));
  return doc->as_object();
}

// Sorted keys and fixed options give the same bytes for the same content. UpdateOwnerHash sorts
// the nested objects it touches itself.
std::string EncodeIndex(json::Object doc) {
  doc.SortKeys();
  json::EncodeOptions eo;
  eo.indent = "  ";
  eo.escape_html = false;
  eo.trailing_newline = true;
  return json::Encode(json::Value(std::move(doc)), eo);
}

Result<uint32_t> ModeOf(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(fsutil::FileInfo st, fsutil::Stat(path));
  return st.mode & 0777;
}

// The present mode is read first and handed to the atomic write, so a rewrite keeps the index's
// permissions. It also means that the index must already exist.
Error WriteIndex(const std::string& path, json::Object doc) {
  auto mode = ModeOf(path);
  if (!mode.ok()) return Errorf("update ownership index {}: {}", path, mode.error());
  if (Error e = fsutil::WriteFileAtomic(path, EncodeIndex(std::move(doc)), *mode))
    return Errorf("update ownership index {}: {}", path, e);
  return {};
}

// OMP's derived index beside its claims; its disagreement is a warning.
Result<std::string> UpdateOMPNativeHashes(const agentmodel::Owner& owner,
                                          const std::string& old_hash,
                                          const std::string& new_hash) {
  // For an owner index /h/omp/omp-ownership.json this is /h/omp/.zolvane/native-skill-hashes.json.
  const std::string path =
      pathx::Join({pathx::Dir(owner.Index), ".zolvane", std::string(kNativeHashes)});
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return std::string();
    return Errorf("update ownership index {}: {}", path, data.error());
  }
  ZV_ASSIGN_OR_RETURN(json::Object doc, DecodeIndexObject(path, *data));
  const std::string key = pathx::Clean(owner.Key);
  json::Value* v = doc.Find(key);
  if (!v) return std::string();
  // A differing hash comes back as a warning in a successful result, so the claim just written
  // stands. An error from this function would make UpdateOwnerHash roll the claim back.
  if (!v->is_string() || v->as_string() != old_hash)
    return fmt::format(
        "OMP's derived hash index {} records another hash for {} than its ownership claim does, "
        "so it was left as is; `zv kit refresh` regenerates it",
        path, key);
  *v = json::Value(new_hash);
  if (Error e = WriteIndex(path, std::move(doc))) return e;
  return std::string();
}

}  // namespace

// The hash is replaced only where the index still holds old_hash; otherwise StaleIndex is returned
// and nothing is written. A successful result is a warning text, empty when there is nothing to
// say.
Result<std::string> UpdateOwnerHash(const agentmodel::Owner& owner, const std::string& old_hash,
                                    const std::string& new_hash) {
  const std::string& index = owner.Index;
  auto data = ReadOwnershipIndex(index);
  if (!data.ok()) return Errorf("update ownership index {}: {}", index, data.error());
  const std::string name = pathx::Base(index);
  const std::string clean = pathx::Clean(owner.Key);
  if (name != kNativeHashes && name != kInstallManifest && name != kCursorOwnership &&
      name != kOMPOwnership)
    return Errorf("{}: {} is not an ownership index Zolvane knows", ErrAgentFileNotOwned(), index);
  ZV_ASSIGN_OR_RETURN(json::Object doc, DecodeIndexObject(index, *data));
  // Edits the decoded copy in memory, so an early return leaves the index on disk unchanged. A key
  // that is absent, not a string or different from old_hash counts as stale.
  auto swap_in = [&](json::Object& m) -> Error {
    json::Value* v = m.Find(clean);
    if (!v || !v->is_string() || v->as_string() != old_hash) return StaleIndex(index, owner.Key);
    *v = json::Value(new_hash);
    return {};
  };
  if (name == kNativeHashes) {
    if (Error e = swap_in(doc)) return e;
  } else if (name == kCursorOwnership) {
    json::Value* ph = doc.Find("path_hashes");
    if (!ph) return StaleIndex(index, owner.Key);
    if (!ph->is_object()) return IndexError(index, Error::New("path_hashes is not an object"));
    if (Error e = swap_in(ph->as_object())) return e;
    ph->as_object().SortKeys();
  } else {
    const bool manifest = name == kInstallManifest;
    json::Value* items = doc.Find(manifest ? "files" : "claims");
    if (!items) return StaleIndex(index, owner.Key);
    if (!items->is_array()) return IndexError(index, Error::New("the entry list is not a list"));
    bool found = false;
    // A manifest stops at its first match, but each OMP claim on the path is updated, and each
    // must hold old_hash and not be pending. With two claims of which one has another hash, the
    // whole update is refused.
    for (json::Value& it : items->as_array()) {
      if (!it.is_object()) return IndexError(index, Error::New("an entry is not an object"));
      json::Object& e = it.as_object();
      if (manifest) {
        const json::Value* rp = e.Find("rel_path");
        if (!rp || !rp->is_string() || rp->as_string() != owner.Key) continue;
      } else {
        const json::Value* p = e.Find("path");
        if (!p || !p->is_string() || pathx::Clean(p->as_string()) != clean) continue;
        const json::Value* pend = e.Find("pending");
        // Anything but an absent or false "pending" blocks the update, including a value that is
        // not a boolean.
        if (pend && (!pend->is_bool() || pend->as_bool())) return StaleIndex(index, owner.Key);
      }
      json::Value* h = e.Find("sha256");
      if (!h || !h->is_string() || h->as_string() != old_hash) return StaleIndex(index, owner.Key);
      *h = json::Value(new_hash);
      e.SortKeys();
      found = true;
      if (manifest) break;
    }
    if (!found) return StaleIndex(index, owner.Key);
  }
  if (Error e = WriteIndex(index, std::move(doc))) return e;
  if (name != kOMPOwnership) return std::string();
  auto derived = UpdateOMPNativeHashes(owner, old_hash, new_hash);
  if (derived.ok()) return derived;
  // The claims were already written but the derived index failed, so the bytes read at the start
  // go back and both indexes keep the old hash.
  auto mode = ModeOf(index);
  Error restore = mode.ok() ? fsutil::WriteFileAtomic(index, *data, *mode) : mode.error();
  if (restore) return Errorf("{}; restoring {} also failed: {}", derived.error(), index, restore);
  return derived.error();
}

// The proof carries the content, mode and recorded hash that WriteOwned then works from, so what
// is written builds on the very bytes that were checked.
Result<Proof> Service::ProveOwnership(const AgentStatus& s) const {
  const std::string path = pathx::Clean(s.Path);
  const auto& owner = s.Record.Owner;
  if (!owner || !owner->Valid())
    return Errorf("{}: {} has no ownership record from its install; `zv kit refresh` records one",
                  ErrAgentFileNotOwned(), path);
  const std::string name = pathx::Base(owner->Index);
  std::string named;
  // Manifest keys are relative: Root /p and Key agents/x.md name /p/agents/x.md. The other indexes
  // use the full path as key. The result must equal the agent's path, or the record belongs to a
  // different file.
  if (name == kInstallManifest)
    named = pathx::Clean(pathx::Join({pathx::Clean(owner->Root), owner->Key}));
  else
    named = pathx::Clean(owner->Key);
  if (named != path)
    return Errorf("{}: the ownership record of {} names another file", ErrAgentFileNotOwned(), path);
  if (Error e = fsutil::ValidateNoLinkPath(pathx::Clean(owner->Root), path, false))
    return Errorf("{}: refusing to write {}: {}", ErrAgentFileNotOwned(), path, e);
  auto st = fsutil::Lstat(path);
  if (!st.ok()) return Errorf("agent file {}: {}", path, st.error());
  if (!st->IsRegular())
    return Errorf("{}: {} is not a regular file; refusing to write through it",
                  ErrAgentFileNotOwned(), path);
  auto content = fsutil::ReadFile(path);
  if (!content.ok()) return Errorf("read agent file {}: {}", path, content.error());
  ZV_ASSIGN_OR_RETURN(std::string hash, ReadOwnerHash(owner->Index, owner->Key));
  if (hash.empty())
    return Errorf("{}: {} is not in the ownership index {} (its kit was uninstalled or another kit "
                  "claimed it); reinstall the kit to manage it again",
                  ErrAgentFileNotOwned(), path, owner->Index);
  ZV_ASSIGN_OR_RETURN(auto siblings, SiblingOwners(*owner));
  if (!siblings.empty())
    return Errorf("{}: {} is shared by kits {} and {}; Zolvane does not edit a shared agent file "
                  "directly (`zv kit refresh` applies the configured model)",
                  ErrAgentFileNotOwned(), path, s.Kit, strutil::Join(siblings, ", "));
  // An equal hash means the file is as zv left it. Otherwise ModelOnlyEdit decides, from the
  // recorded hash and the fields zv last emitted, whether the change is confined to the model;
  // such a file still counts as owned.
  if (HashHex(*content) != hash &&
      !agentmodel::ModelOnlyEdit(s.Runtime, *content, hash, {s.Record.EmittedFields}))
    return Errorf("{}: {} changed beyond its model since Zolvane wrote it; Zolvane leaves it alone "
                  "(`zv kit init {} --force` replaces it)",
                  ErrAgentFileNotOwned(), path, s.Kit);
  // The hash handed on is the one in the index, not that of the content read; after a model edit
  // in the runtime the two differ, and UpdateOwnerHash needs the former to find its entry.
  return Proof{path, std::move(content).value(), st->mode & 0777, hash};
}

// Checks each file even after a failure, so the user sees all refusals at once. A single failure
// is returned unchanged; several are joined line by line into an error wrapping them.
Error Service::ProveAll(const std::vector<AgentStatus>& statuses) const {
  std::vector<Error> failures;
  for (const auto& s : statuses) {
    auto p = ProveOwnership(s);
    if (!p.ok()) failures.push_back(p.error());
  }
  if (failures.empty()) return {};
  if (failures.size() == 1) return failures[0];
  std::vector<std::string> lines;
  for (const auto& f : failures) lines.push_back(f.Message());
  return Error::Wrapping(strutil::Join(lines, "\n"), failures);
}

// The file is written first and the index second; if the index refuses, the file is restored, so
// the two keep matching.
Result<std::string> Service::WriteOwned(const Proof& p, const AgentStatus& s,
                                        const agentmodel::Fields& fields) const {
  auto next = agentmodel::WriteFields(s.Runtime, p.Content, fields.Model, fields.ReasoningEffort);
  if (!next.ok()) return Errorf("agent file {}: {}", p.Path, next.error());
  bool wrote = false;
  // When the content already holds the wanted fields, the file is not touched, but the index may
  // still need the new hash, for instance after the user typed that same model in by hand.
  if (*next != p.Content) {
    if (Error e = fsutil::WriteFileAtomic(p.Path, *next, p.Mode))
      return Errorf("write agent file {}: {}", p.Path, e);
    wrote = true;
  }
  const std::string hash = HashHex(*next);
  if (hash == p.OwnerHash) return std::string();
  auto updated = UpdateOwnerHash(*s.Record.Owner, p.OwnerHash, hash);
  if (updated.ok()) return updated;
  // Nothing was written, so there is nothing to put back.
  if (!wrote) return updated.error();
  // The index did not take the new hash: the file goes back to the bytes
  // the proof read, so that it still matches what the index records.
  if (Error e = fsutil::WriteFileAtomic(p.Path, p.Content, p.Mode))
    return Errorf("{}; restoring {} also failed: {}", updated.error(), p.Path, e);
  return updated.error();
}

// Fields is the choice now in force, while EmittedFields is what zv itself last wrote.
// ProveOwnership hands the latter to ModelOnlyEdit, so it must change only when the file was
// really claimed.
Error Service::RecordChoice(const AgentStatus& s, const agentmodel::Fields& fields,
                            bool emitted) const {
  agentmodelstate::Record r = s.Record;
  r.Fields = fields;
  if (emitted) r.EmittedFields = fields;
  // The recorded choice now equals the accepted value, so an earlier drift mark no longer applies.
  r.Drift = false;
  if (Error e = OpenStore().UpdateRecord(s.Runtime, s.ScopeProjectDir, std::move(r)))
    return Errorf("record the model of {}: {}", s.Path, e);
  return {};
}

// Proof, write and record run in this order, so the record is changed only after file and index
// agree on the new fields. A warning from the index update reaches the caller only if recording
// succeeds too.
Result<std::string> Service::Claim(const AgentStatus& s, const agentmodel::Fields& fields) const {
  ZV_ASSIGN_OR_RETURN(Proof p, ProveOwnership(s));
  ZV_ASSIGN_OR_RETURN(std::string warning, WriteOwned(p, s, fields));
  if (Error e = RecordChoice(s, fields, true)) return e;
  return warning;
}

}  // namespace zv::agentmodelsvc

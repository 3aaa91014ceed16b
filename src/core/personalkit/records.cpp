/*
 * Decodes, checks, edits and encodes the list of rebase decisions, and derives the pin file names
 * those decisions need. Loading runs from raw bytes through a strict JSON decoder into
 * Resolutions, whose Validate checks the members of each record and then the order of the list.
 * Encoding runs the same Validate first, so a document edited through Put, Supersede or Drop is
 * held to the rules that apply on reading. Ordering, replacing and duplicate detection share seven
 * identifying members, and the user's choice is not one of them. Pin names come from hashing a
 * decision, so a record and its pin find each other without a stored link.
 */
#include "core/personalkit/records.h"

#include <fmt/core.h>

#include <algorithm>
#include <tuple>

#include "base/json/json.h"
#include "base/json/prefix.h"
#include "core/personalkit/errors.h"
#include "core/personalkit/foundation.h"
#include "core/skilloverlay/canonical.h"
#include "install/skilltree/identity.h"
#include "install/skilltree/path.h"

namespace zv::personalkit {

namespace {

// Held as a std::string rather than a view so the messages below can be built with the + operator.
const std::string kFile(kResolutionsFile);

zv::Error Invalid(std::string message) { return MakeError(kCodeInvalid, std::move(message)); }
zv::Error RecordFault(std::string message) { return Invalid(kFile + ": " + message); }

bool IsDigest(std::string_view s) { return MatchesReleaseDigest(s); }
// A file that does not exist on one side of a move has no digest, so the word "absent" takes its
// place. Tree bases do not get this exception and must be digests.
bool IsFileBase(std::string_view s) { return s == "absent" || IsDigest(s); }

// The tuple holds references into r, so r must outlive it. The order of the members here is the
// sort order of the file; changing it would make files already sorted the old way fail Validate.
auto Identifying(const ResolutionRecord& r) {
  return std::tie(r.Identity, r.Path, r.Category, r.BaseFrom, r.BaseTo, r.BaseTreeFrom,
                  r.BaseTreeTo);
}

// --- Strict decoding ----------------------------------------------------------

struct Decoder {
  zv::Error err;

  bool Fail(std::string message) {
    // Keeps the first failure, the one closest to the cause. The constant false lets a caller
    // report and leave in one statement.
    if (!err) err = zv::Error::New(std::move(message));
    return false;
  }

  bool Str(const json::Value& v, std::string_view name, std::string* out) {
    if (!v.is_string()) return Fail(fmt::format("member {} must be a string", Q(name)));
    *out = v.as_string();
    return true;
  }

  // Members that are left out stay empty here and are judged later by ValidateRecord; only unknown
  // names and wrong types fail at this point.
  bool Fork(const json::Value& v, skilloverlay::ProposedFork* out) {
    if (!v.is_object()) return Fail("member \"fork\" must be an object");
    for (const auto& [k, m] : v.as_object()) {
      if (k == "identity") {
        if (!Str(m, k, &out->Identity)) return false;
      } else if (k == "alias") {
        if (!Str(m, k, &out->Alias)) return false;
      } else {
        return Fail(fmt::format("unknown member {} in fork", Q(k)));
      }
    }
    return true;
  }

  bool Record(const json::Value& v, ResolutionRecord* r) {
    if (!v.is_object()) return Fail("a record must be an object");
    // Maps each plain string member to its field, so a new string member needs a line here and one
    // in ToJSON. Nothing here demands that a member be present: a record without "approvedBy"
    // decodes with an empty value, and ValidateRecord then refuses it because that is not "user".
    const std::pair<std::string_view, std::string*> fields[] = {
        {"identity", &r->Identity},
        {"path", &r->Path},
        {"category", &r->Category},
        {"baseFrom", &r->BaseFrom},
        {"baseTo", &r->BaseTo},
        {"baseTreeFrom", &r->BaseTreeFrom},
        {"baseTreeTo", &r->BaseTreeTo},
        {"choice", &r->Choice},
        {"overlayDigestAfter", &r->OverlayDigestAfter},
        {"kit", &r->Kit},
        {"fromVersion", &r->FromVersion},
        {"toVersion", &r->ToVersion},
        {"planToken", &r->PlanToken},
        {"approvedBy", &r->ApprovedBy}};
    for (const auto& [k, m] : v.as_object()) {
      if (k == "fork") {
        // The fork is created before its members are read, so an empty object counts as a fork
        // that is present. A keep-old record carrying one is therefore refused by ValidateRecord
        // instead of losing it silently.
        r->Fork.emplace();
        if (!Fork(m, &*r->Fork)) return false;
        continue;
      }
      std::string* out = nullptr;
      for (const auto& [name, field] : fields)
        if (name == k) out = field;
      if (!out) return Fail(fmt::format("unknown member {} in a record", Q(k)));
      if (!Str(m, k, out)) return false;
    }
    return true;
  }

  bool Document(const json::Value& v, Resolutions* doc) {
    if (!v.is_object()) return Fail("the document must be an object");
    for (const auto& [k, m] : v.as_object()) {
      if (k == "schema") {
        if (!Str(m, k, &doc->Schema)) return false;
      } else if (k == "personalKit") {
        if (!Str(m, k, &doc->PersonalKit)) return false;
      } else if (k == "resolutions") {
        // A null list is read as an empty one, while any other value that is not an array is an
        // error.
        if (m.is_null()) continue;
        if (!m.is_array()) return Fail("member \"resolutions\" must be an array");
        for (const json::Value& item : m.as_array()) {
          ResolutionRecord r;
          if (!Record(item, &r)) return false;
          doc->Records.push_back(std::move(r));
        }
      } else {
        return Fail(fmt::format("unknown member {}", Q(k)));
      }
    }
    return true;
  }
};

}  // namespace

json::Value ToJSON(const ResolutionRecord& r) {
  json::Object o{{"identity", r.Identity},     {"path", r.Path},
                 {"category", r.Category},     {"baseFrom", r.BaseFrom},
                 {"baseTo", r.BaseTo},         {"baseTreeFrom", r.BaseTreeFrom},
                 {"baseTreeTo", r.BaseTreeTo}, {"choice", r.Choice}};
  // Set here, between choice and overlayDigestAfter, because this is the place of fork in the
  // document order.
  if (r.Fork) o.Set("fork", json::Object{{"identity", r.Fork->Identity}, {"alias", r.Fork->Alias}});
  o.Set("overlayDigestAfter", r.OverlayDigestAfter);
  o.Set("kit", r.Kit);
  o.Set("fromVersion", r.FromVersion);
  o.Set("toVersion", r.ToVersion);
  o.Set("planToken", r.PlanToken);
  o.Set("approvedBy", r.ApprovedBy);
  return o;
}

// The separators keep neighbouring members apart: without them identity "ab" with path "c" would
// give the same key as "a" with "bc".
std::string Key(const ResolutionRecord& r) {
  std::string k = r.Identity;
  k.push_back('\0');
  k += r.Path;
  k.push_back('\0');
  k += r.Category;
  return k;
}

bool SamePath(const ResolutionRecord& a, const ResolutionRecord& b) {
  return Key(a) == Key(b) && a.BaseFrom == b.BaseFrom && a.BaseTo == b.BaseTo;
}

// Adds the package's tree digests to SamePath. If a file goes from X to Y in two different moves
// of the whole package, the two records are on the same path but do not match, so both can be
// kept.
bool Matches(const ResolutionRecord& a, const ResolutionRecord& b) {
  return SamePath(a, b) && a.BaseTreeFrom == b.BaseTreeFrom && a.BaseTreeTo == b.BaseTreeTo;
}

int CompareRecord(const ResolutionRecord& a, const ResolutionRecord& b) {
  auto ta = Identifying(a);
  auto tb = Identifying(b);
  // Zero means the same finding and contents, not equal records: two records that differ only in
  // choice or plan token compare as 0.
  if (ta < tb) return -1;
  return tb < ta ? 1 : 0;
}

std::string RecordPinKey(const ResolutionRecord& r) {
  std::string k = r.Identity;
  k.push_back('\0');
  k += r.BaseTreeFrom;
  k.push_back('\0');
  k += r.BaseTreeTo;
  return k;
}

std::string ForkSources::Of(const ResolutionRecord& r) const {
  // The earlier source is looked up first, because a record's pin was named after the source in
  // force when the decision was made. An empty entry counts as none and falls through to the
  // current fork, and an unknown fork gives an empty string.
  if (auto it = records.find(RecordPinKey(r)); it != records.end() && !it->second.empty())
    return it->second;
  auto it = forks.find(r.Identity);
  return it == forks.end() ? std::string() : it->second;
}

// The name is a digest over the canonical JSON of the decision, so equal arguments give the same
// path and a change to one tree digest gives another. An empty from is left out altogether, which
// means keep-old and fork pins hash different sets of members.
Result<std::string> PinPath(std::string_view identity, std::string_view choice,
                            std::string_view from, std::string_view base_tree,
                            std::string_view for_tree) {
  json::Object o{{"identity", identity}, {"choice", choice}};
  if (!from.empty()) o.Set("from", from);
  o.Set("baseTree", base_tree);
  o.Set("forTree", for_tree);
  Result<std::string> digest = skilloverlay::CanonicalDigest(json::Value(std::move(o)));
  if (!digest) return digest.error();
  // Drops the seven characters of the "sha256:" prefix, so a digest "sha256:ab12..." becomes
  // "pins/ab12....json".
  return "pins/" + digest->substr(std::string_view("sha256:").size()) + ".json";
}

// Only keep-old and fork decisions have a pin. For other choices, and for a fork whose source is
// unknown, the result is a success with needed false and an empty path, so callers must test
// needed before they use the path.
Result<RecordPin> RecordPinPath(const ForkSources& sources, const ResolutionRecord& r) {
  std::string from;
  if (r.Choice == kChoiceFork) {
    from = sources.Of(r);
    if (from.empty()) return RecordPin{};
  } else if (r.Choice != kChoiceKeepOld) {
    return RecordPin{};
  }
  Result<std::string> path = PinPath(r.Identity, r.Choice, from, r.BaseTreeFrom, r.BaseTreeTo);
  if (!path) return path.error();
  return RecordPin{std::move(*path), true};
}

Status ValidateRecord(const ResolutionRecord& r) {
  // A Status tests true when it holds an error, so these conditions read as "if the check failed".
  // Later messages quote the identity as it stands, which is why it is checked first.
  if (skilltree::ValidateIdentity(r.Identity))
    return RecordFault(fmt::format("identity {} is not a skill identity", Q(r.Identity)));
  if (Status s = skilltree::ValidatePath(r.Path))
    return RecordFault(fmt::format("path {} of {}: {}", Q(r.Path), r.Identity, s.Message()));
  // Decisions are recorded for conflicts only; a finding of another category has nothing to
  // settle.
  if (!r.Category.starts_with("conflict."))
    return RecordFault(
        fmt::format("category {} of {} needs no resolution", Q(r.Category), r.Identity));
  for (const std::string* base : {&r.BaseFrom, &r.BaseTo})
    if (!IsFileBase(*base))
      return RecordFault(
          fmt::format("base {} of {} is not sha256:<hex> or absent", Q(*base), r.Identity));
  if (!IsDigest(r.BaseTreeFrom) || !IsDigest(r.BaseTreeTo))
    return RecordFault(
        fmt::format("baseTreeFrom and baseTreeTo of {} must be tree digests", r.Identity));
  if (!IsDigest(r.OverlayDigestAfter) || !IsDigest(r.PlanToken))
    return RecordFault(
        fmt::format("overlayDigestAfter and planToken of {} must be sha256:<hex>", r.Identity));
  if (!ValidFoundationId(r.Kit) || !ValidVersion(r.FromVersion) || !ValidVersion(r.ToVersion))
    return RecordFault(fmt::format(
        "kit, fromVersion and toVersion of {} must name a kit and exact versions", r.Identity));
  if (r.ApprovedBy != "user")
    return RecordFault(fmt::format("approvedBy of {} must be user", r.Identity));
  if (r.Choice == kChoiceFork) {
    if (!r.Fork)
      return RecordFault(fmt::format("fork of {} names no fork identity and alias", r.Identity));
    // A fork decision names its fork under the same identity as the package it was recorded for,
    // so the two copies of the identity in the record must agree.
    if (r.Fork->Identity != r.Identity)
      return RecordFault(
          fmt::format("fork record of {} names fork identity {}", r.Identity, r.Fork->Identity));
    return CheckForkTarget(r.Fork->Identity, r.Fork->Alias);
  }
  if (r.Choice == kChoiceKeepOld || r.Choice == kChoiceUseUpstream ||
      r.Choice == kChoiceEditOverlay) {
    // A fork left on a record with another choice would be ambiguous, so it is refused rather than
    // ignored.
    if (r.Fork)
      return RecordFault(fmt::format("{} record of {} takes no fork", r.Choice, r.Identity));
    return {};
  }
  return RecordFault(
      fmt::format("choice {} of {} is not keep-old, use-upstream, edit-overlay or fork",
                  Q(r.Choice), r.Identity));
}

Status Resolutions::Validate() const {
  if (Schema != kResolutionsSchema) {
    // Separates a file of another schema version from a wrong file: a schema ending in "/v2" is
    // reported as unsupported, while an unrelated string is reported as invalid.
    if (Schema.starts_with(kResolutionsSchemaFamily))
      return Refusef(kCodeUnsupportedVersion, "{} schema {} is not supported", kFile, Q(Schema));
    return Invalid(fmt::format("{} schema must be {}", kFile, kResolutionsSchema));
  }
  std::string_view prefix = "local/";
  if (!PersonalKit.starts_with(prefix) ||
      ValidateName(std::string_view(PersonalKit).substr(prefix.size())))
    return Invalid(fmt::format("{} personalKit {} is not local/<name>", kFile, Q(PersonalKit)));
  if (Records.size() > kMaxResolutionRecords)
    return Invalid(fmt::format("{} holds more than {} records", kFile, kMaxResolutionRecords));
  for (size_t i = 0; i < Records.size(); ++i) {
    if (Status s = ValidateRecord(Records[i])) return s;
    // Requiring a strictly rising order catches unsorted and duplicate records in one test.
    // Comparing neighbours is enough, since the order is transitive.
    if (i > 0 && CompareRecord(Records[i - 1], Records[i]) >= 0)
      return Invalid(fmt::format("{} records must be sorted, one per finding and contents", kFile));
  }
  return {};
}

// The old records are erased before r is moved into the list, because the predicate still reads r.
// Sorting afterwards restores the order that Validate demands.
void Resolutions::Put(ResolutionRecord r) {
  std::erase_if(Records, [&](const ResolutionRecord& old) { return Matches(old, r); });
  Records.push_back(std::move(r));
  std::stable_sort(
      Records.begin(), Records.end(),
      [](const ResolutionRecord& a, const ResolutionRecord& b) { return CompareRecord(a, b) < 0; });
}

Status Resolutions::Supersede(std::string_view identity, std::string_view from, std::string_view to,
                              std::string_view kept_pin, const ForkSources& sources) {
  Status last;
  std::erase_if(Records, [&](const ResolutionRecord& r) {
    if (r.Identity != identity) return false;
    // Records of the move being kept stay whatever their choice, and this is decided before a pin
    // path is computed for them.
    if (r.BaseTreeFrom == from && r.BaseTreeTo == to) return false;
    // With no pin to keep, each other move of this identity goes, and no digests are needed.
    if (kept_pin.empty()) return true;
    Result<RecordPin> pin = RecordPinPath(sources, r);
    // A record whose pin path cannot be computed is removed as well. The error is remembered and
    // the pass goes on, so the list is already changed when the caller sees the failure.
    if (!pin) {
      last = pin.error();
      return true;
    }
    return !(pin->needed && pin->path == kept_pin);
  });
  return last;
}

void Resolutions::Drop(std::string_view identity) {
  std::erase_if(Records, [&](const ResolutionRecord& r) { return r.Identity == identity; });
}

Result<Resolutions> DecodeResolutions(std::string_view bytes) {
  if (bytes.size() > kMaxResolutionsBytes)
    return Invalid(fmt::format("{} exceeds {} bytes", kFile, kMaxResolutionsBytes));
  json::DecodeOptions opts;
  opts.reject_duplicate_keys = true;
  opts.reject_invalid_utf8 = true;
  size_t end = 0;
  // Reads one value and reports where it ended, which lets data after the document get its own
  // message below instead of a general syntax error.
  Result<json::Value> v = json::DecodePrefix(bytes, &end, opts);
  auto mismatch = [](const std::string& why) {
    return Invalid(fmt::format("{} does not match {}: {}", kFile, kResolutionsSchema, why));
  };
  if (!v) return mismatch(v.error().Message());
  Resolutions doc;
  Decoder d;
  if (!d.Document(*v, &doc)) return mismatch(d.err.Message());
  if (end < bytes.size()) return Invalid(fmt::format("{} has trailing data", kFile));
  if (Status s = doc.Validate()) return s;
  return doc;
}

Result<std::string> EncodeResolutions(const Resolutions& doc) {
  // Checked before encoding so that a document DecodeResolutions would refuse on its content is
  // not turned into bytes.
  if (Status s = doc.Validate()) return s;
  json::Array records;
  for (const ResolutionRecord& r : doc.Records) records.push_back(ToJSON(r));
  json::Object o{{"schema", doc.Schema},
                 {"personalKit", doc.PersonalKit},
                 {"resolutions", std::move(records)}};
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = true;
  return json::Encode(json::Value(std::move(o)), opts) + "\n";
}

Result<LoadedResolutions> LoadResolutions(const DirView* dir, std::string_view expected_kit) {
  // The empty document already has its schema and kit name, so a kit without recorded decisions
  // can be edited and encoded like a loaded one.
  LoadedResolutions out;
  out.doc.Schema = kResolutionsSchema;
  out.doc.PersonalKit = expected_kit;
  if (!dir) return out;
  Result<skilloverlay::ViewEntry> look = dir->Describe(kFile);
  if (!look) return Invalid(fmt::format("stat {}: {}", kFile, look.error().Message()));
  if (look->type == skilloverlay::EntryType::Missing) return out;
  if (look->type != skilloverlay::EntryType::Regular)
    return Invalid(kFile + " is not a regular file");
  // Asks for one byte more than the limit of 4194304, so the size check in DecodeResolutions can
  // tell a file exactly at the limit from a longer one.
  Result<std::string> bytes = dir->Read(kFile, kMaxResolutionsBytes + 1);
  if (!bytes) return Invalid(fmt::format("read {}: {}", kFile, bytes.error().Message()));
  Result<Resolutions> doc = DecodeResolutions(*bytes);
  if (!doc) return doc.error();
  // Guards against a file copied from another kit, whose decisions would otherwise be applied
  // here.
  if (doc->PersonalKit != expected_kit)
    return Invalid(fmt::format("{} is for {}, not {}", kFile, doc->PersonalKit, expected_kit));
  // The raw bytes travel with the document, so a caller has the exact content that was decoded and
  // not a fresh encoding of it.
  return LoadedResolutions{std::move(*doc), std::move(*bytes)};
}

}  // namespace zv::personalkit

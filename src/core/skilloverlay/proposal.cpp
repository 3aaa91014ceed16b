/*
 * Decodes, validates and checks overlay proposals and writes them back as JSON. DecodeProposal
 * limits the size, looks at the schema, reads the members strictly and then runs ValidateProposal,
 * which needs nothing but the proposal itself. CheckProposal is a separate stage that compares a
 * proposal with the plan token and findings of a preview; it does not repeat the validation, so a
 * caller who needs both must run both. The functions share no state and stop at the first problem
 * they find.
 */
#include "core/skilloverlay/proposal.h"

#include <fmt/core.h>

#include <map>
#include <set>
#include <tuple>

#include "base/strutil/strutil.h"
#include "core/skilloverlay/canonical.h"
#include "install/skilltree/identity.h"
#include "install/skilltree/path.h"
#include "install/skilltree/tree.h"

namespace zv::skilloverlay {
namespace {

constexpr std::string_view kSchemaPrefix = "zolvane.skill-overlay-proposal/v";
constexpr std::string_view kLocalKitPrefix = "local/";
// Both limits count bytes, not characters: 101 two-byte characters take 202 bytes and are too long
// for an author.
constexpr size_t kMaxAuthor = 200;
constexpr size_t kMaxText = 4096;

zv::Error BadField(std::string_view path, std::string message) {
  return MakeError(kCodeInvalid, kDetailBadField, path, std::move(message));
}

zv::Error Mismatch(std::string_view where, std::string_view what) {
  return MakeError(kCodeInvalid, kDetailMalformed, "",
                   fmt::format("proposal does not match the schema: {}: {}", where, what));
}

// A null leaves *out as it was. The structs being filled are fresh, so a null and a missing member
// both end as an empty string, and validation decides whether empty is allowed.
Status ReadText(const json::Value& v, std::string_view where, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Mismatch(where, fmt::format("{} is not a string", json::TypeName(v)));
  *out = v.as_string();
  return {};
}

// The members of an object, each handed to the reader of its name; an
// unknown name is refused.
template <typename F>
Status ReadObject(const json::Value& v, std::string_view where, F&& member) {
  if (!v.is_object()) return Mismatch(where, fmt::format("{} is not an object", json::TypeName(v)));
  for (const auto& [key, value] : v.as_object()) {
    std::string at = fmt::format("{}.{}", where, key);
    // The reader returns nullopt for a name it does not know; an empty Status means the member was
    // read. Locations grow with the nesting, as in proposal.resolutions[2].fork.alias.
    std::optional<Status> r = member(key, value, at);
    if (!r) return Mismatch(where, fmt::format("unknown member {}", Q(key)));
    ZV_TRY_STATUS(*r);
  }
  return {};
}

Status ReadFork(const json::Value& v, std::string_view where, ProposedFork* f) {
  return ReadObject(v, where, [&](const std::string& key, const json::Value& value,
                                  const std::string& at) -> std::optional<Status> {
    if (key == "identity") return ReadText(value, at, &f->Identity);
    if (key == "alias") return ReadText(value, at, &f->Alias);
    return std::nullopt;
  });
}

Status ReadResolution(const json::Value& v, std::string_view where, Resolution* r) {
  // A null list entry leaves a blank Resolution. ValidateResolution refuses it, at the latest
  // because its empty category lacks the conflict prefix.
  if (v.is_null()) return {};
  return ReadObject(v, where, [&](const std::string& key, const json::Value& value,
                                  const std::string& at) -> std::optional<Status> {
    if (key == "identity") return ReadText(value, at, &r->Identity);
    if (key == "path") return ReadText(value, at, &r->Path);
    if (key == "category") return ReadText(value, at, &r->Category);
    if (key == "choice") return ReadText(value, at, &r->Choice);
    if (key == "rationale") return ReadText(value, at, &r->Rationale);
    if (key == "overlay") {
      if (value.is_null()) return Status{};
      Overlay o;
      Status err = FromJson(value, at, &o);
      if (err) {
        // The envelope reader words its refusals for a document of its own.
        const Error* e = ErrorOf(err);
        return Mismatch(at, e ? e->message : err.Message());
      }
      r->Overlay = std::move(o);
      return Status{};
    }
    if (key == "fork") {
      if (value.is_null()) return Status{};
      ProposedFork f;
      ZV_TRY_STATUS(ReadFork(value, at, &f));
      r->Fork = std::move(f);
      return Status{};
    }
    return std::nullopt;
  });
}

Status FromJson(const json::Value& v, Proposal* p) {
  return ReadObject(v, "proposal", [&](const std::string& key, const json::Value& value,
                                       const std::string& at) -> std::optional<Status> {
    if (key == "schema") return ReadText(value, at, &p->Schema);
    if (key == "personalKit") return ReadText(value, at, &p->PersonalKit);
    if (key == "planToken") return ReadText(value, at, &p->PlanToken);
    if (key == "author") return ReadText(value, at, &p->Author);
    if (key == "note") return ReadText(value, at, &p->Note);
    if (key == "resolutions") {
      if (value.is_null()) return Status{};
      if (!value.is_array()) return Mismatch(at, fmt::format("{} is not an array", json::TypeName(value)));
      const json::Array& items = value.as_array();
      // Sized up front so that items are read in place and keep their order. ValidateProposal
      // tests the order and the number of items later.
      p->Resolutions.resize(items.size());
      for (size_t i = 0; i < items.size(); ++i)
        ZV_TRY_STATUS(ReadResolution(items[i], fmt::format("{}[{}]", at, i), &p->Resolutions[i]));
      return Status{};
    }
    return std::nullopt;
  });
}

// Emptiness is judged on the trimmed text but length on the text as given, so surrounding spaces
// count towards max. A NUL byte is valid UTF-8 and needs its own test.
Status BoundedText(std::string_view field, std::string_view text, size_t max, bool required) {
  if (required && strutil::TrimSpace(text).empty()) return BadField("", fmt::format("{} is required", field));
  if (text.size() > max) return BadField("", fmt::format("{} exceeds {} bytes", field, max));
  if (text.find('\0') != std::string_view::npos || !strutil::ValidUTF8(text))
    return BadField("", fmt::format("{} must be UTF-8 text", field));
  return {};
}

// Checks one resolution without its neighbours. The choice decides which payload must be present,
// and a payload that does not belong to the choice is refused rather than ignored.
Status ValidateResolution(const Resolution& r) {
  if (skilltree::ValidateIdentity(r.Identity))
    return BadField(r.Path, fmt::format("resolution identity {} is not a skill identity", Q(r.Identity)));
  // A finding can lack a path, as the one BuildCandidate adds in rebase.cpp does, so an empty path
  // passes.
  if (!r.Path.empty()) ZV_TRY_STATUS(skilltree::ValidatePath(r.Path));
  if (r.Category.rfind("conflict.", 0) != 0)
    return BadField(r.Path, fmt::format("category {} does not need a resolution", Q(r.Category)));
  ZV_TRY_STATUS(BoundedText("rationale", r.Rationale, kMaxText, false));
  if (r.Choice == kChoiceKeepOld || r.Choice == kChoiceUseUpstream) {
    if (r.Overlay || r.Fork) return BadField(r.Path, fmt::format("{} takes no overlay or fork", r.Choice));
    return {};
  }
  if (r.Choice == kChoiceEditOverlay) {
    if (!r.Overlay || r.Fork) return BadField(r.Path, "edit-overlay needs an overlay and no fork");
    return Validate(*r.Overlay);
  }
  if (r.Choice == kChoiceFork) {
    if (!r.Fork || r.Overlay) return BadField(r.Path, "fork needs a fork and no overlay");
    ZV_TRY_STATUS(skilltree::CheckPublisher(r.Fork->Identity, skilltree::kProviderLocal));
    return skilltree::CheckAlias(r.Fork->Identity, r.Fork->Alias);
  }
  return BadField(r.Path, fmt::format("choice {} is not one of {}", Q(r.Choice),
                                      "keep-old, use-upstream, edit-overlay, fork"));
}

}  // namespace

// Leaves out path, note and rationale when empty, and overlay and fork when absent. The readers
// give a missing member the same value, so nothing is lost.
json::Value ToJSON(const Proposal& p) {
  json::Array resolutions;
  for (const Resolution& r : p.Resolutions) {
    json::Object o;
    o.Append("identity", r.Identity);
    if (!r.Path.empty()) o.Append("path", r.Path);
    o.Append("category", r.Category);
    o.Append("choice", r.Choice);
    if (r.Overlay) o.Append("overlay", ToJSON(*r.Overlay));
    if (r.Fork) o.Append("fork", json::Object{{"identity", r.Fork->Identity}, {"alias", r.Fork->Alias}});
    if (!r.Rationale.empty()) o.Append("rationale", r.Rationale);
    resolutions.push_back(std::move(o));
  }
  json::Object o;
  o.Append("schema", p.Schema);
  o.Append("personalKit", p.PersonalKit);
  o.Append("planToken", p.PlanToken);
  o.Append("author", p.Author);
  if (!p.Note.empty()) o.Append("note", p.Note);
  o.Append("resolutions", json::Value(std::move(resolutions)));
  return o;
}

// The choice is not part of the order, so two answers to one finding compare as equal even when
// their choices differ.
bool CompareResolution(const Resolution& a, const Resolution& b) {
  return std::tie(a.Identity, a.Path, a.Category) < std::tie(b.Identity, b.Path, b.Category);
}

// Two resolutions agree when their keys are equal. An overlay enters through its digest; path,
// category and rationale do not count. Without the matching payload the key is the bare choice, so
// an unvalidated resolution gets a key too.
Result<std::string> ResolutionKey(const Resolution& r) {
  if (r.Choice == kChoiceEditOverlay && r.Overlay) {
    ZV_ASSIGN_OR_RETURN(std::string digest, Digest(*r.Overlay));
    return r.Choice + " " + digest;
  }
  if (r.Choice == kChoiceFork && r.Fork) return r.Choice + " " + r.Fork->Identity + " " + r.Fork->Alias;
  return r.Choice;
}

Status DecodeProposal(std::string_view bytes, Proposal* out) {
  if (bytes.size() > kMaxEnvelopeBytes)
    return MakeError(kCodeLimitExceeded, "", "",
                     fmt::format("proposal exceeds {} bytes", kMaxEnvelopeBytes));
  ZV_TRY_STATUS(CheckDuplicateKeys(bytes, "proposal"));
  Result<json::Value> doc = json::Decode(bytes);
  if (!doc.ok())
    return MakeErrorWithCause(kCodeInvalid, kDetailMalformed, "",
                              fmt::format("proposal is not JSON: {}", doc.error().Message()), doc.error());
  // The schema is looked at before the strict read; otherwise a proposal of another version could
  // fail on an unknown member instead of being reported as unsupported. A null document, or a
  // missing or null schema, leaves this empty and ends in the last error below.
  std::string schema;
  if (doc->is_object()) {
    const json::Value* s = doc->Get("schema");
    if (s && !s->is_null() && !s->is_string())
      return MakeError(kCodeInvalid, kDetailMalformed, "",
                       fmt::format("proposal is not JSON: schema is {}, not a string", json::TypeName(*s)));
    if (s && s->is_string()) schema = s->as_string();
  } else if (!doc->is_null()) {
    return MakeError(kCodeInvalid, kDetailMalformed, "",
                     fmt::format("proposal is not JSON: the document is {}, not an object",
                                 json::TypeName(*doc)));
  }
  if (schema == kProposalSchema) {
    Proposal p;
    ZV_TRY_STATUS(FromJson(*doc, &p));
    *out = p;
    return ValidateProposal(p);
  }
  // A name ending in /v2 is longer than the prefix and counts as an unsupported version. The bare
  // prefix with nothing after it falls through to the bad field error.
  if (schema.size() > kSchemaPrefix.size() && schema.rfind(kSchemaPrefix, 0) == 0)
    return MakeError(kCodeUnsupportedVersion, "", "",
                     fmt::format("proposal schema {} is not supported", Q(schema)));
  return BadField("", fmt::format("schema {} is not {}", Q(schema), kProposalSchema));
}

Status ValidateProposal(const Proposal& p) {
  if (p.Schema != kProposalSchema)
    return BadField("", fmt::format("schema {} is not {}", Q(p.Schema), kProposalSchema));
  if (!IsTreeDigest(p.PlanToken)) return BadField("", "planToken must be sha256:<64 lowercase hex>");
  if (p.PersonalKit.rfind(kLocalKitPrefix, 0) != 0) return BadField("", "personalKit must be local/<name>");
  ZV_TRY_STATUS(BoundedText("author", p.Author, kMaxAuthor, true));
  ZV_TRY_STATUS(BoundedText("note", p.Note, kMaxText, false));
  if (p.Resolutions.empty() || p.Resolutions.size() > kMaxResolutions)
    return BadField("", "a proposal needs 1 to 1000 resolutions");
  for (size_t i = 0; i < p.Resolutions.size(); ++i) {
    const Resolution& r = p.Resolutions[i];
    ZV_TRY_STATUS(ValidateResolution(r));
    // Comparing neighbours is enough because the order is transitive. Strictly less is required,
    // so a repeated entry fails just like a wrong order.
    if (i > 0 && !CompareResolution(p.Resolutions[i - 1], r))
      return MakeError(kCodeInvalid, kDetailUnsortedOps, r.Path,
                       "resolutions must be sorted by identity, path and category, one per finding");
  }
  return {};
}

// Tests the answers that were given, not that they are complete: a finding left without a
// resolution is no error here.
Status CheckProposal(std::string_view personalKit, std::string_view planToken,
                     const std::vector<Finding>& findings, const Proposal& p) {
  if (p.PersonalKit != personalKit)
    return BadField("", fmt::format("proposal is for {}, not {}", p.PersonalKit, personalKit));
  if (p.PlanToken != planToken)
    return MakeError(kCodeConflict, kDetailProposalStale, "",
                     fmt::format("proposal names plan token {}, the current preview is {}; preview "
                                 "again and regenerate the proposal",
                                 p.PlanToken, planToken));
  // Clean findings are left out, so a resolution for one is refused like a resolution for an
  // unknown finding.
  std::set<std::tuple<std::string, std::string, std::string>> underReview;
  for (const Finding& f : findings)
    if (!IsClean(f)) underReview.emplace(f.Identity, f.Path, f.Category);
  std::map<std::string, std::string> keys;  // identity -> first resolution key
  for (const Resolution& r : p.Resolutions) {
    if (!underReview.count({r.Identity, r.Path, r.Category}))
      return BadField(r.Path, fmt::format("no finding {} of {} needs review in this preview", r.Category,
                                          r.Identity));
    ZV_ASSIGN_OR_RETURN(std::string key, ResolutionKey(r));
    // emplace keeps the first key of an identity. A skill with keep-old on one path and
    // use-upstream on another fails at the second; two keep-old entries have equal keys and pass.
    auto [it, fresh] = keys.emplace(r.Identity, key);
    if (!fresh && it->second != key) return BadField(r.Path, fmt::format("resolutions of {} disagree", r.Identity));
  }
  return {};
}

}  // namespace zv::skilloverlay

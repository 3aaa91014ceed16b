/*
 * Moves a personal kit between three forms: a resolved plan, a Vendra revision document and a
 * folder of kit files. Outbound, BuildVendraDocument turns each package of a plan into an entry,
 * sorts the entries and enforces the revision limits. Inbound, DecodeVendraDocument checks member
 * names on the raw bytes before it decodes and then checks each entry, ComposeVendraRevision
 * applies each overlay to its pinned base and compares digests, and VendraKitFiles writes the
 * overlays and manifest and resolves them again as proof. Fork identities change on the way: they
 * sit under the kit's handle in a document and under the local publisher in a plan or folder, so
 * lookups on the inbound side go through LocalIdentity.
 */
#include "core/personalkit/revision.h"

#include <re2/re2.h>

#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "base/json/prefix.h"
#include "base/strutil/strutil.h"
#include "core/personalkit/errors.h"
#include "core/personalkit/foundation.h"
#include "core/skilloverlay/apply.h"
#include "core/skilloverlay/canonical.h"
#include "core/skilloverlay/overlay.h"
#include "core/skilloverlay/tree.h"
#include "core/skillroute/skilldoc.h"
#include "install/skilltree/identity.h"
#include "platform/yamlx/yamlx.h"

namespace zv::personalkit {

namespace {

zv::Error Invalid(std::string message) { return MakeError(kCodeInvalid, std::move(message)); }

std::string HandleOf(std::string_view identity) { return skilltree::SplitIdentity(identity).first; }

json::Array Strings(const std::vector<std::string>& list) {
  json::Array out;
  for (const std::string& s : list) out.push_back(s);
  return out;
}

// True for an empty op list as well, so BuildEntry publishes an unchanged foundation skill as
// extend, and CheckEntry accepts an extend entry without ops.
bool OnlyAdds(const skilloverlay::Overlay& o) {
  return std::all_of(o.Ops.begin(), o.Ops.end(),
                     [](const skilloverlay::Op& op) { return op.Kind == skilloverlay::kOpAdd; });
}

// Alias and exposure are left out when empty instead of being written as empty strings. The
// revision digest is taken over this JSON, so writing them differently would change the digest of
// an otherwise equal entry.
json::Value EntryJSON(const VendraEntry& e) {
  json::Object o{{"identity", e.Identity},
                 {"mode", e.Mode},
                 {"base", json::Object{{"package", e.Base.Package},
                                       {"version", e.Base.Version},
                                       {"releaseDigest", e.Base.ReleaseDigest}}}};
  if (!e.Alias.empty()) o.Set("alias", e.Alias);
  o.Set("overlay", skilloverlay::ToJSON(e.Overlay));
  o.Set("compositionDigest", e.CompositionDigest);
  if (!e.Exposure.empty()) o.Set("exposure", e.Exposure);
  return o;
}

// ---- building ----

Result<VendraEntry> BuildEntry(std::string_view handle, const Package& p, const std::string& version,
                               const Plan& plan) {
  // Refused first because an entry can only name its base by foundation version and release
  // digest. A base supplied by a pin file has no place in that record.
  if (!p.PinnedBy.empty())
    return MakeError(kCodeUnsupported,
                     fmt::format("{} composes on a base pin ({}); publishing a pinned base is not "
                                 "supported yet, rebase it first",
                                 p.Identity, p.PinnedBy));
  // BuildVendraDocument passes an empty version when the package's foundation is not among the
  // plan's foundations, so that failed lookup ends here.
  if (version.empty())
    return MakeError(kCodeUnresolved, fmt::format("{} has no foundation version", p.Identity));
  const Inputs* in = plan.Inputs(p.Identity);
  if (!in) return MakeError(kCodeUnresolved, fmt::format("{} has no resolved inputs", p.Identity));
  skilloverlay::Overlay overlay = in->Overlay;
  // An empty schema marks a package without an overlay. It gets an overlay with no ops, anchored
  // on the digest of the base tree actually resolved, so the anchor check that follows also covers
  // unchanged skills.
  if (overlay.Schema.empty())
    overlay = {std::string(skilloverlay::kOverlaySchema), in->Base.Digest(), {}};
  // The entry records the base digest twice, as the release digest and inside the overlay.
  // CheckEntry rejects a document where the two differ, so a mismatch has to stop the build here.
  if (overlay.BaseTreeDigest != p.BaseTreeDigest)
    return Invalid(fmt::format("{}: the overlay is anchored on {}, not on its base {}", p.Identity,
                               overlay.BaseTreeDigest, p.BaseTreeDigest));
  VendraEntry e;
  e.Identity = p.Identity;
  e.Base = {p.Identity, version, p.BaseTreeDigest};
  e.Overlay = std::move(overlay);
  e.CompositionDigest = p.CompositionDigest;
  // Only an exposure set by the kit itself is recorded. One that comes from elsewhere is left out,
  // and ComposeVendraRevision then gives the package the exposure source "skill" instead of
  // "profile".
  if (p.ExposureSource == "profile") e.Exposure = p.Exposure;
  if (p.Kind == kKindFork) {
    // The publisher prefix is cut off by its length below, which gives the right name only if the
    // identity really starts with it. For example, @local/notes published under the handle team
    // becomes @team/notes.
    if (!p.Identity.starts_with(kLocalPublisher))
      return Invalid(fmt::format("fork {} is not a local identity", p.Identity));
    std::string published =
        "@" + std::string(handle) + "/" + p.Identity.substr(kLocalPublisher.size());
    // The joined identity is new text, so it is validated again even though the local identity and
    // the handle were each accepted on their own.
    if (Status s = skilltree::ValidateIdentity(published))
      return Invalid(fmt::format("fork {} cannot be published as {}: {}", p.Identity, published,
                                 s.Message()));
    e.Identity = published;
    e.Mode = kModeFork;
    // The base package was filled with the local identity above; a fork must name the skill it was
    // taken from. CheckEntry refuses a fork whose identity equals its base package.
    e.Base.Package = p.From;
    // A fork carries its alias even when it matches its name, since CheckEntry demands one.
    // Returning here also skips the shared-skill check below, which applies to changes that keep
    // the base identity.
    e.Alias = p.Alias;
    return e;
  }
  e.Mode = OnlyAdds(e.Overlay) ? kModeExtend : kModeOverride;
  // The alias is stored only when it differs from the last part of the identity.
  // ComposeVendraRevision fills a missing alias from that same name, so the omission loses
  // nothing.
  if (p.Alias != NameOf(e.Identity)) e.Alias = p.Alias;
  // Limited to entries with ops: an unchanged shared skill can still be published under its own
  // identity.
  if (!e.Overlay.Ops.empty() && VendraShared(e.Identity, p.Alias))
    return MakeError(kCodeShared,
                     fmt::format("Vendra treats {} (alias {}) as a shared skill, which it accepts "
                                 "only as a fork; fork it under a @local/ identity and an alias "
                                 "without the zv- prefix to publish the change",
                                 e.Identity, p.Alias));
  return e;
}

// ---- the member check ----

// The shape of the document as the check walks it.
struct Shape {
  // Any accepts whatever it meets, nested values included. The walk uses it for values under
  // members that have no declared shape.
  enum Kind { Scalar, Record, Map, List, Any } kind = Any;
  std::map<std::string, const Shape*> members;  // Record
  const Shape* element = nullptr;               // Map values, List elements
};

// Shapes point at their sibling members, so a copied or moved Shapes would still refer to the
// original; DocumentShapes hands out one static instance by reference. A member added to EntryJSON
// or to the document's ToJSON must be added here too, or DecodeVendraDocument will reject it as
// unknown.
struct Shapes {
  Shape scalar{Shape::Scalar, {}, nullptr};
  Shape any{Shape::Any, {}, nullptr};
  Shape scalars{Shape::List, {}, &scalar};
  Shape scalar_map{Shape::Map, {}, &scalar};
  // Holds the members of all op kinds together. The walk does not check which of them belong with
  // a particular op.
  Shape op{Shape::Record,
           {{"op", &scalar},
            {"path", &scalar},
            {"expectSha256", &scalar},
            {"contentBase64", &scalar},
            {"mode", &scalar},
            {"patch", &scalar}},
           nullptr};
  Shape ops{Shape::List, {}, &op};
  Shape overlay{Shape::Record,
                {{"schema", &scalar}, {"baseTreeDigest", &scalar}, {"ops", &ops}},
                nullptr};
  Shape base{Shape::Record,
             {{"package", &scalar}, {"version", &scalar}, {"releaseDigest", &scalar}},
             nullptr};
  Shape parent{Shape::Record, {{"kit", &scalar}, {"revisionDigest", &scalar}}, nullptr};
  Shape entry{Shape::Record,
              {{"identity", &scalar},
               {"mode", &scalar},
               {"base", &base},
               {"alias", &scalar},
               {"overlay", &overlay},
               {"compositionDigest", &scalar},
               {"exposure", &scalar}},
              nullptr};
  Shape entries{Shape::List, {}, &entry};
  Shape document{Shape::Record,
                 {{"schema", &scalar},
                  {"kit", &scalar},
                  {"localId", &scalar},
                  {"visibility", &scalar},
                  {"parent", &parent},
                  {"skills", &entries},
                  {"exclude", &scalars},
                  {"profile", &scalar},
                  {"runtimes", &scalar_map}},
                 nullptr};
};

const Shapes& DocumentShapes() {
  static const Shapes shapes;
  return shapes;
}

// Walks one JSON value already known to be well formed.
class MemberCheck {
 public:
  // Keeps only a view, so the text must outlive the check. The scanning below relies on the text
  // being well formed: several steps read the next character without a bounds check.
  explicit MemberCheck(std::string_view text) : s_(text) {}

  // Checks names and nesting, not types. A string where a record is expected passes here and is
  // turned down later by Decoder. The document is depth 0, its skills list 1, an entry 2, its
  // overlay 3, the ops list 4, an op 5 and a member of that op 6, so the depth limit must stay at
  // 6 or more.
  Status Value(const Shape* shape, int depth) {
    if (depth > kMaxRevisionDepth) return zv::Error::New("the document nests too deeply");
    Blank();
    if (i_ >= s_.size()) return zv::Error::New("unexpected end of the document");
    char c = s_[i_];
    if (c == '{') return Object(shape, depth);
    if (c == '[') return Array(shape, depth);
    return Scalar();
  }

 private:
  void Blank() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  Result<std::string> String() {
    size_t start = i_++;
    while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    ++i_;
    size_t end = 0;
    Result<json::Value> v = json::DecodePrefix(s_.substr(start, i_ - start), &end);
    if (!v) return v.error();
    return v->as_string();
  }

  Status Scalar() {
    if (s_[i_] == '"') {
      Result<std::string> str = String();
      return str ? Status() : str.error();
    }
    // Numbers, true, false and null end at a comma, a closing bracket or white space. Their type
    // is left for Decoder to judge.
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' &&
           s_[i_] != '\n' && s_[i_] != '\t' && s_[i_] != '\r')
      ++i_;
    return {};
  }

  Status Array(const Shape* shape, int depth) {
    ++i_;
    // A list found where the shape says something else is still walked, with elements of any
    // shape, so the depth limit and the repeated-name check hold inside it too.
    const Shape* element = shape->kind == Shape::List ? shape->element : &DocumentShapes().any;
    Blank();
    if (s_[i_] == ']') {
      ++i_;
      return {};
    }
    while (true) {
      if (Status s = Value(element, depth + 1)) return s;
      Blank();
      // In well-formed text this character is either the closing bracket or a comma. Both are
      // consumed, so the next round starts right after the comma.
      if (s_[i_++] == ']') return {};
    }
  }

  Status Object(const Shape* shape, int depth) {
    ++i_;
    std::set<std::string> seen;
    Blank();
    if (s_[i_] == '}') {
      ++i_;
      return {};
    }
    while (true) {
      Blank();
      Result<std::string> name = String();
      if (!name) return name.error();
      // Runtime names are data, so in a map "Go" and "go" are two keys. Elsewhere names are
      // lowered before the comparison, so "kit" followed by "Kit" counts as a repeat, while "Kit"
      // alone fails the exact lookup below as unknown.
      std::string seen_as = shape->kind == Shape::Map ? *name : strutil::ToLower(*name);
      if (!seen.insert(seen_as).second)
        return zv::Error::New(
            fmt::format("member {} is repeated (member names are compared without case)", Q(*name)));
      const Shape* value = &DocumentShapes().any;
      if (shape->kind == Shape::Record) {
        auto m = shape->members.find(*name);
        if (m == shape->members.end())
          return zv::Error::New(
              fmt::format("member {} is unknown (member names are case-sensitive)", Q(*name)));
        value = m->second;
      } else if (shape->kind == Shape::Map) {
        value = shape->element;
      }
      Blank();
      ++i_;  // ':'
      if (Status s = Value(value, depth + 1)) return s;
      Blank();
      if (s_[i_++] == '}') return {};
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// ---- decoding ----

class Decoder {
 public:
  // Copies known members and passes over others without an error, which is why CheckVendraMembers
  // has to run first. A missing or null member leaves its field at the default; the required ones
  // are caught afterwards by the schema, kit and entry checks.
  Status Document(const json::Value& v, VendraDocument* doc) {
    if (!v.is_object()) return Fail("the document", "an object", v);
    for (const auto& [k, value] : v.as_object()) {
      if (k == "schema") ZV_TRY_STATUS(Text(value, k, &doc->Schema));
      if (k == "kit") ZV_TRY_STATUS(Text(value, k, &doc->Kit));
      if (k == "localId") ZV_TRY_STATUS(Text(value, k, &doc->LocalID));
      if (k == "visibility") ZV_TRY_STATUS(Text(value, k, &doc->Visibility));
      if (k == "profile") ZV_TRY_STATUS(Text(value, k, &doc->Profile));
      // A null parent counts as no parent. An empty object does set Parent, and
      // ComposeVendraRevision then refuses the revision as one that extends another.
      if (k == "parent" && !value.is_null()) {
        if (!value.is_object()) return Fail(k, "an object", value);
        VendraParent p;
        ZV_TRY_STATUS(Text(value.Get("kit"), "parent.kit", &p.Kit));
        ZV_TRY_STATUS(Text(value.Get("revisionDigest"), "parent.revisionDigest", &p.RevisionDigest));
        doc->Parent = std::move(p);
      }
      if (k == "exclude" && !value.is_null()) {
        if (!value.is_array()) return Fail(k, "an array", value);
        for (const json::Value& x : value.as_array()) {
          std::string s;
          ZV_TRY_STATUS(Text(x, "exclude", &s));
          doc->Exclude.push_back(std::move(s));
        }
      }
      if (k == "runtimes" && !value.is_null()) {
        if (!value.is_object()) return Fail(k, "an object", value);
        // The map slot is created before the text is read, so a null constraint still records the
        // runtime, with an empty constraint.
        for (const auto& [name, constraint] : value.as_object())
          ZV_TRY_STATUS(Text(constraint, "runtimes." + name, &doc->Runtimes[name]));
      }
      if (k == "skills" && !value.is_null()) {
        if (!value.is_array()) return Fail(k, "an array", value);
        for (size_t i = 0; i < value.as_array().size(); ++i) {
          VendraEntry e;
          // The index becomes part of the path in error messages, as in skills[3].base.version.
          ZV_TRY_STATUS(Entry(value.as_array()[i], fmt::format("skills[{}]", i), &e));
          doc->Skills.push_back(std::move(e));
        }
      }
    }
    return {};
  }

 private:
  static Status Fail(std::string_view at, std::string_view want, const json::Value& got) {
    return zv::Error::New(fmt::format("{} is {}, not {}", at, json::TypeName(got), want));
  }
  static Status Text(const json::Value* v, std::string_view at, std::string* out) {
    if (!v || v->is_null()) return {};
    return Text(*v, at, out);
  }
  static Status Text(const json::Value& v, std::string_view at, std::string* out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return Fail(at, "a string", v);
    *out = v.as_string();
    return {};
  }

  Status Entry(const json::Value& v, const std::string& at, VendraEntry* e) {
    if (!v.is_object()) return Fail(at, "an object", v);
    ZV_TRY_STATUS(Text(v.Get("identity"), at + ".identity", &e->Identity));
    ZV_TRY_STATUS(Text(v.Get("mode"), at + ".mode", &e->Mode));
    ZV_TRY_STATUS(Text(v.Get("alias"), at + ".alias", &e->Alias));
    ZV_TRY_STATUS(Text(v.Get("compositionDigest"), at + ".compositionDigest", &e->CompositionDigest));
    ZV_TRY_STATUS(Text(v.Get("exposure"), at + ".exposure", &e->Exposure));
    if (const json::Value* b = v.Get("base"); b && !b->is_null()) {
      if (!b->is_object()) return Fail(at + ".base", "an object", *b);
      ZV_TRY_STATUS(Text(b->Get("package"), at + ".base.package", &e->Base.Package));
      ZV_TRY_STATUS(Text(b->Get("version"), at + ".base.version", &e->Base.Version));
      ZV_TRY_STATUS(Text(b->Get("releaseDigest"), at + ".base.releaseDigest", &e->Base.ReleaseDigest));
    }
    const json::Value* o = v.Get("overlay");
    const json::Value* ops = o && o->is_object() ? o->Get("ops") : nullptr;
    // Remembers whether an ops list was given at all, which the decoded overlay's op vector cannot
    // show. With "ops": [] this is true and the entry is an unchanged skill; with ops null or
    // absent it is false and CheckEntry rejects the entry.
    e->HasOps = ops && !ops->is_null();
    if (o) ZV_TRY_STATUS(skilloverlay::FromJson(*o, at + ".overlay", &e->Overlay));
    return {};
  }
};

// Applies the rules that tie an entry's fields together, without fetching anything. Whether the
// overlay really composes to the recorded digest is only settled in ComposeVendraRevision, once
// the base tree is at hand.
Status CheckEntry(const VendraEntry& e, std::string_view kit_handle) {
  for (const std::string* id : {&e.Identity, &e.Base.Package})
    if (Status s = skilltree::ValidateIdentity(*id))
      return Invalid(fmt::format("the Vendra revision names {}: {}", Q(*id), s.Message()));
  if (!e.HasOps) return Invalid(fmt::format("{}: the overlay has no ops list", e.Identity));
  if (Status s = skilloverlay::Validate(e.Overlay)) return s;
  // Both digests must name the same tree: ComposeVendraRevision fetches the base by the release
  // digest and then applies the overlay to it.
  if (e.Overlay.BaseTreeDigest != e.Base.ReleaseDigest)
    return Invalid(fmt::format("{}: the overlay base {} is not the pinned release {}", e.Identity,
                               e.Overlay.BaseTreeDigest, e.Base.ReleaseDigest));
  // The mode must agree with the rest of the entry. Extend and override keep the base identity,
  // and extend may hold only add ops, so one patch op makes the entry an override.
  if (e.Mode == kModeExtend || e.Mode == kModeOverride) {
    if (e.Identity != e.Base.Package)
      return Invalid(fmt::format("{}: {} keeps the base identity {}", e.Identity, e.Mode,
                                 e.Base.Package));
    if (e.Mode == kModeExtend && !OnlyAdds(e.Overlay))
      return Invalid(fmt::format("{}: extend may only add files", e.Identity));
  } else if (e.Mode == kModeFork) {
    // A fork must sit under the handle of the kit that publishes it. In a revision of @team/tools,
    // a fork named @team/notes passes and one named @other/notes does not.
    if (e.Identity == e.Base.Package || HandleOf(e.Identity) != kit_handle || e.Alias.empty())
      return Invalid(fmt::format("{}: a fork needs a new identity under @{} and an alias",
                                 e.Identity, kit_handle));
  } else {
    return Invalid(fmt::format("{}: mode {} is not extend, override or fork", e.Identity, Q(e.Mode)));
  }
  if (!e.Alias.empty())
    if (Status s = skilltree::CheckDirectoryAlias(e.Identity, e.Alias)) return s;
  if (!e.Exposure.empty() && !skillroute::ExposureValid(e.Exposure))
    return Invalid(fmt::format("{}: exposure {} is not {}, {} or {}", e.Identity, Q(e.Exposure),
                               skillroute::kExposureAuto, skillroute::kExposureExplicit,
                               skillroute::kExposureInternal));
  return {};
}

// ---- composing and rebuilding ----

std::string LocalIdentity(const VendraEntry& e) {
  // Reverses the renaming in BuildEntry: the fork @team/notes becomes @local/notes again, and
  // other entries keep their identity. OverlayDirs, ComposeVendraRevision and VendraKitFiles must
  // all use this form, since they match entries by it.
  return e.Mode == kModeFork ? std::string(kLocalPublisher) + NameOf(e.Identity) : e.Identity;
}

void SortFoundations(std::vector<FoundationRef>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const FoundationRef& a, const FoundationRef& b) { return a.Kit < b.Kit; });
}

}  // namespace

// Gives each changed skill a directory named after the last part of its identity. Identities are
// sorted first, so the result depends on which skills are changed and not on their order in the
// document. It does depend on the set: if @a/notes gains an overlay, @b/notes moves from notes to
// notes- plus a hash.
std::map<std::string, std::string> OverlayDirs(const VendraDocument& doc) {
  std::vector<std::string> changed;
  for (const VendraEntry& e : doc.Skills)
    if (!e.Overlay.Ops.empty()) changed.push_back(LocalIdentity(e));
  std::sort(changed.begin(), changed.end());
  std::set<std::string> taken;
  std::map<std::string, std::string> out;
  for (const std::string& id : changed) {
    std::string dir = std::string(kOverlaysPrefix) + NameOf(id);
    if (taken.contains(dir)) {
      std::string hex = skilloverlay::sha256Hex(id);
      // Lengthens the suffix by 8 hex digits at a time, from 8 up to the full 64 of a SHA-256,
      // until the name is free. The hash covers the whole identity, so skills with the same last
      // part get different suffixes.
      for (size_t n = 8; n <= hex.size(); n += 8) {
        dir = std::string(kOverlaysPrefix) + NameOf(id) + "-" + hex.substr(0, n);
        if (!taken.contains(dir)) break;
      }
    }
    taken.insert(dir);
    out[id] = dir;
  }
  return out;
}

namespace {

yamlx::Node Str(const std::string& s) { return yamlx::Node::String(s); }

// Pairs with an empty value are dropped from their row. Callers can therefore list every possible
// key, and an extends row comes out with either kit or vendra.
yamlx::Node Entries(const std::vector<std::vector<std::pair<std::string, std::string>>>& rows) {
  yamlx::Node list = yamlx::Node::Sequence();
  for (const auto& row : rows) {
    yamlx::Node m = yamlx::Node::Mapping();
    for (const auto& [k, v] : row)
      if (!v.empty()) m.Append(Str(k), Str(v));
    list.Push(std::move(m));
  }
  return list;
}

yamlx::Node List(const std::vector<std::string>& items) {
  yamlx::Node list = yamlx::Node::Sequence();
  for (const std::string& s : items) list.Push(Str(s));
  return list;
}

// The manifest as one YAML document, members in record order, the
// optional ones left out when empty.
std::string EncodeManifest(const Manifest& m) {
  yamlx::Node root = yamlx::Node::Mapping();
  root.Append(Str("schema"), Str(m.Schema));
  root.Append(Str("name"), Str(m.Name));
  if (!m.Description.empty()) root.Append(Str("description"), Str(m.Description));
  std::vector<std::vector<std::pair<std::string, std::string>>> extends;
  for (const Extend& e : m.Extends)
    extends.push_back(
        {{"kit", e.Kit}, {"vendra", e.Vendra}, {"version", e.Version}, {"releaseDigest", e.ReleaseDigest}});
  // Written even when the list is empty, unlike the optional lists after it.
  root.Append(Str("extends"), Entries(extends));
  if (!m.Include.empty()) root.Append(Str("include"), List(m.Include));
  if (!m.Exclude.empty()) root.Append(Str("exclude"), List(m.Exclude));
  if (!m.Exposure.empty()) {
    yamlx::Node exposure = yamlx::Node::Mapping();
    for (const auto& [k, v] : m.Exposure) exposure.Append(Str(k), Str(v));
    root.Append(Str("exposure"), std::move(exposure));
  }
  std::vector<std::vector<std::pair<std::string, std::string>>> overlays, forks;
  for (const OverlayRef& o : m.Overlays) overlays.push_back({{"identity", o.Identity}, {"dir", o.Dir}});
  for (const Fork& f : m.Forks)
    forks.push_back({{"from", f.From}, {"identity", f.Identity}, {"alias", f.Alias}, {"overlay", f.Overlay}});
  if (!overlays.empty()) root.Append(Str("overlays"), Entries(overlays));
  if (!forks.empty()) root.Append(Str("forks"), Entries(forks));
  if (!m.Runtimes.empty()) root.Append(Str("runtimes"), List(m.Runtimes));
  return yamlx::EmitNode(root);
}

}  // namespace

// Accepts a handle of 1 to 64 characters that starts with a letter or digit, so "a" passes and
// "-a" does not. The joined name is validated once more as a whole.
Result<std::string> VendraKitName(std::string_view handle, std::string_view name) {
  static const RE2 kHandle("^[a-z0-9][a-z0-9-]{0,63}$");
  if (!RE2::FullMatch(handle, kHandle))
    return Invalid(fmt::format("Vendra handle {} is not lowercase [a-z0-9-]", Q(handle)));
  if (Status s = ValidateName(name)) return s;
  std::string kit = fmt::format("@{}/{}", handle, name);
  if (Status s = skilltree::ValidateIdentity(kit))
    return Invalid(fmt::format("{} is not a Vendra kit name: {}", kit, s.Message()));
  return kit;
}

// The local id, parent and profile are left out when empty, while skills, exclude and runtimes are
// always present, as [] or {} if need be. The canonical bytes and the revision digest both come
// from this value, so changing what is left out changes the digest of existing documents.
json::Value ToJSON(const VendraDocument& doc) {
  json::Object o{{"schema", doc.Schema}, {"kit", doc.Kit}};
  if (!doc.LocalID.empty()) o.Set("localId", doc.LocalID);
  o.Set("visibility", doc.Visibility);
  if (doc.Parent)
    o.Set("parent", json::Object{{"kit", doc.Parent->Kit}, {"revisionDigest", doc.Parent->RevisionDigest}});
  json::Array skills;
  for (const VendraEntry& e : doc.Skills) skills.push_back(EntryJSON(e));
  o.Set("skills", std::move(skills));
  o.Set("exclude", Strings(doc.Exclude));
  if (!doc.Profile.empty()) o.Set("profile", doc.Profile);
  json::Object runtimes;
  for (const auto& [k, v] : doc.Runtimes) runtimes.Set(k, v);
  o.Set("runtimes", std::move(runtimes));
  return o;
}

Result<std::string> VendraCanonical(const VendraDocument& doc) {
  return skilloverlay::CanonicalJSON(ToJSON(doc));
}

Result<std::string> VendraRevisionDigest(const VendraDocument& doc) {
  return skilloverlay::CanonicalDigest(ToJSON(doc));
}

Result<VendraDocument> BuildVendraDocument(std::string_view handle, std::string_view visibility,
                                           const Plan& plan) {
  Result<std::string> kit = VendraKitName(handle, plan.Name);
  if (!kit) return kit.error();
  std::map<std::string, std::string> versions;
  for (const FoundationRef& f : plan.Foundations) versions[f.Kit] = f.Version;
  VendraDocument doc;
  doc.Schema = kVendraDocumentSchema;
  doc.Kit = *kit;
  doc.LocalID = plan.PersonalKit;
  doc.Visibility = visibility;
  doc.Exclude = SortedUnique(plan.Excluded());
  // A plan holds only runtime names, so each gets the same open lower bound. VendraKitFiles drops
  // the constraint again, as the manifest lists bare names.
  for (const std::string& rt : plan.Runtimes) doc.Runtimes[rt] = ">=0.0.0";
  // All local skills are gathered before refusing, so the user sees every one of them in a single
  // message and no entry is built in vain.
  std::vector<std::string> local;
  for (const Package& p : plan.Packages)
    if (p.Kind == kKindLocal) local.push_back(p.Identity);
  if (!local.empty())
    return MakeError(kCodeLocalSkillUnsupported,
                     fmt::format("local/{} holds {}, authored in the personal kit; Vendra cannot "
                                 "publish a skill without a base yet. Nothing was sent. To publish "
                                 "the rest, remove the skill from the skills: list of {} (and keep "
                                 "its directory), then publish again",
                                 plan.Name, strutil::Join(local, ", "), kManifestFile));
  for (const Package& p : plan.Packages) {
    auto v = versions.find(p.Foundation);
    Result<VendraEntry> e =
        BuildEntry(handle, p, v == versions.end() ? std::string() : v->second, plan);
    if (!e) return e.error();
    doc.Skills.push_back(std::move(*e));
  }
  // Sorting has to wait until the entries are built, because BuildEntry renames forks and so
  // changes their place. DecodeVendraDocument rejects a document whose skills are out of order.
  std::stable_sort(doc.Skills.begin(), doc.Skills.end(),
                   [](const VendraEntry& a, const VendraEntry& b) { return a.Identity < b.Identity; });
  if (doc.Skills.size() > kMaxRevisionSkills)
    return Invalid(fmt::format("local/{} has {} skills; a Vendra revision holds at most {}",
                               plan.Name, doc.Skills.size(), kMaxRevisionSkills));
  // The size limit is measured on the canonical bytes, so it can only be checked once the document
  // is complete.
  Result<std::string> canonical = VendraCanonical(doc);
  if (!canonical) return canonical.error();
  if (canonical->size() > kMaxRevisionBytes)
    return Invalid(fmt::format("the revision of local/{} is {} bytes; Vendra accepts at most {}",
                               plan.Name, canonical->size(), kMaxRevisionBytes));
  return doc;
}

// DecodePrefix first establishes that the text is well formed and where the first value ends;
// MemberCheck relies on both and sees nothing beyond that end.
Status CheckVendraMembers(std::string_view bytes) {
  size_t end = 0;
  Result<json::Value> first = json::DecodePrefix(bytes, &end);
  if (!first) return first.error();
  return MemberCheck(bytes.substr(0, end)).Value(&DocumentShapes().document, 0);
}

Result<VendraDocument> DecodeVendraDocument(std::string_view bytes) {
  auto malformed = [](std::string_view why) {
    return Invalid(fmt::format("the Vendra revision document is malformed: {}", why));
  };
  // Must come before the decoding below: Decoder ignores names it does not know, so a misspelled
  // member would otherwise vanish without an error.
  if (Status s = CheckVendraMembers(bytes)) return malformed(s.Message());
  Result<json::Value> v = json::Decode(bytes);
  if (!v) return malformed(v.error().Message());
  VendraDocument doc;
  if (Status s = Decoder().Document(*v, &doc)) return malformed(s.Message());
  if (doc.Schema != kVendraDocumentSchema)
    return Invalid(fmt::format("the Vendra revision document has schema {}, not {}", Q(doc.Schema),
                               kVendraDocumentSchema));
  if (Status s = skilltree::ValidateIdentity(doc.Kit))
    return Invalid(fmt::format("the Vendra revision names kit {}: {}", Q(doc.Kit), s.Message()));
  if (doc.Skills.size() > kMaxRevisionSkills)
    return Invalid(fmt::format("the Vendra revision holds {} skills, over {}", doc.Skills.size(),
                               kMaxRevisionSkills));
  std::string handle = HandleOf(doc.Kit);
  for (size_t i = 0; i < doc.Skills.size(); ++i) {
    // Strictly ascending order also rules out duplicates, since an equal neighbour fails the
    // comparison. Checking neighbours is enough to prove it for the whole list.
    if (i > 0 && !(doc.Skills[i - 1].Identity < doc.Skills[i].Identity))
      return Invalid(fmt::format("the Vendra revision skills are not sorted and unique at {}",
                                 doc.Skills[i].Identity));
    if (Status s = CheckEntry(doc.Skills[i], handle)) return s;
  }
  return doc;
}

Result<Composition> ComposeVendraRevision(const ctx::Context& ctx, std::string_view name,
                                          std::string_view revision_digest,
                                          const VendraBaseSource& bases,
                                          const VendraDocument& doc) {
  if (Status s = ValidateName(name)) return s;
  std::string local_id = "local/" + std::string(name);
  // A document without a local id is accepted under whatever name the caller gives. One with a
  // local id must match, so a revision of local/a cannot be composed as local/b.
  if (!doc.LocalID.empty() && doc.LocalID != local_id)
    return Invalid(fmt::format("the Vendra revision of {} is for {}, not {}", doc.Kit, doc.LocalID,
                               local_id));
  if (doc.Parent)
    return MakeError(kCodeUnsupported,
                     fmt::format("the Vendra revision of {} extends {}; a revision with a parent "
                                 "cannot be synced yet",
                                 doc.Kit, doc.Parent->Kit));
  Composition c{local_id, "personal:" + std::string(name), std::string(revision_digest), {}, {}};
  std::set<std::string> built;
  for (const VendraEntry& e : doc.Skills) {
    if (ctx.Done()) return ctx.Err();
    Result<VendraBase> base = bases.Base(ctx, e.Base.Package, e.Base.Version, e.Base.ReleaseDigest);
    if (!base) return base.error();
    Result<skilloverlay::Tree> composed = skilloverlay::Apply(e.Overlay, base->Tree);
    if (!composed) return composed.error();
    // Compared before the tree is moved into the package below. This is the check that the fetched
    // base and the overlay together give exactly the content the revision recorded.
    if (composed->Digest() != e.CompositionDigest)
      return MakeError(kCodeDigestMismatch, fmt::format("{} composes as {}, not the recorded {}",
                                                        e.Identity, composed->Digest(),
                                                        e.CompositionDigest));
    Result<std::string> overlay_digest = skilloverlay::Digest(e.Overlay);
    if (!overlay_digest) return overlay_digest.error();
    bool fork = e.Mode == kModeFork;
    Package p;
    p.Identity = LocalIdentity(e);
    p.Alias = e.Alias.empty() ? NameOf(e.Identity) : e.Alias;
    // An entry without ops counts as a plain foundation skill, whether its recorded mode is extend
    // or override. A fork stays a fork even when it changes nothing.
    p.Kind = fork ? kKindFork : e.Overlay.Ops.empty() ? kKindFoundation : kKindOverlay;
    if (fork) p.From = e.Base.Package;
    p.Foundation = base->Foundation.Kit;
    p.Providers = {base->Foundation.Kit};
    p.OwnerKit = base->OwnerKit;
    p.BaseTreeDigest = e.Base.ReleaseDigest;
    p.OverlayDigest = *overlay_digest;
    p.Owner = c.Owner;
    // A fork gets the local trust and origin whatever its foundation carries, while other
    // packages, overlaid ones included, take over those of their foundation.
    p.Trust = fork ? std::string(kTrustLocalUnverified) : base->Foundation.Trust;
    p.Origin = fork ? std::string(kOriginLocalDev) : base->Foundation.Origin;
    p.ExposureSource = "skill";
    if (!e.Exposure.empty()) {
      p.Exposure = e.Exposure;
      p.ExposureSource = "profile";
    }
    // Sorted, unique document identities do not rule this out: the fork @team/notes becomes
    // @local/notes, which collides if the document also names @local/notes itself.
    if (!built.insert(p.Identity).second)
      return Invalid(fmt::format("the Vendra revision of {} composes {} twice", doc.Kit, p.Identity));
    c.Packages.push_back(FinishPackage(std::move(p), std::move(*composed)));
    // Several skills can share a foundation, so each kit is listed once, with the details from the
    // first entry that used it.
    if (std::none_of(c.Foundations.begin(), c.Foundations.end(),
                     [&](const FoundationRef& f) { return f.Kit == base->Foundation.Kit; }))
      c.Foundations.push_back(base->Foundation);
  }
  SortFoundations(c.Foundations);
  std::stable_sort(c.Packages.begin(), c.Packages.end(),
                   [](const ComposedPackage& a, const ComposedPackage& b) {
                     return a.Package.Identity < b.Package.Identity;
                   });
  return c;
}

// The trees are keyed by release digest, and one is needed for each entry that has ops; unchanged
// entries need none. The result maps paths inside the kit folder to file contents, and nothing is
// returned unless the rebuilt kit resolves back to the composition.
Result<std::map<std::string, std::string>> VendraKitFiles(
    const ctx::Context& ctx, std::string_view name,
    const std::map<std::string, skilloverlay::Tree>& trees, const FoundationSource* kits,
    const VendraBaseSource* registry, const VendraDocument& doc, const Composition& composition) {
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> dirs = OverlayDirs(doc);
  std::map<std::string, std::string> release_of;  // registry package -> pinned release digest
  Manifest m;
  m.Schema = kManifestSchema;
  m.Name = name;
  for (const VendraEntry& e : doc.Skills) {
    std::string local = LocalIdentity(e);
    const ComposedPackage* composed = nullptr;
    for (const ComposedPackage& p : composition.Packages)
      if (p.Package.Identity == local) composed = &p;
    if (!composed)
      return Invalid(fmt::format("the revision entry {} has no composed package", e.Identity));
    if (auto pkg = VendraPackageOf(composed->Package.Foundation)) release_of[*pkg] = e.Base.ReleaseDigest;
    // OverlayDirs lists only entries with ops, so the iterator may be dereferenced inside the
    // branch below and nowhere else without a check. An unchanged fork ends up with an empty
    // overlay directory, which EncodeManifest then leaves out.
    auto dir = dirs.find(local);
    if (!e.Overlay.Ops.empty()) {
      auto base = trees.find(e.Base.ReleaseDigest);
      if (base == trees.end())
        return MakeError(kCodeUnresolved, fmt::format("the base of {} is not available", e.Identity));
      Result<std::map<std::string, std::string>> laid = skilloverlay::Layout(e.Overlay, base->second);
      if (!laid) return laid.error();
      for (auto& [path, data] : *laid) files[dir->second + "/" + path] = std::move(data);
    }
    if (!e.Exposure.empty()) m.Exposure[local] = e.Exposure;
    std::string overlay_dir = dir == dirs.end() ? std::string() : dir->second;
    if (e.Mode == kModeFork) {
      m.Forks.push_back({e.Base.Package, local, composed->Package.Alias, overlay_dir});
    } else {
      // Each skill that is not a fork is named on the include list, so the manifest selects the
      // skills of the revision and not everything its foundations ship.
      m.Include.push_back(local);
      if (!overlay_dir.empty()) m.Overlays.push_back({local, overlay_dir});
    }
  }
  for (const FoundationRef& f : composition.Foundations) {
    // A foundation from the registry is written as a vendra package with its pinned release
    // digest, any other as a kit with its version alone. EncodeManifest drops whichever fields
    // stay empty.
    if (auto pkg = VendraPackageOf(f.Kit))
      m.Extends.push_back({"", *pkg, f.Version, release_of[*pkg]});
    else
      m.Extends.push_back({f.Kit, "", f.Version, ""});
  }
  std::sort(m.Include.begin(), m.Include.end());
  m.Exclude = doc.Exclude;
  for (const auto& [runtime, constraint] : doc.Runtimes) m.Runtimes.push_back(runtime);
  // EncodeManifest leaves out an empty include list, so the manifest would have no way to say that
  // no skill is taken from the foundations directly.
  if (m.Include.empty())
    return MakeError(kCodeUnsupported,
                     fmt::format("local/{} only forks skills; its synced copy has no manifest form", name));
  if (Status s = m.Validate()) return s;
  files[std::string(kManifestFile)] = EncodeManifest(m);

  // Proof: the rebuilt folder resolves to the composition it came from.
  skilloverlay::MemoryDirView view(files);
  Loaded loaded = Load(view);
  if (loaded.error) return loaded.error;
  VendraFoundations source(kits, registry, loaded.manifest.Extends);
  // Resolves the manifest as loaded back from the YAML and not the one in memory, so a value lost
  // or altered in writing shows up here as well.
  Result<Plan> plan = Resolve(ctx, &view, source, loaded.manifest);
  if (!plan) return plan.error();
  // The loop below looks up only the packages of the composition. Without the count, a manifest
  // that resolves 3 packages where the revision composes 2 would pass unnoticed.
  if (plan->Packages.size() != composition.Packages.size())
    return MakeError(kCodeDigestMismatch,
                     fmt::format("the rebuilt manifest resolves {} packages, the revision composes {}",
                                 plan->Packages.size(), composition.Packages.size()));
  for (const ComposedPackage& c : composition.Packages) {
    const Package* p = plan->Package(c.Package.Identity);
    // The composition digest covers the content, and the alias is compared beside it. A package
    // that resolves under another alias therefore fails even when its files are the same.
    if (!p || p->CompositionDigest != c.Package.CompositionDigest || p->Alias != c.Package.Alias)
      return MakeError(kCodeDigestMismatch,
                       fmt::format("the rebuilt manifest does not compose {} as the revision does",
                                   c.Package.Identity));
  }
  return files;
}

}  // namespace zv::personalkit

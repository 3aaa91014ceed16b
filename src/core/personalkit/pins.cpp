/*
 * Writes, reads and picks pins: JSON files that each store the whole base tree of a skill kept on
 * its old base or of a fork. DecodePin accepts a pin when its file name matches its contents and
 * its files hash to the digest it states. A decoded pin has no version; SelectPins matches it to
 * the resolution records by path and fills toVersion, on which the ranking in NewerPin and the
 * test in Superseded depend. BlockingPin takes the opposite view and finds records whose pin did
 * not load.
 */
#include "core/personalkit/pins.h"

#include <re2/re2.h>

#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "base/json/json.h"
#include "base/json/prefix.h"
#include "core/personalkit/errors.h"
#include "core/skilloverlay/overlay.h"
#include "install/skilltree/identity.h"
#include "platform/versioncmp/versioncmp.h"

namespace zv::personalkit {

namespace {

zv::Error Invalid(std::string message) { return MakeError(kCodeInvalid, std::move(message)); }

// Both encoding and decoding use this test, so a choice that can be written can also be read back.
bool IsPinChoice(std::string_view c) { return c == kChoiceKeepOld || c == kChoiceFork; }

// 64 lower-case hex digits and ".json". LoadPins passes over files with other names without an
// error.
bool IsPinName(std::string_view name) {
  static const RE2 re(R"(^[0-9a-f]{64}\.json$)");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re);
}

json::Value PinJSON(const Pin& p) {
  json::Object o{{"schema", p.Schema}, {"identity", p.Identity}, {"choice", p.Choice}};
  // Left out for a keep-old pin, which copies no other skill.
  if (!p.From.empty()) o.Set("from", p.From);
  o.Set("baseTree", p.BaseTree);
  o.Set("forTree", p.ForTree);
  json::Array files;
  for (const PinFile& f : p.Files)
    files.push_back(
        json::Object{{"path", f.Path}, {"mode", f.Mode}, {"contentBase64", f.ContentBase64}});
  o.Set("files", std::move(files));
  return o;
}

// Strict member reading: unknown members refused, strings where strings go.
Status DecodePinJSON(const json::Value& v, Pin* p) {
  // A missing member is not refused here and stays empty; the checks in DecodePin then judge the
  // value.
  if (!v.is_object()) return zv::Error::New("the pin must be an object");
  auto str = [](const json::Value& m, std::string_view name, std::string* out) -> Status {
    if (!m.is_string()) return zv::Error::New(fmt::format("member {} must be a string", Q(name)));
    *out = m.as_string();
    return {};
  };
  for (const auto& [k, m] : v.as_object()) {
    Status s;
    if (k == "schema")
      s = str(m, k, &p->Schema);
    else if (k == "identity")
      s = str(m, k, &p->Identity);
    else if (k == "choice")
      s = str(m, k, &p->Choice);
    else if (k == "from")
      s = str(m, k, &p->From);
    else if (k == "baseTree")
      s = str(m, k, &p->BaseTree);
    else if (k == "forTree")
      s = str(m, k, &p->ForTree);
    else if (k == "files") {
      if (!m.is_array()) return zv::Error::New("member \"files\" must be an array");
      for (const json::Value& f : m.as_array()) {
        if (!f.is_object()) return zv::Error::New("a file must be an object");
        PinFile pf;
        for (const auto& [fk, fm] : f.as_object()) {
          if (fk == "path")
            s = str(fm, fk, &pf.Path);
          else if (fk == "mode")
            s = str(fm, fk, &pf.Mode);
          else if (fk == "contentBase64")
            s = str(fm, fk, &pf.ContentBase64);
          else
            s = zv::Error::New(fmt::format("unknown member {} in a file", Q(fk)));
          // Returns inside the loop because the next member would overwrite the error in s.
          if (s) return s;
        }
        p->Files.push_back(std::move(pf));
      }
    } else {
      s = zv::Error::New(fmt::format("unknown member {}", Q(k)));
    }
    if (s) return s;
  }
  return {};
}

// The pin a record made of itself stands for, for superseded.
loadedPin RecordAsPin(const ResolutionRecord& r) {
  // Fills just what Superseded reads: identity, the two trees and the version. Path, choice and
  // source stay empty, so the result is of no use for a lookup.
  loadedPin p;
  p.pin.Identity = r.Identity;
  p.pin.BaseTree = r.BaseTreeFrom;
  p.pin.ForTree = r.BaseTreeTo;
  p.toVersion = r.ToVersion;
  return p;
}

// An unknown kit gives an empty version, which Superseded takes to mean that nothing is
// superseded.
std::string VersionOf(const Versions& versions, const std::string& kit) {
  auto it = versions.find(kit);
  return it == versions.end() ? std::string() : it->second;
}

}  // namespace

// An exact version ranks above any other text, and two inexact ones tie even when they differ:
// "1.0.0" against "" gives 1, "" against "latest" gives 0. The library comparison therefore sees
// exact versions alone.
int CompareVersions(std::string_view a, std::string_view b) {
  bool va = ValidVersion(a);
  bool vb = ValidVersion(b);
  if (!va || !vb) return va == vb ? 0 : (va ? 1 : -1);
  return versioncmp::Compare(a, b);
}

Result<std::string> EncodePin(std::string_view identity, std::string_view choice,
                              std::string_view from, std::string_view for_tree,
                              const skilloverlay::Tree& tree) {
  if (!IsPinChoice(choice)) return Invalid(fmt::format("a {} resolution pins no base", choice));
  // True in the two wrong cases: a fork without a source (both sides true) and a keep-old pin with
  // one (both sides false).
  if ((choice == kChoiceFork) == from.empty())
    return Invalid("a fork pin names the skill it copies, and only a fork pin does");
  if (tree.IsEmpty()) return Invalid(fmt::format("pin of {} has no base tree", identity));
  // The members are set by position and nearly all are strings, so a reordered Pin would still
  // compile with values in the wrong places. The base digest is taken from the tree itself, which
  // is what DecodePin recomputes.
  Pin p{std::string(kPinSchema),
        std::string(identity),
        std::string(choice),
        std::string(from),
        tree.Digest(),
        std::string(for_tree),
        {}};
  for (const skilltree::Entry& e : tree.entries())
    p.Files.push_back({e.Path, e.Mode, skilloverlay::EncodeBase64(*tree.DataRef(e.Path))});
  json::EncodeOptions opts;
  opts.indent = "  ";
  std::string out = json::Encode(PinJSON(p), opts) + "\n";
  // Measured on the finished text. Base64 turns every 3 bytes into 4, so 3000 bytes of content
  // take 4000 before any JSON around them. DecodePin has the same limit, so a pin is not written
  // that would be too large to read.
  if (out.size() > kMaxPinBytes)
    return Invalid(
        fmt::format("the {} pin of {} would be {} bytes, over the {}-byte pin limit; the skill is "
                    "too large to keep on its old base",
                    choice, identity, out.size(), kMaxPinBytes));
  return out;
}

// Checks run from cheap to costly: size, shape, member values, file name, and last the files and
// their digest.
Result<loadedPin> DecodePin(std::string_view path, std::string_view bytes) {
  const std::string at(path);
  if (bytes.size() > kMaxPinBytes)
    return Invalid(fmt::format("{} exceeds {} bytes", at, kMaxPinBytes));
  json::DecodeOptions opts;
  // With duplicates allowed, one of two "baseTree" members would have to win silently.
  opts.reject_duplicate_keys = true;
  size_t end = 0;
  Result<json::Value> v = json::DecodePrefix(bytes, &end, opts);
  Pin p;
  // Folds a JSON syntax error and a wrong shape into one status, so both get the same message.
  Status shape = v ? DecodePinJSON(*v, &p) : v.error();
  if (shape)
    return Invalid(at + ": does not match " + std::string(kPinSchema) + ": " + shape.Message());
  if (end < bytes.size() && bytes[end] != ']' && bytes[end] != '}')
    return Invalid(at + ": has trailing data");
  if (p.Schema != kPinSchema) return Invalid(at + ": schema must be " + std::string(kPinSchema));
  // The release digest pattern serves for tree digests too, as both are "sha256:" and 64 hex
  // digits. This also catches members that were missing from the file.
  if (skilltree::ValidateIdentity(p.Identity) || !IsPinChoice(p.Choice) ||
      !MatchesReleaseDigest(p.BaseTree) || !MatchesReleaseDigest(p.ForTree))
    return Invalid(at + ": needs a skill identity, a keep-old or fork choice and two tree digests");
  if (p.Choice == kChoiceFork && skilltree::ValidateIdentity(p.From))
    return Invalid(at + ": a fork pin needs the skill identity it copies");
  if (p.Choice == kChoiceKeepOld && !p.From.empty())
    return Invalid(at + ": a keep-old pin copies no other skill");
  // The path follows from these five values, so a renamed file or an edited member shows up as a
  // mismatch. SelectPins relies on this when it matches pins to records by path alone.
  Result<std::string> expected = PinPath(p.Identity, p.Choice, p.From, p.BaseTree, p.ForTree);
  if (!expected) return expected.error();
  if (*expected != path)
    return Invalid(at + ": is named for other contents; expected " + *expected);
  std::vector<skilloverlay::File> files;
  for (const PinFile& f : p.Files) {
    Result<std::string> data = skilloverlay::DecodeContent(f.Path, f.ContentBase64);
    if (!data) return Invalid(at + ": contentBase64 of " + f.Path + ": " + data.error().Message());
    files.push_back({f.Path, f.Mode, std::move(*data)});
  }
  Result<skilloverlay::Tree> tree = skilloverlay::NewTree(files);
  if (!tree) return Invalid(at + ": " + tree.error().Message());
  // Compares the rebuilt tree with the stated digest, so changed, added or lost files are noticed.
  if (tree->Digest() != p.BaseTree)
    return Invalid(at + ": tree digest " + tree->Digest() + " is not its baseTree " + p.BaseTree);
  // The version stays empty because the file does not hold one; SelectPins supplies it.
  return loadedPin{std::move(p), at, std::move(*tree), ""};
}

Result<loadedPin> ReadPin(const DirView& view, std::string_view path) {
  // One byte over the limit is requested so that DecodePin can refuse an oversized pin instead of
  // parsing a cut-off one.
  Result<std::string> bytes = view.Read(path, kMaxPinBytes + 1);
  if (!bytes) return Invalid(fmt::format("read {}: {}", path, bytes.error().Message()));
  return DecodePin(path, *bytes);
}

// Collects errors instead of stopping: one broken pin does not keep the others from loading. No
// view, or no pins folder, is the normal empty case and gives no error.
LoadedPins LoadPins(const DirView* view) {
  LoadedPins out;
  if (!view) return out;
  Result<skilloverlay::ViewEntry> dir = view->Describe("pins");
  if (dir && dir->type == skilloverlay::EntryType::Missing) return out;
  // A failed Describe is carried over as a failed listing, so both are reported in one place.
  Result<std::vector<skilloverlay::ViewEntry>> list =
      dir ? view->List("pins") : Result<std::vector<skilloverlay::ViewEntry>>(dir.error());
  if (!list) {
    out.errors.push_back(Invalid(fmt::format("read pins: {}", list.error().Message())));
    return out;
  }
  std::vector<std::string> names;
  // Folders, links and foreign names are skipped before the count, so they do not use up the
  // limit.
  for (const skilloverlay::ViewEntry& e : *list)
    if (e.type == skilloverlay::EntryType::Regular && IsPinName(e.name)) names.push_back(e.name);
  // Over the limit no pin is read at all, not even the first kMaxPins.
  if (names.size() > kMaxPins) {
    out.errors.push_back(Invalid(fmt::format("pins holds more than {} pins", kMaxPins)));
    return out;
  }
  for (const std::string& name : names) {
    Result<loadedPin> p = ReadPin(*view, "pins/" + name);
    if (p)
      out.pins.push_back(std::move(*p));
    else
      out.errors.push_back(p.error());
  }
  return out;
}

Result<std::map<std::string, ResolutionRecord>> PinPaths(const Resolutions& doc,
                                                         const ForkSources& sources) {
  std::map<std::string, ResolutionRecord> out;
  for (const ResolutionRecord& r : doc.Records) {
    Result<RecordPin> pin = RecordPinPath(sources, r);
    if (!pin) return pin.error();
    // Several records can lead to one path; emplace keeps the first in document order. Records
    // that need no pin are left out.
    if (pin->needed) out.emplace(pin->path, r);
  }
  return out;
}

// Tells whether a later resolution has replaced the pin. With a pin at 1.1.0 and another record to
// 1.3.0, it is superseded once the kit is at 1.3.0, but not while the kit is at 1.2.0.
bool Superseded(std::string_view kit, const std::vector<ResolutionRecord>& records,
                std::string_view current, const loadedPin& pin) {
  for (const ResolutionRecord& r : records) {
    if (r.Identity != pin.pin.Identity || r.Kit != kit) continue;
    // A record with the same two trees stands for the same decision, so a newer version alone does
    // not replace the pin.
    if (r.BaseTreeFrom == pin.pin.BaseTree && r.BaseTreeTo == pin.pin.ForTree) continue;
    // Both bounds matter: the record must be newer than the pin, yet not newer than the kit's
    // current version, as it can be after the kit went back.
    if (CompareVersions(r.ToVersion, pin.toVersion) > 0 &&
        CompareVersions(r.ToVersion, current) <= 0 && !current.empty())
      return true;
  }
  return false;
}

SelectedPins SelectPins(std::vector<loadedPin> pins, const std::vector<ResolutionRecord>& records,
                        bool records_readable, const ForkSources& sources,
                        const Versions& versions) {
  SelectedPins out;
  // Without readable records nothing can be judged unused, so every pin is kept. Their versions
  // stay empty, and NewerPin then orders them by path.
  if (!records_readable) {
    out.pins = std::move(pins);
    return out;
  }
  for (loadedPin& p : pins) {
    const ResolutionRecord* newest = nullptr;
    for (const ResolutionRecord& r : records) {
      Result<RecordPin> rp = RecordPinPath(sources, r);
      // A record whose path cannot be worked out is skipped here, whereas PinPaths and BlockingPin
      // return the error.
      if (!rp || !rp->needed || rp->path != p.path) continue;
      if (!newest || CompareVersions(r.ToVersion, newest->ToVersion) > 0) newest = &r;
    }
    // No record names this pin; its path is reported and the pin is not offered for use.
    if (!newest) {
      out.unnamed.push_back(p.path);
      continue;
    }
    // Must be set before the call to Superseded below, which compares against it.
    p.toVersion = newest->ToVersion;
    // Only keep-old pins can drop out this way; a fork pin stays as long as a record names it. A
    // superseded pin is in neither output list.
    if (p.pin.Choice == kChoiceKeepOld &&
        Superseded(newest->Kit, records, VersionOf(versions, newest->Kit), p))
      continue;
    out.pins.push_back(std::move(p));
  }
  return out;
}

Status BlockingPin(const std::vector<std::string>& loaded_paths,
                   const std::vector<ResolutionRecord>& records, const ForkSources& sources,
                   const Versions& versions, std::string_view identity, std::string_view kind,
                   std::string_view base_digest) {
  // The views point into loaded_paths, which outlives the set.
  std::set<std::string_view> loaded(loaded_paths.begin(), loaded_paths.end());
  std::map<std::string, const ResolutionRecord*> missing;
  for (const ResolutionRecord& r : records) {
    if (r.Identity != identity) continue;
    Result<RecordPin> rp = RecordPinPath(sources, r);
    if (!rp) return rp.error();
    if (!rp->needed || loaded.contains(rp->path)) continue;
    auto [it, fresh] = missing.emplace(rp->path, &r);
    // When several records share a missing pin, the one with the highest version speaks for it in
    // the checks below.
    if (!fresh && CompareVersions(r.ToVersion, it->second->ToVersion) > 0) it->second = &r;
  }
  for (const auto& [path, r] : missing) {
    // For a fork, any missing fork pin of the identity blocks, whatever the base. For a keep-old
    // choice, the missing pin blocks only if it was made for the present base and has not been
    // superseded, since otherwise it would not be used.
    bool blocks =
        kind == kChoiceFork
            ? r->Choice == kChoiceFork
            : r->Choice == kChoiceKeepOld && r->BaseTreeTo == base_digest &&
                  !Superseded(r->Kit, records, VersionOf(versions, r->Kit), RecordAsPin(*r));
    if (blocks)
      return Invalid(
          fmt::format("{}, the {} pin of {} that {} records, is missing or unreadable; restore it "
                      "from a backup under "
                      "ZOLVANE_HOME/backups or remove its records from {}",
                      path, r->Choice, r->Identity, kResolutionsFile, kResolutionsFile));
  }
  return {};
}

// Handles a fork whose source was changed after its pin was written. The pin's path includes the
// source, so the path worked out from the new source finds nothing; the old source is then noted
// for that record.
void MapMovedForkSources(ForkSources& sources, const std::vector<ResolutionRecord>& records,
                         const std::vector<loadedPin>& pins,
                         const std::vector<std::string>& loaded_paths) {
  std::set<std::string_view> loaded(loaded_paths.begin(), loaded_paths.end());
  for (const ResolutionRecord& r : records) {
    if (r.Choice != kChoiceFork) continue;
    auto f = sources.forks.find(r.Identity);
    if (f == sources.forks.end() || f->second.empty()) continue;
    Result<std::string> path =
        PinPath(r.Identity, kChoiceFork, f->second, r.BaseTreeFrom, r.BaseTreeTo);
    // A pin already loaded under the current source needs no mapping.
    if (!path || loaded.contains(*path)) continue;
    const std::string& current = f->second;
    // The same fork and the same two trees under a different source identify the earlier pin.
    const loadedPin* earlier = BestPin(pins, [&](const loadedPin& p) {
      return p.pin.Choice == kChoiceFork && p.pin.Identity == r.Identity && p.pin.From != current &&
             p.pin.BaseTree == r.BaseTreeFrom && p.pin.ForTree == r.BaseTreeTo;
    });
    if (earlier) sources.records[RecordPinKey(r)] = earlier->pin.From;
  }
}

// Orders by version, highest first. On a tie the smaller path wins, so the choice does not depend
// on the order in which the folder was listed.
bool NewerPin(const loadedPin& a, const loadedPin& b) {
  int c = CompareVersions(a.toVersion, b.toVersion);
  if (c != 0) return c > 0;
  return a.path < b.path;
}

const loadedPin* PinFor(const std::vector<loadedPin>& pins, std::string_view identity,
                        std::string_view kind, std::string_view from,
                        std::string_view base_digest) {
  return BestPin(pins, [&](const loadedPin& p) {
    if (p.pin.Identity != identity) return false;
    // A fork is found by its source and base_digest is ignored; a keep-old pin is found by the
    // base it was made for and from is ignored.
    if (kind == kChoiceFork) return p.pin.Choice == kChoiceFork && p.pin.From == from;
    return p.pin.Choice == kChoiceKeepOld && p.pin.ForTree == base_digest;
  });
}

// The counterpart of PinFor for forks: it finds a pin made from some source other than the given
// one.
const loadedPin* MovedPin(const std::vector<loadedPin>& pins, std::string_view identity,
                          std::string_view from) {
  return BestPin(pins, [&](const loadedPin& p) {
    return p.pin.Choice == kChoiceFork && p.pin.Identity == identity && p.pin.From != from;
  });
}

}  // namespace zv::personalkit

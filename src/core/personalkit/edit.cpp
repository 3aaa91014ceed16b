/*
 * Changes a personal kit manifest by reading its bytes twice: Parse vets them as a record, and
 * ParseTree gives the node tree that is changed and emitted again. AddOverlay, AddFork and
 * AddLocalSkill hand a callback to AddPackage, which settles the foundation first, runs the
 * callback on the tree and lets Finish check the emitted text. ForkOverlay takes the same steps
 * without a foundation, while InitManifest writes its text from scratch. No state outlives a call,
 * so a refusal midway just drops the half-changed tree. RenameSkill stands apart and works on
 * skill text line by line.
 */
#include "core/personalkit/edit.h"

#include <fmt/core.h>

#include <optional>

#include "core/personalkit/errors.h"

namespace zv::personalkit {

namespace {

zv::Error Invalid(std::string message) { return MakeError(kCodeInvalid, std::move(message)); }

const std::string kFile(kManifestFile);

// The text of key in a mapping entry when it holds a scalar, else "".
std::string EntryText(const yamlx::Node& entry, std::string_view key) {
  if (!entry.IsMapping()) return {};
  const yamlx::Node* v = entry.Get(key);
  // A null scalar gives "" as well, so callers treat an "overlay:" left empty and a missing key
  // alike, as no value.
  return v && v->IsScalar() && !v->IsNull() ? v->text() : std::string();
}

// The mapping entries of the list under key; a key without a sequence
// counts as an empty list.
std::vector<yamlx::Node*> Entries(yamlx::Node& manifest, std::string_view key) {
  // The pointers lead into the manifest's own nodes: a Set through one changes the tree, and none
  // may be used once the list gains or loses items.
  std::vector<yamlx::Node*> out;
  yamlx::Node* list = manifest.Get(key);
  if (!list || !list->IsSequence()) return out;
  for (yamlx::Node& item : list->items())
    if (item.IsMapping()) out.push_back(&item);
  return out;
}

// The sequence under key, made at the end of the mapping when missing or
// not a sequence (an empty "overlays:" reads as null).
yamlx::Node& EnsureList(yamlx::Node& manifest, std::string_view key) {
  yamlx::Node* list = manifest.Get(key);
  if (list && list->IsSequence()) return *list;
  // Erased before the append so that a null "overlays:" does not stay beside the new key of the
  // same name.
  manifest.Erase(key);
  return manifest.Append(yamlx::Node::String(std::string(key)), yamlx::Node::Sequence());
}

struct Tree {
  yamlx::Document doc;
  // Relies on ParseTree having checked that the root is set and is a mapping.
  yamlx::Node& manifest() { return *doc.root; }
};

Result<Tree> ParseTree(std::string_view bytes) {
  Result<yamlx::Document> doc = yamlx::Parse(bytes);
  if (!doc) return Invalid(fmt::format("manifest is not YAML: {}", doc.error().Message()));
  if (!doc->root || !doc->root->IsMapping()) return Invalid("manifest is not a mapping");
  return Tree{std::move(*doc)};
}

// Writes the tree and proves the result loads.
Result<std::string> Finish(const Tree& tree) {
  std::string out = yamlx::Emit(tree.doc);
  // Parses the emitted text rather than trusting the tree, so an entry that breaks a manifest rule
  // is refused here.
  if (Parsed p = Parse(out); p.error) return p.error;
  return out;
}

// Declares the foundation unless an extends entry already names it at this
// version; one at another version needs a rebase first.
Status EnsureFoundation(const Manifest& m, yamlx::Node& manifest, const Extend& f) {
  for (const Extend& e : m.Extends) {
    // A kit foundation matches by kit name, a registry one by its Vendra name. With kit a declared
    // at 1.0.0, asking for a at 1.0.0 changes nothing, a at 1.1.0 is refused, and b is appended as
    // a new entry.
    bool same = f.Kit.empty() ? e.Vendra == f.Vendra : e.Kit == f.Kit;
    if (!same) continue;
    if (e.Version == f.Version && e.ReleaseDigest == f.ReleaseDigest) return {};
    return Invalid(fmt::format("{} extends {} at {}, not {}; rebase the personal kit first", kFile,
                               f.Kit.empty() ? f.Vendra : f.Kit, e.Version, f.Version));
  }
  if (!f.Kit.empty()) {
    AppendEntry(manifest, "extends", {{"kit", f.Kit}, {"version", f.Version}});
  } else {
    AppendEntry(manifest, "extends",
                {{"vendra", f.Vendra}, {"version", f.Version}, {"releaseDigest", f.ReleaseDigest}});
  }
  return {};
}

// The plain form when it reads back as the same string, else quoted.
std::string ScalarText(std::string_view s) {
  return yamlx::EmitFlow(yamlx::Node::String(std::string(s)));
}

}  // namespace

void AppendEntry(yamlx::Node& manifest, std::string_view key,
                 const std::vector<std::pair<std::string, std::string>>& pairs) {
  // No search for an existing entry happens here; callers look for duplicates first. The pairs
  // become the entry's keys in the order given.
  yamlx::Node entry = yamlx::Node::Mapping();
  for (const auto& [k, v] : pairs) entry.Append(yamlx::Node::String(k), yamlx::Node::String(v));
  EnsureList(manifest, key).Push(std::move(entry));
}

Result<Edited> AddPackage(std::string_view bytes, const MappingEdit& edit,
                          const Extend& foundation) {
  // The input must load before anything changes, so a later error from Finish points at the edit
  // and not at what the user wrote.
  Parsed parsed = Parse(bytes);
  if (parsed.error) return parsed.error;
  if (!foundation.empty())
    if (Result<std::string> key = ValidateExtend(foundation); !key) return key.error();
  Result<Tree> tree = ParseTree(bytes);
  if (!tree) return tree.error();
  // The record describes the bytes before any edit, which still holds because the tree is
  // untouched so far. An extends entry added here is dropped with the tree when the edit below
  // refuses.
  if (!foundation.empty())
    if (Status s = EnsureFoundation(parsed.manifest, tree->manifest(), foundation)) return s;
  Result<std::string> result = edit(tree->manifest());
  if (!result) return result.error();
  Result<std::string> out = Finish(*tree);
  if (!out) return out.error();
  return Edited{std::move(*out), std::move(*result)};
}

Result<std::string> InitManifest(std::string_view name, std::string_view kit,
                                 std::string_view version) {
  Manifest m;
  m.Schema = kManifestSchema;
  m.Name = name;
  m.Extends.push_back(Extend{std::string(kit), "", std::string(version), ""});
  // Checks the values themselves before they become text; the Parse below then checks that the
  // text still loads.
  if (Status s = m.Validate()) return s;
  std::string out =
      fmt::format("schema: {}\nname: {}\nextends:\n  - kit: {}\n    version: {}\n",
                  ScalarText(m.Schema), ScalarText(name), ScalarText(kit), ScalarText(version));
  if (Parsed p = Parse(out); p.error) return p.error;
  return out;
}

Result<Edited> AddOverlay(std::string_view bytes, std::string_view identity, std::string_view dir,
                          const Extend& foundation) {
  if (Status s = ValidateOverlayDir(dir)) return s;
  const std::string id(identity);
  const std::string given(dir);
  return AddPackage(
      bytes,
      [&](yamlx::Node& manifest) -> Result<std::string> {
        // A skill is either overlaid or forked, so an identity found among the forks stops the
        // edit.
        for (yamlx::Node* e : Entries(manifest, "forks"))
          if (EntryText(*e, "identity") == id)
            return Invalid(fmt::format("{} is declared as a fork, not an overlay", id));
        // An identity that already has an overlay keeps it. With "overlays/a" recorded and
        // "overlays/b" given, nothing is appended and "overlays/a" comes back, so the caller must
        // use the returned directory and not its own.
        for (yamlx::Node* e : Entries(manifest, "overlays"))
          if (EntryText(*e, "identity") == id) return EntryText(*e, "dir");
        AppendEntry(manifest, "overlays", {{"identity", id}, {"dir", given}});
        return given;
      },
      foundation);
}

Result<Edited> AddFork(std::string_view bytes, const Extend& foundation, const Fork& fork) {
  if (Status s = ValidateFork(fork)) return s;
  return AddPackage(
      bytes,
      [&](yamlx::Node& manifest) -> Result<std::string> {
        for (yamlx::Node* e : Entries(manifest, "overlays"))
          if (EntryText(*e, "identity") == fork.Identity)
            return Invalid(fmt::format("{} is declared as an overlay, not a fork", fork.Identity));
        // A fork that is already declared is reused only when it copies the same skill. Its
        // recorded overlay wins over the one given, and the one given is filled in only when none
        // is recorded.
        for (yamlx::Node* e : Entries(manifest, "forks")) {
          if (EntryText(*e, "identity") != fork.Identity) continue;
          std::string from = EntryText(*e, "from");
          if (from != fork.From)
            return Invalid(
                fmt::format("fork {} copies {}, not {}", fork.Identity, from, fork.From));
          if (std::string overlay = EntryText(*e, "overlay"); !overlay.empty()) return overlay;
          // An "overlay:" key left empty gets its value in place: a second
          // key would make the manifest unreadable.
          e->Set("overlay", yamlx::Node::String(fork.Overlay));
          return fork.Overlay;
        }
        AppendEntry(manifest, "forks",
                    {{"from", fork.From},
                     {"identity", fork.Identity},
                     {"alias", fork.Alias},
                     {"overlay", fork.Overlay}});
        return fork.Overlay;
      },
      foundation);
}

Result<std::string> AddLocalSkill(std::string_view bytes, const LocalSkill& skill) {
  if (Status s = ValidateLocalSkill(skill.Identity, skill.Alias, skill.Dir)) return s;
  Result<Edited> edited = AddPackage(
      bytes,
      [&](yamlx::Node& manifest) -> Result<std::string> {
        // Identity and alias must be new across all three lists, since a local skill shares its
        // names with overlaid and forked ones. Entries without an alias are compared by identity
        // alone.
        for (std::string_view list : {"skills", "overlays", "forks"}) {
          for (yamlx::Node* e : Entries(manifest, list)) {
            if (EntryText(*e, "identity") == skill.Identity)
              return Refusef(kCodeAliasCollision, "{} is already declared in {}", skill.Identity,
                             list);
            if (std::string alias = EntryText(*e, "alias"); !alias.empty() && alias == skill.Alias)
              return Refusef(kCodeAliasCollision, "alias {} is already declared in {}", skill.Alias,
                             list);
          }
        }
        AppendEntry(manifest, "skills",
                    {{"identity", skill.Identity}, {"alias", skill.Alias}, {"dir", skill.Dir}});
        // A local skill records no overlay directory, so the result is empty and only the bytes
        // are passed on below.
        return std::string();
      },
      Extend{});
  if (!edited) return edited.error();
  return std::move(edited->bytes);
}

Result<Edited> ForkOverlay(std::string_view bytes, std::string_view identity,
                           std::string_view new_identity, std::string_view alias) {
  if (Parsed p = Parse(bytes); p.error) return p.error;
  if (Status s = CheckForkTarget(new_identity, alias)) return s;
  Result<Tree> tree = ParseTree(bytes);
  if (!tree) return tree.error();
  yamlx::Node& manifest = tree->manifest();
  yamlx::Node* overlays = manifest.Get("overlays");
  // Kept as an index, not a node pointer, because the erase below needs the entry's position in
  // the list.
  std::optional<size_t> found;
  if (overlays && overlays->IsSequence())
    for (size_t i = 0; i < overlays->items().size(); ++i)
      if (EntryText(overlays->items()[i], "identity") == identity) found = i;
  if (!found) return Invalid(fmt::format("{} does not overlay {}", kFile, identity));
  // Copied out before the erase, which destroys the node that holds it.
  std::string dir = EntryText(overlays->items()[*found], "dir");
  overlays->items().erase(overlays->items().begin() + static_cast<std::ptrdiff_t>(*found));
  // When the last overlay leaves, the key goes too, so no empty list stays in the file.
  if (overlays->items().empty()) manifest.Erase("overlays");
  AppendEntry(manifest, "forks",
              {{"from", std::string(identity)},
               {"identity", std::string(new_identity)},
               {"alias", std::string(alias)},
               {"overlay", dir}});
  Result<std::string> out = Finish(*tree);
  if (!out) return out.error();
  return Edited{std::move(*out), std::move(dir)};
}

Renamed RenameSkill(std::string_view text, std::string_view name) {
  std::string_view eol;
  if (text.starts_with("---\r\n")) {
    eol = "\r\n";
  } else if (text.starts_with("---\n")) {
    eol = "\n";
  } else {
    return {};
  }
  // The opening fence was matched together with its newline, so find succeeds and pos is the start
  // of the second line.
  size_t pos = text.find('\n') + 1;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    // The closing fence ends the search, which keeps a "name:" line in the body untouched. Line
    // endings are stripped first, so the fence matches with "\r\n" too.
    if (bare == "---") return {};
    // Matches at the start of the line only, so an indented "name:" under another key is passed
    // over.
    if (bare.starts_with("name:")) {
      // For "---\nname: old\n---\n" and the name new, pos is 4 and end is 14: the first 4 bytes
      // are kept, "name: new" takes the opening fence's line ending, and the rest follows from
      // byte 14.
      std::string out(text.substr(0, pos));
      out += "name: ";
      out += name;
      out += eol;
      out += text.substr(end);
      return {std::move(out), true};
    }
    pos = end;
  }
  return {};
}

}  // namespace zv::personalkit

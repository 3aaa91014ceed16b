/*
 * Builds the graph in stages. LoadRecords reads the exported skill documents into records,
 * NewResolver indexes those records per kit under reduced names, and BuildEdges looks up the
 * targets the documents state in that index. Build drives the stages, narrows the result with
 * FilterGraph and sorts last. Warnings are collected beside the data and merged at the end. A
 * stated target finds its skill only when NormalizeTarget yields the same text that InvocationSlug
 * gave the index, so the two must change together.
 */
#include "core/skillgraph/skillgraph.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/yamlx/yamlx.h"

namespace zv::skillgraph {
namespace {

// Skipped as an owner of nodes in LoadRecords, but used by LoadRecord as the second place to look
// for a document.
constexpr std::string_view kCoreKit = "core";

struct exportEntry {
  std::string name, path;
};

struct workflowMetadata {
  std::vector<std::string> Follows, Precedes;
};

struct frontmatter {
  std::string name, description, category;
  std::vector<std::string> keywords;
  workflowMetadata workflow;
};

// What one exported skill carries between the stages. The document text stays here because the
// position lines and co-mentions are scanned only after all records are loaded and the index
// exists.
struct skillRecord {
  Node node;
  std::string exportName;
  std::string ownerKit;
  std::string invocationSlug;
  std::string content;
  workflowMetadata workflow;
};

std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// Trim each, drop empty ones and repeats, first occurrence kept.
std::vector<std::string> UniqueStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& s : in) {
    std::string t = Trimmed(s);
    // The set takes a copy of the text, so it can still be moved into the result afterwards.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// The three case-sensitive prefix drops of invocation names, each only on
// texts longer than two characters.
std::string DropInvocationPrefixes(std::string s) {
  // The order matters: losing the slash first turns "/zv:plan" into "zv:plan", which the next step
  // reduces to "plan". A bare "zv" is too short for any of the drops and stays.
  if (s.size() > 2 && strutil::HasPrefix(s, "/zv")) s.erase(0, 1);
  if (s.size() > 2 && strutil::HasPrefix(s, "zv:")) s.erase(0, 3);
  if (s.size() > 2 && strutil::HasPrefix(s, "zv-")) s.erase(0, 3);
  return s;
}

// A scalar's text; a null, a collection or an alias reads as nothing (a
// member that does not decode stays empty).
std::string ScalarText(const yamlx::Node* n) {
  if (n == nullptr || !n->IsScalar() || n->IsNull()) return {};
  return n->text();
}

// Anything but a sequence gives an empty list, so "follows: plan" written as a plain scalar states
// no relation. Elements that are null or not scalars are passed over and the rest kept.
std::vector<std::string> ScalarList(const yamlx::Node* n) {
  std::vector<std::string> out;
  if (n == nullptr || !n->IsSequence()) return out;
  for (const yamlx::Node& item : n->items())
    if (item.IsScalar() && !item.IsNull()) out.push_back(item.text());
  return out;
}

frontmatter ParseFrontmatter(std::string_view text) {
  frontmatter fm;
  // The text must open with exactly three dashes and a line feed; otherwise every field stays
  // empty and the caller falls back to the export entry.
  if (!strutil::HasPrefix(text, "---\n")) return fm;
  std::string_view rest = text.substr(4);
  const size_t end = rest.find("\n---");
  // Without a closing line the whole remainder is the front matter, as a
  // reader that stops at the first delimiter it finds would take it.
  std::string_view yaml = end == std::string_view::npos ? rest : rest.substr(0, end);
  yamlx::ParseOptions po;
  po.read_only = true;
  auto doc = yamlx::Parse(yaml, po);
  // Front matter that does not parse, or is not a mapping, is treated like a missing one: no
  // warning is raised and the skill still becomes a node.
  if (!doc.ok() || !doc->root || !doc->root->IsMapping()) return fm;
  const yamlx::Node& root = *doc->root;
  fm.name = ScalarText(root.Get("name"));
  fm.description = ScalarText(root.Get("description"));
  fm.category = ScalarText(root.Get("category"));
  fm.keywords = ScalarList(root.Get("keywords"));
  if (const yamlx::Node* md = root.Get("metadata"); md != nullptr && md->IsMapping()) {
    if (const yamlx::Node* wf = md->Get("workflow"); wf != nullptr && wf->IsMapping()) {
      fm.workflow.Follows = ScalarList(wf->Get("follows"));
      fm.workflow.Precedes = ScalarList(wf->Get("precedes"));
    }
  }
  return fm;
}

// Keeps only the map elements with a non-empty string for both name and path. Others are dropped
// without a warning, so LoadRecord can count on both being set.
std::vector<exportEntry> ExportEntries(const kitloader::Value* value) {
  std::vector<exportEntry> out;
  if (value == nullptr || !value->is_list()) return out;
  for (const kitloader::Value& el : value->as_list()) {
    if (!el.is_map()) continue;
    const kitloader::Value* name = el.Get("name");
    const kitloader::Value* path = el.Get("path");
    if (name == nullptr || !name->is_string() || name->as_string().empty()) continue;
    if (path == nullptr || !path->is_string() || path->as_string().empty()) continue;
    out.push_back({name->as_string(), path->as_string()});
  }
  return out;
}

std::optional<skillRecord> LoadRecord(const ctx::Context& ctx, const kitsource::Source& source,
                                      const std::string& kit, const std::vector<std::string>& runtimes,
                                      const exportEntry& entry, std::vector<std::string>& warnings) {
  std::string dir = entry.path;
  // One trailing slash is dropped, so "skills/plan/" and "skills/plan" both lead to
  // "skills/plan/SKILL.md".
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  const std::string file = dir + "/SKILL.md";
  auto text = source.Read(ctx, kit, file);
  if (!text.ok() && kit != kCoreKit) {
    // A kit may export a skill its base kit "core" carries.
    auto fromCore = source.Read(ctx, kitsource::KitID(kCoreKit), file);
    // The first result is replaced only on success. When both reads fail, the warning below
    // therefore reports the error from the exporting kit, not the one from "core".
    if (fromCore.ok()) text = std::move(fromCore);
  }
  if (!text.ok()) {
    warnings.push_back(
        fmt::format("{}/{}: read {}: {}", kit, entry.name, file, text.error().Message()));
    return std::nullopt;
  }
  frontmatter fm = ParseFrontmatter(*text);
  skillRecord rec;
  // The id is made from the exporting kit and the export name, even when the text came from "core"
  // or the front matter gives another name. Two kits exporting the same core skill thus get two
  // separate nodes.
  rec.node.ID = kit + "/" + entry.name;
  rec.node.Name = fm.name.empty() ? entry.name : fm.name;
  rec.node.KitID = kit;
  rec.node.Description = fm.description;
  rec.node.Category = fm.category;
  // The category leads the tags and the keywords follow in document order; repeats between them
  // are not removed.
  if (!fm.category.empty()) rec.node.Tags.push_back(fm.category);
  rec.node.Tags.insert(rec.node.Tags.end(), fm.keywords.begin(), fm.keywords.end());
  rec.node.RuntimeSupport = runtimes;
  rec.node.SourcePath = pathx::Clean(kit + "/" + file);
  rec.exportName = entry.name;
  rec.ownerKit = kit;
  rec.invocationSlug = InvocationSlug(rec.node.Name, entry.name);
  // Moving the text out must come after the front matter has been parsed from it.
  rec.content = std::move(text).value();
  rec.workflow = std::move(fm.workflow);
  return rec;
}

Result<std::vector<skillRecord>> LoadRecords(const ctx::Context& ctx, const kitsource::Source& source,
                                             const Options& opts, std::vector<std::string>& warnings) {
  auto listed = source.List(ctx);
  if (!listed.ok())
    return Error::Wrapping("skill graph: list kits: " + listed.error().Message(), {listed.error()});
  std::vector<kitsource::KitID> ids = std::move(listed).value();
  std::sort(ids.begin(), ids.end(),
            [](const kitsource::KitID& a, const kitsource::KitID& b) { return a.str() < b.str(); });
  std::vector<skillRecord> records;
  for (const kitsource::KitID& id : ids) {
    // Core skills enter the graph only through the kits that export them. This test comes before
    // the Kit option is looked at, so asking for "core" itself yields no nodes.
    if (id.str() == kCoreKit) continue;
    if (!opts.Kit.empty() && id.str() != opts.Kit) continue;
    auto kit = kitloader::Load(ctx, source, id, {kitloader::WithUserOverridesDir("")});
    if (!kit.ok()) {
      // A kit that does not load costs only its own skills; the loop goes on with the next one.
      warnings.push_back(fmt::format("{}: load kit: {}", id.str(), kit.error().Message()));
      continue;
    }
    auto found = kit->Exports.find("skills");
    const kitloader::Value* skills = found == kit->Exports.end() ? nullptr : &found->second;
    for (const exportEntry& entry : ExportEntries(skills)) {
      auto rec = LoadRecord(ctx, source, id.str(), opts.RuntimeSupport, entry, warnings);
      if (rec && !rec->node.ID.empty()) records.push_back(std::move(*rec));
    }
  }
  return records;
}

// Per kit: lookup key to node id, first one kept.
using resolver = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// Files each record under up to three keys: the slug of its display name, the slug of its export
// name, and the lower-cased export name without "zv-". A skill exported as "zv-plan" and named
// "Planning" is found as "planning" and as "plan".
resolver NewResolver(const std::vector<skillRecord>& records) {
  resolver r;
  for (const skillRecord& rec : records) {
    auto& keys = r[rec.ownerKit];
    std::string lowered = strutil::ToLower(rec.exportName);
    if (strutil::HasPrefix(lowered, "zv-")) lowered.erase(0, 3);
    for (const std::string& key :
         {rec.invocationSlug, InvocationSlug(rec.exportName, rec.exportName), lowered}) {
      // emplace leaves an existing key alone, so when two skills of a kit claim the same key, the
      // one exported first keeps it.
      if (!key.empty()) keys.emplace(key, rec.node.ID);
    }
  }
  return r;
}

// Gives nothing both for a target that cannot be a key and for one the kit does not know;
// BuildEdges words the warning the same way for either.
std::optional<std::string> Resolve(const resolver& r, const std::string& kit, std::string_view target) {
  const std::string key = NormalizeTarget(target);
  if (key.empty()) return std::nullopt;
  auto k = r.find(kit);
  if (k == r.end()) return std::nullopt;
  auto hit = k->second.find(key);
  if (hit == k->second.end()) return std::nullopt;
  return hit->second;
}

// The targets of one Workflow Position line: the text after its first ":".
std::vector<std::string> SplitTargets(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  // Markup goes before the separators are unified, so that "a **and** b" also splits. From
  // "**Typically follows:** `zv-plan` and /zv:cook; none" the targets are "zv-plan" and
  // "/zv:cook".
  std::string s = strutil::ReplaceAll(line.substr(colon + 1), "`", "");
  s = strutil::ReplaceAll(s, "**", "");
  s = strutil::ReplaceAll(s, " and ", ",");
  s = strutil::ReplaceAll(s, ";", ",");
  std::vector<std::string> out;
  for (const std::string& part : strutil::Split(s, ",")) {
    std::string t = Trimmed(part);
    const std::string lower = strutil::ToLower(t);
    if (t.empty() || lower == "none" || lower == "n/a") continue;
    out.push_back(std::move(t));
  }
  return out;
}

struct positionTargets {
  std::vector<std::string> follows, precedes;
};

// Walks the whole document, front matter included, so the line number in a warning counts from 1
// at the top of the file.
positionTargets WorkflowPositionTargets(const skillRecord& rec, std::vector<std::string>& warnings) {
  positionTargets out;
  bool inSection = false;
  int number = 0;
  for (const std::string& raw : strutil::Split(rec.content, "\n")) {
    ++number;
    const std::string line = Trimmed(raw);
    const std::string lower = strutil::ToLower(line);
    // Each second-level heading opens or closes the section. Deeper headings such as "### Notes"
    // do not match this prefix and leave the state as it is.
    if (strutil::HasPrefix(lower, "## ")) {
      inSection = strutil::Contains(lower, "workflow position");
      continue;
    }
    if (!inSection) continue;
    // The wording is matched in the lower-cased line, but the targets are cut from the original
    // one so that evidence and warnings show them as written.
    if (strutil::Contains(lower, "typically follows")) {
      for (std::string& t : SplitTargets(line)) out.follows.push_back(std::move(t));
    } else if (strutil::Contains(lower, "typically precedes")) {
      for (std::string& t : SplitTargets(line)) out.precedes.push_back(std::move(t));
    } else if (strutil::Contains(lower, "typically") && !strutil::Contains(lower, ":")) {
      warnings.push_back(
          fmt::format("{}:{}: unparseable workflow position line", rec.node.SourcePath, number));
    }
  }
  return out;
}

bool WordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool NameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
// Upper-case letters are left out, so "/zv-Plan" is not taken as a mention and "/zv-planX" ends at
// "plan".
bool NameByte(char c) { return NameStart(c) || c == '_' || c == '-'; }

// "/zv-<name>" or "/zv:<name>" at the start of the text or after a byte
// that cannot continue a word, path or name.
std::vector<std::string> CoMentionTargets(std::string_view text) {
  std::vector<std::string> names;
  size_t at = 0;
  while ((at = text.find("/zv", at)) != std::string_view::npos) {
    const size_t start = at;
    // Stepping past the match first means each "continue" below still makes progress.
    at += 3;
    if (start > 0) {
      const char prev = text[start - 1];
      // In "docs/zv-plan" the byte before the slash is a letter, so this is a path and not an
      // invocation; "(/zv-plan)" passes and gives "plan".
      if (WordByte(prev) || prev == '.' || prev == '/' || prev == '-') continue;
    }
    if (at >= text.size() || (text[at] != '-' && text[at] != ':')) continue;
    size_t n = at + 1;
    if (n >= text.size() || !NameStart(text[n])) continue;
    size_t e = n + 1;
    while (e < text.size() && NameByte(text[e])) ++e;
    names.emplace_back(text.substr(n, e - n));
    at = e;
  }
  return UniqueStrings(names);
}

// A lower rank is a stronger statement; BuildEdges compares ranks when two statements give the
// same edge.
int ConfidenceRank(std::string_view c) {
  if (c == kConfidenceExplicit) return 0;
  if (c == kConfidenceDerived) return 1;
  return 2;
}

std::vector<Edge> BuildEdges(const std::vector<skillRecord>& records, const resolver& r, bool heuristic,
                             std::vector<std::string>& warnings) {
  // Holds one edge per source, target and kind. "A follows B" and "B precedes A" have different
  // keys, so both stay when both documents say so.
  std::map<std::string, Edge> edges;
  for (const skillRecord& rec : records) {
    auto add = [&](const std::vector<std::string>& targets, std::string_view kind,
                   std::string_view confidence, std::string_view label) {
      for (const std::string& target : targets) {
        auto id = Resolve(r, rec.ownerKit, target);
        if (!id) {
          // This covers co-mentions too: with the heuristic on, each distinct "/zv:" name in the
          // text that the kit lacks adds a warning.
          warnings.push_back(
              fmt::format("{}: cannot resolve {}", rec.node.SourcePath, strutil::Quote(target)));
          continue;
        }
        // A skill naming itself is dropped without a warning. The test compares resolved ids, so
        // any spelling of its own name is caught.
        if (*id == rec.node.ID) continue;
        Edge e;
        e.Source = rec.node.ID;
        e.Target = *id;
        e.Kind = std::string(kind);
        e.Confidence = std::string(confidence);
        e.Evidence = fmt::format("{}: {}", label, Trimmed(target));
        const std::string key = e.Source + "|" + e.Target + "|" + e.Kind;
        // The edge is copied into the map, which leaves e intact for the replacement below. Within
        // one record the strongest source is added first, so a replacement needs a second record
        // with the same id, as when a kit exports one name twice. On equal rank the earlier
        // evidence stays.
        auto [it, fresh] = edges.try_emplace(key, e);
        if (!fresh && ConfidenceRank(e.Confidence) < ConfidenceRank(it->second.Confidence))
          it->second = std::move(e);
      }
    };
    add(rec.workflow.Follows, kKindFollows, kConfidenceExplicit, "metadata.workflow.follows");
    add(rec.workflow.Precedes, kKindPrecedes, kConfidenceExplicit, "metadata.workflow.precedes");
    positionTargets pos = WorkflowPositionTargets(rec, warnings);
    add(pos.follows, kKindFollows, kConfidenceDerived, "Workflow Position follows");
    add(pos.precedes, kKindPrecedes, kConfidenceDerived, "Workflow Position precedes");
    if (heuristic) add(CoMentionTargets(rec.content), kKindRelated, kConfidenceHeuristic, "/zv: co-mention");
  }
  std::vector<Edge> out;
  out.reserve(edges.size());
  for (auto& [key, e] : edges) {
    // Ids are set only once the merging is done. They place the kind before the target, unlike the
    // map key, so the edges leave here in key order and Build sorts them again by id.
    e.ID = e.Source + "--" + e.Kind + "--" + e.Target;
    out.push_back(std::move(e));
  }
  return out;
}

// The node a --skill value names; several matches pick the smallest id, so
// the answer does not hang on load order.
std::optional<std::string> FindNodeId(const std::vector<Node>& nodes, std::string_view value) {
  const std::string exact = Trimmed(value);
  // A full id such as "a/plan" normalizes to nothing because of its slash and can match only
  // exactly. "/zv:Plan" becomes "plan", fits both "a/plan" and "b/plan", and picks "a/plan".
  const std::string norm = NormalizeTarget(value);
  std::optional<std::string> best;
  for (const Node& n : nodes) {
    bool match = exact == n.ID;
    if (!match && !norm.empty() && norm == NormalizeTarget(n.Name)) match = true;
    if (!match && !norm.empty() && std::count(n.ID.begin(), n.ID.end(), '/') == 1 &&
        norm == NormalizeTarget(n.ID.substr(n.ID.find('/') + 1)))
      match = true;
    if (match && (!best || n.ID < *best)) best = n.ID;
  }
  return best;
}

// The kinds are filtered first, so the connected part is grown only over the edges that remain:
// two skills linked by a dropped kind alone are no longer connected. Warnings about skills outside
// the part are kept.
void FilterGraph(const Options& opts, Graph& g) {
  std::set<std::string, std::less<>> kinds;
  for (const std::string& k : opts.Kinds)
    if (!k.empty()) kinds.insert(k);
  if (!kinds.empty()) {
    std::erase_if(g.Edges, [&](const Edge& e) { return !kinds.contains(e.Kind); });
  }
  if (opts.Skill.empty()) return;
  auto start = FindNodeId(g.Nodes, opts.Skill);
  if (!start) {
    g.Warnings.push_back(fmt::format("skill graph: no skill matches {}; showing the whole graph",
                                     strutil::Quote(opts.Skill)));
    return;
  }
  std::set<std::string, std::less<>> part{*start};
  // Spreads from the start in both edge directions until a full pass adds nothing. With b-c listed
  // before a-b and a start at a, the first pass adds b, the second adds c and the third ends the
  // loop. A start without edges remains as a single node.
  for (bool grew = true; grew;) {
    grew = false;
    for (const Edge& e : g.Edges) {
      const bool s = part.contains(e.Source), t = part.contains(e.Target);
      if (s != t) {
        part.insert(s ? e.Target : e.Source);
        grew = true;
      }
    }
  }
  std::erase_if(g.Nodes, [&](const Node& n) { return !part.contains(n.ID); });
  std::erase_if(g.Edges,
                [&](const Edge& e) { return !part.contains(e.Source) || !part.contains(e.Target); });
}

json::Value StringArray(const std::vector<std::string>& items) {
  json::Array a;
  for (const std::string& s : items) a.emplace_back(s);
  return json::Value(std::move(a));
}

}  // namespace

std::string InvocationSlug(std::string_view name, std::string_view fallback) {
  std::string s = DropInvocationPrefixes(Trimmed(name));
  // Reached when the name is blank or was nothing but a prefix, such as "zv-". The fallback skips
  // the drops above and gets only the lower-casing and the "zv-" cut below.
  if (s.empty()) s = std::string(fallback);
  s = strutil::ToLower(s);
  // The earlier drops are case-sensitive, so "ZV-Plan" arrives here as "zv-plan" and loses its
  // prefix only now.
  if (strutil::HasPrefix(s, "zv-")) s.erase(0, 3);
  return s;
}

std::string NormalizeTarget(std::string_view target) {
  std::string s = Trimmed(target);
  // A remark in parentheses is cut before the punctuation is trimmed: "`/zv:plan` (after review)"
  // becomes "`/zv:plan`", then "/zv:plan", then "plan". Text that opens with a parenthesis leaves
  // nothing.
  if (const size_t paren = s.find('('); paren != std::string::npos) s = Trimmed(s.substr(0, paren));
  constexpr std::string_view kCut = "`*_.,;:()[]";
  const size_t b = s.find_first_not_of(kCut);
  if (b == std::string::npos) return {};
  // The surrounding marks must go before the prefixes are dropped, since a leading backtick would
  // hide "/zv:". The slash is not among the trimmed bytes for the same reason.
  s = s.substr(b, s.find_last_not_of(kCut) - b + 1);
  s = strutil::ToLower(DropInvocationPrefixes(std::move(s)));
  if (s.find(' ') != std::string::npos || s.find('/') != std::string::npos) return {};
  return s;
}

Result<Graph> Build(const ctx::Context& ctx, const kitsource::Source& source, const Options& opts) {
  std::vector<std::string> loadWarnings;
  ZV_ASSIGN_OR_RETURN(std::vector<skillRecord> records, LoadRecords(ctx, source, opts, loadWarnings));
  const resolver r = NewResolver(records);
  std::vector<std::string> edgeWarnings;
  Graph g;
  // Must run before the loop that moves the nodes out, because the edges are built from the ids
  // and paths inside the records.
  g.Edges = BuildEdges(records, r, opts.Heuristic, edgeWarnings);
  std::vector<std::string> warnings = std::move(loadWarnings);
  warnings.insert(warnings.end(), edgeWarnings.begin(), edgeWarnings.end());
  std::set<std::string, std::less<>> ids;
  // For a repeated id the first record supplies the node, so each id appears once in the graph
  // even though edges were gathered from all of its records.
  for (skillRecord& rec : records)
    if (ids.insert(rec.node.ID).second) g.Nodes.push_back(std::move(rec.node));
  g.Warnings = UniqueStrings(warnings);
  FilterGraph(opts, g);
  std::sort(g.Nodes.begin(), g.Nodes.end(), [](const Node& a, const Node& b) { return a.ID < b.ID; });
  std::sort(g.Edges.begin(), g.Edges.end(), [](const Edge& a, const Edge& b) { return a.ID < b.ID; });
  // Repeated because FilterGraph may have added a warning of its own; sorting waits for the same
  // reason.
  g.Warnings = UniqueStrings(g.Warnings);
  std::sort(g.Warnings.begin(), g.Warnings.end());
  return g;
}

json::Value ToJSON(const Node& n) {
  json::Object o;
  o.Set("id", n.ID);
  o.Set("name", n.Name);
  o.Set("kitId", n.KitID);
  if (!n.Description.empty()) o.Set("description", n.Description);
  if (!n.Category.empty()) o.Set("category", n.Category);
  // Written even when empty, unlike the optional text fields, so a reader can rely on finding an
  // array.
  o.Set("tags", StringArray(n.Tags));
  if (!n.RuntimeSupport.empty()) o.Set("runtimeSupport", StringArray(n.RuntimeSupport));
  if (!n.SourcePath.empty()) o.Set("sourcePath", n.SourcePath);
  return json::Value(std::move(o));
}

json::Value ToJSON(const Edge& e) {
  json::Object o;
  o.Set("id", e.ID);
  o.Set("source", e.Source);
  o.Set("target", e.Target);
  o.Set("kind", e.Kind);
  o.Set("confidence", e.Confidence);
  if (!e.Evidence.empty()) o.Set("evidence", e.Evidence);
  return json::Value(std::move(o));
}

// Writes the lists in the order the graph holds them; the sorting is done by Build, not here.
json::Value ToJSON(const Graph& g) {
  json::Array nodes, edges;
  for (const Node& n : g.Nodes) nodes.push_back(ToJSON(n));
  for (const Edge& e : g.Edges) edges.push_back(ToJSON(e));
  json::Object o;
  o.Set("nodes", json::Value(std::move(nodes)));
  o.Set("edges", json::Value(std::move(edges)));
  o.Set("warnings", StringArray(g.Warnings));
  o.Set("schemaVersion", g.SchemaVersion);
  return json::Value(std::move(o));
}

}  // namespace zv::skillgraph

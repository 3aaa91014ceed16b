/*
 * Turns a kit's exported agents into Markdown files that Pi can load and keeps their models in
 * step with configuration and local edits. Work runs in two stages: PrepareProjectAgentFiles reads
 * each entry, rewrites its front matter and compiles its model into a plan, then EmitProjectAgents
 * reconciles each planned file with the copy on disk and hands it to WriteManagedProjectFile.
 * Front matter is edited line by line rather than parsed as YAML, so lines that need no
 * translation keep their exact text. Two agents that resolve to one file name are caught by
 * ValidateAgentEntries alone, not by either stage. Hashes recorded under the extension root link
 * one run to the next by showing whether a file still holds known content.
 */
#include "adapters/pi/agents.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "adapters/agentmodel/desired.h"
#include "adapters/agentmodel/models.h"
#include "adapters/pi/ownership.h"
#include "adapters/pi/paths.h"
#include "adapters/pi/skills.h"
#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"

namespace zv::pi {
namespace {

using strutil::Quote;

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// Strips any mix of the given characters from both ends, not matched pairs, so "a' with quote
// characters gives a. Text made only of them gives "".
std::string TrimChars(std::string s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The key of a top-level key line ("^([A-Za-z0-9_-]+):"), or "".
std::string KeyOf(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && IsKeyChar(line[i])) ++i;
  // An indented line stops at i == 0, so nested keys are not mistaken for top-level ones. A space
  // before the colon also disqualifies the line.
  if (i == 0 || i >= line.size() || line[i] != ':') return "";
  return line.substr(0, i);
}

// A blank line or an unindented "- item" is not a continuation, so either one ends the value above
// it.
bool IsContinuation(const std::string& line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

bool IsToolKey(const std::string& k) {
  return k == "tools" || k == "allowed-tools" || k == "allowedTools";
}
bool IsDisallowedToolKey(const std::string& k) {
  return k == "disallowedTools" || k == "disallowed-tools" || k == "disallowed_tools";
}

// Expects lower-cased input. "inherit" is in the list too, so a caller that treats it differently
// must test for it first, as RemapPiAgentModel does.
bool IsModelAlias(const std::string& lower) {
  return lower == "inherit" || lower == "haiku" || lower == "sonnet" || lower == "opus" ||
         lower == "fable";
}

// The pieces join back without loss: bom + "---" + eol + text + rest is the input again.
struct Block {
  std::string bom;
  std::string eol;
  std::string text;  // between the opening line and eol + "---"
  std::string rest;  // from eol + "---" on
};

// Gives nullopt when the data does not open with a "---" line or has no closing one; callers then
// treat the file as having no front matter.
std::optional<Block> FrontmatterBlock(const std::string& data) {
  Block b;
  std::string_view t = data;
  if (t.substr(0, 3) == "\xEF\xBB\xBF") {
    b.bom = "\xEF\xBB\xBF";
    t.remove_prefix(3);
  }
  // The opening line fixes the line ending for the whole block: the closing marker is searched
  // with it, and callers split and rejoin the text with it.
  if (t.substr(0, 5) == "---\r\n") {
    b.eol = "\r\n";
  } else if (t.substr(0, 4) == "---\n") {
    b.eol = "\n";
  } else {
    return std::nullopt;
  }
  std::string_view body = t.substr(3 + b.eol.size());
  size_t end = body.find(b.eol + "---");
  if (end == std::string_view::npos) return std::nullopt;
  b.text = std::string(body.substr(0, end));
  b.rest = std::string(body.substr(end));
  return b;
}

// Flattens the value of the key at line i into one comma-separated string, whichever way it was
// written. "tools:" followed by "  - Read" and "  - Bash" gives "Read,Bash", the same as "tools:
// Read,Bash".
std::string CollectScalar(const std::vector<std::string>& lines, size_t i) {
  std::vector<std::string> items;
  std::string line = Trim(lines[i]);
  size_t colon = line.find(':');
  std::string value = colon == std::string::npos ? "" : Trim(line.substr(colon + 1));
  // A block marker such as "|" only announces the indented lines below, so it must not become an
  // item itself.
  if (!value.empty() && value != "|" && value != ">" && value != "|-" && value != ">-")
    items.push_back(value);
  for (size_t j = i + 1; j < lines.size() && IsContinuation(lines[j]); ++j) {
    std::string item = Trim(lines[j]);
    if (!item.empty() && item[0] == '-') item = Trim(item.substr(1));
    if (!item.empty()) items.push_back(item);
  }
  return strutil::Join(items, ",");
}

std::vector<std::string> SplitTokens(const std::string& value) {
  std::vector<std::string> out;
  // Brackets go before the split, or they would stick to the first and last tokens: [Read, "Bash"]
  // becomes Read and Bash.
  std::string v = TrimChars(Trim(value), "[]");
  if (v.empty()) return out;
  for (const std::string& part : strutil::Split(v, ",")) {
    std::string t = TrimChars(Trim(part), "\"'");
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// Dropped is a recognised name without a Pi counterpart, Unknown a name not recognised at all. The
// difference matters only for disallowed tools, where Unknown is refused and Dropped is passed
// over.
enum class ToolClass { Mapped, Dropped, Unknown };

// The returned name is empty unless the class is Mapped. Matching is case-sensitive: "Glob" gives
// "find", "grep" is already a Pi name and stays, "GREP" is Unknown.
std::pair<std::string, ToolClass> Classify(const std::string& token) {
  static const std::map<std::string, std::string> kMap = {
      {"Read", "read"}, {"Write", "write"}, {"Edit", "edit"}, {"MultiEdit", "edit"},
      {"Bash", "bash"}, {"Grep", "grep"},   {"Glob", "find"}, {"LS", "ls"},
      {"Ls", "ls"}};
  static const std::set<std::string> kPi = {"read", "write", "edit", "bash", "grep", "find", "ls"};
  static const std::set<std::string> kUnsupported = {
      "NotebookEdit", "WebFetch", "WebSearch",  "TaskCreate",           "TaskGet",
      "TaskUpdate",   "TaskList", "SendMessage", "Task",                "BashOutput",
      "KillBash",     "ListMcpResourcesTool",   "ReadMcpResourceTool"};
  std::string t = TrimChars(Trim(token), "\"'");
  if (t.empty()) return {"", ToolClass::Dropped};
  // The form with an argument, such as Task(reviewer), is dropped just like the plain "Task" in
  // the table.
  if (t.size() >= 5 && t.rfind("Task(", 0) == 0 && t.back() == ')') return {"", ToolClass::Dropped};
  if (auto it = kMap.find(t); it != kMap.end()) return {it->second, ToolClass::Mapped};
  if (kUnsupported.count(t) != 0) return {"", ToolClass::Dropped};
  if (strutil::ToLower(t) == t && kPi.count(t) != 0) return {t, ToolClass::Mapped};
  return {"", ToolClass::Unknown};
}

// The seen flags tell a missing key from one whose tools all failed to map, which an empty list
// alone cannot show.
struct ToolSets {
  std::vector<std::string> allowed, disallowed;
  bool allowSeen = false, disallowSeen = false;
};

// Merges every tool key of the block into two lists, since a file may use several spellings at
// once: "tools: Read" plus "allowed-tools: Read, Bash" gives read, bash.
Result<ToolSets> CollectToolSets(const std::vector<std::string>& lines) {
  ToolSets s;
  // Keeps first-seen order and skips repeats, which mapping can create: Edit and MultiEdit both
  // become "edit".
  auto add = [](std::vector<std::string>& to, const std::string& name) {
    if (std::find(to.begin(), to.end(), name) == to.end()) to.push_back(name);
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string key = KeyOf(lines[i]);
    const bool allow = IsToolKey(key), deny = IsDisallowedToolKey(key);
    if (!allow && !deny) continue;
    for (const std::string& tok : SplitTokens(CollectScalar(lines, i))) {
      auto [name, cls] = Classify(tok);
      // Losing an allowed tool only narrows the agent, so unmapped ones vanish silently. Losing an
      // unrecognised disallowed one could widen it, hence the error in the other branch.
      if (allow) {
        if (cls == ToolClass::Mapped) add(s.allowed, name);
      } else if (cls == ToolClass::Unknown) {
        return Errorf("disallowed tool {} has no Pi equivalent; refusing to drop the constraint",
                      Quote(Trim(tok)));
      } else if (cls == ToolClass::Mapped) {
        add(s.disallowed, name);
      }
    }
    (allow ? s.allowSeen : s.disallowSeen) = true;
    while (i + 1 < lines.size() && IsContinuation(lines[i + 1])) ++i;
  }
  return s;
}

// An allow list with nothing left is written as "tools: none", so that "tools: WebFetch" does not
// end up looking like an agent with no list. An empty disallow list forbids nothing and gets no
// line.
std::vector<std::string> RenderToolLines(const ToolSets& s) {
  std::vector<std::string> out;
  if (s.allowSeen)
    out.push_back(s.allowed.empty() ? "tools: none" : "tools: " + strutil::Join(s.allowed, ", "));
  if (s.disallowSeen && !s.disallowed.empty())
    out.push_back("disallowed_tools: " + strutil::Join(s.disallowed, ", "));
  return out;
}

// line is set only when drop is false. omitted holds a kit value that could not be used and stays
// empty for a plain "inherit".
struct ModelLine {
  std::string line;
  std::string omitted;
  bool drop = false;
};

// The line must have the key "model", because the prefix is cut by length. The quote style and
// trailing comment survive: model: "x/y-1"  # fast is taken apart into x/y-1, the quote and " #
// fast", then rebuilt with a single space before the comment.
ModelLine RemapModelLine(const std::string& line) {
  ModelLine out;
  std::string v = Trim(Trim(line).substr(std::string("model:").size()));
  std::string comment;
  // The comment comes off first, as the quote test below needs the closing quote to be the last
  // character.
  if (size_t hash = v.find('#'); hash != std::string::npos) {
    comment = " " + Trim(v.substr(hash));
    v = Trim(v.substr(0, hash));
  }
  std::string quote;
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
    quote = std::string(1, v[0]);
    v = v.substr(1, v.size() - 2);
  }
  PiModel m = RemapPiAgentModel(v);
  // Inheriting is expressed by having no model line at all, so the whole line goes, its comment
  // included.
  if (m.model.empty() || m.model == "inherit") {
    out.drop = true;
    out.omitted = m.omitted;
    return out;
  }
  out.line = "model: " + quote + m.model + quote + comment;
  return out;
}

struct AgentEntry {
  SkillEntry entry;
  std::string name;
  std::string file;
};

// Used for both validation and planning, so the two see the same filtered entries. No export gives
// an empty list, while a single bad entry fails the whole call.
Result<std::vector<AgentEntry>> AgentEntries(const framework::EmitRequest& req) {
  std::vector<AgentEntry> out;
  const kitloader::Value* v = KitExport(req, "agents");
  if (v == nullptr) return out;
  auto [entries, isList] = SkillEntryList(*v);
  if (!isList) return Error::New("pi emitter: agents export must be a list");
  for (SkillEntry& e : entries) {
    const std::string name = AgentEntryName(e.name, e.path);
    // An agent can be disabled by its kit name here, or further down by the stem of its file name;
    // cutting three characters there removes ".md".
    if (IsDisabled(req, "agents", name)) continue;
    if (e.path.back() == '/')
      return Errorf("pi emitter: agents must be individual Markdown files: {}", Quote(e.path));
    auto file = OwnedAgentFileNameFor(req.Kit->Name, name);
    if (!file.ok()) return file.error();
    if (IsDisabled(req, "agents", file->substr(0, file->size() - 3))) continue;
    out.push_back({std::move(e), name, std::move(file).value()});
  }
  return out;
}

struct Compiled {
  std::string data;
  PiAgentModel model;
};

// Takes both texts because the translation may have removed the model line: for "model: opus" only
// raw still shows the kit's tier. A failure here is not an error; the translated text is returned
// with managed left false, and ReconcileModel then leaves it alone.
Compiled CompileModel(const std::string& name, const std::string& raw,
                      const std::string& translated, const framework::EmitRequest& req) {
  Compiled out{translated, {}};
  out.model.key = agentmodel::AgentKey(name);
  out.model.kitTier = agentmodel::FrontmatterValue(raw, "model");
  auto read = agentmodel::ReadFields("pi", translated);
  if (!read.Ok) return out;
  out.model.adapterDefault = read.Fields;
  out.model.desired =
      agentmodel::Compile("pi", out.model.key, out.model.kitTier, read.Fields,
                          req.ModelTierOverrides, req.AgentModelOverrides, std::nullopt);
  auto written = agentmodel::WriteFields("pi", translated, out.model.desired.Model, "");
  if (!written.ok()) {
    // The text was not changed, so the desired fields fall back to what it already contains.
    out.model.desired = out.model.adapterDefault;
    return out;
  }
  out.data = std::move(written).value();
  out.model.managed = true;
  return out;
}

// present is false both for a missing path and for one that is not a regular file.
struct Local {
  std::string data;
  bool present = false;
};

// Lstat does not follow links, so a symlink at the path counts as not present instead of being
// read through. Failures other than "does not exist" are returned.
Result<Local> ReadLocal(const std::string& path) {
  auto info = fsutil::Lstat(path);
  if (!info.ok()) {
    if (fsutil::IsNotExist(info.error())) return Local{};
    return info.error();
  }
  if (!info->IsRegular()) return Local{};
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) return data.error();
  return Local{std::move(data).value(), true};
}

// proven means the text on disk was accepted as earlier output, with or without changed model
// fields. provenHash is filled only then.
struct ModelPlan {
  agentmodel::AgentRecord record;
  bool proven = false;
  std::string provenHash;
};

struct Reconciled {
  std::string data;
  std::optional<ModelPlan> plan;
};

// Decides which model goes into one file, by comparing the copy on disk, the hash recorded for it
// and the fields planned now. Without reconcile state or a managed model, the planned text passes
// through with no plan.
Result<Reconciled> ReconcileModel(const std::string& extension_root, const std::string& agents_root,
                                  const std::string& dest,
                                  const std::map<std::string, std::string>& recorded,
                                  const framework::EmitRequest& req, const PlannedAgentFile& f) {
  Reconciled out{f.data, std::nullopt};
  if (!req.AgentModelReconcile || !f.model.managed) return out;
  const std::string d = pathx::Clean(dest);
  auto local = ReadLocal(d);
  if (!local.ok()) return Errorf("pi emitter: read agent {}: {}", Quote(d), local.error());
  ModelPlan plan;
  std::string hash;
  if (auto it = recorded.find(d); it != recorded.end()) hash = it->second;
  std::optional<agentmodel::Fields> baseline;
  // The disk copy is exactly what was recorded, so its own fields are the baseline. If they cannot
  // be read the file is still proven, only without a baseline.
  if (local->present && !hash.empty() && HashSkillData(local->data) == hash) {
    plan.proven = true;
    if (auto r = agentmodel::ReadFields("pi", local->data); r.Ok) baseline = r.Fields;
  } else if (local->present && !hash.empty()) {
    // The text differs from its recorded hash, perhaps just in the model fields. Each candidate is
    // a set of fields that may have been written before, and the first one OwnedUnderFields
    // accepts becomes the baseline.
    std::vector<agentmodel::Fields> candidates;
    auto base = req.AgentModelReconcile->Base.find(agentmodel::PathKey(d));
    if (base != req.AgentModelReconcile->Base.end()) {
      // A stored baseline is used alone; the planned fields are tried only when there is none.
      candidates.push_back(base->second.Emitted);
    } else {
      candidates = {f.model.desired, f.model.adapterDefault};
    }
    for (const agentmodel::Fields& c : candidates)
      if (agentmodel::OwnedUnderFields("pi", local->data, c.Model, c.ReasoningEffort, hash)) {
        plan.proven = true;
        baseline = c;
        break;
      }
  }
  // Hashes the text as it is now, which in the second case above is not the recorded hash.
  if (plan.proven) plan.provenHash = HashSkillData(local->data);
  agentmodel::AgentFile file;
  file.Kit = req.Kit->Name;
  file.Agent = f.model.key;
  file.Path = agentmodel::AbsPath(d);
  file.KitTier = f.model.kitTier;
  file.AdapterDefault = f.model.adapterDefault;
  file.Desired = f.model.desired;
  plan.record =
      agentmodel::PlanAgent(req.AgentModelReconcile, "pi", local->data, local->present, baseline, file);
  plan.record.Owner = agentmodel::Owner{
      pathx::Clean(agents_root),
      pathx::Join({pathx::Clean(extension_root), kRecordsDir, kNativeHashesFile}), d};
  // The final fields go into the planned text, not the disk copy, so a model choice can carry over
  // but other local edits are not merged.
  auto written =
      agentmodel::WriteFields("pi", f.data, plan.record.Final.Model, plan.record.Final.ReasoningEffort);
  if (written.ok()) {
    out.data = std::move(written).value();
  } else {
    // The text still carries the desired model from CompileModel, and the record has to say the
    // same.
    plan.record.Final = f.model.desired;
    plan.record.Fields = f.model.desired;
  }
  out.plan = std::move(plan);
  return out;
}

// Compares declared names rather than file names, since differently named files can declare the
// same agent. The result is advice only: an unreadable folder or file is skipped, not reported as
// an error.
std::vector<std::string> NameCollisions(const std::string& agents_root,
                                        const std::vector<PlannedAgentFile>& files,
                                        const std::set<std::string>& own) {
  std::vector<std::string> out;
  if (Trim(agents_root).empty() || files.empty()) return out;
  std::map<std::string, std::string> incoming;  // name -> destination
  for (const PlannedAgentFile& f : files) {
    std::string n = ParseAgentFrontmatterName(f.data);
    if (n.empty()) n = f.name;
    // Paths are cleaned on both sides so that the equality test further down compares like with
    // like.
    if (!n.empty()) incoming[n] = pathx::Clean(pathx::Join({agents_root, f.relPath}));
  }
  if (incoming.empty()) return out;
  auto listed = fsutil::ListDirNames(agents_root, {.by_name = true});
  if (!listed.ok()) return out;
  std::vector<std::string> names;
  for (std::string& name : *listed) {
    auto st = fsutil::Lstat(pathx::Join({agents_root, name}));
    if (!st.ok() || st->IsDir() || st->IsSymlink()) continue;
    if (strutil::ToLower(pathx::Ext(name)) == ".md") names.push_back(std::move(name));
  }
  std::set<std::string> reported;
  for (const std::string& name : names) {
    const std::string path = pathx::Join({pathx::Clean(agents_root), name});
    // Files recorded for this extension root are not foreign, so they cannot collide.
    if (own.count(path) != 0) continue;
    auto data = fsutil::ReadFile(path);
    if (!data.ok()) continue;
    const std::string declared = ParseAgentFrontmatterName(*data);
    if (declared.empty()) continue;
    auto hit = incoming.find(declared);
    // Skips names that are not incoming, the very file about to be replaced, and names already
    // reported, which limits the output to one warning per name.
    if (hit == incoming.end() || hit->second == path || reported.count(declared) != 0) continue;
    reported.insert(declared);
    out.push_back(fmt::format(
        "pi emitter: agent name {} is already declared by {}; Pi resolves agents by name, so the "
        "incoming {} may not be selected",
        Quote(declared), path, hit->second));
  }
  return out;
}

}  // namespace

// Accepts by shape, without consulting a model list. "x/y" passes by its slash and "m-4" by its
// dash and letter; "fast" has no separator and "4.1" no letter, so both fail. The alias and
// "claude" tests come first, so a slash does not rescue such a value.
bool LooksLikePiSupportedModelID(const std::string& value) {
  std::string v = Trim(value);
  if (v.empty() || v.find_first_of(" \t") != std::string::npos) return false;
  std::string lower = strutil::ToLower(v);
  if (IsModelAlias(lower) || lower.find("claude") != std::string::npos) return false;
  if (v.find('/') != std::string::npos) return true;
  if (v.find_first_of("-.") == std::string::npos) return false;
  return std::any_of(lower.begin(), lower.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Empty input gives two empty fields, and "inherit" gives no omitted value. Anything unusable
// becomes "inherit" with the trimmed original kept for reporting: "Opus" gives {"inherit",
// "Opus"}.
PiModel RemapPiAgentModel(const std::string& value) {
  std::string v = Trim(value);
  if (v.empty()) return {};
  std::string lower = strutil::ToLower(v);
  if (lower == "inherit") return {"inherit", ""};
  if (IsModelAlias(lower) || lower.find("claude") != std::string::npos) return {"inherit", v};
  if (LooksLikePiSupportedModelID(v)) return {v, ""};
  return {"inherit", v};
}

// Data without front matter comes back unchanged. The only failure is a disallowed tool that
// CollectToolSets refuses.
Result<RemappedAgent> RemapAgentFrontmatter(const std::string& data) {
  RemappedAgent out{data, {}};
  auto block = FrontmatterBlock(data);
  if (!block) return out;
  std::vector<std::string> lines = strutil::Split(block->text, block->eol);
  // Collected before any line is output, because the merged lists are written at the first tool
  // key and must already include the later ones.
  auto tools = CollectToolSets(lines);
  if (!tools.ok()) return tools.error();
  std::vector<std::string> result;
  bool toolsPlaced = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string key = KeyOf(lines[i]);
    if (key == "model") {
      ModelLine m = RemapModelLine(lines[i]);
      if (!m.omitted.empty()) out.omittedModels.push_back(m.omitted);
      if (!m.drop) result.push_back(m.line);
      continue;
    }
    if (IsToolKey(key) || IsDisallowedToolKey(key)) {
      // The first tool key marks where the merged lines go. Later tool keys disappear along with
      // their continuation lines.
      if (!toolsPlaced) {
        for (std::string& l : RenderToolLines(*tools)) result.push_back(std::move(l));
        toolsPlaced = true;
      }
      while (i + 1 < lines.size() && IsContinuation(lines[i + 1])) ++i;
      continue;
    }
    result.push_back(lines[i]);
  }
  std::string joined = strutil::Join(result, block->eol);
  if (joined == block->text && out.omittedModels.empty()) return out;
  // rest already starts with the line ending and closing marker, so nothing goes between it and
  // the joined lines.
  out.data = block->bom + "---" + block->eol + joined + block->rest;
  return out;
}

std::string ParseAgentFrontmatterName(const std::string& data) {
  auto block = FrontmatterBlock(data);
  if (!block) return "";
  for (const std::string& line : strutil::Split(block->text, block->eol)) {
    if (KeyOf(line) != "name") continue;
    // 5 is the length of "name:". The first such line decides, even if its value is empty.
    return TrimChars(Trim(line.substr(5)), "\"'");
  }
  return "";
}

// An explicit name wins. Otherwise the last path element loses its final extension:
// "agents/review.md" gives "review" and "a.b.md" gives "a.b".
std::string AgentEntryName(const std::string& name, const std::string& path) {
  if (!name.empty()) return name;
  std::string p = path;
  if (!p.empty() && p.back() == '/') p.pop_back();
  std::string base = pathx::Base(p);
  if (size_t dot = base.rfind('.'); dot != std::string::npos) base = base.substr(0, dot);
  return base;
}

// Disabled agents still count here, so true does not promise that any file will be planned.
bool HasAgentsExport(const framework::EmitRequest& req) {
  const kitloader::Value* v = KitExport(req, "agents");
  return v != nullptr && !SkillEntryList(*v).first.empty();
}

// Different names can lead to the same file, and the later one would replace the earlier, so the
// clash is refused with both names shown.
Error ValidateAgentEntries(const framework::EmitRequest& req) {
  auto entries = AgentEntries(req);
  if (!entries.ok()) return entries.error();
  std::map<std::string, std::string> taken;  // file -> agent name
  for (const AgentEntry& a : *entries) {
    auto [it, inserted] = taken.emplace(a.file, a.name);
    if (!inserted)
      return Errorf("pi emitter: agents {} and {} both resolve to {}", Quote(it->second),
                    Quote(a.name), Quote(a.file));
  }
  return {};
}

Result<std::vector<PlannedAgentFile>> PrepareProjectAgentFiles(const ctx::Context& ctx,
                                                               const framework::EmitRequest& req) {
  if (Error e = ctx.Err()) return e;
  std::vector<PlannedAgentFile> out;
  const kitloader::Value* v = KitExport(req, "agents");
  // A malformed export yields an empty plan here; ValidateAgentEntries is the one that reports it
  // as an error.
  if (v == nullptr || !v->is_list()) return out;
  auto entries = AgentEntries(req);
  if (!entries.ok()) return entries.error();
  for (const AgentEntry& a : *entries) {
    auto raw = ReadSkillFromChain(ctx, a.entry.path, req);
    if (!raw.ok()) return Errorf("pi emitter: read agent {}: {}", Quote(a.entry.path), raw.error());
    auto remapped = RemapAgentFrontmatter(*raw);
    if (!remapped.ok())
      return Errorf("pi emitter: project agent {}: {}", Quote(a.name), remapped.error());
    Compiled c = CompileModel(a.name, *raw, remapped->data, req);
    PlannedAgentFile f{a.file, std::move(c.data), a.name, "", std::move(c.model)};
    // The omission is noted only if no model took its place. When the desired fields name one, the
    // kit's dropped value no longer matters.
    if (!remapped->omittedModels.empty() && agentmodel::Canonical(f.model.desired).Model.empty())
      f.omittedModel = remapped->omittedModels.front();
    out.push_back(std::move(f));
  }
  // Makes the order of writes and warnings depend on file names instead of the order of the
  // export.
  std::sort(out.begin(), out.end(), [](const PlannedAgentFile& a, const PlannedAgentFile& b) {
    return a.relPath < b.relPath;
  });
  return out;
}

std::vector<std::string> UnusableValueWarnings(const framework::EmitRequest& req) {
  agentmodel::Policy configured;
  if (req.ModelTierOverrides) configured.Tiers = *req.ModelTierOverrides;
  if (req.AgentModelOverrides)
    for (const auto& [agent, o] : *req.AgentModelOverrides)
      configured.Agents[agent] = {o.Model, o.ReasoningEffort};
  return agentmodel::UnusableValueWarnings("pi", configured);
}

// Expects the plan from PrepareProjectAgentFiles. An error at one file ends the loop, with the
// files before it already handed to the writer.
Result<AgentsResult> EmitProjectAgents(const ctx::Context& ctx, const std::string& extension_root,
                                       const std::string& anchor, const std::string& agents_root,
                                       const framework::EmitRequest& req,
                                       const std::vector<PlannedAgentFile>& files,
                                       ManagedWriteOutcomes& outcomes) {
  if (Error e = ctx.Err()) return e;
  AgentsResult out;
  if (files.empty()) return out;
  // Both roots are checked before anything beneath them is read or written.
  for (const std::string& p : {extension_root, agents_root})
    if (Error e = RejectForeignCodingAgentPath(p, AuthorizedProfile(req.Global, anchor)))
      return Errorf("pi emitter: {}", e);
  if (Error e = ValidateCategoryPath(Category::Agents, anchor, agents_root, agents_root)) return e;
  const std::string& kit = req.Kit->Name;
  // If no record can be read the set is empty, and no file is then presumed to be this extension's
  // own.
  const std::set<std::string> own =
      ReadNativeSkillPathSet(extension_root).value_or(std::set<std::string>());
  const ProfileGuard guard(AuthorizedProfile(req.Global, anchor));
  auto siblings = ReadSiblingNativeIndexClaims(extension_root, [&](const std::string& p) {
    return ValidateOwnedAgentPath(p, agents_root, anchor, kit, guard);
  });
  if (!siblings.ok()) return siblings.error();
  // Runs before the loop, so the folder is compared as it stood before this call wrote to it.
  out.warnings = NameCollisions(agents_root, files, own);
  const std::map<std::string, std::string> recorded =
      ReadNativeSkillHashes(extension_root).value_or(std::map<std::string, std::string>());
  const std::map<std::string, std::string> owned = ReadOwnedNativeHashes(extension_root);
  for (const PlannedAgentFile& f : files) {
    const std::string dest = pathx::Join({agents_root, f.relPath});
    if (Error e = ValidateCategoryPath(Category::Agents, anchor, agents_root, dest)) return e;
    if (Error e = ValidateOwnedProjectAgentName(dest, agents_root, anchor, kit, guard))
      return Errorf("pi emitter: {}", e);
    auto rec = ReconcileModel(extension_root, agents_root, dest, recorded, req, f);
    if (!rec.ok()) return rec.error();
    ManagedWriteOptions opts;
    opts.force = req.Force;
    // The force flag alone does not authorise destruction; both request flags must be set.
    opts.destructiveForceAuthorized = req.Force && req.DestructiveForceAuthorized;
    // Tells the writer which current content ReconcileModel accepted, even where a changed model
    // makes it differ from the recorded hash.
    if (rec->plan && rec->plan->proven) opts.provenHash = rec->plan->provenHash;
    if (auto it = owned.find(dest); it != owned.end()) opts.ownedHash = it->second;
    opts.siblingClaims = *siblings;
    auto r = WriteManagedProjectFile(ctx, anchor, agents_root, dest, rec->data, opts);
    if (!r.ok()) return r.error();
    // A yielded file keeps its model record, but marked as not materialized and without an owner.
    // It is neither claimed nor listed as preserved.
    if (*r == ManagedWriteResult::Yielded) {
      if (rec->plan) {
        agentmodel::AgentRecord record = rec->plan->record;
        record.Materialized = false;
        record.Owner.reset();
        out.records.push_back(std::move(record));
      }
      outcomes.Yield(dest);
      continue;
    }
    bool claimed = false;
    if (*r == ManagedWriteResult::Preserved) {
      outcomes.Preserve(dest, opts.ownedHash);
    } else if (*r == ManagedWriteResult::Written) {
      claimed = true;
    } else {
      // Nothing was written, so a claim needs other grounds: the path is already recorded here, or
      // a sibling index claims it with the hash of this same content.
      auto claim = siblings->find(dest);
      claimed = own.count(dest) != 0 ||
                (claim != siblings->end() && claim->second.count(HashSkillData(rec->data)) != 0);
    }
    if (rec->plan) {
      agentmodel::AgentRecord record = rec->plan->record;
      record.Materialized = claimed;
      if (!claimed) record.Owner.reset();
      // An overwrite is worth a warning only if the file was claimed; otherwise the planned change
      // never became this kit's.
      if (record.Materialized && record.Overwrote)
        out.warnings.push_back(agentmodel::OverwriteWarning(record, "pi"));
      if (std::string w = agentmodel::KeptDriftWarning(record, "pi"); !w.empty())
        out.warnings.push_back(w);
      out.records.push_back(std::move(record));
    }
    // Counts real writes only, so a file can be claimed below without raising the number.
    if (*r == ManagedWriteResult::Written) ++out.files.filesWritten;
    if (claimed) {
      out.files.Claim(dest, rec->data);
    } else {
      out.files.preservedPaths.push_back(dest);
    }
  }
  return out;
}

}  // namespace zv::pi

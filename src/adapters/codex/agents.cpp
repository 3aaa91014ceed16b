/*
 * Turns a kit's agents into Codex role files under agents/ and registers them as [agents.<slug>]
 * tables in config.toml. WriteAgentEntries reads each source, picks a model and effort, renders
 * and checks the TOML, writes the file, and only then passes the collected tables to
 * MergeConfigToml. The merge replaces the kit's own fenced block, prunes tables whose agent file
 * is gone, and leaves out entries that would clash with existing ones. Edits to config.toml work
 * on classified lines, and a removal of dangling tables is confirmed by decoding the text before
 * and after it.
 */
#include "adapters/codex/agents.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include "adapters/agentmodel/models.h"
#include "adapters/codex/agentlimits.h"
#include "adapters/codex/configtoml.h"
#include "adapters/codex/installable.h"
#include "adapters/codex/outputs.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/nativeownership.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "install/agentmodel/vocabulary.h"
#include "install/harnessconfig/codex_toml.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/winnames.h"

namespace zv::codex {
namespace {

using harnessconfig::CodexTOMLLine;
using harnessconfig::TOMLKeyPath;
using harnessconfig::TOMLTable;
using harnessconfig::TOMLValue;
using strutil::Quote;

// Blocks between these markers are stripped on each merge, but new blocks are written only with
// the per-kit fences.
constexpr std::string_view kLegacyAgentsStart = "# --- qm-managed-agents-start ---";
constexpr std::string_view kLegacyAgentsEnd = "# --- qm-managed-agents-end ---";

// Guards the function slot below. LoginMode calls the function with the lock held and the mutex is
// not recursive, so an installed function must not call SwapCodexLoginMode or anything that asks
// for the login mode again.
std::mutex g_login_mu;
CodexLoginModeFunc& LoginModeFunc() {
  static CodexLoginModeFunc f = [] { return CodexAuthMode(ResolveCodexHomeOrDefault()); };
  return f;
}

std::string LoginMode() {
  std::lock_guard<std::mutex> lock(g_login_mu);
  return LoginModeFunc()();
}

// Falls back to the file name without its last extension: "agents/code.review.md" gives
// "code.review". The result may be empty, as for ".md", so callers check the key made from it.
std::string AgentName(const EntryItem& e) {
  if (!e.Name.empty()) return e.Name;
  std::string base = e.Path;
  size_t slash = base.find_last_of("/\\");
  if (slash != std::string::npos) base = base.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base = base.substr(0, dot);
  return base;
}

struct OwnedRead {
  std::string Data;
  // False when the text came from the kit this one extends; CodexDefaultRuntimeFor gives such an
  // agent different defaults.
  bool KitOwned = true;
};

Result<OwnedRead> ReadFromChainOwned(const ctx::Context& ctx, const framework::EmitRequest& req,
                                     const std::string& path) {
  // Any failure to read from the kit itself leads to the parent, provided its name validates. When
  // the parent fails too, the kit's own error is returned, as that is the kit being installed.
  auto own = req.Source->Read(ctx, kitsource::KitID(req.Kit->Name), path);
  if (own.ok()) return OwnedRead{std::move(own).value(), true};
  if (!req.Kit->Extends.empty() && !kitsource::KitID(req.Kit->Extends).Validate()) {
    auto parent = req.Source->Read(ctx, kitsource::KitID(req.Kit->Extends), path);
    if (parent.ok()) return OwnedRead{std::move(parent).value(), false};
  }
  return own.error();
}

// A one-line basic string of an agent's instructions: a leading byte order
// mark is dropped and NUL bytes become spaces, the rest is escaped as TOML
// asks (never Go's escapes, which TOML does not read).
std::string BasicInstructions(std::string_view s) {
  if (strutil::HasPrefix(s, "\xEF\xBB\xBF")) s.remove_prefix(3);
  std::string text(s);
  std::replace(text.begin(), text.end(), '\0', ' ');
  return harnessconfig::QuoteTOMLBasicString(text);
}

// Whether text may stand inside ''' ... ''' as it is: no ''' of its own,
// valid UTF-8, and no control character other than a tab, a line feed and
// a carriage return that ends a line.
bool FitsMultilineLiteral(std::string_view s) {
  if (s.find("'''") != std::string_view::npos) return false;
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const size_t n = strutil::DecodeRune(s.substr(i), &cp);
    if (n == 0) return false;
    if (cp == '\r') {
      if (i + 1 >= s.size() || s[i + 1] != '\n') return false;
    } else if ((cp < 0x20 && cp != '\t' && cp != '\n') || cp == 0x7f) {
      return false;
    }
    i += n;
  }
  return true;
}

// Exactly two key parts are needed: [agents.planner] counts, while [agents] and
// [agents.planner.env] do not.
bool IsAgentHeader(const CodexTOMLLine& c) {
  return c.Table && c.Key.size() == 2 && c.Key[0] == "agents" && !c.Key[1].empty();
}

// The two vectors run in parallel: classes[i] describes lines[i]. Splitting at line feeds means
// that joining the same lines again gives back the exact text.
struct Classified {
  std::vector<std::string> lines;
  std::vector<CodexTOMLLine> classes;
};

Classified Classify(const std::string& text) {
  Classified c;
  c.lines = strutil::Split(text, "\n");
  c.classes = harnessconfig::ClassifyCodexTOMLLines(c.lines);
  return c;
}

// The config_file value of a line "config_file = ...".
std::string TomlConfigFileValue(const std::string& line) {
  std::optional<TOMLKeyPath> key = harnessconfig::CodexTOMLAssignmentKey(line);
  if (!key || *key != TOMLKeyPath{"config_file"}) return "";
  // Decoding the single line as a small document leaves quoting, escapes and trailing comments to
  // the TOML reader. A value that is not a string, or that does not end on this line, gives "".
  auto doc = harnessconfig::DecodeCodexTOML(strutil::TrimSpace(line));
  if (!doc.ok()) return "";
  auto it = doc->find("config_file");
  if (it == doc->end() || !it->second.AsString()) return "";
  return *it->second.AsString();
}

std::string ExtractAgentConfigFile(const std::string& slug, const Classified& c) {
  bool in_table = false;
  for (size_t i = 0; i < c.lines.size(); ++i) {
    const CodexTOMLLine& k = c.classes[i];
    // An array table or a fence line ends the table being read, just as another header does, so a
    // config_file further down is not credited to this slug.
    if (k.Array || k.Fence) {
      if (in_table) break;
      continue;
    }
    if (k.Table) {
      if (IsAgentHeader(k) && k.Key[1] == slug) {
        in_table = true;
      } else if (in_table) {
        break;
      }
      continue;
    }
    // Continuation lines belong to a value begun earlier. Without this test, text inside a
    // multi-line string that looks like a config_file line would be taken for the setting.
    if (in_table && !k.Continuation) {
      std::string v = TomlConfigFileValue(c.lines[i]);
      if (!v.empty()) return v;
    }
  }
  return "";
}

// The text comparison comes first and needs no folder on disk. The second one resolves links, so
// two spellings of one folder match, but it needs both folders to exist.
bool SameDirectory(const std::string& a, const std::string& b) {
  if (fsutil::EqualFoldWindowsName(pathx::Clean(a), pathx::Clean(b))) return true;
  std::error_code ea, eb;
  auto ra = std::filesystem::canonical(a, ea);
  auto rb = std::filesystem::canonical(b, eb);
  return !ea && !eb && fsutil::EqualFoldWindowsName(ra.string(), rb.string());
}

// Tells a path Zolvane would have written for this slug from one the user chose. It accepts
// "agents/<slug>.toml" or the same file spelled as an absolute path below dir, with backslashes
// read as slashes. The limit on the slug's characters keeps separators and dots out of the path
// built from it.
bool IsZolvaneManagedPath(const std::string& value, const std::string& slug,
                          const std::string& dir) {
  if (slug.empty()) return false;
  for (char c : slug)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  const std::string rel = "agents/" + slug + ".toml";
  const std::string p = pathx::Clean(strutil::ReplaceAll(value, "\\", "/"));
  if (p == rel) return true;
  if (!pathx::IsAbs(p) || !strutil::HasSuffix(p, "/" + rel)) return false;
  // Cuts "/" and rel off the end. For "/h/.codex/agents/planner.toml", 29 characters with a rel of
  // 19, the first 9 remain: "/h/.codex".
  return SameDirectory(p.substr(0, p.size() - rel.size() - 1), dir);
}

bool IsDanglingManagedAgentFile(const std::string& slug, const std::string& value,
                                const std::string& dir) {
  if (!IsZolvaneManagedPath(value, slug, dir)) return false;
  std::string p = pathx::Clean(strutil::ReplaceAll(value, "\\", "/"));
  if (!pathx::IsAbs(p)) p = pathx::Join({dir, p});
  return !fsutil::Stat(p).ok();
}

TOMLTable* AgentsTable(TOMLTable& doc) {
  auto it = doc.find("agents");
  return it == doc.end() ? nullptr : it->second.AsTable();
}

// Proves that a line-based removal changed nothing else: both texts are decoded, the slugs are
// taken out of both, and the remainders must be equal. Text that does not decode fails the proof.
bool RemovesOnlyAgentTables(const std::string& before, const std::string& after,
                            const std::vector<std::string>& slugs,
                            const std::function<bool(const std::string&, const std::string&)>& test) {
  auto b = harnessconfig::DecodeCodexTOML(before);
  auto a = harnessconfig::DecodeCodexTOML(after);
  if (!b.ok() || !a.ok()) return false;
  TOMLTable bd = *b;
  TOMLTable ad = *a;
  TOMLTable* bagents = AgentsTable(bd);
  // Each slug must be a real table in the old document, with a decoded config_file that passes the
  // caller's test. This checks the line scan's finding against what the TOML reader sees.
  for (const std::string& slug : slugs) {
    if (!bagents) return false;
    auto t = bagents->find(slug);
    if (t == bagents->end() || !t->second.AsTable()) return false;
    auto cf = t->second.AsTable()->find("config_file");
    if (cf == t->second.AsTable()->end() || !cf->second.AsString() ||
        cf->second.AsString()->empty() || !test(slug, *cf->second.AsString()))
      return false;
    bagents->erase(t);
  }
  if (TOMLTable* aagents = AgentsTable(ad)) {
    // A subtable such as [agents.x.env] is not dropped with its parent's lines, so slug x can
    // still be present afterwards. That is accepted as long as config_file is gone, and the rest
    // is taken out here to match the old side.
    for (const std::string& slug : slugs) {
      auto t = aagents->find(slug);
      if (t == aagents->end()) continue;
      if (const TOMLTable* tt = t->second.AsTable(); tt && tt->count("config_file")) return false;
      aagents->erase(t);
    }
  }
  // Once its last agent is gone, the old document still holds an empty agents table where the new
  // one may have none. Dropping empty ones on both sides keeps that from counting as a difference.
  for (TOMLTable* d : {&bd, &ad})
    if (TOMLTable* ag = AgentsTable(*d); ag && ag->empty()) d->erase("agents");
  return harnessconfig::TOMLTablesEqual(bd, ad);
}

std::string AgentConfigEntrySlug(const std::string& table) {
  for (const std::string& line : strutil::Split(table, "\n")) {
    CodexTOMLLine c = harnessconfig::ClassifyCodexTOMLHeader(line);
    if (IsAgentHeader(c)) return c.Key[1];
  }
  return "";
}

std::set<std::string> CollectAgentConfigTables(const Classified& c) {
  std::set<std::string> slugs;
  for (const CodexTOMLLine& k : c.classes)
    if (IsAgentHeader(k)) slugs.insert(k.Key[1]);
  return slugs;
}

// True when an existing entry already points at a file with exactly the bytes rendered now, so
// that leaving ours out loses nothing. The size is compared first, which saves reading a file that
// cannot match.
bool IsEquivalentAgentDeferral(const std::string& rendered, const std::string& value,
                               const std::string& dir) {
  if (rendered.empty() || value.empty() || dir.empty()) return false;
  std::string p = value;
  if (!pathx::IsAbs(p)) p = pathx::Join({dir, p});
  auto info = fsutil::Stat(p);
  if (!info.ok() || !info->IsRegular() || info->size != static_cast<int64_t>(rendered.size()))
    return false;
  auto data = fsutil::ReadFile(p);
  return data.ok() && *data == rendered;
}

std::vector<std::string> WithoutAgentConfigEntries(const std::vector<std::string>& tables,
                                                   const std::vector<std::string>& slugs) {
  std::vector<std::string> out;
  for (const std::string& t : tables)
    if (std::find(slugs.begin(), slugs.end(), AgentConfigEntrySlug(t)) == slugs.end())
      out.push_back(t);
  return out;
}

}  // namespace

// The kit's name is part of the fence, so a kit can replace its own block while those of other
// kits stay as they are.
std::string AgentsStartFence(const std::string& kit) {
  return "# --- zv-managed-agents-" + kit + "-start ---";
}
std::string AgentsEndFence(const std::string& kit) {
  return "# --- zv-managed-agents-" + kit + "-end ---";
}

// Returns the function that was installed before, so the caller can put it back.
CodexLoginModeFunc SwapCodexLoginMode(CodexLoginModeFunc f) {
  std::lock_guard<std::mutex> lock(g_login_mu);
  std::swap(LoginModeFunc(), f);
  return f;
}

// Looked up by agent key; each value is a model and an effort. An empty effort means that no
// model_reasoning_effort line is written.
const std::map<std::string, CodexAgentRuntime>& CodexDefaultAgentRuntimes() {
  static const std::map<std::string, CodexAgentRuntime> table = {
      {"explore", {"gpt-5.4-mini", ""}},
      {"git-manager", {"gpt-5.4-mini", ""}},
      {"fullstack-developer", {"gpt-5.6-luna", "max"}},
      {"ui-ux-designer", {"gpt-5.6-luna", "max"}},
      {"project-manager", {"gpt-5.6-luna", "high"}},
      {"researcher", {"gpt-5.6-luna", "high"}},
      {"docs-manager", {"gpt-5.6-luna", "high"}},
      {"journal-writer", {"gpt-5.6-luna", "high"}},
      {"planner", {"gpt-6.2-sol", "medium"}},
      {"brainstormer", {"gpt-6.2-sol", "medium"}},
      {"code-reviewer", {"gpt-6.2-sol", "medium"}},
      {"code-simplifier", {"gpt-6.2-sol", "medium"}},
      {"debugger", {"gpt-6.2-sol", "medium"}},
      {"tester", {"gpt-6.2-sol", "medium"}},
      {"orindel", {"gpt-6-astra", "low"}},
      {"advisor", {"gpt-6-astra", "low"}},
  };
  return table;
}

// Blanks and case are ignored, so " Opus " gives "gpt-6.2-sol". A tier not listed here, or none,
// gives an empty runtime, and the role file then has no model line.
CodexAgentRuntime CodexRuntimeForTier(std::string_view tier) {
  const std::string t = strutil::ToLower(strutil::TrimSpace(tier));
  if (t == "opus" || t == "fable" || t == "sonnet") return {"gpt-6.2-sol", ""};
  if (t == "haiku") return {"gpt-5.4-mini", ""};
  return {};
}

CodexAgentRuntime WithCodexLoginModel(CodexAgentRuntime r) {
  // The login mode is asked for only when the model needs an API key. Without that login the
  // effort is dropped together with the model, since it was chosen for that model.
  if (!CodexModelRequiresAPIKey(r.Model) || LoginMode() == "apikey") return r;
  return {};
}

CodexAgentRuntime CodexDefaultRuntimeFor(const std::string& kit, bool kit_owned,
                                         const std::string& key, std::string_view source) {
  // The first rule that fits wins: this kit rule, then the table by key, then the tier in the
  // front matter. The kit rule covers only agents the kit ships itself, not those read from its
  // parent, and it skips the login check.
  if (kit == "velcana" && kit_owned) return {"gpt-5.6-luna", "max"};
  auto it = CodexDefaultAgentRuntimes().find(key);
  if (it != CodexDefaultAgentRuntimes().end()) return WithCodexLoginModel(it->second);
  return WithCodexLoginModel(CodexRuntimeForTier(agentmodel::FrontmatterValue(source, "model")));
}

// Starts from the default and lets each later setting replace the earlier one: the tier override,
// then the agent's own model, then its effort. An unusable setting adds a warning and leaves the
// value reached so far.
CodexAgentRuntime CodexAgentRuntimeFor(
    const std::string& kit, bool kit_owned, const std::string& key, std::string_view source,
    const std::optional<std::map<std::string, std::string>>& tier_overrides,
    const std::string& model, const std::string& effort, std::vector<std::string>* warnings) {
  CodexAgentRuntime r = CodexDefaultRuntimeFor(kit, kit_owned, key, source);
  auto apply_model = [&](const std::string& value, const std::string& warn_key) {
    std::string m(strutil::TrimSpace(value));
    // Only the model is cleared here. A default effort may remain in r, but RenderAgentToml writes
    // an effort only beside a model, so it does not reach the file.
    if (m == "inherit") {
      r.Model.clear();
      return;
    }
    if (Error e = agentmodel::ValidateModel("codex", value)) {
      warnings->push_back(fmt::format("config agent_models.codex.{} = {} is unusable ({}); ignoring it",
                                      warn_key, Quote(value), e.Message()));
      return;
    }
    r.Model = m;
  };
  const std::string tier = strutil::ToLower(strutil::TrimSpace(agentmodel::FrontmatterValue(source, "model")));
  // The override map is looked up with the tier from the front matter, and its value is used only
  // if that tier is one of the known capability tiers. A source that names some specific model is
  // therefore not changed by a map key that happens to match it.
  if (tier_overrides) {
    auto it = tier_overrides->find(tier);
    const auto& tiers = agentmodel::CapabilityTiers();
    if (it != tier_overrides->end() && std::find(tiers.begin(), tiers.end(), tier) != tiers.end())
      apply_model(it->second, tier);
  }
  if (!model.empty()) apply_model(model, "agents." + key + ".model");
  // Judged last, because it depends on the model that came out above. With "high" configured, an
  // agent that has a model gets that effort, while one left without a model gets a warning
  // instead.
  if (!effort.empty()) {
    const std::string warn_key = "agents." + key + ".reasoning_effort";
    if (Error e = agentmodel::ValidateReasoningEffort(effort)) {
      warnings->push_back(fmt::format("config agent_models.codex.{} = {} is unusable ({}); ignoring it",
                                      warn_key, Quote(effort), e.Message()));
    } else if (!r.Model.empty()) {
      r.Effort = effort;
    } else {
      warnings->push_back(fmt::format(
          "config agent_models.codex.{} is ignored: agent {} resolves to no model, and an effort "
          "is never emitted without one",
          warn_key, Quote(key)));
    }
  }
  return r;
}

namespace {

// The body after the front matter's closing line; without front matter the
// whole text.
std::string_view AgentBody(std::string_view text) {
  // Front matter counts only when the very first line is exactly three dashes, and the line ending
  // found there sets how much is skipped: 4 bytes with a line feed, 5 with CRLF.
  std::string_view lb = strutil::HasPrefix(text, "---\r\n") ? "\r\n"
                        : strutil::HasPrefix(text, "---\n")  ? "\n"
                                                             : "";
  if (lb.empty()) return text;
  std::string_view rest = text.substr(3 + lb.size());
  for (size_t pos = 0; pos <= rest.size();) {
    size_t nl = rest.find('\n', pos);
    std::string_view line =
        rest.substr(pos, nl == std::string_view::npos ? rest.size() - pos : nl - pos);
    // For "---\nname: a\n---\nHi", rest starts at "name"; the closing line is found at offset 8,
    // its line feed at 11, and the body is "Hi". When the closing line ends the text, the body is
    // empty.
    if (strutil::TrimSpace(line) == "---")
      return nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // No closing line was found, so the opening dashes were not front matter and the text is kept
  // whole.
  return text;
}

}  // namespace

std::string AgentDescription(std::string_view source, const std::string& fallback) {
  std::string d(strutil::TrimSpace(agentmodel::FrontmatterValue(source, "description")));
  return d.empty() ? fallback : d;
}

// The order of the parts is fixed by TOML: top-level settings have to come before the first table
// header, so the limit tables are added last. The description falls back to the agent's name, then
// to its key.
std::string RenderAgentToml(const std::string& key, const std::string& name,
                            std::string_view source, const std::string& model,
                            const std::string& effort) {
  using harnessconfig::QuoteTOMLBasicString;
  const std::string_view body = AgentBody(source);
  std::string out;
  // The tool limits of the kit's front matter are no Codex setting; the
  // agent runtime reads them from these comment lines when it runs the
  // agent.
  for (const char* limit : {"tools", "disallowedTools"}) {
    std::string v(strutil::TrimSpace(agentmodel::FrontmatterValue(source, limit)));
    // A value with a line break would run past its comment line, and the remainder would be read
    // as TOML, so it is left out.
    if (!v.empty() && v.find_first_of("\r\n") == std::string::npos)
      out += std::string("# ") + limit + ": " + v + "\n";
  }
  out += "name = " + QuoteTOMLBasicString(key) + "\n";
  out += "description = " +
         QuoteTOMLBasicString(AgentDescription(source, name.empty() ? key : name)) + "\n";
  if (!model.empty()) {
    out += "model = " + QuoteTOMLBasicString(model) + "\n";
    if (!effort.empty()) out += "model_reasoning_effort = " + QuoteTOMLBasicString(effort) + "\n";
  }
  // TOML drops the line feed right after the opening quotes, but the one after the body becomes
  // part of the value. That second one also keeps a body ending in an apostrophe from running into
  // the closing quotes.
  if (FitsMultilineLiteral(body)) {
    out += "developer_instructions = '''\n" + std::string(body) + "\n'''\n";
  } else {
    out += "developer_instructions = " + BasicInstructions(body) + "\n";
  }
  // What of those limits a role file can hold, as settings after the
  // instructions (tables close the top level).
  out += CodexAgentLimitTables(CodexAgentLimitsFor(source));
  return out;
}

// Works in two steps: a pass over the lines leaves out the tables that look dangling, then
// RemovesOnlyAgentTables confirms the result. The text is never partly pruned, so callers see
// either Pruned or Kept filled, with the slugs sorted.
PrunedAgents PruneDanglingAgentEntries(const std::string& text, const std::string& dir) {
  Classified c = Classify(text);
  std::vector<std::string> kept;
  std::vector<std::string> slugs;
  // While set, lines are left out up to the next header, array table or fence. With "[agents.x]",
  // its config_file line and "[other]", the first two go if the file is missing, and "[other]"
  // ends the gap and stays. Ending at a fence keeps the markers of managed blocks whole.
  bool dropping = false;
  for (size_t i = 0; i < c.lines.size(); ++i) {
    const CodexTOMLLine& k = c.classes[i];
    if (k.Array || k.Fence) {
      dropping = false;
    } else if (k.Table) {
      dropping = false;
      if (IsAgentHeader(k)) {
        std::string value = ExtractAgentConfigFile(k.Key[1], c);
        if (!value.empty() && IsDanglingManagedAgentFile(k.Key[1], value, dir)) {
          slugs.push_back(k.Key[1]);
          dropping = true;
          continue;
        }
      }
    } else if (dropping) {
      continue;
    }
    kept.push_back(c.lines[i]);
  }
  if (slugs.empty()) return {text, {}, {}};
  std::sort(slugs.begin(), slugs.end());
  std::string next = strutil::Join(kept, "\n");
  auto dangling = [&](const std::string& slug, const std::string& value) {
    return IsDanglingManagedAgentFile(slug, value, dir);
  };
  if (RemovesOnlyAgentTables(text, next, slugs, dangling)) return {next, slugs, {}};
  // One doubtful table holds back the whole removal: the original text is returned and all the
  // slugs are reported as Kept.
  return {text, {}, slugs};
}

FilteredTables FilterConflictingAgentConfigEntries(const std::vector<std::string>& tables,
                                                   const std::string& text,
                                                   const std::string& dir,
                                                   const std::map<std::string, std::string>& rendered) {
  FilteredTables out;
  if (tables.empty()) return out;
  Classified c = Classify(text);
  std::set<std::string> existing = CollectAgentConfigTables(c);
  if (existing.empty()) {
    out.Tables = tables;
    return out;
  }
  // A table whose slug is not in the file goes through. TOML lets a table be defined only once, so
  // one already present is not added again: it is skipped with a notice when its agent file equals
  // ours, and reported as a conflict when it does not.
  for (const std::string& t : tables) {
    const std::string slug = AgentConfigEntrySlug(t);
    if (slug.empty() || !existing.count(slug)) {
      out.Tables.push_back(t);
      continue;
    }
    const std::string value = ExtractAgentConfigFile(slug, c);
    if (!value.empty() && IsDanglingManagedAgentFile(slug, value, dir)) {
      out.Tables.push_back(t);
      continue;
    }
    auto r = rendered.find(slug);
    if (r != rendered.end() && IsEquivalentAgentDeferral(r->second, value, dir)) {
      out.Skipped.push_back(slug);
    } else {
      out.Conflicting.push_back(slug);
    }
  }
  std::sort(out.Skipped.begin(), out.Skipped.end());
  std::sort(out.Conflicting.begin(), out.Conflicting.end());
  return out;
}

std::string FormatSkippedAgentConfigNotice(const std::vector<std::string>& slugs) {
  if (slugs.size() == 1)
    return fmt::format(
        "codex emitter: preserved existing [agents.{}] config entry; skipped duplicate Zolvane "
        "registry entry",
        slugs[0]);
  return fmt::format(
      "codex emitter: preserved existing config entries for {} agents; skipped duplicate Zolvane "
      "registry entries: {}",
      slugs.size(), strutil::Join(slugs, ", "));
}

std::string FormatConflictingAgentConfigWarning(const std::vector<std::string>& slugs) {
  const bool one = slugs.size() == 1;
  return fmt::format(
      "codex emitter: preserved existing [agents.<slug>] config {} for {} agent(s) that {} not "
      "bind this kit's agent file: {}; the Zolvane agent stays inactive until the existing {} is "
      "removed or repointed",
      one ? "entry" : "entries", slugs.size(), one ? "does" : "do", strutil::Join(slugs, ", "),
      one ? "entry" : "entries");
}

std::string FormatKeptDanglingAgentConfigWarning(const std::vector<std::string>& slugs) {
  const bool one = slugs.size() == 1;
  return fmt::format(
      "codex emitter: left {} dangling Zolvane [agents.<slug>] config entr{} in place because "
      "config.toml could not be rewritten without touching other settings: {}; {} to a missing "
      "agent file, so remove {} by hand",
      slugs.size(), one ? "y" : "ies", strutil::Join(slugs, ", "), one ? "it points" : "they point",
      one ? "it" : "them");
}

// Works on the text in memory and writes once at the end, so an error on the way leaves
// config.toml as it was. The kit's old block must go before the filter runs, or its own earlier
// entries would be taken for existing user entries.
Result<ConfigMergeResult> MergeConfigToml(const ctx::Context& ctx, const std::string& codex_root,
                                          const std::string& kit,
                                          const std::vector<std::string>& tables_in,
                                          const std::map<std::string, std::string>& rendered) {
  ConfigMergeResult out;
  const std::string path = pathx::Join({codex_root, "config.toml"});
  if (Error e = MakeCodexManagedParent(codex_root, path, 0750))
    return Errorf("codex emitter: mkdir for config.toml: {}", e);
  auto current = fsutil::ReadFile(path);
  // A file that is there but cannot be read is not an empty one: rewriting
  // it would drop the user's settings.
  if (!current.ok() && !fsutil::IsNotExist(current.error()))
    return Errorf("codex emitter: read config.toml: {}", current.error());
  std::string text = current.ok() ? *current : std::string();
  ZV_TRY_STATUS(CheckUserConfigToml(path, text));
  text = StripFencedBlock(text, kLegacyAgentsStart, kLegacyAgentsEnd).first;
  text = StripFencedBlock(text, AgentsStartFence(kit), AgentsEndFence(kit)).first;
  std::vector<std::string> tables = tables_in;
  PrunedAgents pruned = PruneDanglingAgentEntries(text, codex_root);
  text = pruned.Text;
  if (!pruned.Kept.empty()) {
    // These tables are still in the text, so new ones with the same header would define them twice
    // and make the file invalid.
    tables = WithoutAgentConfigEntries(tables, pruned.Kept);
    out.Warnings.push_back(FormatKeptDanglingAgentConfigWarning(pruned.Kept));
  }
  text = NormalizeManagedFeatureHooks(text, false);
  // Checked after the edits above and before the new block is added, so an error here concerns
  // what was already in the file. Blank text, as for a new file, has nothing to check.
  if (!strutil::TrimSpace(text).empty()) {
    if (Error e = ValidateConfigTomlBytes(path, text))
      return Errorf("codex emitter: existing config.toml is malformed before agent merge: {}", e);
  }
  FilteredTables filtered = FilterConflictingAgentConfigEntries(tables, text, codex_root, rendered);
  if (!filtered.Skipped.empty()) out.Notices.push_back(FormatSkippedAgentConfigNotice(filtered.Skipped));
  if (!filtered.Conflicting.empty())
    out.Warnings.push_back(FormatConflictingAgentConfigWarning(filtered.Conflicting));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Without any table left to add, no fences are written, and the kit's old block simply
  // disappears. Otherwise the block goes to the end, since settings that followed it would fall
  // into its last table.
  const std::string joined = strutil::Join(filtered.Tables, "\n\n");
  if (!strutil::TrimSpace(joined).empty()) {
    if (!text.empty()) text += "\n\n";
    text += AgentsStartFence(kit) + "\n" + joined + "\n" + AgentsEndFence(kit);
  }
  // Trailing line feeds were removed above, so the file ends with exactly one and does not grow
  // with repeated merges.
  text += "\n";
  if (Error e = WriteConfigTomlFileTracked(ctx, codex_root, path, text, 0600))
    return Errorf("codex emitter: write config.toml: {}", e);
  out.FilesWritten = 1;
  return out;
}

namespace {

std::string AgentFilePath(const std::string& codex_root, const std::string& key) {
  return pathx::Join({codex_root, "agents", key + ".toml"});
}

}  // namespace

// Gives the paths WriteAgentEntries would write, without reading or writing anything. It passes
// over folders and empty keys by the same rules, so a change to the naming or skipping there has
// to be made here as well.
std::vector<std::string> DeclaredAgentFiles(const std::string& codex_root,
                                            const std::vector<EntryItem>& entries) {
  std::vector<std::string> out;
  for (const EntryItem& e : entries) {
    if (e.IsDir()) continue;
    const std::string key = agentmodel::AgentKey(AgentName(e));
    if (!key.empty()) out.push_back(AgentFilePath(codex_root, key));
  }
  return out;
}

// Handles the entries one by one and returns at the first read, check or write error, which leaves
// the files of earlier entries in place. Entries that cannot become an agent are skipped with a
// warning.
Result<AgentWriteResult> WriteAgentEntries(const ctx::Context& ctx, const std::string& codex_root,
                                           const std::vector<EntryItem>& entries,
                                           const framework::EmitRequest& req,
                                           const std::string& lifecycle_dir) {
  AgentWriteResult out;
  // Needed only to reconcile models. If the record cannot be read it stays unset, and no file on
  // disk is then claimed as the kit's own by its hash.
  std::optional<std::map<std::string, std::string>> prior_hashes;
  if (!lifecycle_dir.empty() && req.AgentModelReconcile) {
    auto h = framework::ReadNativeHashesFile(lifecycle_dir, nullptr);
    if (h.ok()) prior_hashes = std::move(h).value();
  }
  const std::string dir = pathx::Join({codex_root, "agents"});
  if (Error e = MakeCodexManagedDirTracked(ctx, codex_root, dir, 0750))
    return Errorf("codex emitter: mkdir agents: {}", e);
  // Agents can run into the same unusable tier setting, and each distinct warning is reported
  // once.
  std::set<std::string> warned;
  std::vector<std::string> tables;
  std::map<std::string, std::string> rendered;
  for (const EntryItem& e : entries) {
    if (e.IsDir()) {
      out.Warnings.push_back(fmt::format(
          "codex emitter: directory agent entry {} skipped (Codex agents are individual files)",
          Quote(e.Path)));
      continue;
    }
    auto read = ReadFromChainOwned(ctx, req, e.Path);
    if (!read.ok()) return Errorf("codex emitter: read agent {}: {}", Quote(e.Path), read.error());
    const std::string name = AgentName(e);
    const std::string key = agentmodel::AgentKey(name);
    if (key.empty()) {
      out.Warnings.push_back(fmt::format(
          "codex emitter: skipped agent {}: empty slug after normalization", Quote(e.Path)));
      continue;
    }
    agentmodel::Override configured;
    if (req.AgentModelOverrides) {
      auto it = req.AgentModelOverrides->find(key);
      if (it != req.AgentModelOverrides->end()) configured = it->second;
    }
    std::vector<std::string> runtime_warnings;
    CodexAgentRuntime runtime = CodexAgentRuntimeFor(
        req.Kit->Name, read->KitOwned, key, read->Data, req.ModelTierOverrides, configured.Model,
        configured.ReasoningEffort, &runtime_warnings);
    for (const std::string& w : runtime_warnings)
      if (warned.insert(w).second) out.Warnings.push_back("codex: " + w);

    const std::string path = AgentFilePath(codex_root, key);
    std::optional<agentmodel::AgentRecord> record;
    if (req.AgentModelReconcile) {
      auto local = fsutil::ReadRegularIfPresent(path);
      if (!local.ok())
        return Errorf("codex emitter: read agent TOML {}: {}", Quote(path), local.error());
      agentmodel::AgentFile file;
      file.Kit = req.Kit->Name;
      file.Agent = key;
      file.Path = agentmodel::AbsPath(path);
      file.KitTier = agentmodel::FrontmatterValue(read->Data, "model");
      // AdapterDefault is the choice without any configuration and Desired the one with it.
      // Keeping them apart lets the plan tell a configured model from a built-in one.
      CodexAgentRuntime def = CodexDefaultRuntimeFor(req.Kit->Name, read->KitOwned, key, read->Data);
      file.AdapterDefault = agentmodel::Canonical({def.Model, def.Effort});
      file.Desired = agentmodel::Canonical({runtime.Model, runtime.Effort});
      // A file whose bytes are still the ones the kit's last emission
      // recorded is the kit's, and its own fields are the baseline when the
      // state store has none; so is one that differs only in its model.
      std::optional<agentmodel::Fields> owned;
      const std::string clean = pathx::Clean(path);
      // The hash record is keyed by the cleaned path. Without a local file, a record or an entry
      // for this path, owned stays empty and the plan has no baseline from the file itself.
      if (local->has_value() && prior_hashes) {
        auto h = prior_hashes->find(clean);
        if (h != prior_hashes->end()) {
          const std::string& live = **local;
          if (framework::HashBytes(framework::LFIfCRLFCheckout(live, h->second)) == h->second) {
            auto fields = agentmodel::ReadFields("codex", live);
            if (fields.Ok) owned = fields.Fields;
          } else {
            // The hash differs, so the file was changed since it was recorded. The fields it may
            // have been written with are tried: the stored baseline when there is one, else
            // today's desired and default values.
            std::vector<agentmodel::Fields> candidates;
            if (auto b = req.AgentModelReconcile->BaselineFor(clean))
              candidates.push_back(b->Emitted);
            else
              candidates = {file.Desired, file.AdapterDefault};
            owned = agentmodel::ModelOnlyEdit("codex", live, h->second, candidates);
          }
        }
      }
      record = agentmodel::PlanAgent(req.AgentModelReconcile, "codex", local->value_or(""),
                                     local->has_value(), owned, file);
      // The owner names the place where the file's hash is kept, so it is set only when there is a
      // lifecycle folder to hold that record.
      if (!lifecycle_dir.empty())
        record->Owner = agentmodel::Owner{
            pathx::Clean(codex_root),
            pathx::Join({lifecycle_dir, std::string(framework::kNativeHashesRelPath)}), clean};
      // The plan has the last word: its final fields replace the computed runtime before
      // rendering, so a model it decided to keep is the one written.
      agentmodel::Fields final = agentmodel::Canonical(record->Final);
      runtime = {final.Model, final.ReasoningEffort};
    }
    const std::string bytes = RenderAgentToml(key, name, read->Data, runtime.Model, runtime.Effort);
    // Codex refuses to start on an agent file it cannot parse: one is never
    // written.
    if (Error err = ValidateConfigTomlBytes(path, bytes))
      return Errorf("codex emitter: agent {}: {}", Quote(e.Path), err);
    if (Error err = WriteCodexManagedFileTracked(ctx, codex_root, path, bytes, 0600))
      return Errorf("codex emitter: write agent TOML {}: {}", Quote(path), err);
    // Reached only after the write succeeded, so a record marked as materialized stands for a file
    // that is on disk.
    if (record) {
      record->Materialized = true;
      if (record->Overwrote) out.Warnings.push_back(agentmodel::OverwriteWarning(*record, "codex"));
      if (std::string w = agentmodel::KeptDriftWarning(*record, "codex"); !w.empty())
        out.Warnings.push_back(std::move(w));
      out.Records.push_back(*record);
    }
    if (std::string w = CodexAgentLimitsWarning(key, CodexAgentLimitsFor(read->Data)); !w.empty())
      out.Warnings.push_back(std::move(w));
    out.WrittenPaths.push_back(path);
    // Kept for the merge, which compares these exact bytes with the file an existing entry points
    // at.
    rendered[key] = bytes;
    // The config_file path is relative to the Codex root and has the form IsZolvaneManagedPath
    // accepts, so a later run can recognise the table as Zolvane's and prune it once the file is
    // gone.
    tables.push_back(fmt::format("[agents.{}]\ndescription = {}\nconfig_file = {}\n", key,
                                 harnessconfig::QuoteTOMLBasicString(AgentDescription(read->Data, name)),
                                 harnessconfig::QuoteTOMLBasicString("agents/" + key + ".toml")));
    out.FilesWritten++;
  }
  // Runs after the agent files are written, so the merge's dangling test finds them and
  // config.toml does not point at files still to come. When no agent was written, config.toml is
  // not touched.
  if (!tables.empty()) {
    auto merged = MergeConfigToml(ctx, codex_root, req.Kit->Name, tables, rendered);
    if (!merged.ok()) return merged.error();
    out.FilesWritten += merged->FilesWritten;
    for (std::string& w : merged->Warnings) out.Warnings.push_back(std::move(w));
    for (std::string& n : merged->Notices) out.Notices.push_back(std::move(n));
  }
  return out;
}

}  // namespace zv::codex

#include "adapters/claude_code/hookidentity.h"

#include <algorithm>
#include <cstdlib>
#include "adapters/claude_code/textx.h"

#include <fmt/format.h>

#include "adapters/claude_code/context.h"
#include "adapters/claude_code/hookforms.h"
#include "adapters/claude_code/policy.h"
#include "adapters/hookrefs/manifest.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "install/harnessconfig/hooks.h"

namespace zv::claude_code {

namespace {

json::Value SortedMembersImpl(const json::Value& v) {
  if (v.is_array()) {
    json::Array a;
    for (const auto& e : v.as_array()) a.push_back(SortedMembersImpl(e));
    return a;
  }
  if (v.is_object()) {
    json::Object o;
    for (const auto& [k, e] : v.as_object()) o.Set(k, SortedMembersImpl(e));
    o.SortKeys();
    return o;
  }
  return v;
}

std::string StringMember(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

void AddUnique(std::vector<std::string>* out, std::string s) {
  if (std::find(out->begin(), out->end(), s) == out->end()) out->push_back(std::move(s));
}

}  // namespace

json::Value SortedMembers(const json::Value& v) { return SortedMembersImpl(v); }

std::string SortedCompact(const json::Value& v) { return json::Compact(SortedMembers(v)); }

HookEvents ParseClaudeSettingsHooks(const json::Value* hooks) {
  HookEvents out;
  if (!hooks || !hooks->is_object()) return out;
  for (const auto& [event, groups] : hooks->as_object()) {
    auto& list = out[event];
    if (!groups.is_array()) continue;
    for (const auto& g : groups.as_array())
      list.push_back(g.is_object() ? g.as_object() : json::Object{});
  }
  return out;
}

std::string GroupMatcher(const json::Object& group) { return StringMember(group, "matcher"); }

std::vector<json::Object> GroupEntries(const json::Object& group) {
  std::vector<json::Object> out;
  const json::Value* h = group.Find("hooks");
  if (!h || !h->is_array()) return out;
  for (const auto& e : h->as_array())
    if (e.is_object()) out.push_back(e.as_object());
  return out;
}

std::string HookGroupIdentity(const json::Object& group) {
  json::Object copy = group;
  copy.Erase("hooks");
  return SortedCompact(json::Value(std::move(copy)));
}

std::string HookEntryIdentity(const json::Object& entry) {
  std::string type = StringMember(entry, "type");
  const json::Value* tv = entry.Find("type");
  if (tv && tv->is_string() && !type.empty() && type != "command")
    return SortedCompact(json::Value(entry));
  // The identity hook disabling stores in its restore records, so that a
  // disabled registration is recognised here; a list with a non-string
  // element counts as no arguments.
  json::Object id;
  id.Append("command", StringMember(entry, "command"));
  std::vector<std::string> args;
  if (HookArgs(entry.Find("args"), &args) && !args.empty()) {
    json::Array a;
    for (auto& s : args) a.emplace_back(s);
    id.Append("args", std::move(a));
  }
  return harnessconfig::ClaudeHookEntryIdentity(json::Value(std::move(id)));
}

std::vector<std::string> SplitHookCommand(std::string_view command) {
  std::vector<std::string> out;
  std::string cur;
  bool have = false;
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    // The one escape of the POSIX quoted form, 'it'\''s', outside quotes.
    if (!quote && c == '\\' && i + 1 < command.size() && command[i + 1] == '\'') {
      cur += '\'';
      have = true;
      ++i;
      continue;
    }
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      have = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      have = false;
      continue;
    }
    cur += c;
    have = true;
  }
  if (have && !cur.empty()) out.push_back(cur);
  return out;
}

std::string ExpandHookHomePrefix(std::string_view path) {
  std::string h = env::UserHome();
  if (h.empty()) h = env::Get("USERPROFILE");
  if (h.empty()) return std::string(path);
  std::string home = pathx::Clean(ForwardSlashes(h));
  if (path == "~") return home;
  for (std::string_view prefix : {"~/", "$HOME/", "${HOME}/"}) {
    if (path.substr(0, prefix.size()) == prefix)
      return home + std::string(path.substr(prefix.size() - 1));
  }
  return std::string(path);
}

std::string NormalizeHookScriptPath(std::string_view path) {
  std::string_view t = strutil::TrimSpace(path);
  while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
  std::string p = ForwardSlashes(ExpandHookHomePrefix(t));
  return strutil::ToLower(pathx::Clean(p));
}

bool IsCJSRegistrationPath(std::string_view path) {
  if (!path.empty() && path.front() == '-') return false;
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return false;
  return strutil::ToLower(path.substr(dot)) == ".cjs";
}

std::vector<std::string> HookEntryScriptPaths(const json::Object& entry) {
  std::vector<std::string> candidates;
  std::string command = StringMember(entry, "command");
  candidates.push_back(command);
  for (auto& w : SplitHookCommand(command)) candidates.push_back(std::move(w));
  std::vector<std::string> args;
  if (HookArgs(entry.Find("args"), &args))
    for (auto& a : args) candidates.push_back(std::move(a));
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    std::string n = NormalizeHookScriptPath(c);
    if (IsCJSRegistrationPath(n)) AddUnique(&out, n);
  }
  return out;
}

std::optional<std::string> PluginHookScriptRelPath(std::string_view raw, bool literal_word) {
  // Read as the manifest reads it, so a script whose folder holds a blank
  // is the same file here as in the hook plan that copied it.
  auto ref = hookrefs::LocalReference(raw, literal_word);
  if (!ref.ok() || ref->empty()) return std::nullopt;
  return *ref;
}

std::vector<std::string> HookEntryScriptRelPaths(const json::Object& entry) {
  std::vector<std::string> out;
  std::vector<std::string> args;
  const bool with_args = HookArgs(entry.Find("args"), &args) && !args.empty();
  // With arguments the command is one program path, as the manifest reads it.
  if (auto p = PluginHookScriptRelPath(StringMember(entry, "command"), with_args))
    AddUnique(&out, *p);
  if (with_args)
    for (const auto& a : args)
      if (auto p = PluginHookScriptRelPath(a, /*literal_word=*/true)) AddUnique(&out, *p);
  return out;
}

ManagedHookScriptPaths::ManagedHookScriptPaths(const std::string& runtime_root, bool project_native)
    : runtime_root_(NormalizeHookScriptPath(runtime_root)), project_native_(project_native) {}

std::vector<std::string> ManagedHookScriptPaths::Twins(const std::string& n) const {
  std::vector<std::string> out{n};
  if (!project_native_) return out;
  std::string root = runtime_root_;
  if (!root.empty() && root.back() == '/') root.pop_back();
  const std::string hooks_prefix = root + "/hooks/";
  const std::string project_prefix = "${claude_project_dir}/.claude/hooks/";
  if (n.rfind(project_prefix, 0) == 0)
    out.push_back(hooks_prefix + n.substr(project_prefix.size()));
  if (n.rfind(hooks_prefix, 0) == 0) out.push_back(project_prefix + n.substr(hooks_prefix.size()));
  return out;
}

void ManagedHookScriptPaths::Add(std::string_view path) {
  std::string n = NormalizeHookScriptPath(path);
  if (!IsCJSRegistrationPath(n)) return;
  for (auto& t : Twins(n)) identities_.insert(t);
}

void ManagedHookScriptPaths::Exclude(std::string_view path) {
  std::string n = NormalizeHookScriptPath(path);
  if (!IsCJSRegistrationPath(n)) return;
  for (auto& t : Twins(n)) identities_.erase(t);
}

void ManagedHookScriptPaths::AddIndexed(const std::map<std::string, std::string>& hashes) {
  std::string root = runtime_root_;
  if (!root.empty() && root.back() == '/') root.pop_back();
  const std::string hooks_prefix = root + "/hooks/";
  for (const auto& [path, _] : hashes) {
    std::string n = NormalizeHookScriptPath(path);
    if (!IsCJSRegistrationPath(n) || n.rfind(hooks_prefix, 0) != 0) continue;
    identities_.insert(n);
    if (project_native_) Add(std::string(kProjectDirVar) + "/.claude/" + n.substr(root.size() + 1));
  }
}

bool ManagedHookScriptPaths::ContainsAny(const std::vector<std::string>& normalised) const {
  for (const auto& n : normalised)
    if (identities_.count(n)) return true;
  return false;
}

std::string RemovedSettingsHook::Describe() const {
  return fmt::format("{} [matcher {}]: {}", Event, strutil::Quote(Matcher.empty() ? "*" : Matcher),
                     Command);
}

std::string NativeHookExpectationsPath(const std::string& lifecycle_dir) {
  return pathx::Join({lifecycle_dir, ".zolvane", "native-hook-expectations.json"});
}

Result<std::string> BuildNativeHookExpectations(const std::string& kit, std::string_view manifest,
                                                bool settings_created) {
  std::string text = manifest.empty() ? std::string("{}") : std::string(manifest);
  ZV_TRY_STATUS(hookrefs::Parse(text).error());
  ZV_ASSIGN_OR_RETURN(json::Value doc, json::Decode(text));
  json::Object o;
  o.Append("version", 1);
  o.Append("kit", kit);
  o.Append("manifest", std::move(doc));
  if (settings_created) o.Append("settings_created", true);
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return json::Encode(json::Value(std::move(o)), opts);
}

Result<std::string> WriteNativeHookExpectations(const std::string& lifecycle_dir,
                                                NativeWritePolicy& policy,
                                                const framework::EmitRequest& req,
                                                bool settings_created) {
  std::string manifest;
  if (req.HookManifest) manifest = ScrubEmitContent(req.HookManifest->Bytes(), "hooks/hooks.json");
  auto bytes = BuildNativeHookExpectations(req.Kit ? req.Kit->Name : std::string(), manifest,
                                           settings_created);
  if (!bytes.ok())
    return Errorf("claude-code emitter: build native hook expectations: {}", bytes.error());
  std::string path = NativeHookExpectationsPath(lifecycle_dir);
  if (Error err = policy.MkdirParent(path))
    return Errorf("claude-code emitter: mkdir native hook expectations: {}", err);
  if (Error err = policy.WriteStructured(path, *bytes, 0600))
    return Errorf("claude-code emitter: write native hook expectations: {}", err);
  return path;
}

Result<HookEvents> ParseStrictHookManifest(std::string_view text) {
  ZV_TRY_STATUS(hookrefs::Parse(text).error());
  ZV_ASSIGN_OR_RETURN(json::Value doc, json::Decode(text));
  return ParseClaudeSettingsHooks(doc.Get("hooks"));
}

Result<HookEvents> ReadStrictHookManifest(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(std::string data, fsutil::ReadFile(path));
  return ParseStrictHookManifest(data);
}

Result<NativeHookExpectations> ReadNativeHookExpectations(const std::string& path,
                                                          const std::string& kit) {
  auto data = fsutil::ReadFile(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return NativeHookExpectations{};
    return Errorf("read native hook expectations {}: {}", path, data.error());
  }
  auto doc = json::Decode(*data);
  if (!doc.ok()) return Errorf("parse native hook expectations {}: {}", path, doc.error());
  if (!doc->is_object())
    return Errorf("parse native hook expectations {}: json: cannot decode {} as the document", path,
                  json::TypeName(*doc));
  int64_t version = 0;
  const json::Value* v = doc->Get("version");
  const json::Value* k = doc->Get("kit");
  if ((v && !v->is_null() && !v->is_number()) || (k && !k->is_null() && !k->is_string()))
    return Errorf("parse native hook expectations {}: json: metadata of the wrong type", path);
  if (!v || !v->GetInt64(&version) || version != 1 || doc->GetString("kit") != kit)
    return Errorf("parse native hook expectations {}: unsupported or mismatched metadata", path);
  const json::Value* m = doc->Get("manifest");
  std::string manifest = m ? json::Compact(*m) : std::string("null");
  auto events = ParseStrictHookManifest(manifest);
  if (!events.ok()) return Errorf("parse native hook expectations {}: {}", path, events.error());
  const json::Value* created = doc->Get("settings_created");
  return NativeHookExpectations{std::move(events).value(), true,
                                created != nullptr && created->is_bool() && created->as_bool()};
}

}  // namespace zv::claude_code

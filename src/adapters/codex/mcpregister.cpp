#include "adapters/codex/mcpregister.h"

#include <fmt/format.h>

#include "adapters/codex/configtoml.h"
#include "adapters/codex/installable.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "install/harnessconfig/codex_edit.h"

namespace zv::codex {
namespace {

using harnessconfig::CodexTextEdit;
using harnessconfig::TOMLKeyPath;
using harnessconfig::TOMLTable;
using harnessconfig::TOMLValue;

// Built on first use: a namespace-scope std::string would run an initialiser at
// every start-up. Formerly `serverName`.
const std::string& EntryName() {
  static const std::string name(kAgentRuntimeServerName);
  return name;
}

// The record's keys in the order they are written.
std::vector<std::pair<std::string, TOMLValue>> ServerKeys(const MCPServerConfig& c) {
  std::vector<std::pair<std::string, TOMLValue>> out;
  if (!c.Command.empty()) out.emplace_back("command", TOMLValue(c.Command));
  if (!c.Args.empty()) out.emplace_back("args", TOMLValue::FromStrings(c.Args));
  if (!c.URL.empty()) out.emplace_back("url", TOMLValue(c.URL));
  if (!c.BearerTokenEnvVar.empty())
    out.emplace_back("bearer_token_env_var", TOMLValue(c.BearerTokenEnvVar));
  if (c.Enabled) out.emplace_back("enabled", TOMLValue(*c.Enabled));
  if (c.StartupTimeoutSec) out.emplace_back("startup_timeout_sec", TOMLValue(*c.StartupTimeoutSec));
  if (c.ToolTimeoutSec) out.emplace_back("tool_timeout_sec", TOMLValue(*c.ToolTimeoutSec));
  return out;
}

TOMLTable& TableAt(TOMLTable& doc, const std::string& key) {
  TOMLValue& v = doc[key];
  if (!v.IsTable()) v = TOMLValue(TOMLTable{});
  return *v.AsTable();
}

const TOMLTable* ExistingEntry(const TOMLTable& doc) {
  const TOMLValue* v = harnessconfig::LookupTOML(doc, {"mcp_servers", EntryName()});
  return v ? v->AsTable() : nullptr;
}

CodexTextEdit SetEdit(TOMLKeyPath path, TOMLValue v) {
  CodexTextEdit e;
  e.Path = std::move(path);
  e.Value = std::move(v);
  return e;
}

CodexTextEdit RemoveEdit(TOMLKeyPath path) {
  CodexTextEdit e;
  e.Path = std::move(path);
  e.Remove = true;
  return e;
}

// Removes the entry from the document, and mcp_servers with it when it was
// the last server; false when there was no entry.
bool DropEntry(TOMLTable& doc) {
  auto servers = doc.find("mcp_servers");
  if (servers == doc.end() || !servers->second.IsTable()) return false;
  TOMLTable& t = *servers->second.AsTable();
  if (t.erase(EntryName()) == 0) return false;
  if (t.empty()) doc.erase(servers);
  return true;
}

TOMLTable RecordTable(const MCPServerConfig& c) {
  TOMLTable t;
  for (const auto& [k, v] : ServerKeys(c)) t[k] = v;
  return t;
}

MCPServerConfig DefaultServer(const std::string& command, const std::vector<std::string>& args) {
  MCPServerConfig server;
  server.Command = command;
  server.Args = args;
  server.Enabled = true;
  server.StartupTimeoutSec = 10;
  server.ToolTimeoutSec = 600;
  return server;
}

// text followed by the fenced entry, one blank line between.
std::string AppendFencedEntry(std::string_view text, const MCPServerConfig& c) {
  std::string out(text);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (!out.empty()) out += "\n\n";
  out += std::string(kRuntimeStartFence) + "\n[mcp_servers." + EntryName() + "]\n";
  for (const auto& [k, v] : ServerKeys(c)) out += k + " = " + harnessconfig::RenderTOMLInline(v) + "\n";
  out += std::string(kRuntimeEndFence) + "\n";
  return out;
}

}  // namespace

bool AgentRuntimeEntryFenced(std::string_view text) {
  const std::vector<std::string> lines = strutil::Split(text, "\n");
  const auto classes = harnessconfig::ClassifyCodexTOMLLines(lines);
  const TOMLKeyPath key = {"mcp_servers", EntryName()};
  bool inside = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = strutil::TrimSpace(lines[i]);
    if (classes[i].Fence) {
      if (t == kRuntimeStartFence) inside = true;
      if (t == kRuntimeEndFence) inside = false;
      continue;
    }
    if (classes[i].Table && classes[i].Key == key) return inside;
  }
  return false;
}

bool IsDefaultAgentRuntimeEntry(const TOMLTable& doc) {
  const TOMLTable* entry = ExistingEntry(doc);
  if (entry == nullptr) return false;
  return harnessconfig::TOMLTablesEqual(
      *entry, RecordTable(DefaultServer("zv", {"codex-agent-runtime", "serve"})));
}

Result<std::string> ResolveRegisterConfigPath(const std::string& codex_home) {
  if (!codex_home.empty()) return pathx::Join({codex_home, "config.toml"});
  return ResolveConfigPath();
}

Result<lockhome::Lock> AcquireMCPConfigLock(const ctx::Context& ctx, const std::string& config_path,
                                            const LockAcquirer& acquire,
                                            std::vector<std::string>& warnings) {
  const std::string lock_path = config_path + ".lock";
  Result<lockhome::Lock> lock = acquire(ctx, lock_path, std::chrono::seconds(5));
  if (lock.ok()) return lock;
  if (errors::Is(lock.error(), lockhome::ErrUnsupported())) {
    warnings.push_back(fmt::format(
        "Codex config lock unavailable at {}; continuing without protection from concurrent "
        "updates",
        lock_path));
    return lockhome::Lock();
  }
  return lock.error();
}

Result<RegisterMCPResult> RegisterMCPServer(const ctx::Context& ctx, const std::string& codex_home,
                                            const std::string& command,
                                            const std::optional<std::vector<std::string>>& args,
                                            const PrepareHook& prepare, const RecordHook& record,
                                            const LockAcquirer& acquire) {
  Result<std::string> path = ResolveRegisterConfigPath(codex_home);
  if (!path.ok()) return Errorf("codex register: {}", path.error());
  RegisterMCPResult res;
  Result<lockhome::Lock> lock = AcquireMCPConfigLock(ctx, *path, acquire, res.Warnings);
  if (!lock.ok()) return Errorf("codex register: lock config: {}", lock.error());
  res.ConfigPath = *path;
  res.ServerName = EntryName();
  res.Command = command.empty() ? "zv" : command;
  res.Args = args ? *args : std::vector<std::string>{"codex-agent-runtime", "serve"};

  Result<harnessconfig::CodexRawConfig> raw = harnessconfig::ReadCodexRawConfigText(*path);
  if (!raw.ok()) return Errorf("codex register: load existing: {}", raw.error());

  const MCPServerConfig server = DefaultServer(res.Command, res.Args);
  const TOMLTable record_table = RecordTable(server);
  const auto keys = ServerKeys(server);

  std::string bytes;
  const TOMLValue* old_value = harnessconfig::LookupTOML(raw->doc, {"mcp_servers", EntryName()});
  if (old_value != nullptr && !AgentRuntimeEntryFenced(raw->text)) {
    // A table of that name outside the fences is the user's: equal to the
    // record, it already does the work; otherwise it is kept as written.
    const TOMLTable* old = old_value->AsTable();
    if (old == nullptr || !harnessconfig::TOMLTablesEqual(*old, record_table))
      res.Warnings.push_back(fmt::format(
          "Codex config {} already has its own [mcp_servers.{}] table; it was left as written, "
          "so Codex starts that entry instead of `{} {}`",
          *path, EntryName(), res.Command, strutil::Join(res.Args, " ")));
    return res;
  }
  if (old_value == nullptr) {
    bytes = AppendFencedEntry(raw->text, server);
    if (Error e = ValidateConfigTomlBytes(*path, bytes)) {
      // mcp_servers written in a form a new table cannot follow (an inline
      // table): the line editor places the entry instead.
      bytes.clear();
    }
  }
  if (bytes.empty()) {
    TOMLTable desired = harnessconfig::CloneAnyMap(raw->doc);
    TableAt(desired, "mcp_servers")[EntryName()] = TOMLValue(record_table);
    if (raw->exists && harnessconfig::CodexTextSemanticallyEqual(raw->text, desired)) return res;
    // The fenced entry is rewritten key by key so that it keeps its place
    // and lists its keys in the order people read them; keys the record
    // does not have go.
    std::vector<CodexTextEdit> edits;
    if (const TOMLTable* old = ExistingEntry(raw->doc)) {
      for (const auto& [k, v] : *old)
        if (!record_table.count(k)) edits.push_back(RemoveEdit({"mcp_servers", EntryName(), k}));
    }
    for (const auto& [k, v] : keys) edits.push_back(SetEdit({"mcp_servers", EntryName(), k}, v));
    Result<UserConfigEdit> edited = EditUserConfigText(*path, raw->text, desired, edits);
    if (!edited.ok()) return Errorf("codex register: {}", edited.error());
    res.Warnings.insert(res.Warnings.end(), edited->warnings.begin(), edited->warnings.end());
    bytes = std::move(edited->bytes);
  }
  if (raw->exists && bytes == raw->text) return res;
  if (prepare) {
    if (Error e = prepare(*path, bytes)) return Errorf("codex register: prepare write: {}", e);
  }
  if (Error e = WriteConfigBytesAtomic(*path, bytes))
    return Errorf("codex register: write: {}", e);
  if (record) {
    if (Error e = record(*path, bytes, 0600))
      return Errorf("codex register: record write: {}", e);
  }
  res.Changed = true;
  return res;
}

Result<RegisterMCPResult> UnregisterMCPServer(const ctx::Context& ctx,
                                              const std::string& codex_home,
                                              const LockAcquirer& acquire) {
  Result<std::string> path = ResolveRegisterConfigPath(codex_home);
  if (!path.ok()) return Errorf("codex unregister: {}", path.error());
  RegisterMCPResult res;
  Result<lockhome::Lock> lock = AcquireMCPConfigLock(ctx, *path, acquire, res.Warnings);
  if (!lock.ok()) return Errorf("codex unregister: lock config: {}", lock.error());
  res.ConfigPath = *path;
  res.ServerName = EntryName();

  Result<harnessconfig::CodexRawConfig> raw = harnessconfig::ReadCodexRawConfigText(*path);
  if (!raw.ok()) return Errorf("codex unregister: load existing: {}", raw.error());
  TOMLTable desired = harnessconfig::CloneAnyMap(raw->doc);
  if (!DropEntry(desired)) return res;
  std::string bytes;
  if (AgentRuntimeEntryFenced(raw->text)) {
    // The fenced entry goes with its fences, the user's lines untouched.
    bytes = StripFencedBlock(raw->text, kRuntimeStartFence, kRuntimeEndFence).first;
  } else {
    Result<UserConfigEdit> edited =
        EditUserConfigText(*path, raw->text, desired, {RemoveEdit({"mcp_servers", EntryName()})});
    if (!edited.ok()) return Errorf("codex unregister: {}", edited.error());
    res.Warnings.insert(res.Warnings.end(), edited->warnings.begin(), edited->warnings.end());
    bytes = std::move(edited->bytes);
  }
  if (Error e = WriteConfigBytesAtomic(*path, bytes))
    return Errorf("codex unregister: write: {}", e);
  res.Changed = true;
  return res;
}

Result<StripResult> StripMCPServerFromConfigContentReport(std::string_view text) {
  Result<TOMLTable> doc = harnessconfig::DecodeCodexTOML(text);
  if (!doc.ok()) {
    return Errorf("codex strip: parse config: {}", harnessconfig::CodexTOMLSyntaxError(doc.error()));
  }
  StripResult out;
  out.text = std::string(text);
  if (!DropEntry(*doc)) return out;
  Result<harnessconfig::CodexEditResult> edited =
      harnessconfig::EditCodexConfigText(text, *doc, {RemoveEdit({"mcp_servers", EntryName()})});
  if (!edited.ok()) return Errorf("codex strip: encode config: {}", edited.error());
  out.text = std::move(edited->text);
  out.changed = true;
  out.preserved = edited->preserved;
  return out;
}

Result<RegisteredProbe> IsMCPServerRegistered(const std::string& codex_home) {
  ZV_ASSIGN_OR_RETURN(std::string path, ResolveRegisterConfigPath(codex_home));
  ZV_ASSIGN_OR_RETURN(TOMLTable doc, harnessconfig::LoadRawConfig(path));
  RegisteredProbe out;
  out.config_path = path;
  const TOMLValue* servers = harnessconfig::LookupTOML(doc, {"mcp_servers"});
  out.registered = servers && servers->IsTable() && servers->AsTable()->count(EntryName()) > 0;
  return out;
}

}  // namespace zv::codex

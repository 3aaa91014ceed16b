#include "commands/kitcmd/listkits.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/runtimes.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/diagnostic.h"
#include "cli/render/envelope.h"
#include "cli/term/theme.h"
#include "commands/kitcmd/validate.h"
#include "core/remote_registry/client.h"
#include "kits/kitengine/kitengine.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/registryurl/registryurl.h"
#include "platform/runtimeinfo/ids.h"
#include "state/config/steps.h"

namespace zv::kitcmd {

namespace {

using cmdtree::Command;

constexpr const char* kRemoteLabel = "remote catalog";
constexpr const char* kSignInSteps =
    "sign in with `zv login --api-key-stdin` (pipe your API key) or `zv login --email <email>`, "
    "then re-run `zv kit list-kits`";

std::string Env(const char* name) {
  return env::Get(name);
}

int ListCount(const kitloader::ExportMap& exports, const char* kind) {
  auto it = exports.find(kind);
  if (it == exports.end() || !it->second.is_list()) return 0;
  return static_cast<int>(it->second.as_list().size());
}

// The cells of one row, in column order, before styling.
std::vector<std::string> Cells(const KitSummary& k) {
  std::string registry = "-";
  if (k.RegistryVersion && !strutil::TrimSpace(*k.RegistryVersion).empty())
    registry = *k.RegistryVersion;
  std::vector<std::string> row = {k.Name, k.Version.empty() ? "unknown" : k.Version, registry,
                                  k.Tier, k.Extends.empty() ? "-" : k.Extends};
  const ExportCounts& c = k.Counts;
  for (int n : {c.Agents, c.Skills, c.Commands, c.Hooks, c.Rules, c.OutputStyles, c.Scripts})
    row.push_back(k.SourceMetadataKnown ? std::to_string(n) : "-");
  return row;
}

const std::vector<std::string>& Header() {
  static const std::vector<std::string> kHeader = {
      "NAME",  "VERSION", "REGISTRY", "TIER",  "EXTENDS",       "AGENTS", "SKILLS",
      "COMMANDS", "HOOKS", "RULES",   "OUTPUT-STYLES", "SCRIPTS"};
  return kHeader;
}

// An elastic tab layout: each column but the last as wide as its widest
// cell plus two spaces. style(row, column, text) styles a cell (row -1 is
// the header); padding is computed from the unstyled text.
using CellStyle = std::function<std::string(int, size_t, const std::string&)>;
Error WriteLayout(io::Writer& out, const std::vector<KitSummary>& kits, const CellStyle& style) {
  std::vector<std::vector<std::string>> rows = {Header()};
  for (const KitSummary& k : kits) rows.push_back(Cells(k));
  std::vector<size_t> width(Header().size(), 0);
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  std::string text;
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t i = 0; i < rows[r].size(); ++i) {
      const std::string& cell = rows[r][i];
      text += style(static_cast<int>(r) - 1, i, cell);
      if (i + 1 < rows[r].size()) text.append(width[i] + 2 - cell.size(), ' ');
    }
    text += '\n';
  }
  return out.Write(text);
}

json::Value SummaryJSON(const KitSummary& k) {
  json::Object counts;
  counts.Set("agents", static_cast<int64_t>(k.Counts.Agents));
  counts.Set("skills", static_cast<int64_t>(k.Counts.Skills));
  counts.Set("commands", static_cast<int64_t>(k.Counts.Commands));
  counts.Set("hooks", static_cast<int64_t>(k.Counts.Hooks));
  counts.Set("rules", static_cast<int64_t>(k.Counts.Rules));
  counts.Set("output_styles", static_cast<int64_t>(k.Counts.OutputStyles));
  counts.Set("scripts", static_cast<int64_t>(k.Counts.Scripts));
  json::Object o;
  o.Set("name", k.Name);
  o.Set("version", k.Version);
  o.Set("extends", k.Extends);
  o.Set("tier", k.Tier);
  o.Set("counts", json::Value(std::move(counts)));
  o.Set("registry_version", k.RegistryVersion ? json::Value(*k.RegistryVersion) : json::Value());
  o.Set("source_metadata_known", k.SourceMetadataKnown);
  return json::Value(std::move(o));
}

Result<std::string> WorkingDir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return fsutil::Errno(errno);
  return std::string(buf);
}

bool IsSignInReason(const std::string& reason) {
  return reason == "not_logged_in" || reason == "session_expired";
}

Result<ListKitsResult> CollectRemoteAvailableKits(const ctx::Context& ctx, io::Writer& diag,
                                                  const flags::UniversalFlags& uf) {
  auto store = auth::DefaultStore();
  if (!store.ok()) return Errorf("list-kits: registry unavailable: {}", store.error());
  auto session = store->Load();
  if (!session.ok() || strutil::TrimSpace(session->Token).empty())
    return ListKitsAuthError("not_logged_in", {});
  std::string registry = registryurl::Resolve("");
  if (Error e = auth::CheckSessionRegistry(registry, *session))
    return Errorf("list-kits: registry unavailable: {}", e);
  auth::Client client{registry};
  client.Timeout = std::chrono::seconds(15);
  auth::ClientRenewer renewer(client);
  ResolveManifestFn resolve = [registry](const ctx::Context& c, const std::string& token,
                                         const std::string& kit) {
    return remote_registry::NewClient(registry, token)
        .ResolveRuntimeManifest(c, kit, runtimeinfo::kClaudeCode, "stable");
  };
  std::vector<std::string> installed;
  auto wd = WorkingDir();
  for (const installtxn::InstallRecord& rec :
       installtxn::CollectInstallInventory(kitengine::InstallInventoryServices(), wd.ok() ? *wd : ""))
    installed.push_back(rec.Kit);
  return CollectRemoteCatalog(ctx, renewer, *store, resolve,
                              RemoteCatalogKitIDs(config::ProductKitIDs(), installed), diag, uf);
}

}  // namespace

ExportCounts CountExports(const kitloader::ExportMap& exports) {
  ExportCounts c;
  c.Agents = ListCount(exports, "agents");
  c.Skills = ListCount(exports, "skills");
  c.Commands = ListCount(exports, "commands");
  c.Hooks = ListCount(exports, "hooks");
  c.Rules = ListCount(exports, "rules");
  c.OutputStyles = ListCount(exports, "output-styles");
  c.Scripts = ListCount(exports, "scripts");
  return c;
}

KitSummary ToSummary(const kitloader::Kit& kit) {
  KitSummary s;
  s.Name = kit.Name;
  s.Version = kit.Version;
  s.Extends = kit.Extends;
  // kit.yaml has no tier key (its key set is strict), so a local kit
  // declares none; the registry's manifest carries the tier.
  s.Counts = CountExports(kit.Exports);
  s.SourceMetadataKnown = true;
  return s;
}

Error WriteTable(io::Writer& out, const std::vector<KitSummary>& kits) {
  return WriteLayout(out, kits, [](int, size_t, const std::string& t) { return t; });
}

Error WriteColorTable(io::Writer& out, const std::vector<KitSummary>& kits,
                      const term::Theme& theme) {
  return WriteLayout(out, kits, [&](int row, size_t col, const std::string& t) -> std::string {
    if (row < 0) return col == 0 ? theme.Bold.Render(t) : t;
    switch (col) {
      case 0:
        return theme.Bold.Render(t);
      case 1:
      case 2:
        return theme.Faint.Render(t);
      case 3:
        return t;
      case 4:
        return t == "-" && kits[static_cast<size_t>(row)].Extends.empty() ? theme.Faint.Render(t)
                                                                           : theme.Info.Render(t);
      default:
        return theme.Faint.Render(t);
    }
  });
}

Result<json::Value> ListKitsVM::ToJSON() const {
  json::Array list;
  for (const KitSummary& k : Kits) list.push_back(SummaryJSON(k));
  json::Object data;
  data.Set("kits", json::Value(std::move(list)));
  if (!Warnings.empty()) {
    json::Array w;
    for (const std::string& s : Warnings) w.push_back(json::Value(s));
    data.Set("warnings", json::Value(std::move(w)));
  }
  return render::WrapJSON("kit.list", json::Value(std::move(data))).ToValue();
}

Error ListKitsVM::ToPlain(io::Writer& out) const {
  if (Kits.empty()) return out.Write(fmt::format("[i] No kits found in {}\n", KitsDir));
  return WriteTable(out, Kits);
}

Error ListKitsVM::ToPretty(io::Writer& out, const term::Theme& theme) const {
  if (Kits.empty()) {
    return out.Write(fmt::format("{} No kits found in {}\n", theme.Marker("info"),
                                 theme.Path.Render(KitsDir)));
  }
  return WriteColorTable(out, Kits, theme);
}

Result<ListKitsResult> CollectKitsFromSource(const ctx::Context& ctx,
                                             const kitsource::Source& source,
                                             const std::string& label, io::Writer& diag,
                                             const flags::UniversalFlags& uf) {
  auto ids = source.List(ctx);
  if (!ids.ok()) return Errorf("list-kits: listing kits: {}", ids.error());
  std::vector<kitsource::KitID> sorted = *ids;
  std::sort(sorted.begin(), sorted.end());
  ListKitsResult out;
  out.label = label;
  for (const kitsource::KitID& id : sorted) {
    if (id.str() == "core") continue;
    auto kit = kitloader::Load(ctx, source, id,
                               {kitloader::WithUserOverridesDir(""),
                                kitloader::WithWarnWriter(io::Discard())});
    if (!kit.ok()) {
      render::WriteDiagnostic(diag, uf, "A kit could not be loaded and was omitted from the list.",
                              fmt::format("{}: load error: {}", id.str(), kit.error().Message()),
                              "");
      continue;
    }
    out.kits.push_back(ToSummary(*kit));
  }
  return out;
}

Error ListKitsAuthError(const std::string& reason, const Error& cause) {
  std::string text = cause ? fmt::format("list-kits: the registry rejected the saved sign-in ({}); "
                                         "{}",
                                         cause.Message(), kSignInSteps)
                           : fmt::format("list-kits: not signed in; {}", kSignInSteps);
  std::vector<Error> causes;
  if (cause) causes.push_back(cause);
  return Error::Wrapping(text, std::move(causes))
      .WithExitCode(1)
      .WithJSONCode("auth_required")
      .WithAuthReason(reason)
      .WithPublicSummary(text)
      .WithRemediation("kit.list_kits.auth_required",
                       {"Pipe a valid API key to `zv login --api-key-stdin`, or run `zv login "
                        "--email <email>` and enter the emailed code.",
                        "Confirm the sign-in with `zv whoami`.", "Re-run `zv kit list-kits`."});
}

Result<auth::LoginResponse> OnceRenewer::LoginAPIKey(const ctx::Context& ctx,
                                                     std::string_view api_key) {
  used_ = true;
  return next_.LoginAPIKey(ctx, api_key);
}

Result<auth::LoginResponse> OnceRenewer::Refresh(const ctx::Context& ctx,
                                                 std::string_view refresh_token) {
  used_ = true;
  return next_.Refresh(ctx, refresh_token);
}

std::vector<std::string> RemoteCatalogKitIDs(const std::vector<std::string>& product,
                                             const std::vector<std::string>& installed) {
  std::vector<std::string> out;
  auto take = [&](const std::string& raw) {
    std::string id(strutil::TrimSpace(raw));
    if (id.empty() || id == "core" || std::find(out.begin(), out.end(), id) != out.end()) return;
    out.push_back(std::move(id));
  };
  for (const std::string& id : product) take(id);
  for (const std::string& id : installed) take(id);
  return out;
}

Result<ListKitsResult> CollectRemoteCatalog(const ctx::Context& ctx, auth::Renewer& renewer,
                                            const auth::Store& store,
                                            const ResolveManifestFn& resolve,
                                            const std::vector<std::string>& ids, io::Writer& diag,
                                            const flags::UniversalFlags& uf) {
  OnceRenewer once(renewer);
  ListKitsResult out;
  out.label = kRemoteLabel;
  std::vector<std::string> failed;
  Error first_failure;
  for (const std::string& id : ids) {
    if (id == "core") continue;
    std::optional<remote_registry::Manifest> manifest;
    auto call = [&](const std::string& token) -> Error {
      auto m = resolve(ctx, token, id);
      if (!m.ok()) return m.error();
      manifest = std::move(*m);
      return {};
    };
    Error err;
    if (!once.Used()) {
      err = auth::WithReauth(ctx, once, store, call);
    } else {
      auto session = store.Load();
      err = session.ok() ? call(session->Token) : session.error();
    }
    if (err) {
      std::string reason = auth::FailureReason(err, true);
      if (reason.empty() && auth::IsNotAuthenticated(err)) reason = "session_expired";
      if (IsSignInReason(reason)) return ListKitsAuthError(reason, err);
      failed.push_back(id);
      if (!first_failure) first_failure = err;
      continue;
    }
    KitSummary s;
    s.Name = id;
    s.Tier = manifest->Tier;
    s.RegistryVersion = manifest->Version;
    out.kits.push_back(std::move(s));
  }
  if (out.kits.empty() && !failed.empty())
    return Errorf("list-kits: registry error: {}", first_failure);
  if (!failed.empty()) {
    std::string summary = fmt::format(
        "Remote catalog is incomplete: {} kit(s) could not be verified.", failed.size());
    render::WriteDiagnostic(
        diag, uf, summary,
        fmt::format("{}: {}", strutil::Join(failed, ", "), first_failure.Message()),
        "Re-run `zv kit list-kits` to retry the kits that could not be verified.");
    out.warnings.push_back(summary);
  }
  std::sort(out.kits.begin(), out.kits.end(),
            [](const KitSummary& a, const KitSummary& b) { return a.Name < b.Name; });
  return out;
}

std::unique_ptr<Command> NewListCmd(help::HelpSpec spec) {
  auto cmd = std::make_unique<Command>("list-kits", "List available content kits");
  cmd->Args = cmdtree::ArbitraryArgs();
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    auto r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    auto flag = c.Flags().GetString("kits-dir");
    std::string dir = flag.ok() ? *flag : "";
    if (dir.empty()) dir = Env("ZOLVANE_KITS_DIR");
    Result<ListKitsResult> res = Error::New("list-kits: no source");
    if (!dir.empty()) {
      auto source = kitsource::NewLocalFS(dir);
      if (!source.ok()) {
        // A folder that is not there is "not found" (5), as the help says.
        int code = fsutil::IsNotExist(source.error()) ? 5 : 1;
        Error e = Errorf("list-kits: cannot open kit source {}: {}", strutil::Quote(dir),
                         source.error());
        return render::EmitError(r.get(), uf.JSON, kitengine::CommandError(code, e));
      }
      res = CollectKitsFromSource(c.Context(), **source, dir, c.ErrOrStderr(), uf);
    } else {
      res = CollectRemoteAvailableKits(c.Context(), c.ErrOrStderr(), uf);
    }
    if (!res.ok()) return render::EmitError(r.get(), uf.JSON, res.error());
    ListKitsVM vm;
    vm.Kits = std::move(res->kits);
    vm.KitsDir = res->label;
    vm.Warnings = std::move(res->warnings);
    if (!vm.Kits.empty() || r->Mode() == render::ModeJSON) return r->Render(vm);
    return c.ErrOrStderr().Write(fmt::format("[i] No kits found in {}\n", vm.KitsDir));
  };
  cmd->SetPrepare([spec = std::move(spec)](Command& self) {
    help::ConfigureHelp(&self, spec);
    flags::RegisterUniversal(self);
    self.Flags().String("kits-dir", "", "",
                        "Local kits directory override (wins over $ZOLVANE_KITS_DIR; no implicit "
                        "./kits)");
  });
  return cmd;
}

}  // namespace zv::kitcmd

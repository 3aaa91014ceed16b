/*
 * Implements the two read-only personal kit commands: one lists whether kits resolve and in which
 * scopes they run, the other prints the resolved plan of a single kit. Both build a KitEnv, bind
 * the opener to it and only then resolve a manifest; the outcome moves into a view model that
 * renders it as a JSON envelope or as text. Status turns a kit's resolution failure into a row and
 * carries on, while inspect ends with that error. Status also redacts error messages and scope
 * roots before they reach the view model, so both formats receive the redacted form.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/kit_cmds.h"
#include "commands/skillscmd/kit_env.h"
#include "core/personalkit/errors.h"
#include "kits/personalkitengine/personalkitengine.h"
#include "kits/skilltransition/skilltransition.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"

namespace zv::skillscmd {
namespace {

using cmdtree::Command;

// Both commands show this text as their effects, so adding a write or a network call to either one
// makes it untrue.
constexpr const char* kReadEffects =
    "Read-only: reads personal kits under ZOLVANE_HOME/kits/personal and the foundation kits "
    "directory, and never writes, installs, applies a plan, or calls a network or model. "
    "Zolvane user overrides are reported, never applied.";

// Formerly `readExitCodes`.
std::vector<help::ExitCode> ReadCommandExitCodes() {
  // This table only feeds the help text and sets no exit status, so a change in how errors map to
  // codes has to be mirrored here by hand.
  return {{0, "success, including a rebase preview that needs review"},
          {1, "command failure, or an overlay conflict, shared alias, alias collision or stale "
              "proposal (JSON error_code conflict)"},
          {2, "invalid flags or arguments, or a malformed manifest, overlay or proposal"},
          {5, "personal kit, foundation kit, version or skill not found"},
          {7, "revoked foundation"}};
}

// Passes false because the result must stay on one output line; the rebase view passes true for
// diffs, which it then splits at newlines.
std::string SafeLine(std::string_view s) { return skilltransition::Neutralize(s, false); }

// An empty list gives an empty array, so callers that append the result unconditionally keep the
// key in their output.
json::Value Strings(const std::vector<std::string>& list) {
  json::Array a;
  for (const std::string& s : list) a.push_back(json::Value(s));
  return json::Value(std::move(a));
}

// One row of the status output. The status stays "resolved" unless StatusOf meets an error; then
// errorCode and error are set, while foundations stays empty and the three counts stay zero.
struct KitStatusEntry {
  std::string name, personalKit, status = "resolved", errorCode, error;
  std::vector<std::string> foundations;
  // Overlays and forks are also counted in packages: a plan with 5 packages, of which 2 are
  // overlays and 1 is a fork, gives 5, 2 and 1.
  int64_t packages = 0, overlays = 0, forks = 0;
  std::vector<personalkit::Warning> warnings;
  // Filled by the status command after StatusOf returns and independent of the status, so a kit
  // that no longer resolves can still list where it runs.
  std::vector<personalkitengine::KitScopeRun> scopes;  // NOLINT(readability-identifier-naming)
};

json::Value ScopesValue(const std::vector<personalkitengine::KitScopeRun>& runs) {
  json::Array a;
  for (const personalkitengine::KitScopeRun& r : runs) {
    json::Object o{{"scope", r.Scope}};
    // Left out when empty, so readers of the JSON must treat root as optional, while scope and
    // foundations are present in each element.
    if (!r.Root.empty()) o.Append("root", r.Root);
    o.Append("foundations", Strings(r.Foundations));
    a.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(a));
}

json::Value WarningsValue(const std::vector<personalkit::Warning>& ws) {
  json::Array a;
  for (const personalkit::Warning& w : ws) a.push_back(personalkit::ToJSON(w));
  return json::Value(std::move(a));
}

// A run with scope project, root /work/app and foundations a@1 and b@2 prints "runs in project
// /work/app on a@1, b@2"; without a root, the scope stands alone.
void WriteKitScopes(std::string& out, const std::vector<personalkitengine::KitScopeRun>& runs) {
  if (runs.empty()) {
    out += "  runs nowhere yet (apply it with zv skills kit apply)\n";
    return;
  }
  for (const personalkitengine::KitScopeRun& r : runs) {
    std::string where = r.Root.empty() ? r.Scope : r.Scope + " " + SafeLine(r.Root);
    out += fmt::format("  runs in {} on {}\n", where, strutil::Join(r.Foundations, ", "));
  }
}

void WriteKitWarnings(std::string& out, const std::vector<personalkit::Warning>& ws) {
  for (const personalkit::Warning& w : ws)
    out += fmt::format("  warning {} {} {}\n", w.Code, w.Identity, SafeLine(w.Detail));
}

// Owns finished rows and does no lookups of its own. Plain and pretty output are the same text;
// the theme is ignored.
class KitStatusVM : public render::ViewModel {
 public:
  explicit KitStatusVM(std::vector<KitStatusEntry> kits) : kits_(std::move(kits)) {}
  Result<json::Value> ToJSON() const override {
    json::Array kits;
    for (const KitStatusEntry& k : kits_) {
      json::Object o{{"name", k.name}, {"personalKit", k.personalKit}, {"status", k.status}};
      // A resolved row carries neither key, so consumers should branch on status and not expect an
      // empty errorCode.
      if (!k.errorCode.empty()) o.Append("errorCode", k.errorCode);
      if (!k.error.empty()) o.Append("error", k.error);
      o.Append("foundations", Strings(k.foundations));
      o.Append("packages", k.packages);
      o.Append("overlays", k.overlays);
      o.Append("forks", k.forks);
      o.Append("warnings", WarningsValue(k.warnings));
      o.Append("scopes", ScopesValue(k.scopes));
      kits.push_back(json::Value(std::move(o)));
    }
    // The constant label is printed, not the path that PersonalKitsRoot returns, which keeps the
    // output independent of where the directory lies.
    json::Object data{{"root", std::string(personalkitengine::kPersonalRootLabel)},
                      {"kits", json::Value(std::move(kits))}};
    return render::WrapJSON("skills.kit.status", json::Value(std::move(data))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Text()); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return out.Write(Text()); }
  std::string Text() const {
    if (kits_.empty())
      return fmt::format("No personal kits under {}.\n", personalkitengine::kPersonalRootLabel);
    std::string out;
    for (const KitStatusEntry& k : kits_) {
      // The else branch prints the literal word invalid, not k.status, so a third status value
      // would need its own branch here.
      if (k.status == "resolved")
        out += fmt::format("{}  resolved  {}  {} skills, {} overlays, {} forks\n", k.personalKit,
                           strutil::Join(k.foundations, ", "), k.packages, k.overlays, k.forks);
      else
        out += fmt::format("{}  invalid  {}: {}\n", k.personalKit, k.errorCode, SafeLine(k.error));
      WriteKitScopes(out, k.scopes);
      WriteKitWarnings(out, k.warnings);
    }
    return out;
  }

 private:
  std::vector<KitStatusEntry> kits_;
};

// Shows one resolved plan. The runtime is only echoed in the JSON; it neither filters the plan nor
// appears in the text.
class KitInspectVM : public render::ViewModel {
 public:
  KitInspectVM(personalkit::Plan plan, std::string runtime)
      : plan_(std::move(plan)), runtime_(std::move(runtime)) {}
  Result<json::Value> ToJSON() const override {
    json::Object data{{"plan", plan_.ToJSON()}};
    if (!runtime_.empty()) data.Append("runtime", runtime_);
    // Added to each inspect result, whatever the plan holds; the note at the end of Text says the
    // same for readers of the plain output.
    data.Append("warnings", Strings({"projection_preview_unavailable"}));
    return render::WrapJSON("skills.kit.inspect", json::Value(std::move(data))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Text()); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return out.Write(Text()); }
  std::string Text() const {
    std::string out = fmt::format("{}  owner {}\n", plan_.PersonalKit, plan_.Owner);
    for (const personalkit::FoundationRef& f : plan_.Foundations)
      out += fmt::format("  foundation {}@{}  tier {}  trust {}\n", f.Kit, f.Version,
                         f.Tier.empty() ? "-" : f.Tier, f.Trust);
    for (const personalkit::Package& p : plan_.Packages) {
      // Two spaces, a ten-column kind and one more space put the identity at column 13; the
      // composition and scripts lines indent by the same width, so change them together.
      out += fmt::format("  {:<10} {} ({}){}  exposure {}/{}\n", p.Kind, SafeLine(p.Identity),
                         SafeLine(p.Alias), p.From.empty() ? "" : " from " + SafeLine(p.From),
                         p.Exposure, p.ExposureSource);
      out += fmt::format("             composition {}\n", p.CompositionDigest);
      if (!p.Scripts.empty())
        out += fmt::format("             scripts {}\n", SafeLine(strutil::Join(p.Scripts, ", ")));
    }
    out += fmt::format("  inputs {}\n", plan_.InputsDigest);
    WriteKitWarnings(out, plan_.Warnings);
    out += "  note projection_preview_unavailable\n";
    return out;
  }

 private:
  personalkit::Plan plan_;
  std::string runtime_;
};

// A given name is checked for form only, not for existence, so a well-formed name without a kit
// shows up later as an invalid row. Without a name, the root directory is scanned.
Result<std::vector<std::string>> PersonalKitNames(const std::vector<std::string>& args) {
  if (!args.empty()) {
    ZV_TRY_STATUS(personalkitengine::CheckKitName(args[0]));
    return std::vector<std::string>{args[0]};
  }
  ZV_ASSIGN_OR_RETURN(std::string root, personalkitengine::PersonalKitsRoot());
  auto listed = fsutil::ListDirNames(root);
  if (!listed.ok()) {
    // A root that does not exist yet means there are no kits, which is a normal result; other
    // listing errors are passed on.
    if (fsutil::IsNotExist(listed.error())) return std::vector<std::string>{};
    return listed.error();
  }
  std::vector<std::string> out;
  for (const std::string& name : *listed) {
    // Lstat does not follow links, so a symlinked directory is skipped, not listed as a kit.
    auto st = fsutil::Lstat(root + "/" + name);
    if (!st.ok() || !st->IsDir() || st->IsSymlink()) continue;
    // ValidateName returns an error for a bad name, so a true value here means skip; one stray
    // directory must not fail the whole listing.
    if (personalkit::ValidateName(name)) continue;
    // Only the presence of a regular manifest file is tested. Its content is not read here, so a
    // kit with a malformed manifest is still listed and StatusOf reports the problem.
    auto m = fsutil::Lstat(root + "/" + name + "/personal-kit.yaml");
    if (!m.ok() || !m->IsRegular() || m->IsSymlink()) continue;
    out.push_back(name);
  }
  // Gives a stable output order that does not depend on how the directory was listed.
  std::sort(out.begin(), out.end());
  return out;
}

// Has no error return: a failed resolution becomes part of the row, which lets the status command
// go on to the next kit.
KitStatusEntry StatusOf(const KitEnv& env, const std::string& name,
                        const std::vector<personalkitengine::redaction>& red) {
  KitStatusEntry e;
  e.name = name;
  e.personalKit = "local/" + name;
  auto r = env.ResolveManifest(name);
  if (!r.ok()) {
    e.status = "invalid";
    e.error = personalkitengine::RedactText(r.error().Message(), red);
    e.errorCode = personalkit::CodeOf(r.error());
    // Both formats rely on a code for invalid rows, and ToJSON drops an empty one, so errors
    // without a contract code get this general one.
    if (e.errorCode.empty()) e.errorCode = "personal_kit.unavailable";
    return e;
  }
  for (const personalkit::FoundationRef& f : r->plan.Foundations)
    e.foundations.push_back(f.Kit + "@" + f.Version);
  e.packages = static_cast<int64_t>(r->plan.Packages.size());
  for (const personalkit::Package& p : r->plan.Packages) {
    // Packages of other kinds raise only the total taken above.
    if (p.Kind == personalkit::kKindOverlay) ++e.overlays;
    if (p.Kind == personalkit::kKindFork) ++e.forks;
  }
  e.warnings = r->plan.Warnings;
  return e;
}

}  // namespace

std::unique_ptr<Command> NewKitStatusCmd(VendraOpener opener) {
  auto cmd = std::make_unique<Command>("status [name]",
                                       "Show whether personal kits resolve against their foundations");
  cmd->Args = cmdtree::MaximumNArgs(1);
  flags::RegisterUniversal(*cmd);
  // The flag set writes through the raw pointer while the Run lambda holds the shared one, so the
  // string outlives this function.
  auto kitsDir = std::make_shared<std::string>();
  cmd->Flags().StringVar(kitsDir.get(), "kits-dir", "", "", kKitsDirHelp);
  help::HelpSpec spec;
  spec.Details =
      "Lists the personal kits under ZOLVANE_HOME/kits/personal, or one named kit, and whether "
      "each resolves against the exact foundation versions it pins, and the scopes it runs in: "
      "global and every registered project whose lock records a running revision. A kit that "
      "fails to resolve is listed with its contract error code.";
  spec.Examples = {"zv skills kit status", "zv skills kit status mine --json"};
  spec.Effects = kReadEffects;
  spec.ExitCodes = ReadCommandExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Run = [opener, kitsDir](Command& c, const std::vector<std::string>& args) -> Error {
    KitEnv env = NewKitEnv(c, *kitsDir);
    env.BindOpener(c, opener);
    // Set before the first resolution because the loop below resolves kit after kit through this
    // one env; inspect resolves a single kit and does not set it.
    env.vendra->SetReuseVerified(true);
    auto names = PersonalKitNames(args);
    if (!names.ok()) return env.Fail(names.error());
    const std::vector<personalkitengine::redaction> red = env.Redactions();
    // Read once for all rows. A failure here does not end the command, since whether a kit
    // resolves can be shown without knowing its scopes.
    auto index = personalkitengine::PersonalKitScopeIndex(env.ctx);
    std::vector<KitStatusEntry> kits;
    for (const std::string& name : *names) {
      KitStatusEntry e = StatusOf(env, name, red);
      if (!index.ok()) {
        // The warning tells an unreadable index apart from a kit that runs nowhere, as the scopes
        // list is empty in both cases.
        e.warnings.push_back({"personal_kit.scopes_unreadable", "local/" + name,
                              personalkitengine::RedactText(index.error().Message(), red)});
      } else if (auto it = index->find("local/" + name); it != index->end()) {
        // Each run is taken by value, so redacting its root leaves the index entry unchanged.
        for (personalkitengine::KitScopeRun run : it->second) {
          run.Root = personalkitengine::RedactText(run.Root, red);
          e.scopes.push_back(std::move(run));
        }
      }
      kits.push_back(std::move(e));
    }
    return env.run->rdr->Render(KitStatusVM(std::move(kits)));
  };
  return cmd;
}

std::unique_ptr<Command> NewKitInspectCmd(VendraOpener opener) {
  auto cmd = std::make_unique<Command>("inspect <name>",
                                       "Show the resolved composition plan of a personal kit");
  cmd->Args = cmdtree::ExactArgs(1);
  flags::RegisterUniversal(*cmd);
  auto kitsDir = std::make_shared<std::string>();
  auto runtime = std::make_shared<std::string>();
  cmd->Flags().StringVar(kitsDir.get(), "kits-dir", "", "", kKitsDirHelp);
  cmd->Flags().StringVar(runtime.get(), "runtime", "", "", "Runtime to inspect the plan for");
  help::HelpSpec spec;
  spec.Details =
      "Resolves a personal kit offline and shows its lock-ready plan: foundations, every skill "
      "with its kind (foundation, overlay or fork), base, overlay and composition digests, "
      "exposure, trust and scripts. Runtime projections are not previewed.";
  spec.Examples = {"zv skills kit inspect mine", "zv skills kit inspect mine --runtime claude-code --json"};
  spec.Effects = kReadEffects;
  spec.ExitCodes = ReadCommandExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Run = [opener, kitsDir, runtime](Command& c, const std::vector<std::string>& args) -> Error {
    KitEnv env = NewKitEnv(c, *kitsDir);
    env.BindOpener(c, opener);
    // The name is checked before ResolveManifest receives it.
    if (Error e = personalkitengine::CheckKitName(args[0])) return env.Fail(e);
    auto r = env.ResolveManifest(args[0]);
    if (!r.ok()) return env.Fail(r.error());
    const std::vector<std::string>& rts = r->plan.Runtimes;
    // The value is checked only when the flag is set and the plan names runtimes. With
    // [claude-code], asking for codex is a validation error; with an empty list codex is accepted.
    if (!runtime->empty() && !rts.empty() &&
        std::find(rts.begin(), rts.end(), *runtime) == rts.end())
      return env.run->Fail(skilltransition::ValidationErrorf(
          "runtime {} is not one of the personal kit runtimes [{}]", strutil::Quote(*runtime),
          strutil::Join(rts, " ")));
    // The reference rts points into the plan that is moved away here, so it must not be used after
    // this line.
    return env.run->rdr->Render(KitInspectVM(std::move(r->plan), *runtime));
  };
  return cmd;
}

}  // namespace zv::skillscmd

// The typed refusals of a kit refresh get guidance with the exact recovery
// command of this install: the same kit, target, scope, channel, version
// and registry the failed update used.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "kits/kitupdate/guidance.h"
#include "adapters/framework/behaviour.h"
#include "install/installtxn/ownership.h"
#include "platform/registryurl/registryurl.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::kitupdate {

namespace {

std::string Trimmed(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

// text with the first occurrence of from replaced by to.
std::string ReplaceFirst(const std::string& text, const std::string& from, const std::string& to) {
  // An empty `from` needs its own exit: find would match it at position 0 and `to` would be put in
  // front of the text.
  if (from.empty()) return text;
  size_t at = text.find(from);
  if (at == std::string::npos) return text;
  return text.substr(0, at) + to + text.substr(at + from.size());
}

// "from the project directory <dir>: <next>" for a project refresh.
void ProjectPrefix(GlobalKitUpdateResult& row, bool global,
                   const kitengine::RefreshInstalledKitParams& p) {
  // Wraps the text already in row.Next, so a caller has to set Next first. A user-level refresh,
  // or a project folder that is blank after trimming, leaves the row as it was.
  const std::string dir = Trimmed(p.ProjectDir);
  if (global || dir.empty()) return;
  row.Next = fmt::format("from the project directory {}: {}", dir, row.Next);
}

std::vector<std::string> SourceArgs(const kitengine::RefreshInstalledKitParams& p) {
  return HookRuntimeRecoverySourceArgs(p.Channel, p.Version, p.RegistryURL);
}

// The runtime's own folder for a .gitattributes rule: its project folder,
// else the Claude Code one.
std::string RuntimeFolder(const std::string& target) {
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(target);
  // A runtime that is unknown, or known but without a project folder, takes the fallback below.
  if (d && !d->project_folder.empty()) return std::string(d->project_folder);
  return ".claude";
}

constexpr std::string_view kForeign = "has foreign or modified content";
constexpr std::string_view kNotOwned = "is not owned by an Zolvane install";

}  // namespace

// The channel is part of the result even when the caller gave none, while version and registry are
// added only when they are not blank. For example, channel " Beta " with version "1.2.0" and no
// registry gives --channel beta --version 1.2.0, and three blank inputs give --channel stable.
std::vector<std::string> HookRuntimeRecoverySourceArgs(const std::string& channel,
                                                       const std::string& version,
                                                       const std::string& registry_url) {
  std::string ch = strutil::ToLower(Trimmed(channel));
  std::vector<std::string> args = {"--channel", ch.empty() ? "stable" : ch};
  if (!Trimmed(version).empty()) {
    args.push_back("--version");
    args.push_back(Trimmed(version));
  }
  if (!Trimmed(registry_url).empty()) {
    args.push_back("--registry-url");
    // These arguments are printed as part of a command the user is told to run, so user info
    // embedded in the URL is removed before it gets there.
    args.push_back(registryurl::StripUserinfo(Trimmed(registry_url)));
  }
  return args;
}

void ApplyRuntimeMarkerOwnershipGuidance(GlobalKitUpdateResult& row, const Error& err,
                                         const framework::RuntimeMarkerOwnershipError& typed,
                                         const kitengine::RefreshInstalledKitParams& p) {
  const std::vector<std::string> extra = SourceArgs(p);
  // The typed message can sit inside a longer error text. Swapping just that part for the same
  // message with the source arguments keeps the text around it, and when the typed message is not
  // found the full error text is used unchanged.
  row.Error = ReplaceFirst(err.Message(), typed.Message({}), typed.Message(extra));
  std::string problem(typed.Modified ? kForeign : kNotOwned);
  // Line endings get a mention because a checkout that rewrites them changes the bytes of a file
  // nobody edited. The sample rule names the folder of the runtime that failed.
  if (typed.CRLF)
    problem += fmt::format(
        " (the file has Windows (CRLF) line endings, which Git for Windows writes on checkout "
        "when core.autocrlf=true; keep Zolvane runtime files LF with a `.gitattributes` rule "
        "such as `{}/** text=auto eol=lf`)",
        RuntimeFolder(typed.Target));
  row.Why = fmt::format(
      "the runtime marker {} {}, so the update stopped before changing any runtime file.",
      strutil::Quote(typed.Path), problem);
  row.Next = fmt::format(
      "if this install is yours, run `{}`; it takes a recovery snapshot, then replaces the marker",
      framework::OwnershipRecoveryCommand(typed.Target, typed.Kit, typed.Global, extra));
  // Comes last because it rewrites the Next text set just above. The scope is taken from the typed
  // error, not from p.Global.
  ProjectPrefix(row, typed.Global, p);
}

void ApplyStatuslineOwnershipGuidance(GlobalKitUpdateResult& row, const Error& err,
                                      const framework::StatuslineOwnershipError& typed,
                                      const kitengine::RefreshInstalledKitParams& p) {
  const std::vector<std::string> extra = SourceArgs(p);
  row.Error = ReplaceFirst(err.Message(), typed.Message({}), typed.Message(extra));
  row.Why = fmt::format(
      "the statusline {} {}, so the update stopped before changing any runtime file.",
      strutil::Quote(typed.Path), typed.Modified ? kForeign : kNotOwned);
  // The recovery command is built from the target, kit and scope stored in the error plus the
  // source arguments, so it repeats the source of the failed update instead of the defaults.
  row.Next = fmt::format(
      "if this statusline is yours to replace, run `{}`; it takes a recovery snapshot, then "
      "replaces the statusline",
      framework::OwnershipRecoveryCommand(typed.Target, typed.Kit, typed.Global, extra));
  ProjectPrefix(row, typed.Global, p);
}

void ApplyHookRuntimeCollisionGuidance(GlobalKitUpdateResult& row, const Error& err,
                                       const framework::HookRuntimeCollisionError& typed,
                                       const kitengine::RefreshInstalledKitParams& p) {
  const std::vector<std::string> extra = SourceArgs(p);
  row.Error = ReplaceFirst(err.Message(), typed.Message({}), typed.Message(extra));
  row.Why = fmt::format(
      "the {} native hook runtime file {} differs from this kit's version, and keeping it would "
      "mix hook runtime versions, so the update stopped before changing any runtime file.",
      typed.Kind, strutil::Quote(typed.RelPath));
  // Here the error composes the whole recovery text itself; only the source arguments are handed
  // in.
  row.Next = typed.Recovery(extra);
  ProjectPrefix(row, typed.Global, p);
}

// The three texts were already written by the runtime's own behaviour and are copied as they are.
// The refusal also decides whether the project folder is put in front, and with which scope.
void ApplyRuntimeRefusalGuidance(GlobalKitUpdateResult& row, const framework::RefreshRefusal& r,
                                 const kitengine::RefreshInstalledKitParams& p) {
  row.Error = r.error;
  row.Why = r.why;
  row.Next = r.next;
  if (r.project_prefix) ProjectPrefix(row, r.prefix_global, p);
}

// Sets only Why and Next, so whatever the caller has put in row.Error stays. The command arrives
// ready-made from the ownership lookup and gets no source arguments here.
void ApplyRebuildOwnershipGuidance(GlobalKitUpdateResult& row, const std::string& command,
                                   bool global, const kitengine::RefreshInstalledKitParams& p) {
  row.Why =
      "this kit's native ownership record (native-skill-paths.json or native-skill-hashes.json) "
      "cannot be read, so the update stopped before changing any runtime file rather than guess "
      "which files the kit owns.";
  row.Next = fmt::format(
      "run `{}`; it takes a recovery snapshot, records again the files that still match the kit "
      "and keeps the rest, then re-run this update",
      command);
  ProjectPrefix(row, global, p);
}

// Asks the runtime behaviours in the order of their entries, and the first hook that claims the
// error ends the search. With no claim the result is a default-constructed refusal.
framework::RefreshRefusal ExplainRefreshRefusal(const Error& err,
                                                const kitengine::RefreshInstalledKitParams& p) {
  framework::RefreshRefusal out;
  const framework::RefreshRefusalQuery q{p.Global, p.KitName};
  for (const framework::BehaviourEntry& e : framework::BehaviourEntries()) {
    const framework::Behaviour& b = framework::BehaviourOf(e.id);
    if (b.explain_refresh_refusal && b.explain_refresh_refusal(err, q, out)) return out;
    // A hook may have filled in part of `out` before declining, so it is cleared to keep those
    // fields from reaching the next hook or the final result.
    out = {};
  }
  return out;
}

// Tries the typed errors first, then the refusal the caller passes in, then the ownership record,
// and stops at the first match. On false the row has not been touched, so the caller can still
// apply its own guidance.
bool ApplyTypedRefreshGuidance(GlobalKitUpdateResult& row, const Error& err,
                               const framework::RefreshRefusal& runtime_refusal,
                               const kitengine::RefreshInstalledKitParams& p) {
  if (const auto* t = errors::As<framework::HookRuntimeCollisionError>(err)) {
    ApplyHookRuntimeCollisionGuidance(row, err, *t, p);
    return true;
  }
  if (const auto* t = errors::As<framework::RuntimeMarkerOwnershipError>(err)) {
    ApplyRuntimeMarkerOwnershipGuidance(row, err, *t, p);
    return true;
  }
  if (const auto* t = errors::As<framework::StatuslineOwnershipError>(err)) {
    ApplyStatuslineOwnershipGuidance(row, err, *t, p);
    return true;
  }
  // A refusal of another kind does not end the search; the ownership record check below still gets
  // its turn.
  if (runtime_refusal.kind == framework::RefreshRefusal::Kind::Guided) {
    ApplyRuntimeRefusalGuidance(row, runtime_refusal, p);
    return true;
  }
  if (installtxn::RebuildRecovery r = installtxn::RebuildOwnershipRecovery(err); r.found) {
    ApplyRebuildOwnershipGuidance(row, r.command, r.global, p);
    return true;
  }
  return false;
}

}  // namespace zv::kitupdate

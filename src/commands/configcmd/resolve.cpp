// zv config prefs resolve: the preferences in effect, for people and for
// the kit hooks and skills that parse the JSON document.

#include <fmt/format.h>

#include <algorithm>

#include "base/io/writer.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/configcmd/internal.h"
#include "install/configprefs/prefs.h"

namespace zv::configcmd::detail {
namespace {

// Prints the preferences that result from merging the user and project configs, as one JSON
// document or as a list of sources followed by the values. The product home is resolved first,
// then the project scope, and configprefs::ResolveScope does the merge. The merged tree is then
// masked and sorted in place, before the output form is chosen, so both forms show the same
// redacted values. This marker stands in for each masked string or number.
constexpr std::string_view kMasked = "[redacted]";

// Rebuilds the tree with the keys of each object sorted, so the output does not depend on the
// order in which the merge inserted them. Array items keep their positions, but objects inside
// them are sorted too.
json::Value SortedDeep(const json::Value& v) {
  if (v.is_object()) {
    json::Object o;
    for (const auto& [k, child] : v.as_object()) o.Set(k, SortedDeep(child));
    o.SortKeys();
    return json::Value(std::move(o));
  }
  if (v.is_array()) {
    json::Array a;
    for (const json::Value& item : v.as_array()) a.push_back(SortedDeep(item));
    return json::Value(std::move(a));
  }
  return v;
}

// Hooks and skills receive this document and people paste it into issues,
// so the value of a secret-like key (a trust passphrase, say) is never
// shown; switches and nested sections under such keys stay readable.
json::Value MaskSecretValues(const json::Value& v, bool secret_key) {
  if (v.is_object()) {
    json::Object o;
    for (const auto& [k, child] : v.as_object()) {
      // The flag comes from the child's own key and is not inherited: in a section under a
      // secret-like key, a text named "note" is masked only if IsSecretKey accepts "note" itself.
      o.Set(k, MaskSecretValues(child, configprefs::IsSecretKey(k)));
    }
    return json::Value(std::move(o));
  }
  if (v.is_array()) {
    json::Array a;
    // Items have no key of their own, so they take the flag of the array's key; a list of two
    // texts under a secret-like key becomes two markers.
    for (const json::Value& item : v.as_array()) a.push_back(MaskSecretValues(item, secret_key));
    return json::Value(std::move(a));
  }
  // Booleans and nulls fall through unchanged, which keeps switches readable even under a
  // secret-like key.
  if (secret_key && (v.is_string() || v.is_number())) return json::Value(kMasked);
  return v;
}

Error RunPrefsResolve(cmdtree::Command& cmd, bool json_wanted) {
  auto home = ResolveZVHome();
  if (!home.ok()) return home.error();
  auto scope = PrefsReadScope(cmd, *home);
  if (!scope.ok()) return scope.error();
  auto resolved = configprefs::ResolveScope(*home, *scope);
  if (!resolved.ok()) return resolved.error();
  // The root has no key, hence the false.
  resolved->Prefs = SortedDeep(MaskSecretValues(resolved->Prefs, false));
  io::Writer& out = cmd.OutOrStdout();
  if (json_wanted) {
    json::EncodeOptions opts;
    opts.escape_html = false;
    opts.trailing_newline = true;
    if (Error e = out.Write(json::Encode(resolved->ToJSON(), opts))) return e;
    // The mark is set only after a successful write, and only when the output really is the
    // process's stdout rather than a substituted writer.
    if (render::IsProcessStdout(out)) render::MarkJSONResultWritten();
    return {};
  }
  std::string text;
  for (const configprefs::ResolvedSource& s : resolved->Sources) {
    if (s.Path.empty()) {
      text += fmt::format("{:<8} (none: the working directory is not inside a project)\n", s.Scope);
      continue;
    }
    // Skipped is tested before Present, so a source with both flags set is listed as skipped.
    const char* status = s.Skipped ? "skipped: not trusted" : (s.Present ? "present" : "absent");
    text += fmt::format("{:<8} {} ({})\n", s.Scope, s.Path, status);
  }
  // An empty tree gets a sentence instead of a bare pair of braces.
  if (resolved->Prefs.is_object() && !resolved->Prefs.as_object().empty()) {
    json::EncodeOptions opts;
    opts.indent = "  ";
    opts.escape_html = true;
    opts.trailing_newline = true;
    text += "\n" + json::Encode(resolved->Prefs, opts);
  } else {
    text += "\nNo preferences are set; hooks use their built-in defaults.\n";
  }
  return out.Write(text);
}

}  // namespace

std::unique_ptr<cmdtree::Command> NewResolveCmd() {
  auto cmd = std::make_unique<cmdtree::Command>("resolve", "Print the resolved preference values");
  cmd->Args = cmdtree::NoArgs();
  flags::RegisterUniversal(*cmd);
  help::HelpSpec spec;
  spec.Details =
      "Print the preference values in effect, deep-merged with project config overriding user "
      "config.";
  spec.Examples = {"zv config prefs resolve", "zv config prefs resolve --json"};
  spec.Effects = "Read-only. Reads user and project config.yaml files.";
  spec.Output =
      "With --json, stdout carries the hook-facing preference document {schema_version, prefs, "
      "sources} directly instead of the shared {schema_version, kind, data} envelope. Kit hooks "
      "and skills parse this shape, so it is a versioned legacy wire contract.";
  help::AgentContract agent;
  agent.Mutates = false;
  agent.RiskTier = "read-only";
  agent.Idempotent = true;
  agent.Network = "never";
  agent.LongRunning = false;
  agent.InputFraming = "args";
  agent.OutputFraming = "json-legacy";
  spec.Agent = agent;
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Run = [](cmdtree::Command& c, const std::vector<std::string>&) -> Error {
    return RunPrefsResolve(c, UniversalFlagsOf(c).JSON);
  };
  return cmd;
}

}  // namespace zv::configcmd::detail

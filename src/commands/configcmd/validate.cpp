// zv config prefs validate, over install/configwriter's schema findings.

#include <fmt/format.h>

#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/configcmd/internal.h"
#include "install/configwriter/schemagate.h"
#include "platform/fsutil/file.h"

namespace zv::configcmd {
namespace detail {
namespace {

using configwriter::FileReport;
using configwriter::Finding;
using configwriter::ValidateConfigFile;

// Checks config files against the schema and reports the findings as text or JSON. The paths are
// chosen first: a named file alone, or else the user config followed by the project config, as far
// as they exist. All chosen files are validated before anything is printed, so an error on the
// second file does not leave half a report. The verdict comes last, so a failed check still prints
// its findings and then exits with 1.
Result<std::vector<std::string>> ConfigPathsToValidate(cmdtree::Command& cmd,
                                                       const std::string& file) {
  // A named file skips the scope lookup, its notes and the existence test, so a wrong path is left
  // to ValidateConfigFile instead of being dropped.
  if (!file.empty()) return std::vector<std::string>{file};
  auto home = ResolveZVHome();
  if (!home.ok()) return home.error();
  auto scope = PrefsReadScope(cmd, *home);
  if (!scope.ok()) return scope.error();
  std::vector<std::string> candidates = {pathx::Join({*home, "config.yaml"})};
  // Without a project config path, only the user config is a candidate.
  if (std::string p = scope->ConfigPath(); !p.empty()) candidates.push_back(p);
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    // A config that is not there is left out quietly, as having none is not a failure.
    if (fsutil::Stat(c).ok()) out.push_back(c);
  }
  return out;
}

Error WriteReports(io::Writer& w, const std::vector<FileReport>& reports) {
  if (reports.empty()) return w.Write("No trusted config file found; nothing to validate.\n");
  std::string out;
  for (const FileReport& r : reports) {
    out += fmt::format("{} {}\n", r.Valid() ? "[OK]" : "[X]", r.Path);
    for (const Finding& f : r.Findings) {
      std::string where = fmt::format("{}:{}", pathx::Base(r.Path), f.Line);
      if (!f.Path.empty()) where += ": " + f.Path;
      // Anything but "warning" is shown as an error. Both labels are seven characters wide, so the
      // locations line up.
      out += fmt::format("{} {}: {}\n", f.Severity == "warning" ? "  warn " : "  error", where,
                         f.Message);
    }
  }
  return w.Write(out);
}

Error RunPrefsValidate(cmdtree::Command& cmd, const std::string& file, bool json_wanted) {
  auto paths = ConfigPathsToValidate(cmd, file);
  if (!paths.ok()) return paths.error();
  std::vector<FileReport> reports;
  for (const std::string& p : *paths) {
    auto r = ValidateConfigFile(p);
    if (!r.ok()) return r.error();
    reports.push_back(std::move(r).value());
  }
  if (json_wanted) {
    // With no config file the array is empty and the command still succeeds.
    json::Array files;
    for (const FileReport& r : reports) {
      json::Array findings;
      for (const Finding& f : r.Findings) findings.push_back(f.ToJSON());
      json::Object fo;
      fo.Set("path", r.Path);
      fo.Set("findings", json::Value(std::move(findings)));
      files.push_back(json::Value(std::move(fo)));
    }
    json::Object data;
    data.Set("files", json::Value(std::move(files)));
    data.Set("schema_version", 1);
    if (Error e = render::WriteJSONEnvelope(cmd.OutOrStdout(), "config.prefs.validate",
                                            json::Value(std::move(data))))
      return e;
  } else if (Error e = WriteReports(cmd.OutOrStdout(), reports)) {
    return e;
  }
  // Must follow the output, since returning earlier would hide the findings. One invalid file is
  // enough to fail the command.
  for (const FileReport& r : reports) {
    if (!r.Valid()) return ExitErr(1, Error::New("config validation failed"));
  }
  return {};
}

}  // namespace

std::unique_ptr<cmdtree::Command> NewValidateCmd() {
  auto cmd = std::make_unique<cmdtree::Command>("validate",
                                                "Check config.yaml against the Zolvane schema");
  cmd->Args = cmdtree::NoArgs();
  flags::RegisterUniversal(*cmd);
  // The empty default is what ConfigPathsToValidate takes to mean that no file was named.
  cmd->Flags().String("file", "", "", "validate one file instead of the user and project configs");
  help::HelpSpec spec;
  spec.Details =
      "Check user and project config files against the embedded Zolvane schema, reporting finding "
      "lines and severity.";
  spec.Examples = {"zv config prefs validate", "zv config prefs validate --file ./config.yaml",
                   "zv config prefs validate --json"};
  spec.Effects = "Read-only. Reads and validates config files against schema.";
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Run = [](cmdtree::Command& c, const std::vector<std::string>&) -> Error {
    auto file = c.Flags().GetString("file");
    if (!file.ok()) return file.error();
    return RunPrefsValidate(c, *file, UniversalFlagsOf(c).JSON);
  };
  return cmd;
}

}  // namespace detail
}  // namespace zv::configcmd

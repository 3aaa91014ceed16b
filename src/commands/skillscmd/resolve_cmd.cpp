// skills resolve, inspect and read: the read-only face of a Vendra release.
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/skillscmd/children.h"
#include "commands/skillscmd/release_read.h"
#include "commands/skillscmd/vendra_ref.h"

namespace zv::skillscmd {
namespace {

using cmdtree::Command;

// Supplies the effects and exit codes once for the three read-only commands, so their help cannot
// drift apart; a caller provides only details and examples. A change to how these commands fail
// has to be reflected in these rows.
help::HelpSpec ReadOnlyHelp(std::string details, std::vector<std::string> examples) {
  help::HelpSpec spec;
  spec.Details = std::move(details);
  spec.Examples = std::move(examples);
  spec.Effects =
      "Read-only for skills, projects and configuration: never installs, executes, or requests an "
      "executable or "
      "declared-script file. Writes only the disposable, size-capped Vendra cache under "
      "ZOLVANE_HOME/cache/vendra. "
      "Needs Vendra on: after `zv update --ssot`, or with ZOLVANE_VENDRA=1.";
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, "success"},
      {1, "command failure: offline without verified cached data, or credential refused"},
      {2, "Vendra disabled, invalid flags or arguments, or a request the source does not support"},
      {5, "release or file not found"},
      {7,
       "release untrusted, revoked, yanked or quarantined, or a served manifest that fails an "
       "identity or tree "
       "check"}};
  return spec;
}

// One read-only command: the run context, the opened reference, then the
// command's own step.
using ReadStep = std::function<Error(VendraRun&, const skilltransition::OpenedVendraRef&,
                                     const std::vector<std::string>&)>;

// Builds a command whose run function does the shared work, opening the reference, and then calls
// step for the part that differs. The argument rule must demand at least one word, because the run
// function reads words[0] without checking; the callers pass ExactArgs(1) or RangeArgs(1, 2).
std::unique_ptr<Command> ReadOnlyCmd(std::string use, std::string summary,
                                     cmdtree::PositionalArgs args, help::HelpSpec spec,
                                     VendraOpener opener, ReadStep step) {
  auto cmd = std::make_unique<Command>(std::move(use), std::move(summary));
  cmd->Args = std::move(args);
  help::ConfigureHelp(cmd.get(), std::move(spec));
  flags::RegisterUniversal(*cmd);
  RegisterVendraSourceFlag(*cmd);
  // Opener and step are captured by value because the command runs long after this function has
  // returned.
  cmd->Run = [opener, step](Command& c, const std::vector<std::string>& words) -> Error {
    VendraRun run = NewVendraRun(c);
    c.SilenceUsage = true;
    // A failed flag lookup is treated as an empty source and not as an error of its own.
    auto source = c.Flags().GetString("source");
    auto opened = run.OpenRef(opener, source.ok() ? *source : "", words[0]);
    if (!opened.ok()) return run.Fail(opened.error());
    // The step receives an opened provider and reference and reports its own failures through
    // run.Fail.
    return step(run, *opened, words);
  };
  return cmd;
}

}  // namespace

// The step needs only the reference, so the words it receives are left unnamed.
std::unique_ptr<Command> NewVendraResolveCmd(VendraOpener opener) {
  return ReadOnlyCmd(
      "resolve <@publisher/slug[@version][@sha256:<hex>]>",
      "Resolve and verify a Vendra skill release", cmdtree::ExactArgs(1),
      ReadOnlyHelp(
          "Resolves a Vendra package reference to one release and verifies its signed manifest "
          "against "
          "the trusted keys. Without a version it selects the newest published stable release.",
          {"zv skills resolve @publisher/review-guardrails",
           "zv skills resolve @publisher/review-guardrails@1.2.0 --json"}),
      std::move(opener),
      [](VendraRun& run, const skilltransition::OpenedVendraRef& o,
         const std::vector<std::string>&) -> Error {
        auto data = ResolveVendra(run.cmd->Context(), *o.provider, o.ref);
        if (!data.ok()) return run.Fail(data.error());
        // Warnings are announced before rendering, and must be read before the next line moves the
        // record into the view.
        run.Notices(data->Warnings);
        return run.rdr->Render(VendraResolveVM(std::move(data).value()));
      });
}

// Differs from resolve in the operation and view it uses; the opening of the reference and its
// failures are handled by ReadOnlyCmd.
std::unique_ptr<Command> NewVendraInspectCmd(VendraOpener opener) {
  return ReadOnlyCmd(
      "inspect <@publisher/slug[@version][@sha256:<hex>]>",
      "Inspect a verified Vendra skill release without fetching scripts", cmdtree::ExactArgs(1),
      ReadOnlyHelp(
          "Shows the verified manifest of a Vendra release: identity, version, digest, publisher, "
          "trust, "
          "files, declared scripts, exposure, compatibility and license. It reads SKILL.md for its "
          "frontmatter and never requests an executable or declared-script file.",
          {"zv skills inspect @publisher/review-guardrails@1.2.0",
           "zv skills inspect @publisher/review-guardrails --json"}),
      std::move(opener),
      [](VendraRun& run, const skilltransition::OpenedVendraRef& o,
         const std::vector<std::string>&) -> Error {
        auto data = InspectVendra(run.cmd->Context(), *o.provider, o.ref);
        if (!data.ok()) return run.Fail(data.error());
        // This list joins the warnings of the resolution and of the metadata, so a problem in
        // either step is announced.
        run.Notices(data->Resolve.Warnings);
        return run.rdr->Render(VendraInspectVM(std::move(data).value()));
      });
}

// The one command here with an optional second word, hence the range of one to two arguments.
std::unique_ptr<Command> NewVendraReadCmd(VendraOpener opener) {
  return ReadOnlyCmd(
      "read <@publisher/slug[@version][@sha256:<hex>]> [path]",
      "Print one verified, non-executable file of a Vendra skill release", cmdtree::RangeArgs(1, 2),
      ReadOnlyHelp(
          "Prints one file of a verified Vendra release as untrusted content; the path defaults to "
          "SKILL.md. Only files the signed manifest lists, and that are neither executable nor "
          "declared "
          "scripts, can be read; their sha256 is verified. Output is capped at 256 KiB with a "
          "truncation "
          "marker. Text mode writes a provenance banner to stderr and neutralizes terminal control "
          "sequences; --json wraps the content in an envelope marked untrusted with its "
          "provenance.",
          {"zv skills read @publisher/review-guardrails@1.2.0",
           "zv skills read @publisher/review-guardrails@1.2.0 references/notes.md --json"}),
      std::move(opener),
      [](VendraRun& run, const skilltransition::OpenedVendraRef& o,
         const std::vector<std::string>& words) -> Error {
        // The default applies only when no path is given; an empty string passed as the path is
        // kept and goes to path validation.
        const std::string path = words.size() > 1 ? words[1] : "SKILL.md";
        auto data = ReadVendraFile(run.cmd->Context(), *o.provider, path, o.ref);
        if (!data.ok()) return run.Fail(data.error());
        // Runs only after the whole read has succeeded, so a refused file prints no banner. JSON
        // output skips it because the envelope carries the provenance itself.
        if (!run.uFlags.JSON)
          (void)run.cmd->ErrOrStderr().Write(VendraBanner(*data, run.uFlags.Quiet));
        run.Notices(data->Resolve.Warnings);
        // Comes last because it moves the record that the banner and the notices read.
        return run.rdr->Render(VendraReadVM(std::move(data).value()));
      });
}

}  // namespace zv::skillscmd

// `secrets annotate` and `secrets delete`: the two changes that are not a
// new value.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/frame.h"
#include "secrets/secrets/remediation.h"

namespace zv::secretscmd {

namespace {

// Runs the flag checks before it opens the store, so a bad command line ends with 2 even when the
// store could not be opened either, which would end with 5. Each failure passes through the local
// fail, which hands it to Emit with the same renderer and universal flags as a success would use.
// The ref goes to the store as typed; it is quoted in the store's error and escaped for the
// success line.
Error RunAnnotate(Command& cmd, const std::string& ref) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return Emit(*r, uf, e); };
  auto patch = ProfilePatchFromFlags(cmd);
  if (!patch.ok()) return fail(CommandError(Errorf("secrets annotate: {}", patch.error()), 2));
  // A run that names no profile flag is refused with 2 before the store is touched, instead of
  // passing for an update that changed nothing. The literal ends in "--" and the separator is ",
  // --", so the names a and b come out as "--a, --b".
  if (patch->IsZero())
    return fail(CommandError(Error::New("secrets annotate: pass at least one profile flag: --" +
                                        strutil::Join(ProfileFlagNames(), ", --")),
                             2));
  auto store = NewStore(cmd);
  if (!store.ok()) return fail(CommandError(Errorf("secrets annotate: {}", store.error()), 5));
  auto meta = (*store)->Annotate(cmd.Context(), ref, "cli", *patch);
  // No exit code is passed here, unlike the two checks above: StoreError derives it from the
  // error, which is how an unknown ref can end with 3 while an index failure ends with 5.
  if (!meta.ok())
    return fail(StoreError(Errorf("secrets annotate {}: {}", strutil::Quote(ref), meta.error())));
  // Moved out of the result, so meta must not be read below this line.
  secrets::Metadata m = std::move(*meta);
  std::string summary = ProfileSummary(m.Profile);
  // Clearing the last field can leave nothing to summarise; the placeholder keeps the confirmation
  // line from ending in a blank.
  if (summary.empty()) summary = "(no profile)";
  // Taken from the metadata the store returned, not from the argument. Only the text output uses
  // this escaped copy; the JSON is built from the metadata itself.
  std::string shown = secrets::EscapeDisplayText(m.Ref);
  // The closure captures its two strings by value, so the view model does not depend on the locals
  // of this function.
  TextVM vm("secrets.annotate", secrets::MetadataToJSON(m), [shown, summary](const term::Theme* t) {
    return fmt::format("{} annotated {}  {}\n", MarkerOf(t, "ok"),
                       Styled(t, &term::Theme::Value, shown),
                       Styled(t, &term::Theme::Muted, summary));
  });
  // Reached only after the store accepted the change: the failures above return through fail, so
  // none of them gets as far as the background push.
  return RenderThenPush(cmd, *r, vm);
}

// Same shape as RunAnnotate without the patch: open the store, delete, then render and push.
// Nothing asks for confirmation on the way, so a call that gets past the store opening goes
// straight to the deletion.
Error RunDelete(Command& cmd, const std::string& ref) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return Emit(*r, uf, e); };
  auto store = NewStore(cmd);
  if (!store.ok()) return fail(CommandError(Errorf("secrets delete: {}", store.error()), 5));
  // An Error tests true when it holds a failure, so the body is the failure path. A missing ref
  // comes out here as an error, and StoreError picks its exit code.
  if (Error e = (*store)->Delete(cmd.Context(), ref))
    return fail(StoreError(Errorf("secrets delete {}: {}", strutil::Quote(ref), e)));
  json::Object data;
  // The JSON repeats the ref exactly as it was typed, for scripts that compare it; the escaped
  // copy below is for the terminal line alone.
  data.Set("ref", ref);
  std::string shown = secrets::EscapeDisplayText(ref);
  TextVM vm("secrets.delete", json::Value(std::move(data)), [shown](const term::Theme* t) {
    return fmt::format("{} deleted {}\n", MarkerOf(t, "ok"), Styled(t, &term::Theme::Value, shown));
  });
  return RenderThenPush(cmd, *r, vm);
}

}  // namespace

// Builds the command in two parts: Run forwards to RunAnnotate, and the prepare hook sets up the
// flags and help that a run relies on.
std::unique_ptr<Command> NewAnnotateCmd() {
  auto cmd = std::make_unique<Command>("annotate <ref>",
                                       "Describe a stored secret without changing its value");
  // RunAnnotate is handed args[0] without a length check; this rule is what guarantees that the
  // element exists.
  cmd->Args = cmdtree::ExactArgs(1);
  // RunAnnotate renders its own failures, so the command tree's error and usage text is switched
  // off to keep a second message out of the output.
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  cmd->Run = [](Command& c, const std::vector<std::string>& args) {
    return RunAnnotate(c, args[0]);
  };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Sets or clears the searchable profile of a stored secret: description, projects, "
        "environment, "
        "provider, account, tags, and the selection fields kind, usage hosts, when to use, when "
        "not to use, "
        "permissions, sensitivity, aliases, owner, expiry and rotate URL. A flag left out keeps "
        "what is stored, a "
        "flag passed empty clears that field, and a list flag replaces the whole list. Each field "
        "records that it "
        "was written here (origin local), which marks it trusted where imported text is "
        "not.\n\nThe profile serves "
        "`zv secrets search`; it is never a value or an instruction, and --permission, "
        "--usage-host and "
        "--when-to-use are guidance, not restrictions. With sync on it travels encrypted with the "
        "ref. Never put "
        "a secret value in it: the text is compared with the fingerprints of the stored values and "
        "of the values "
        "this device has released, and refused when it contains one. --sensitivity is a label in "
        "the sync "
        "protocol's words (\"normal\", \"high\") that nothing enforces.";
    spec.Effects =
        "Updates the ref's metadata in ~/.zolvane/secrets/index.json; never opens the backend or "
        "changes the "
        "value. With sync on it then starts a background `zv secrets sync now` that pushes the "
        "change without "
        "waiting; --no-push or ZOLVANE_SECRETS_AUTO_PUSH=0 turns that off, and the file backend is "
        "never pushed "
        "in the background.";
    spec.Examples = {
        "zv secrets annotate ${REF} --provider stripe --environment production",
        "zv secrets annotate ${REF} --kind api_key --sensitivity high --usage-host api.stripe.com",
        "zv secrets annotate ${REF} --when-to-use \"Test-mode charges\" --when-not-to-use \"Live "
        "payouts\"",
        "zv secrets annotate ${REF} --tag \"\"          # clear the tags",
    };
    // Nothing ties this table to the codes returned. 2 and one source of 5 are literals in
    // RunAnnotate, the rest come through StoreError, so a change there has to be repeated here by
    // hand.
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "success"},
        {2, "invalid flags, arguments or metadata"},
        {3, "ref not found"},
        {5, "index failure, or the release manifests could not be read for the value check"},
    };
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    RegisterNoPushFlag(c);
    // These flags are the input of ProfilePatchFromFlags, and their names fill the message for an
    // empty patch. NewDeleteCmd has no such call, since a deletion takes no profile.
    RegisterProfileFlags(c);
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

std::unique_ptr<Command> NewDeleteCmd() {
  auto cmd = std::make_unique<Command>("delete <ref>", "Delete a stored secret");
  cmd->Args = cmdtree::ExactArgs(1);
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  cmd->Run = [](Command& c, const std::vector<std::string>& args) { return RunDelete(c, args[0]); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Deletes the value from the active backend and removes the ref's entry from the index, "
        "permanently. A "
        "missing ref is an error, because delete is not idempotent: a script can tell a stale or "
        "repeated delete. "
        "Meant for a credential rotated out of use, revoked or no longer needed.";
    spec.Effects =
        "Removes the value from the active backend and the ref's entry from "
        "~/.zolvane/secrets/index.json; "
        "irreversible. With sync on it then starts a background `zv secrets sync now` that pushes "
        "the change "
        "without waiting for it; --no-push or ZOLVANE_SECRETS_AUTO_PUSH=0 turns that off, and the "
        "file backend is "
        "never pushed in the background.";
    spec.Examples = {"zv secrets delete ${REF}",
                     "zv secrets delete ${REF} --json  # machine-readable confirmation"};
    // Only the 5 for a store that cannot be opened is written out in RunDelete; the codes for a
    // missing value and for a failed deletion are chosen by StoreError.
    spec.ExitCodes = std::vector<help::ExitCode>{{0, "success"},
                                                 {2, "invalid flags or arguments"},
                                                 {3, "ref has no stored value"},
                                                 {5, "backend or index failure"}};
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    RegisterNoPushFlag(c);
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd

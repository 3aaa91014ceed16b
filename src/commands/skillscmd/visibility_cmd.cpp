// skills visibility, unpublish and restore: owner changes on a published
// package. Each re-run is safe: a wanted state that already holds succeeds
// with changed false, and a state-conflict answer is settled by one more
// read of the release list.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/skillscmd/children.h"
#include "commands/skillscmd/publish_cmd.h"
#include "core/skillsource/errors.h"
#include "kits/skilltransition/skilltransition.h"

namespace zv::skillscmd {
namespace {

using cmdtree::Command;


// Leaves the key out for an empty value, so a reader of the JSON sees a missing field and not an
// empty string.
void SetIf(json::Object& o, const char* key, const std::string& value) {
  if (!value.empty()) o.Set(key, value);
}

// Gives the registry error inside err when its code is exactly this one, and null when the code
// differs or err holds no registry error. The callers below use it as a yes or no, to tell an
// expected answer from a real failure.
const vendrasource::RegistryError* RegistryCode(const Error& err, std::string_view code) {
  const vendrasource::RegistryError* reg = vendrasource::RegistryErrorOf(err);
  return reg != nullptr && reg->Code == code ? reg : nullptr;
}

// Formerly `conflict`.
Error NewConflictError(const Error& err, const std::string& why) {
  // The refusal stays the base of the new error and why is added as its hint. The 6 is the exit
  // code that the help texts below give for a conflict.
  return skilltransition::NewVendraError(6, "conflict", skilltransition::WithHint(err, why));
}

// Used when a change was refused for a conflict and the read meant to settle it failed as well.
// The refusal remains the main error and the read's message appears only inside the hint, because
// the state of the package is not known.
Error ReadFailedToo(const Error& err, const Error& readErr) {
  return NewConflictError(err, "reading its current state failed too (" + readErr.Message() +
                           "); check it with zv skills visibility");
}

// Formerly `notFound`.
bool IsNotFound(const Error& err) { return skillsource::CodeOf(err) == skillsource::kCodeNotFound; }

}  // namespace

// A plain read has an empty From, so "from" is missing. A --set that changed nothing does carry
// it, equal to "visibility", with changed false.
json::Value SkillVisibilityData::ToValue() const {
  json::Object o;
  o.Set("identity", Identity);
  o.Set("visibility", Visibility);
  SetIf(o, "from", From);
  o.Set("changed", Changed);
  SetIf(o, "changedAt", ChangedAt);
  return o;
}

// Changed is false both for a plain read and for a --set that found the value in place, so
// setGiven is needed to tell them apart. A private package prints "@example/my-skill  private" for
// the first and "is already private; nothing changed" for the second.
std::string SkillVisibilityData::Plain(bool setGiven) const {
  if (Changed)
    return fmt::format(
        "{} visibility changed from {} to {}\n", skilltransition::NeutralizeLine(Identity),
        skilltransition::NeutralizeLine(From), skilltransition::NeutralizeLine(Visibility));
  if (setGiven)
    return fmt::format("{} is already {}; nothing changed\n",
                       skilltransition::NeutralizeLine(Identity),
                       skilltransition::NeutralizeLine(Visibility));
  return fmt::format("{}  {}\n", skilltransition::NeutralizeLine(Identity),
                     skilltransition::NeutralizeLine(Visibility));
}

// Both actions share this record and the empty fields drop out. A yank fills version,
// releaseDigest and changedAt; a deletion fills deletedAt, restoreDeadline and restoreCommand. A
// package found already deleted has only the restoreCommand of these, since no answer came with
// the times.
json::Value SkillUnpublishData::ToValue() const {
  json::Object o;
  o.Set("identity", Identity);
  o.Set("action", Action);
  o.Set("changed", Changed);
  SetIf(o, "version", Version);
  SetIf(o, "releaseDigest", ReleaseDigest);
  SetIf(o, "deletedAt", DeletedAt);
  SetIf(o, "restoreDeadline", RestoreDeadline);
  SetIf(o, "restoreCommand", RestoreCommand);
  SetIf(o, "changedAt", ChangedAt);
  return o;
}

std::string SkillUnpublishData::Plain() const {
  // Any action other than "yanked" is printed as a deletion.
  if (Action == "yanked") {
    if (Changed)
      return fmt::format("Yanked {}@{}; lockfiles pinning its digest keep reading it\n",
                         skilltransition::NeutralizeLine(Identity),
                         skilltransition::NeutralizeLine(Version));
    return fmt::format("{}@{} is already yanked; nothing changed\n",
                       skilltransition::NeutralizeLine(Identity),
                       skilltransition::NeutralizeLine(Version));
  }
  std::string out = Changed ? fmt::format("Deleted {}\n", skilltransition::NeutralizeLine(Identity))
                            : fmt::format("{} is already deleted; nothing changed\n",
                                          skilltransition::NeutralizeLine(Identity));
  // The deadline comes only with the answer to a successful deletion, so its line is left out for
  // a package that was already deleted. The restore command is built from the identity and is
  // printed in both cases.
  if (!RestoreDeadline.empty())
    out +=
        fmt::format("  restore deadline  {}\n", skilltransition::NeutralizeLine(RestoreDeadline));
  out += fmt::format("Restore it with: {}\n", skilltransition::NeutralizeLine(RestoreCommand));
  return out;
}

json::Value SkillRestoreData::ToValue() const {
  json::Object o;
  o.Set("identity", Identity);
  o.Set("changed", Changed);
  SetIf(o, "visibility", Visibility);
  SetIf(o, "restoredAt", RestoredAt);
  return o;
}

// Three outcomes: restored, not deleted with a known visibility, and not deleted with none. The
// last arises when the registry itself answers that the package is not deleted, as no read follows
// and the visibility stays unknown.
std::string SkillRestoreData::Plain() const {
  if (Changed)
    return fmt::format("Restored {} (visibility {})\n", skilltransition::NeutralizeLine(Identity),
                       skilltransition::NeutralizeLine(Visibility));
  if (!Visibility.empty())
    return fmt::format("{} is not deleted (visibility {}); nothing changed\n",
                       skilltransition::NeutralizeLine(Identity),
                       skilltransition::NeutralizeLine(Visibility));
  return fmt::format("{} is not deleted; nothing changed\n",
                     skilltransition::NeutralizeLine(Identity));
}

// Sends current along with requested, so the registry can refuse the change if the stored value
// has moved on. The caller must therefore pass the value it has just read, not a guess.
Result<SkillVisibilityData> SetVisibility(const ctx::Context& ctx, skilltransition::SkillReleaseAPI& api,
                                          const std::string& identity, const std::string& current,
                                          const std::string& requested) {
  // Nothing is sent when the value already holds. The fields are filled by position: identity,
  // visibility, from, changed, changedAt.
  if (requested == current) return SkillVisibilityData{identity, current, current, false, ""};
  auto changed = api.SetPackageVisibility(ctx, identity, current, requested);
  // The visibility reported is the one in the registry's answer, not the one that was asked for.
  if (changed.ok())
    return SkillVisibilityData{identity, changed->Visibility, current, true, changed->ChangedAt};
  const Error& err = changed.error();
  // Only a compare-and-set conflict is worth a second read. Other errors are classified and
  // returned at once.
  if (!RegistryCode(err, "visibility_conflict"))
    return skilltransition::ReleaseApiError(err, identity, skilltransition::ReleaseOp::ownerChange);
  auto now = api.PackageReleases(ctx, identity);
  if (!now.ok()) return ReadFailedToo(err, now.error());
  // Say current was private and requested is unlisted. If the second read finds unlisted, somebody
  // else made the same change, and this counts as success with changed false. If it finds public,
  // the conflict names public and the change is not tried again, so the other change stays.
  if (now->Visibility == requested)
    return SkillVisibilityData{identity, requested, requested, false, ""};
  return NewConflictError(
      err,
      fmt::format("the package changed meanwhile and is now {}; zv skills visibility {} --set {} "
                  "changes it from that value",
                  skilltransition::NeutralizeLine(now->Visibility), identity, requested));
}

// Asks for the deletion without reading first, and reads the package only when the answer leaves
// its state open.
Result<SkillUnpublishData> RequestPackageDelete(const ctx::Context& ctx, skilltransition::SkillReleaseAPI& api,
                                         const std::string& identity) {
  // The fields that do not depend on the answer are set before the request. The paths that find
  // the package already deleted can then return d as it stands, without touching Changed.
  SkillUnpublishData d;
  d.Identity = identity;
  d.Action = "deleted";
  d.RestoreCommand = "zv skills restore " + identity;
  auto deleted = api.DeletePackage(ctx, identity);
  if (deleted.ok()) {
    d.Changed = true;
    d.DeletedAt = deleted->DeletedAt;
    d.RestoreDeadline = deleted->RestoreDeadline;
    return d;
  }
  const Error& err = deleted.error();
  // The registry says outright that the package is already deleted, which is the wanted state, so
  // no read is needed.
  if (RegistryCode(err, "package.deleted")) return d;
  if (!RegistryCode(err, "package.state_conflict"))
    return skilltransition::ReleaseApiError(err, identity, skilltransition::ReleaseOp::ownerChange);
  // Three results are possible: not found means the deletion holds and succeeds, another read
  // error leaves the state unknown, and a successful read proves the package is live. The
  // not-found test has to come first, or the general failure branch would turn a success into a
  // conflict.
  auto now = api.PackageReleases(ctx, identity);
  // A deleted package is hidden from every read.
  if (!now.ok() && IsNotFound(now.error())) return d;
  if (!now.ok()) return ReadFailedToo(err, now.error());
  return NewConflictError(
      err, "the package changed while the request ran and is still live; zv skills unpublish " +
               identity + " deletes it");
}

// Like the deletion, this sends the request first and settles only a state conflict by a read. The
// read returns the releases of the whole package, so the wanted version must be looked for in the
// list.
Result<SkillUnpublishData> RequestReleaseYank(const ctx::Context& ctx, skilltransition::SkillReleaseAPI& api,
                                       const std::string& identity, const std::string& version) {
  SkillUnpublishData d;
  d.Identity = identity;
  d.Action = "yanked";
  d.Version = version;
  auto yanked = api.YankRelease(ctx, identity, version);
  if (yanked.ok()) {
    d.Changed = true;
    // On success the version is replaced by the one the registry reports.
    d.Version = yanked->Version;
    d.ReleaseDigest = yanked->ReleaseDigest;
    d.ChangedAt = yanked->ChangedAt;
    return d;
  }
  const Error& err = yanked.error();
  if (!RegistryCode(err, "state_conflict"))
    return skilltransition::ReleaseApiError(err, identity, skilltransition::ReleaseOp::ownerChange);
  auto now = api.PackageReleases(ctx, identity);
  if (!now.ok()) return ReadFailedToo(err, now.error());
  for (const vendrasource::PackageRelease& r : now->Releases) {
    // Versions are compared as plain text, so only the exact spelling the user gave matches.
    if (r.Version != version) continue;
    // The release is already in the wanted state: the digest is taken from the list, while
    // changedAt stays empty because this run changed nothing.
    if (r.State == "yanked") {
      d.ReleaseDigest = r.ReleaseDigest;
      return d;
    }
    // The version exists in a state that rules out a yank, for example quarantined. The error
    // names that state, and the loop ends here without looking at later entries.
    return NewConflictError(
        err, fmt::format("{}@{} is {}, and only a published release can be yanked", identity,
                         version, skilltransition::NeutralizeLine(r.State)));
  }
  // Reached when no entry has the version, which includes an empty list.
  return NewConflictError(
      err,
      fmt::format("{}@{} is not in the package's visible release list, so it is neither published "
                  "nor yanked",
                  identity, version));
}

// The mirror image of RequestPackageDelete: after a state conflict, a package that can be read is
// the success and one that is not found is the conflict, because deleted packages are hidden from
// reads.
Result<SkillRestoreData> RequestPackageRestore(const ctx::Context& ctx, skilltransition::SkillReleaseAPI& api,
                                        const std::string& identity) {
  auto restored = api.RestorePackage(ctx, identity);
  if (restored.ok())
    return SkillRestoreData{identity, true, restored->Visibility, restored->RestoredAt};
  const Error& err = restored.error();
  // Already live, so this is a success. The answer is not used for a visibility, and the empty
  // value makes Plain choose its shorter sentence.
  if (RegistryCode(err, "package.not_deleted")) return SkillRestoreData{identity, false, "", ""};
  if (!RegistryCode(err, "package.state_conflict"))
    return skilltransition::ReleaseApiError(err, identity, skilltransition::ReleaseOp::ownerChange);
  auto now = api.PackageReleases(ctx, identity);
  // The package is live although this request was refused, so it succeeds with changed false and
  // the visibility just read.
  if (now.ok()) return SkillRestoreData{identity, false, now->Visibility, ""};
  if (IsNotFound(now.error()))
    return NewConflictError(
        err, "the package changed while the request ran and is still deleted; zv skills restore " +
                 identity + " restores it");
  return ReadFailedToo(err, now.error());
}

namespace {

// The frame of the three owner commands: run context, feature, package
// check, the command's own flag check, then the opened release API.
using OwnerStep = std::function<Error(VendraRun&, skilltransition::SkillReleaseAPI&, const std::string& identity)>;

// Builds a command that takes exactly one package argument, which is what makes words[0] valid in
// Run. The checks go from cheap to costly: feature, package name, flag, and only then the release
// API, so a mistyped argument is refused before the API is opened. addFlags is used only while
// building and is taken by reference; checkFlag and step are copied into Run because they are
// called later.
std::unique_ptr<Command> OwnerCmd(std::string use, std::string summary, help::HelpSpec spec,
                                  VendraOpener opener, std::function<Error(Command&)> checkFlag,
                                  OwnerStep step, const std::function<void(Command&)>& addFlags) {
  auto cmd = std::make_unique<Command>(std::move(use), std::move(summary));
  cmd->Args = cmdtree::ExactArgs(1);
  spec.ExitCodes = PublisherExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  addFlags(*cmd);
  flags::RegisterUniversal(*cmd);
  cmd->Run = [opener, checkFlag, step](Command& c, const std::vector<std::string>& words) -> Error {
    VendraRun run = NewVendraRun(c);
    // Fail sets this too, but an error from rendering the result is returned without passing
    // through Fail, and it should not print usage text either.
    c.SilenceUsage = true;
    if (Error off = skilltransition::CheckVendraEnabled()) return run.Fail(off);
    if (Error bad = skilltransition::CheckPackageArg(words[0])) return run.Fail(bad);
    if (Error bad = checkFlag(c)) return run.Fail(bad);
    auto api = OpenReleaseApi(c, opener);
    if (!api.ok()) return run.Fail(api.error());
    // The step borrows the API by reference. The local result owns it and lives until the step
    // returns, so a step must not keep the reference.
    return step(run, **api, words[0]);
  };
  return cmd;
}

// Formerly `render`.
Error RenderRecord(VendraRun& run, const std::string& kind, const json::Value& data,
             const std::string& plain) {
  return run.rdr->Render(PublisherVM(kind, data, plain));
}

}  // namespace

// The package is read on each run that passes the checks, with or without --set: the visibility
// found is either the thing to print or the starting value for the change.
std::unique_ptr<Command> NewSkillVisibilityCmd(VendraOpener opener) {
  help::HelpSpec spec;
  spec.Details =
      "Without --set prints the stored visibility of the package. With --set reads it, then "
      "changes it from that "
      "value (a compare-and-set: a change made meanwhile is never overwritten); setting the "
      "current value changes "
      "nothing. When the package changed meanwhile its visibility is read once more: if it is "
      "already the "
      "requested one the command succeeds with changed: false, otherwise it is a conflict (exit 6) "
      "naming the "
      "visibility found. Narrowing (to private, or public to unlisted) takes effect on the next "
      "read. Widening (to "
      "unlisted or public) needs your approval in a signed-in Vendra session, so with a token "
      "Vendra refuses it "
      "and the error points to " +
      skilltransition::VendraDashboardUrl() + ".";
  spec.Examples = {"zv skills visibility @example/my-skill",
                   "zv skills visibility @example/my-skill --set private",
                   "zv skills visibility @example/my-skill --set unlisted --json"};
  spec.Effects = PublisherEffects(
      "Reads the package's release list; with --set also changes its visibility on Vendra.");
  // The flag writes into this string through a raw pointer after this function has returned. The
  // check and the step each hold a shared pointer to it and are kept inside the command's Run,
  // which keeps the string alive as long as they are.
  auto set = std::make_shared<std::string>();
  return OwnerCmd(
      "visibility <@publisher/slug> [--set private|unlisted|public]",
      "Show or change the visibility of a Vendra package", std::move(spec), std::move(opener),
      [set](Command& c) -> Error {
        // Asks whether the flag was given, not whether its text is empty. An explicit empty --set
        // therefore goes to the check and is not taken for a plain read.
        return c.Flags().Changed("set") ? skilltransition::CheckVisibilityFlag("set", *set) : Error();
      },
      [set](VendraRun& run, skilltransition::SkillReleaseAPI& api, const std::string& identity) -> Error {
        const ctx::Context ctx = run.cmd->Context();
        auto read = api.PackageReleases(ctx, identity);
        if (!read.ok()) return run.Fail(skilltransition::ReleaseApiError(read.error(), identity, skilltransition::ReleaseOp::read));
        const bool given = run.cmd->Flags().Changed("set");
        // From is empty and changed false, which is the record of a plain read; a --set replaces
        // the whole record below.
        SkillVisibilityData d{identity, read->Visibility, "", false, ""};
        if (given) {
          auto changed = SetVisibility(ctx, api, identity, read->Visibility, *set);
          // SetVisibility returns errors that are already classified, so they go straight to Fail,
          // unlike the raw read error above.
          if (!changed.ok()) return run.Fail(changed.error());
          d = std::move(changed).value();
        }
        return RenderRecord(run, "skills.visibility", d.ToValue(), d.Plain(given));
      },
      [set](Command& c) {
        c.Flags().StringVar(set.get(), "set", "", "",
                            "New visibility: private, unlisted or public");
      });
}

std::unique_ptr<Command> NewSkillUnpublishCmd(VendraOpener opener) {
  help::HelpSpec spec;
  spec.Details =
      "Without --version soft-deletes the package: every Vendra read path hides it and it takes no "
      "new version, and "
      "zv skills restore brings it back with its visibility and releases until the restore "
      "deadline 30 days later; "
      "after that the name is never reused. With --version yanks that published release: it no "
      "longer resolves by "
      "version, while lockfiles that pin its digest keep reading it. Both are reversible, so "
      "nothing is asked "
      "first. Re-running is safe: an already deleted package, or an already yanked release, "
      "succeeds with changed: "
      "false; a release in another state (such as quarantined) is a conflict (exit 6).";
  spec.Examples = {"zv skills unpublish @example/my-skill",
                   "zv skills unpublish @example/my-skill --version 1.0.0",
                   "zv skills unpublish @example/my-skill --json"};
  spec.Effects = PublisherEffects("Soft-deletes the package, or yanks one release, on Vendra.");
  // Shared between the flag, its check and the step for the same reason as the value of --set.
  auto version = std::make_shared<std::string>();
  return OwnerCmd(
      "unpublish <@publisher/slug> [--version <semver>]",
      "Delete a Vendra package (restorable for 30 days) or yank one version", std::move(spec),
      std::move(opener),
      [version](Command& c) -> Error {
        // Without --version there is nothing to check. A version that was given is checked before
        // the API is opened, so a malformed one never reaches the registry.
        if (!c.Flags().Changed("version") || vendrasource::ValidVersion(*version)) return {};
        return skilltransition::ValidationErrorf(
            "--version {} is not a SemVer version without build metadata",
            strutil::Quote(*version));
      },
      [version](VendraRun& run, skilltransition::SkillReleaseAPI& api, const std::string& identity) -> Error {
        const ctx::Context ctx = run.cmd->Context();
        // Giving the flag decides between the two operations, even with an empty value. Testing
        // the text for emptiness instead could turn --version "" (say, from an unset shell
        // variable) into a request to delete the whole package.
        auto d = run.cmd->Flags().Changed("version") ? RequestReleaseYank(ctx, api, identity, *version)
                                                     : RequestPackageDelete(ctx, api, identity);
        if (!d.ok()) return run.Fail(d.error());
        return RenderRecord(run, "skills.unpublish", d->ToValue(), d->Plain());
      },
      [version](Command& c) {
        c.Flags().StringVar(version.get(), "version", "", "",
                            "Yank this release instead of deleting the package");
      });
}

std::unique_ptr<Command> NewSkillRestoreCmd(VendraOpener opener) {
  help::HelpSpec spec;
  spec.Details =
      "Restores a package deleted with zv skills unpublish, keeping its visibility and releases, "
      "until its restore "
      "deadline. Re-running is safe: a package that is not deleted succeeds with changed: false. A "
      "package deleted "
      "by a Vendra administrator can only be restored by one.";
  spec.Examples = {"zv skills restore @example/my-skill",
                   "zv skills restore @example/my-skill --json"};
  spec.Effects = PublisherEffects("Clears the package's deletion on Vendra.");
  // This command has no flag of its own, yet it must still pass a check that accepts and an
  // addFlags that does nothing, because OwnerCmd calls both without testing them.
  return OwnerCmd(
      "restore <@publisher/slug>", "Restore a deleted Vendra package within its 30-day window",
      std::move(spec), std::move(opener), [](Command&) -> Error { return {}; },
      [](VendraRun& run, skilltransition::SkillReleaseAPI& api, const std::string& identity) -> Error {
        auto d = RequestPackageRestore(run.cmd->Context(), api, identity);
        if (!d.ok()) return run.Fail(d.error());
        return RenderRecord(run, "skills.restore", d->ToValue(), d->Plain());
      },
      [](Command&) {});
}

}  // namespace zv::skillscmd

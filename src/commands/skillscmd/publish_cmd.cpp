// skills publish: one local skill directory uploaded as one immutable
// release. Every local refusal comes before the registry is opened, so a
// bad flag or tree never sends a byte.
#include "commands/skillscmd/publish_cmd.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/diagnostic.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/children.h"
#include "core/skilloverlay/apply.h"
#include "kits/skilltransition/skilltransition.h"
#include "platform/digest/sha256.h"

namespace zv::skillscmd {
namespace {

using cmdtree::Command;


// Formerly `stringList`.
json::Value StringListValue(const std::vector<std::string>& list) {
  // An empty list gives an empty array, so the findings and warnings keys are present in the JSON
  // even when there is nothing to report.
  json::Array out;
  for (const std::string& s : list) out.push_back(s);
  return out;
}

// Stops at the first problem, so the order decides what the user sees: with no --name and
// "--channel nightly", the message is about --name. The form of the name is checked last, after
// the other flags have passed.
Error CheckFlags(const PublishArgs& a) {
  // An omitted visibility is an empty string and must not be checked as a value, while an explicit
  // "--visibility" with an empty value is.
  if (a.visibilityGiven)
    if (Error bad = skilltransition::CheckVisibilityFlag("visibility", a.visibility)) return bad;
  if (a.name.empty())
    return skilltransition::ValidationErrorf("--name @publisher/slug is required");
  if (a.version.empty()) return skilltransition::ValidationErrorf("--version is required");
  // A pre-release such as 1.1.0-beta.1 is fine, while 1.0.0+build.5 is refused for its build
  // metadata.
  if (!vendrasource::ValidVersion(a.version))
    return skilltransition::ValidationErrorf(
        "--version {} is not a SemVer version without build metadata", strutil::Quote(a.version));
  if (a.channel != "stable" && a.channel != "beta" && a.channel != "alpha")
    return skilltransition::ValidationErrorf(
        "--channel {} is not supported; use stable, beta or alpha", strutil::Quote(a.channel));
  return skilltransition::CheckPackageArg(a.name);
}

// The manifest covers the whole tree, but contents are added only for entries that have data. An
// entry for which DataRef gives null is left out of Contents instead of getting an empty file
// there.
vendrasource::PublishTree PublishTreeOf(const skilloverlay::Tree& tree) {
  vendrasource::PublishTree out;
  out.Manifest = tree.Manifest();
  for (const skilltree::Entry& e : tree.entries())
    if (const std::string* data = tree.DataRef(e.Path)) out.Contents[e.Path] = *data;
  return out;
}

// Merges the registry's answer with what only the caller knows. The channel is the one requested,
// and the file count and archive size are measured locally, so those three do not confirm what the
// registry stored.
SkillPublishData PublishData(const vendrasource::PublishedRelease& r, const std::string& channel,
                             int64_t files, int64_t archiveBytes) {
  SkillPublishData d;
  d.Identity = r.Identity;
  d.Version = r.Version;
  d.Channel = channel;
  d.Visibility = r.Visibility;
  d.ReleaseDigest = r.ReleaseDigest;
  d.ArtifactDigest = r.ArtifactDigest;
  d.State = r.State;
  d.Created = r.Created;
  d.Replayed = r.Replayed;
  d.Files = files;
  d.ArchiveBytes = archiveBytes;
  d.Findings = r.Findings;
  // Code "a" with message "b" becomes "a: b"; with an empty message it is just "a", with no
  // trailing colon.
  for (const vendrasource::RegistryWarning& w : r.Warnings)
    d.Warnings.push_back(w.Message.empty() ? w.Code : w.Code + ": " + w.Message);
  return d;
}

}  // namespace

// Strings go in exactly as the registry gave them. Only the plain text below neutralizes them, so
// scripts can compare identities and digests byte for byte.
json::Value SkillPublishData::ToValue() const {
  json::Object o;
  o.Set("identity", Identity);
  o.Set("version", Version);
  o.Set("channel", Channel);
  o.Set("visibility", Visibility);
  o.Set("releaseDigest", ReleaseDigest);
  o.Set("artifactDigest", ArtifactDigest);
  o.Set("state", State);
  o.Set("created", Created);
  o.Set("replayed", Replayed);
  o.Set("files", Files);
  o.Set("archiveBytes", ArchiveBytes);
  o.Set("findings", StringListValue(Findings));
  o.Set("warnings", StringListValue(Warnings));
  return o;
}

// Text that came from the registry passes through NeutralizeLine before it reaches the terminal,
// and a new line added here should do the same. The two counts are plain numbers and need no such
// step.
std::string SkillPublishData::Plain() const {
  // Replayed is tested first, so a replayed answer is titled as such even if it also has Created
  // set. With neither flag set, the release was already there with the same content.
  const char* title = Replayed  ? "Already published (replayed)"
                      : Created ? "Published"
                                : "Already published (same content)";
  std::string out = fmt::format("{} {}@{}\n", title, skilltransition::NeutralizeLine(Identity),
                                skilltransition::NeutralizeLine(Version));
  out += fmt::format("  visibility  {}\n", skilltransition::NeutralizeLine(Visibility));
  out += fmt::format("  channel     {}\n", skilltransition::NeutralizeLine(Channel));
  out += fmt::format("  state       {}\n", skilltransition::NeutralizeLine(State));
  out += fmt::format("  digest      {}\n", skilltransition::NeutralizeLine(ReleaseDigest));
  out += fmt::format("  files       {} ({} bytes packed)\n", Files, ArchiveBytes);
  for (const std::string& f : Findings)
    out += fmt::format("  finding     {}\n", skilltransition::NeutralizeLine(f));
  for (const std::string& w : Warnings)
    out += fmt::format("  warning     {}\n", skilltransition::NeutralizeLine(w));
  // The hint depends on the visibility the registry returned, not on the flag, so it also appears
  // when --visibility was omitted and the package turned out private.
  if (Visibility == "private")
    out +=
        fmt::format("Only you can read it. Share it with: zv skills visibility {} --set unlisted\n",
                    skilltransition::NeutralizeLine(Identity));
  return out;
}

// Only JSON output uses the structured data, wrapped together with the kind. Plain and pretty
// output both write the text prepared beforehand.
Result<json::Value> PublisherVM::ToJSON() const { return render::WrapJSON(kind_, data_).ToValue(); }

// Runs in three stages: check the flags and the tree, pack the archive, then open the registry and
// upload. Failures up to packing are mostly validation errors, while a failed upload is translated
// by ReleaseApiError with the package name.
Result<SkillPublishData> PublishSkill(const ctx::Context& ctx, const publishDeps& deps,
                                      const PublishArgs& args) {
  if (Error off = skilltransition::CheckVendraEnabled()) return off;
  if (Error bad = CheckFlags(args)) return bad;
  auto tree = skilloverlay::LoadDir(ctx, args.dir);
  if (!tree.ok())
    return skilltransition::ValidationErrorf("{} is not a publishable skill directory: {}",
                                             args.dir, tree.error());
  if (!tree->FindEntry("SKILL.md"))
    return skilltransition::ValidationErrorf(
        "{} holds no {} at its root; a Vendra skill release needs one", args.dir, "SKILL.md");
  // Packing comes before opening because it can refuse the tree as well. The same bytes are later
  // hashed into the idempotency key, measured and uploaded.
  auto tar = vendrasource::PackSkillTree(PublishTreeOf(*tree));
  if (!tar.ok()) return skilltransition::ValidationError(tar.error());
  // The warn callback is optional and is tested before each use, since calling an empty
  // std::function throws.
  if (tree->ModeAssumed() && deps.warn)
    deps.warn(
        "File modes are not recorded on this platform; every file is published as non-executable.",
        "Publish from macOS or Linux to keep executable scripts executable.");
  // Unlike warn, the opener is required. An empty one is turned into an ordinary error here
  // instead of an exception from the call below.
  if (!deps.open) return Error::New("skills: no Vendra opener");
  ZV_ASSIGN_OR_RETURN(skilltransition::ReleaseAPIPtr api, deps.open());
  vendrasource::PublishRequest req;
  req.Version = args.version;
  req.Channel = args.channel;
  // Empty stands for "flag not given", which leaves the choice to the registry. An omitted flag
  // and an explicit private therefore enter the idempotency key as different values.
  req.Visibility = args.visibilityGiven ? args.visibility : "";
  // The key is built from the request fields set just above and from the packed bytes, so it has
  // to come after those assignments and before the archive is moved into the request. The size
  // below is taken before the move for the same reason.
  req.IdempotencyKey = vendrasource::PublishIdempotencyKey(args.name, req.Version, req.Channel,
                                                           req.Visibility, *tar);
  req.TreeDigest = tree->Digest();
  const int64_t archiveBytes = static_cast<int64_t>(tar->size());
  req.Tar = std::move(tar).value();
  auto published = api->PublishRelease(ctx, args.name, req);
  if (!published.ok()) return skilltransition::ReleaseApiError(published.error(), args.name, skilltransition::ReleaseOp::publish);
  SkillPublishData d = PublishData(*published, args.channel,
                                   static_cast<int64_t>(tree->entries().size()), archiveBytes);
  // A release stored in another state, such as quarantined, is still a success: the data is
  // returned and the state is only warned about.
  if (d.State != "published" && deps.warn)
    deps.warn(fmt::format("Vendra stored the release as {}, not published.",
                          skilltransition::NeutralizeLine(d.State)),
              "Read the findings in --json output; a quarantined release is reviewed by Vendra "
              "operators.");
  return d;
}

// Builds the command around PublishSkill, which knows nothing of flags or output. Run fills in the
// arguments, supplies the opener and the warning printer, and renders the result.
std::unique_ptr<Command> NewSkillPublishCmd(VendraOpener opener) {
  auto cmd = std::make_unique<Command>("publish <dir> --name <@publisher/slug> --version <semver>",
                                       "Publish a skill directory to Vendra as one release");
  // Exactly one argument is required, which is what makes reading words[0] in Run valid without a
  // check.
  cmd->Args = cmdtree::ExactArgs(1);
  help::HelpSpec spec;
  spec.Details =
      "Packs the skill directory (it must hold SKILL.md) into one Vendra release of --name at "
      "--version and uploads "
      "it. A new package is private unless --visibility names another; a publish never changes an "
      "existing "
      "package's visibility, so --visibility on one that differs is refused (use zv skills "
      "visibility). The tree "
      "follows zolvane.skill-tree/v1: symlinks, devices and unsafe paths are refused before "
      "anything is sent, VCS "
      "and OS metadata files are left out, and Vendra takes at most 1000 files and 32 MiB. The "
      "upload carries an "
      "idempotency key derived from the name, version, channel, visibility and the sha256 of the "
      "packed archive, "
      "so a re-run after a lost answer replays the stored release instead of failing, and an "
      "upload Vendra is "
      "still storing under that key is retried with backoff. Vendra may store a release without "
      "publishing it "
      "(state quarantined while its operators review the scan findings); that still exits 0 with a "
      "warning on "
      "stderr, so scripts must read state in the --json output, not only the exit code.";
  spec.Examples = {
      "zv skills publish ./my-skill --name @example/my-skill --version 1.0.0",
      "zv skills publish ./my-skill --name @example/my-skill --version 1.1.0-beta.1 --channel beta",
      "zv skills publish ./my-skill --name @example/my-skill --version 1.0.0 --visibility unlisted "
      "--json"};
  spec.Effects = PublisherEffects(
      "Reads the skill directory without following links and uploads one immutable release to "
      "Vendra.");
  spec.ExitCodes = PublisherExitCodes();
  help::ConfigureHelp(cmd.get(), std::move(spec));
  // Shared with Run because the flags write into this record after the function has returned.
  auto args = std::make_shared<PublishArgs>();
  cmd->Flags().StringVar(&args->name, "name", "", "",
                         "Vendra package name @publisher/slug (required)");
  cmd->Flags().StringVar(&args->version, "version", "", "",
                         "Release version, SemVer without build metadata (required)");
  cmd->Flags().StringVar(
      &args->visibility, "visibility", "", "",
      "Visibility of a new package: private (Vendra default), unlisted or public");
  cmd->Flags().StringVar(&args->channel, "channel", "", "stable",
                         "Release channel: stable, beta or alpha");
  flags::RegisterUniversal(*cmd);
  cmd->Run = [opener, args](Command& c, const std::vector<std::string>& words) -> Error {
    VendraRun run = NewVendraRun(c);
    c.SilenceUsage = true;
    // The directory and visibilityGiven belong to one run, so they are set on a copy and the
    // record bound to the flags stays as parsed.
    PublishArgs a = *args;
    a.dir = words[0];
    // Taken from the flag's state and not from its text, so that an explicit empty value is still
    // checked and refused or accepted on its own terms.
    a.visibilityGiven = c.Flags().Changed("visibility");
    publishDeps deps;
    // Both callbacks refer to objects of the running command, which is enough because PublishSkill
    // uses them only while it runs.
    deps.open = [&c, &opener]() { return OpenReleaseApi(c, opener); };
    deps.warn = [&run, &c](const std::string& message, const std::string& hint) {
      render::WriteDiagnostic(c.ErrOrStderr(), run.uFlags, message, "", hint);
    };
    auto data = PublishSkill(c.Context(), deps, a);
    if (!data.ok()) return run.Fail(data.error());
    return run.rdr->Render(PublisherVM("skills.publish", data->ToValue(), data->Plain()));
  };
  return cmd;
}

}  // namespace zv::skillscmd

// `skills kit unpublish` and `skills kit restore`: the owner's soft delete
// of a Vendra personal kit and its undo within the registry's window. Both
// act on the registry alone; a restore moves the link record's generation
// only when nothing but the unpublish and the restore changed the kit.
#include <unistd.h>

#include <fmt/format.h>

#include <istream>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/term/capabilities.h"
#include "commands/skillscmd/kit_cmds.h"
#include "commands/skillscmd/kit_env.h"
#include "commands/skillscmd/kit_owner.h"
#include "commands/skillscmd/kit_registry.h"
#include "kits/personalkitengine/personalkitengine.h"

namespace zv::skillscmd {
namespace {

using cmdtree::Command;

constexpr std::string_view kNoOwnerAPI = "the configured Vendra source cannot unpublish or restore personal kits";

// Outcome of either operation, which KitOwnerVM turns into output. The status picks the wording
// and is one of planned, unpublished, already_unpublished, restored or already_live; fields that
// do not apply to it keep their empty or zero value. Unpublish and Restore fill the leading
// members by position, and the first four are all strings, so reordering them here would still
// compile and swap values silently.
struct KitOwnerData {
  std::string personalKit, kit, host, status;
  bool dryRun = false;
  std::string deletedAt, restoreDeadline, restoredAt;
  int64_t generation = 0;
  bool linkUpdated = false;
};

class KitOwnerVM : public render::ViewModel {
 public:
  KitOwnerVM(std::string kind, KitOwnerData d) : kind_(std::move(kind)), d_(std::move(d)) {}
  // Optional keys appear only when their field is set, so a reader of the JSON goes by status
  // first and then by presence: a dry run has dryRun but no host, and an already_live answer has a
  // host but no restoredAt. A generation of 0 counts as unknown and is left out.
  Result<json::Value> ToJSON() const override {
    json::Object o{{"personalKit", d_.personalKit}, {"kit", d_.kit}};
    if (!d_.host.empty()) o.Set("host", d_.host);
    o.Set("status", d_.status);
    if (d_.dryRun) o.Set("dryRun", true);
    if (!d_.deletedAt.empty()) o.Set("deletedAt", d_.deletedAt);
    if (!d_.restoreDeadline.empty()) o.Set("restoreDeadline", d_.restoreDeadline);
    if (!d_.restoredAt.empty()) o.Set("restoredAt", d_.restoredAt);
    if (d_.generation != 0) o.Set("generation", d_.generation);
    if (d_.linkUpdated) o.Set("linkUpdated", true);
    return render::WrapJSON(kind_, json::Value(std::move(o))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Text()); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return out.Write(Text()); }
  std::string Text() const {
    // Cuts the six characters of "local/", so "local/mine" gives the "mine" that the suggested
    // commands take. substr throws on text shorter than six characters, and this line runs
    // whatever the status is, so personalKit must carry the prefix in every result.
    const std::string name = d_.personalKit.substr(6);
    if (d_.status == "planned")
      return fmt::format("{} -> {} would be unpublished from Vendra  [dry run, nothing sent]\n", d_.personalKit,
                         d_.kit);
    if (d_.status == "unpublished")
      return fmt::format("{} -> {} unpublished from {} at {}\n  restore until {}: zv skills kit restore {} --kit {}\n",
                         d_.personalKit, d_.kit, d_.host, d_.deletedAt, d_.restoreDeadline, name, d_.kit);
    // The refused delete that leads here brings no timestamps, so this text states the 30-day rule
    // where the unpublished text can print the exact deadline.
    if (d_.status == "already_unpublished")
      return fmt::format("{} -> {} was already unpublished from {}\n  restore it within 30 days of the unpublish: "
                         "zv skills kit restore {} --kit {}\n",
                         d_.personalKit, d_.kit, d_.host, name, d_.kit);
    if (d_.status == "restored") {
      std::string s = fmt::format("{} -> {} restored on {} at {}, generation {}\n", d_.personalKit, d_.kit, d_.host,
                                  d_.restoredAt, d_.generation);
      // Without the update the link record may still hold the generation from before the
      // unpublish, and the next publish would then be refused as a conflict; hence the pointer to
      // the revisions.
      if (!d_.linkUpdated)
        s += fmt::format("  check it with zv skills kit revisions {} --kit {} before the next publish\n", name, d_.kit);
      return s;
    }
    if (d_.status == "already_live")
      return fmt::format("{} -> {} is live on {}; nothing to restore\n", d_.personalKit, d_.kit, d_.host);
    // A status without a branch above prints nothing at all, so a new status needs its own text
    // here.
    return {};
  }

 private:
  std::string kind_;
  KitOwnerData d_;
};

// Tests for one specific Vendra refusal. An error that carries no KitError gives a null pointer
// and counts as no match, so transport failures and the like go on to the caller's ordinary error
// path.
bool HasCode(const Error& err, std::string_view code) {
  const vendrasource::KitError* k = vendrasource::KitErrorOf(err);
  return k != nullptr && k->Code == code;
}

// Formerly unpublish.
Result<KitOwnerData> Unpublish(const KitEnv& env, Command& cmd, const VendraOpener& opener, const std::string& name,
                               const std::string& kitFlag, bool dryRun) {
  // Resolves the target first, then asks, and opens the client last, so that a bad name, a dry run
  // or a declined question ends the call before anything reaches the registry.
  ZV_ASSIGN_OR_RETURN(personalkitengine::KitOwnerTarget target, personalkitengine::OwnerTarget(name, kitFlag));
  KitOwnerData d{"local/" + name, target.kit, "", "planned", dryRun};
  // The dry run ends before the confirmation and the client, so it needs no --yes and its host
  // stays empty, which ToJSON then omits.
  if (dryRun) return d;
  const flags::UniversalFlags& u = env.run->uFlags;
  if (!u.Yes) {
    // KitTerminal() returns the replaceable check and the second pair of parentheses runs it. When
    // nobody can answer, the command fails and does not assume a yes.
    if (u.NoInteractive || !KitTerminal()())
      return skilltransition::ValidationErrorf(
          "unpublishing {} from Vendra needs confirmation; nothing was sent. Pass --yes (it "
          "stays restorable for 30 days)",
          target.kit);
    ZV_ASSIGN_OR_RETURN(bool yes, ConfirmKitUnpublish(*KitInput(), cmd.ErrOrStderr(), target.kit));
    // Declining is an error with exit code 3, the code the command's help promises, so a script
    // can tell it from a completed unpublish.
    if (!yes)
      return skilltransition::NewVendraError(3, "unknown",
                                             Error::New("cancelled; nothing was sent"));
  }
  ZV_ASSIGN_OR_RETURN(OpenedKitClient api, OpenKitClient(cmd, opener, kNoOwnerAPI));
  d.host = api.host;
  auto del = api.client->KitDelete(env.ctx, target.kit);
  if (!del.ok()) {
    // A kit that is deleted already is the state the caller asked for, so repeating the command
    // succeeds under its own status. Every other refusal is passed on as an error.
    if (!HasCode(del.error(), "kit.deleted")) return personalkitengine::OwnerApiError(del.error(), name, target.kit);
    d.status = "already_unpublished";
    return d;
  }
  d.status = "unpublished";
  d.deletedAt = del->DeletedAt;
  d.restoreDeadline = del->RestoreDeadline;
  return d;
}

// Formerly restore.
Result<KitOwnerData> Restore(const KitEnv& env, Command& cmd, const VendraOpener& opener, const std::string& name,
                             const std::string& kitFlag) {
  // Restores on the registry first and only then considers the local link record. From the moment
  // KitRestore succeeds the function returns a success, whatever happens to the record.
  ZV_ASSIGN_OR_RETURN(personalkitengine::KitOwnerTarget target, personalkitengine::OwnerTarget(name, kitFlag));
  ZV_ASSIGN_OR_RETURN(OpenedKitClient api, OpenKitClient(cmd, opener, kNoOwnerAPI));
  KitOwnerData d{"local/" + name, target.kit, api.host};
  auto back = api.client->KitRestore(env.ctx, target.kit);
  if (!back.ok()) {
    // The mirror of the kit.deleted case in Unpublish: a kit that was never deleted, or is
    // restored already, is reported as already_live, and the link record is left alone.
    if (!HasCode(back.error(), "kit.not_deleted")) return personalkitengine::OwnerApiError(back.error(), name, target.kit);
    d.status = "already_live";
    return d;
  }
  d.status = "restored";
  d.restoredAt = back->RestoredAt;
  d.generation = back->Generation;
  const std::optional<personalkitengine::KitVendraLink>& rec = target.raw.link;
  // The unpublish and the restore each advance the generation by one. A record at 4 therefore
  // expects 6 back; a 7 means something else changed the kit, and keeping the record at 4 lets the
  // next publish stop at its conflict check. A pending store also blocks the update, because it
  // may have moved the generation itself, and a record for another kit or host says nothing about
  // this one.
  if (!rec || rec->kit != target.kit || rec->host != d.host || rec->pending ||
      back->Generation != rec->generation + 2)
    return d;
  // Only the generation moves; the revision, handle and visibility recorded by the last publish
  // are carried over from the copy.
  personalkitengine::KitVendraLink moved = *rec;
  moved.generation = back->Generation;
  std::optional<std::string> before = target.raw.bytes;
  // The kit is live again by now, so a failed save is a warning and not an error. The warning
  // gives the generation the user has to pass, since the record still holds the old one.
  if (Error e = personalkitengine::SaveKitLink(env.ctx, name, before, moved)) {
    env.run->Warn(fmt::format("restored, but the link record was not updated ({}); pass --expect-generation {} "
                              "on the next publish",
                              e.Message(), back->Generation));
    return d;
  }
  d.linkUpdated = true;
  return d;
}

// Shared frame of both commands: it sets up the environment, runs op, and puts either the failure
// or the rendered result into out. The op is called before this function returns, which is what
// lets the callers hand in lambdas that capture their locals by reference.
void RunOwner(Command& c, const VendraOpener& opener, const std::function<Result<KitOwnerData>(KitEnv&)>& op,
              const std::string& kind, Error* out) {
  const HomeOnlyScope scope(c);
  KitEnv env = NewKitEnv(c, "");
  env.BindOpener(c, opener);
  // Checked ahead of op, so a dry run is refused as well while Vendra is off.
  if (Error e = skilltransition::CheckVendraEnabled()) {
    *out = env.Fail(e);
    return;
  }
  auto d = op(env);
  if (!d.ok()) {
    *out = env.Fail(d.error());
    return;
  }
  *out = env.run->rdr->Render(KitOwnerVM(kind, std::move(*d)));
}

constexpr const char* kKitFlagHelp = "Vendra personal kit @<handle>/<name> (default: the linked one)";

}  // namespace

std::function<bool()>& KitTerminal() {
  // The question goes to standard error and the answer comes from standard input, so these two
  // must be terminals. Standard output is not looked at and may be piped.
  static std::function<bool()> fn = [] { return term::DetectTTY(STDIN_FILENO) && term::DetectTTY(STDERR_FILENO); };
  return fn;
}

// Returns a reference to the pointer itself, so an assignment through it changes what later calls
// see. Unpublish dereferences the pointer without a check, so a replacement must not be null.
std::istream*& KitInput() {
  static std::istream* in = &io::Stdin();
  return in;
}

Result<bool> ConfirmKitUnpublish(std::istream& in, io::Writer& err, const std::string& kit) {
  // If the question cannot be written, the error returns before any input is read, so nobody
  // confirms a prompt they never saw.
  ZV_TRY_STATUS(err.Write(fmt::format(
      "Unpublish {} from Vendra? It stays restorable for 30 days with zv skills kit restore. [y/N] ", kit)));
  std::string line;
  // getline also fails at the end of input, but then bad() is false, the line stays empty and the
  // answer counts as a no. Only a broken stream becomes an error.
  if (!std::getline(in, line) && in.bad()) return Errorf("read confirmation: {}", Error::New("input stream failed"));
  // Trimming and lowering make " YES " count as "yes"; the comparison is on the whole word, so
  // "yep" declines.
  const std::string answer = strutil::ToLower(strutil::TrimSpace(line));
  return answer == "y" || answer == "yes";
}

std::unique_ptr<Command> NewKitUnpublishCmd(VendraOpener opener) {
  auto cmd = std::make_unique<Command>("unpublish <name> [--kit @<handle>/<name>] [--yes]",
                                       "Unpublish (soft-delete) a personal kit from Vendra, restorable for 30 days");
  cmd->Args = cmdtree::ExactArgs(1);
  flags::RegisterUniversal(*cmd);
  // The flag set keeps the raw pointers while the Run lambda below holds the shared ones, so the
  // values live as long as the command can run.
  auto kit = std::make_shared<std::string>();
  auto dryRun = std::make_shared<bool>(false);
  cmd->Flags().StringVar(kit.get(), "kit", "", "", kKitFlagHelp);
  cmd->Flags().BoolVar(dryRun.get(), "dry-run", "", false, "Show the kit that would be unpublished; send nothing");
  help::HelpSpec spec;
  spec.Details =
      "Unpublishes the Vendra kit that the personal kit's link record names (or --kit). Vendra soft-deletes it, "
      "so nobody can read or sync it, and keeps it restorable for 30 days with `zv skills kit restore`. The local "
      "personal kit and its projections are untouched; `zv skills kit remove` drops those. Vendra accepts these "
      "calls only from the kit's owner with an unscoped Vendra API key (VENDRA_TOKEN in the secrets store), "
      "which is used for them even while `zv skills link` links Vendra; the account link alone is refused with "
      "a hint, and the Vendra creator dashboard does the same.";
  spec.Examples = {"zv skills kit unpublish mine", "zv skills kit unpublish mine --yes --json",
                   "zv skills kit unpublish mine --kit @me/mine --dry-run"};
  spec.Effects =
      "Soft-deletes the Vendra personal kit with one POST /api/v1/kits/@<handle>/<name>/delete: Vendra hides it "
      "and its revisions at once and keeps it restorable for 30 days; the name stays reserved. Nothing local "
      "changes: the personal kit, its projections and the link record "
      "ZOLVANE_HOME/state/personal-kits/<name>/vendra.json stay, so zv skills kit restore can bring it back. Asks "
      "for confirmation on a terminal; with --json, --no-interactive or no terminal it needs --yes. --dry-run "
      "sends nothing. Needs Vendra on (after `zv update --ssot`, or ZOLVANE_VENDRA=1).";
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, "done, already done, or a dry run"},
      {1, "command failure: Vendra offline, or no unscoped Vendra API key (the account link alone is refused)"},
      {2, "Vendra or the overlay flag disabled, invalid flags, or no linked kit and no --kit, or --yes missing "
          "without a terminal"},
      {3, "the user declined the confirmation; nothing was sent"},
      {5, "the Vendra kit was not found for this credential, or its 30-day restore window has passed"},
      {7, "refused by Vendra: the publisher is not owned, or an administrator deleted the kit"},
      {10, "personal kits are not enabled for your account yet (Vendra answered kit.api_disabled)"}};
  help::AgentContract contract;
  contract.Confirmation = "yes";
  contract.Network = "always";
  contract.Auth = "always";
  contract.OutputFraming = "json-envelope";
  // Has to match the kind that Run passes to RunOwner, as that string is what ends up in the JSON
  // envelope.
  contract.OutputKinds = {"skills.kit.unpublish"};
  spec.Agent = contract;
  help::ConfigureHelp(cmd.get(), std::move(spec));
  // ExactArgs(1) above is what makes args[0] valid here. --yes is not declared in this function;
  // Unpublish reads it from the universal flags.
  cmd->Run = [opener, kit, dryRun](Command& c, const std::vector<std::string>& args) -> Error {
    Error out;
    RunOwner(
        c, opener, [&](KitEnv& env) { return Unpublish(env, c, opener, args[0], *kit, *dryRun); },
        "skills.kit.unpublish", &out);
    return out;
  };
  return cmd;
}

std::unique_ptr<Command> NewKitRestoreCmd(VendraOpener opener) {
  auto cmd = std::make_unique<Command>("restore <name> [--kit @<handle>/<name>]",
                                       "Restore a personal kit unpublished from Vendra in the last 30 days");
  cmd->Args = cmdtree::ExactArgs(1);
  flags::RegisterUniversal(*cmd);
  auto kit = std::make_shared<std::string>();
  cmd->Flags().StringVar(kit.get(), "kit", "", "", kKitFlagHelp);
  help::HelpSpec spec;
  spec.Details =
      "Restores the Vendra kit that the link record names (or --kit) after an unpublish, here or on the Vendra "
      "dashboard, within 30 days. A kit that is live already is reported as such. A kit an administrator "
      "deleted can only be restored by the administrator. Vendra accepts this call only from the kit's owner "
      "with an unscoped Vendra API key (VENDRA_TOKEN in the secrets store), used even while `zv skills link` "
      "links Vendra.";
  spec.Examples = {"zv skills kit restore mine", "zv skills kit restore mine --kit @me/mine --json"};
  spec.Effects =
      "Restores a soft-deleted Vendra personal kit with one POST /api/v1/kits/@<handle>/<name>/restore, within 30 "
      "days of the unpublish. When the link record names the kit and nothing else changed it, the record is "
      "moved to the restored generation through the skill store journal. Never prompts. Needs Vendra on.";
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, "done, already done, or a dry run"},
      {1, "command failure: Vendra offline, or no unscoped Vendra API key (the account link alone is refused)"},
      {2, "Vendra or the overlay flag disabled, invalid flags, or no linked kit and no --kit"},
      {5, "the Vendra kit was not found for this credential, or its 30-day restore window has passed"},
      {7, "refused by Vendra: the publisher is not owned, or an administrator deleted the kit"},
      {10, "personal kits are not enabled for your account yet (Vendra answered kit.api_disabled)"}};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  // Same shape as the unpublish command, but without a dry run or a confirmation: undoing a delete
  // goes straight to the registry.
  cmd->Run = [opener, kit](Command& c, const std::vector<std::string>& args) -> Error {
    Error out;
    RunOwner(c, opener, [&](KitEnv& env) { return Restore(env, c, opener, args[0], *kit); }, "skills.kit.restore",
             &out);
    return out;
  };
  return cmd;
}

}  // namespace zv::skillscmd

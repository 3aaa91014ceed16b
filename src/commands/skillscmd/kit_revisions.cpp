// `skills kit revisions`: the Vendra revisions of a personal kit's registry
// kit, newest first, beside the generation this machine last saw, so a
// publish conflict can be checked before --expect-generation.
#include <fmt/format.h>

#include <algorithm>

#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/kit_cmds.h"
#include "commands/skillscmd/kit_env.h"
#include "commands/skillscmd/kit_registry.h"
#include "kits/personalkitengine/personalkitengine.h"
#include "kits/skilltransition/skilltransition.h"

namespace zv::skillscmd {
namespace {

using cmdtree::Command;

// The effective flag is not part of the registry's answer; Revisions sets it by comparing this
// row's ID with the kit's effective revision ID.
struct KitRevisionRow {
  vendrasource::KitRevision rev;
  bool effective = false;
};

// An empty linkedRevisionId means that no link record applies to this kit on this host, and
// linkedGeneration then keeps its 0, which must not be read as a generation that was seen.
struct KitRevisionsData {
  std::string personalKit, kit, host, visibility;
  int64_t generation = 0;
  std::string effectiveRevisionId, linkedRevisionId;
  int64_t linkedGeneration = 0;
  std::vector<KitRevisionRow> revisions;  // NOLINT(readability-identifier-naming)
};

// Plain and pretty output share Text(), so the theme is ignored and a change to the wording shows
// up in both.
class KitRevisionsVM : public render::ViewModel {
 public:
  explicit KitRevisionsVM(KitRevisionsData d) : d_(std::move(d)) {}
  Result<json::Value> ToJSON() const override {
    json::Array rows;
    for (const KitRevisionRow& r : d_.revisions)
      rows.push_back(json::Object{{"id", r.rev.ID},
                                  {"number", r.rev.Number},
                                  {"digest", r.rev.Digest},
                                  {"state", r.rev.State},
                                  {"origin", r.rev.Origin},
                                  {"createdAt", r.rev.CreatedAt},
                                  {"activatedAt", r.rev.ActivatedAt},
                                  {"effective", r.effective}});
    // Every key is written even when its value is empty, so a reader of the JSON should test
    // linkedRevisionId before using linkedGeneration. A kit without revisions gives an empty
    // array.
    json::Object o{{"personalKit", d_.personalKit},
                   {"kit", d_.kit},
                   {"host", d_.host},
                   {"visibility", d_.visibility},
                   {"generation", d_.generation},
                   {"effectiveRevisionId", d_.effectiveRevisionId},
                   {"linkedRevisionId", d_.linkedRevisionId},
                   {"linkedGeneration", d_.linkedGeneration},
                   {"revisions", json::Value(std::move(rows))}};
    return render::WrapJSON("skills.kit.revisions", json::Value(std::move(o))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Text()); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return out.Write(Text()); }
  std::string Text() const {
    // The visibility and the row strings come from the registry, so the text form passes them
    // through Neutralize first. ToJSON emits the same fields unchanged.
    auto n = [](const std::string& s) { return skilltransition::Neutralize(s, false); };
    std::string s = fmt::format("{} -> {} on {}  {}, generation {}\n", d_.personalKit, d_.kit, d_.host,
                                n(d_.visibility), d_.generation);
    // Set beside the generation in the heading, this shows whether the kit has moved on: a heading
    // with generation 7 over a line with generation 5 means that the kit changed after this
    // machine last saw it.
    if (!d_.linkedRevisionId.empty())
      s += fmt::format("  this machine last saw {} at generation {}\n", d_.linkedRevisionId, d_.linkedGeneration);
    if (d_.revisions.empty()) s += "  no revisions\n";
    for (const KitRevisionRow& r : d_.revisions)
      s += fmt::format("  #{} {}  {}  {}  {}  {}{}\n", r.rev.Number, n(r.rev.ID), n(r.rev.State), n(r.rev.Digest),
                       n(r.rev.Origin), n(r.rev.CreatedAt), r.effective ? "  [effective]" : "");
    return s;
  }

 private:
  KitRevisionsData d_;
};

// Formerly revisions.
Result<KitRevisionsData> Revisions(const KitEnv& env, Command& cmd, const VendraOpener& opener,
                                   const std::string& name, const std::string& kitFlag) {
  // The target is settled before the client is opened, so an error from OwnerTarget ends the
  // command without a request.
  ZV_ASSIGN_OR_RETURN(personalkitengine::KitOwnerTarget target, personalkitengine::OwnerTarget(name, kitFlag));
  ZV_ASSIGN_OR_RETURN(OpenedKitClient api, OpenKitClient(cmd, opener));
  const std::optional<personalkitengine::KitVendraLink>& rec = target.raw.link;
  // With --kit naming some other kit, the link record describes a kit that is not being listed, so
  // neither its error wording nor its revision and generation may be used.
  const bool linked = rec && rec->kit == target.kit;
  auto summary = api.client->KitGet(env.ctx, target.kit);
  if (!summary.ok()) {
    // The linked-kit wrapping has to come first, because KitApiError turns whatever error it is
    // given into the one returned to the caller.
    Error e = summary.error();
    if (linked) e = personalkitengine::LinkedKitMissing(e, name, target.kit);
    return personalkitengine::KitApiError(e);
  }
  auto list = api.client->KitRevisions(env.ctx, target.kit);
  if (!list.ok()) return personalkitengine::KitApiError(list.error());
  KitRevisionsData d;
  d.personalKit = "local/" + name;
  d.kit = target.kit;
  d.host = api.host;
  d.visibility = summary->Visibility;
  d.generation = summary->Generation;
  // A kit may have no effective revision; the ID then stays empty and no row gets marked.
  if (summary->EffectiveRevision) d.effectiveRevisionId = summary->EffectiveRevision->ID;
  // The host is checked here and not in linked, because a generation seen on one host says nothing
  // about a kit of the same name on another. With a record from a different host, both linked
  // fields keep their defaults.
  if (linked && rec->host == api.host) {
    d.linkedRevisionId = rec->revisionId;
    d.linkedGeneration = rec->generation;
  }
  // Without the empty test, a revision lacking an ID would equal the empty effectiveRevisionId of
  // a kit that has no effective revision and be marked by mistake.
  for (const vendrasource::KitRevision& r : *list)
    d.revisions.push_back({r, !r.ID.empty() && r.ID == d.effectiveRevisionId});
  // Newest first means highest number first: 1, 3, 2 becomes 3, 2, 1. The stable sort keeps rows
  // with equal numbers in the order the registry gave them.
  std::stable_sort(d.revisions.begin(), d.revisions.end(),
                   [](const KitRevisionRow& a, const KitRevisionRow& b) { return a.rev.Number > b.rev.Number; });
  return d;
}

}  // namespace

std::unique_ptr<Command> NewKitRevisionsCmd(VendraOpener opener) {
  auto cmd = std::make_unique<Command>("revisions <name> [--kit @<handle>/<name>]",
                                       "List the Vendra revisions of a personal kit");
  cmd->Args = cmdtree::ExactArgs(1);
  flags::RegisterUniversal(*cmd);
  // The flag parser writes through the raw pointer and Run reads the string after this function
  // has returned, so the copy of the shared pointer held by the lambda is what keeps it alive.
  auto kit = std::make_shared<std::string>();
  cmd->Flags().StringVar(kit.get(), "kit", "", "", "Vendra personal kit @<handle>/<name> (default: the linked one)");
  help::HelpSpec spec;
  spec.Details =
      "Lists every Vendra revision of the kit the personal kit's link records (or --kit), newest first, with its "
      "digest, state, origin and times, and marks the effective one. It also shows the kit's generation and "
      "visibility and the revision and generation this machine last saw, so a publish conflict can be checked "
      "before passing --expect-generation, or a revision chosen for sync --locked.";
  spec.Examples = {"zv skills kit revisions mine", "zv skills kit revisions mine --kit @me/mine --json"};
  spec.Effects =
      "Read-only: reads the kit and its revision list from Vendra with the configured Vendra API key, and the "
      "link record ZOLVANE_HOME/state/personal-kits/<name>/vendra.json. Writes nothing, uploads nothing and never "
      "prompts. Needs Vendra on (after `zv update --ssot`, or ZOLVANE_VENDRA=1 or features.vendra: true).";
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, "listed"},
      {1, "command failure: Vendra offline, or the API key missing, scoped or expired"},
      {2, "Vendra or the overlay flag disabled, invalid flags, or no linked kit and no --kit"},
      {5, "the Vendra kit was not found"},
      {10, "personal kits are not enabled for your account yet (Vendra answered kit.api_disabled)"}};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Run = [opener, kit](Command& c, const std::vector<std::string>& args) -> Error {
    // The frame holds the env that Fail and Render work through, so it comes first and must live
    // until Run returns.
    KitRunFrame frame(c, "", opener);
    KitEnv& env = frame.env;
    // Checked before Revisions, so with Vendra disabled neither the link record is looked up nor a
    // client opened.
    if (Error e = skilltransition::CheckVendraEnabled()) return env.Fail(e);
    auto d = Revisions(env, c, opener, args[0], *kit);
    if (!d.ok()) return env.Fail(d.error());
    return env.run->rdr->Render(KitRevisionsVM(std::move(*d)));
  };
  return cmd;
}

}  // namespace zv::skillscmd

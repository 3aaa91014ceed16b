// `skills kit publish`: the personal kit's delta as one Vendra revision,
// stored and activated under the kit's generation guard, with every store
// recorded in the link record before it is sent so that a retry after a
// lost answer replays the identical request.
#include <fmt/format.h>

#include <limits>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/kit_cmds.h"
#include "commands/skillscmd/kit_env.h"
#include "commands/skillscmd/kit_mutate.h"
#include "commands/skillscmd/kit_registry.h"
#include "core/personalkit/errors.h"
#include "core/personalkit/revision.h"
#include "core/personalkit/scan.h"
#include "core/proposalpolicy/envelope.h"
#include "core/skilloverlay/canonical.h"
#include "core/skillsource/errors.h"
#include "kits/personalkitengine/personalkitengine.h"
#include "platform/env/env.h"

namespace zv::skillscmd {
namespace {

using cmdtree::Command;

// One line of the skills list. The base is written as package@version, and ops counts the
// operations in the overlay, not the files it touches.
struct KitPublishSkill {
  std::string identity, mode, base;
  int64_t ops = 0;
};

// PublishKit fills this in two stages: the plan that a dry run returns, then the values of the
// link record once PublishRevision has delivered one. Until then host, revisionId and the numbers
// keep their empty or zero defaults.
struct KitPublishData {
  std::string personalKit, kit, host, visibility, status;
  bool dryRun = false;
  std::string revisionDigest, revisionId;
  int64_t revisionNumber = 0, generation = 0;
  bool replayed = false;
  int64_t documentBytes = 0;
  std::vector<KitPublishSkill> skills;  // NOLINT(readability-identifier-naming)
  std::vector<std::string> warnings;
};

class KitPublishVM : public render::ViewModel {
 public:
  explicit KitPublishVM(KitPublishData d) : d_(std::move(d)) {}
  Result<json::Value> ToJSON() const override {
    json::Object o{{"personalKit", d_.personalKit}, {"kit", d_.kit}};
    if (!d_.host.empty()) o.Set("host", d_.host);
    o.Set("visibility", d_.visibility);
    o.Set("status", d_.status);
    // Unlike the owner commands, dryRun, generation and replayed are written even when false or
    // zero, so their keys exist in every publish result. Only host, revisionId and revisionNumber
    // depend on having a value.
    o.Set("dryRun", d_.dryRun);
    o.Set("revisionDigest", d_.revisionDigest);
    if (!d_.revisionId.empty()) o.Set("revisionId", d_.revisionId);
    if (d_.revisionNumber != 0) o.Set("revisionNumber", d_.revisionNumber);
    o.Set("generation", d_.generation);
    o.Set("replayed", d_.replayed);
    o.Set("documentBytes", d_.documentBytes);
    json::Array skills;
    for (const KitPublishSkill& s : d_.skills)
      skills.push_back(json::Object{{"identity", s.identity}, {"mode", s.mode}, {"base", s.base}, {"ops", s.ops}});
    o.Set("skills", json::Value(std::move(skills)));
    json::Array warnings;
    for (const std::string& w : d_.warnings) warnings.push_back(w);
    o.Set("warnings", json::Value(std::move(warnings)));
    return render::WrapJSON("skills.kit.publish", json::Value(std::move(o))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Text()); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return out.Write(Text()); }
  std::string Text() const {
    std::string s = fmt::format("{} -> {}  {} {}{}\n", d_.personalKit, d_.kit, d_.visibility, d_.status,
                                d_.dryRun ? "  [dry run, nothing sent]" : "");
    s += fmt::format("  revision {} ({} bytes)\n", d_.revisionDigest, d_.documentBytes);
    // An empty revisionId means nothing was stored, as in a dry run, so there is neither a host to
    // name nor a revision to replay elsewhere.
    if (!d_.revisionId.empty()) {
      s += fmt::format("  {} #{} on {}, generation {}\n", d_.revisionId, d_.revisionNumber, d_.host,
                       d_.generation);
      s += fmt::format("  replay elsewhere: zv skills kit sync {} --locked --kit {} --revision {} --digest {}\n",
                       d_.personalKit.substr(6), d_.kit, d_.revisionId, d_.revisionDigest);
    }
    for (const KitPublishSkill& k : d_.skills)
      s += fmt::format("  {:<8} {} on {} ({} ops)\n", k.mode, k.identity, k.base, k.ops);
    return s;
  }

 private:
  KitPublishData d_;
};

// Builds the command that the conflict messages recommend. It relies on the six-character "local/"
// prefix: "local/mine" and "@me/mine" give "zv skills kit revisions mine --kit @me/mine".
std::string RevisionsHint(const std::string& personalKit, const std::string& kit) {
  return fmt::format("zv skills kit revisions {} --kit {}", personalKit.substr(6), kit);
}

// What publishRevision hands back: a record may come with an error.
struct published {
  // Set when there is something the caller should save, on failures too. It stays empty for
  // failures before the store call, where the caller has nothing further to write.
  std::optional<personalkitengine::KitVendraLink> link;  // NOLINT(readability-identifier-naming)
  bool replayed = false;
  std::vector<std::string> warnings;
  Error err;
};

using recorder = std::function<Error(const personalkitengine::KitVendraLink&)>;  // NOLINT(readability-identifier-naming)

// Everything PublishRevision needs, filled by position in PublishKit. The first seven members are
// all strings, so a changed order would compile and mix them up.
struct PublishInput {
  std::string personalKit, kit, host, handle, visibility, digest, bytes;
  // The earlier link record, which the caller drops when it belongs to another kit or host.
  std::optional<personalkitengine::KitVendraLink> record;  // NOLINT(readability-identifier-naming)
  // Negative means the user gave no generation; 0 is a real value, so it cannot serve as the
  // marker.
  int64_t expected = -1;
};

// Decides whether an earlier store whose answer was lost did arrive, for a publish whose content
// has changed since. With the record and the pending store at 4, a kit at 5 whose newest revision
// has the pending digest was moved by that store, so 5 is returned. Otherwise the result is sofar,
// and the caller's guard reports a conflict if the kit has moved.
Result<int64_t> SettledGeneration(const ctx::Context& ctx, vendrasource::Client& api, const std::string& kit,
                                  const personalkitengine::KitPendingStore& pending, int64_t sofar,
                                  const vendrasource::KitSummary& summary) {
  // Any distance other than one cannot be that single store. A kit still at 4 never received it,
  // and one at 6 has changed further, so the revision list need not be fetched.
  if (summary.Generation != pending.generation + 1) return sofar;
  auto revs = api.KitRevisions(ctx, kit);
  if (!revs.ok()) return personalkitengine::KitApiError(revs.error());
  // Picks the highest number itself, so the result does not depend on the order of the list. An
  // empty list leaves the pointer null and falls through to sofar.
  const vendrasource::KitRevision* newest = nullptr;
  for (const vendrasource::KitRevision& r : *revs)
    if (newest == nullptr || r.Number > newest->Number) newest = &r;
  if (newest != nullptr && newest->Digest == pending.revisionDigest) return summary.Generation;
  return sofar;
}

// Reads the kit's state, chooses the generation to publish over, records the intended store, sends
// it, checks the answer and activates the revision. That order matters: the record must exist
// before the store is sent, and the digest must match before the activation. Failures return
// through fail, which keeps whatever link was set up to then.
published PublishRevision(const ctx::Context& ctx, vendrasource::Client& api, const PublishInput& in,
                          const recorder& record) {
  published out;
  // Captures out by reference and returns a copy of it, so out.link has to be assigned before the
  // call if the caller is to save it.
  auto fail = [&out](Error e) {
    out.err = std::move(e);
    return out;
  };
  vendrasource::KitSummary summary;
  bool absent = false;
  // A missing kit is normal on a first publish and only sets absent. Any other failure ends here,
  // because the generation checks below cannot work without the kit's state.
  if (auto got = api.KitGet(ctx, in.kit); got.ok()) {
    summary = *got;
  } else if (skillsource::CodeOf(got.error()) == skillsource::kCodeNotFound) {
    absent = true;
  } else {
    return fail(personalkitengine::KitApiError(got.error()));
  }
  personalkitengine::KitVendraLink fresh;
  fresh.personalKit = in.personalKit;
  fresh.kit = in.kit;
  fresh.host = in.host;
  fresh.handle = in.handle;
  fresh.visibility = in.visibility;
  fresh.revisionDigest = in.digest;
  // The content is already in effect, so nothing is uploaded. This comes before the generation
  // checks, so a matching digest succeeds even if the kit moved or --expect-generation names
  // another number, and the saved record catches up with Vendra's generation.
  if (summary.EffectiveRevision && summary.EffectiveRevision->Digest == in.digest) {
    if (!summary.Visibility.empty()) fresh.visibility = summary.Visibility;
    fresh.revisionId = summary.EffectiveRevision->ID;
    fresh.revisionNumber = summary.EffectiveRevision->Number;
    fresh.generation = summary.Generation;
    fresh.active = true;
    fresh.unchanged = true;
    out.link = fresh;
    out.replayed = true;
    return out;
  }
  const std::optional<personalkitengine::KitPendingStore>& pending = in.record ? in.record->pending : std::nullopt;
  int64_t gen = 0;
  std::string key;
  bool replay = false;
  // The sources rank in this order: an explicit generation, a pending store of the same digest,
  // then the record. An explicit value skips the pending key too, so a new key is made for that
  // generation.
  if (in.expected >= 0) {
    gen = in.expected;
  } else if (pending && pending->revisionDigest == in.digest) {
    gen = pending->generation;
    key = pending->idempotencyKey;
    replay = true;
  } else if (in.record) {
    // A recorded generation above 0 says the kit once existed on Vendra, so its absence is an
    // error and not a reason to create it again. A record at 0 comes from a first store that was
    // never confirmed, and that one may go ahead.
    if (absent && in.record->generation > 0)
      return fail(personalkitengine::LinkedKitMissing(
          skillsource::Errorf(skillsource::kCodeNotFound, "Vendra answered 404 for {}; nothing was uploaded", in.kit),
          in.personalKit.substr(6), in.kit));
    gen = in.record->generation;
    // Reached when the pending digest differs from this one, meaning the kit was edited after the
    // lost answer. If that store did arrive, its generation is adopted so that the user's own
    // change does not show up as a conflict.
    if (pending) {
      auto settled = SettledGeneration(ctx, api, in.kit, *pending, gen, summary);
      if (!settled.ok()) return fail(settled.error());
      gen = *settled;
    }
  } else if (!absent) {
    return fail(personalkitengine::KitConflict(fmt::format(
        "{} already exists on Vendra at generation {} and this machine has no record of publishing it; nothing "
        "was uploaded. Check its revisions with {}, then pass --expect-generation {} to publish over it",
        in.kit, summary.Generation, RevisionsHint(in.personalKit, in.kit), summary.Generation)));
  }
  // A replay is exempt because its first attempt may itself have moved the kit: sent at 4, it can
  // find the kit at 5. For everything else a difference means another writer, and the publish
  // stops before it records or sends anything.
  if (!replay && gen != summary.Generation)
    return fail(personalkitengine::KitConflict(fmt::format(
        "{} is at generation {} on Vendra, but this publish expects generation {}: it changed elsewhere since; "
        "nothing was uploaded. Sync it with zv skills kit sync --locked, or check its revisions with {} and pass "
        "--expect-generation {}",
        in.kit, summary.Generation, gen, RevisionsHint(in.personalKit, in.kit), summary.Generation)));
  if (key.empty()) key = KitPublishIdempotencyKey(in.kit, in.digest, gen);
  // Starts from the earlier record so that its last confirmed generation and revision survive a
  // failed store; only the handle and the pending store change. The fresh record takes over when
  // there is none.
  personalkitengine::KitVendraLink recorded = in.record ? *in.record : fresh;
  recorded.handle = in.handle;
  recorded.pending = personalkitengine::KitPendingStore{in.digest, gen, key};
  // If this save fails, the store is not sent. Sending it anyway would leave a lost answer with no
  // key to retry under.
  if (Error e = record(recorded)) return fail(e);
  auto doc = json::Decode(in.bytes);
  if (!doc.ok()) return fail(doc.error());
  auto stored = api.KitStoreRevision(ctx, in.kit, gen, key, *doc);
  vendrasource::StoredRevision rev;
  bool found = false;
  if (stored.ok()) {
    rev = *stored;
  } else {
    const vendrasource::KitError* k = vendrasource::KitErrorOf(stored.error());
    // Vendra holds this content as an older revision, for example when the kit went back from B to
    // an earlier A. That revision is looked up by digest and activated instead. This attempt
    // stored nothing, so the generation to activate over stays gen.
    if (k != nullptr && k->Code == "kit.revision_exists") {
      auto revs = api.KitRevisions(ctx, in.kit);
      if (!revs.ok()) {
        out.link = recorded;
        return fail(personalkitengine::KitApiError(revs.error()));
      }
      for (const vendrasource::KitRevision& r : *revs) {
        if (r.Digest != in.digest) continue;
        rev.Revision = r;
        rev.Generation = gen;
        rev.Replayed = true;
        found = true;
        break;
      }
    }
    // Covers every other store failure, and also a list that lacks the digest. The record goes
    // back with its pending store, which allows the next run to replay the request.
    if (!found) {
      out.link = recorded;
      return fail(personalkitengine::KitApiError(stored.error()));
    }
  }
  // The digest was computed here, so a different one in the answer means Vendra holds other
  // content than was sent. The revision is not activated, and the pending store stays recorded.
  if (rev.Revision.Digest != in.digest) {
    out.link = recorded;
    return fail(skilltransition::ClassifyVendraError(
        skillsource::Errorf(skillsource::kCodeUntrusted, "Vendra stored revision {} as {}, not {}",
                            rev.Revision.ID, rev.Revision.Digest, in.digest)));
  }
  // The complete record is the fresh one of this publish: the handle,
  // visibility and digest in use, whatever the earlier record said.
  personalkitengine::KitVendraLink next = fresh;
  next.revisionId = rev.Revision.ID;
  next.revisionNumber = rev.Revision.Number;
  next.revisionDigest = in.digest;
  next.generation = rev.Generation;
  // Stays false until KitActivate succeeds. If that call fails, the stored revision is still
  // recorded without a pending store, and the caller saves it along with returning the error.
  next.active = false;
  out.replayed = rev.Replayed;
  out.warnings = rev.Warnings;
  // Activates a new revision, one found in the list, or a replay after which nothing else
  // happened. With gen 4, a replay reporting 5 saw only its own store, while 7 means others
  // changed the kit. The found case needs its own test, since it is marked as replayed but has
  // generation 4, not 5.
  if (!rev.Replayed || found || rev.Generation == gen + 1) {
    auto act = api.KitActivate(ctx, in.kit, rev.Generation, rev.Revision.ID, in.digest);
    if (!act.ok()) {
      out.link = next;
      return fail(personalkitengine::KitApiError(act.error()));
    }
    out.warnings.insert(out.warnings.end(), act->Warnings.begin(), act->Warnings.end());
    next.generation = act->Generation;
    next.active = true;
    out.link = next;
    return out;
  }
  // Records the generation right after this machine's own store, not the one Vendra reports now.
  // With 5 recorded and the kit at 7, the next publish still ends in a conflict until the user
  // passes --expect-generation.
  next.generation = gen + 1;
  out.link = next;
  return fail(personalkitengine::KitConflict(fmt::format(
      "Vendra already stored this revision of {} ({}), but the kit changed elsewhere since (generation {}, not "
      "{}); it was not activated. Check its revisions with {}, then publish again with --expect-generation {}",
      in.kit, rev.Revision.ID, rev.Generation, gen + 1, RevisionsHint(in.personalKit, in.kit), rev.Generation)));
}

// Runs on the exact canonical bytes that would be uploaded, and before the dry run returns, so
// both a policy refusal and an oversized request show up without any network call.
Error CheckPublishRequest(const std::string& personalKit, const std::string& digest, const std::string& bytes) {
  if (std::optional<proposalpolicy::RefusalError> r = proposalpolicy::CheckEnvelope(bytes))
    return skilltransition::NewVendraError(
        7, "security_violation",
        Errorf("the revision of {} was refused by the Vendra kit-proposal policy, so nothing "
               "was uploaded: {}: {}",
               personalKit, r->Code, r->Message));
  // The real generation is not known offline, so the longest possible one stands in: the smallest
  // int64 prints as 20 characters, against one for a generation of 4. The computed size may be
  // slightly too large but never too small on account of that number.
  const int64_t lowest = std::numeric_limits<int64_t>::min();
  const size_t size =
      fmt::format(R"({{"expectedGeneration":{},"idempotencyKey":"{}","document":{}}})", lowest,
                  KitPublishIdempotencyKey("", digest, lowest), bytes)
          .size();
  if (size > vendrasource::kMaxKitBody)
    return personalkitengine::MapKitError(personalkit::Refusef(
        "kit.request_too_large",
        "the revision of {} needs a {}-byte request, over the Vendra cap of {} "
        "bytes, so nothing was uploaded; publish fewer or smaller overlay files",
        personalKit, size, vendrasource::kMaxKitBody));
  return {};
}

// The command's flags once validated: visibility is "public" or "private", and expected follows
// the same rule as in PublishInput, with a negative value for not given.
struct PublishArgs {
  std::string name, handle, visibility;
  int64_t expected = -1;
  bool dryRun = false;
};

// Formerly `publish`.
Result<KitPublishData> PublishKit(const KitEnv& env, Command& cmd, const VendraOpener& opener, const PublishArgs& a) {
  // Builds and checks the whole revision offline, returns there for a dry run, and otherwise hands
  // it to PublishRevision and saves the link record that comes back. The name is checked first
  // because the next steps use it to find files.
  ZV_TRY_STATUS(personalkitengine::CheckKitName(a.name));
  const std::string home = env::ProductHome();
  if (home.empty()) return Error::New("secrets: resolve home: the user's home directory is unknown");
  ZV_ASSIGN_OR_RETURN(personalkitengine::RawKitLink raw, personalkitengine::ReadKitLinkRaw(home, a.name));
  std::string handle = a.handle;
  // The handle of the last publish is the default, so --handle is needed only while no record
  // supplies one.
  if (handle.empty() && raw.link) handle = raw.link->handle;
  if (handle.empty())
    return skilltransition::ValidationErrorf(
        "local/{} was never published from this machine; pass --handle with your Vendra publisher "
        "handle",
        a.name);
  ZV_ASSIGN_OR_RETURN(personalkitengine::resolvedKit resolved, env.ResolveManifest(a.name));
  if (std::optional<Error> blocking = resolved.plan.PinsBlocking())
    return personalkitengine::KitMutateError(*blocking);
  auto doc = personalkit::BuildVendraDocument(handle, a.visibility, resolved.plan);
  if (!doc.ok()) return personalkitengine::KitMutateError(doc.error());
  // Scans the document before it is serialized and hashed. The refusal lists what the scan
  // returned, and since this precedes the dry-run exit, a dry run reports the same findings.
  std::vector<std::string> found = personalkit::ScanVendraPayload(personalkitengine::MachineStrings(env.kitsDir), true, *doc);
  if (!found.empty())
    return personalkitengine::MapKitError(
        personalkit::Refusef(personalkit::kCodePayloadRefused,
                             "the revision of local/{} would carry a secret or a local path, so "
                             "nothing was uploaded: {}",
                             a.name, strutil::Join(found, ", ")));
  ZV_ASSIGN_OR_RETURN(std::string bytes, personalkit::VendraCanonical(*doc));
  ZV_ASSIGN_OR_RETURN(std::string digest, personalkit::VendraRevisionDigest(*doc));
  ZV_TRY_STATUS(CheckPublishRequest(resolved.plan.PersonalKit, digest, bytes));
  KitPublishData d;
  d.personalKit = resolved.plan.PersonalKit;
  d.kit = doc->Kit;
  d.visibility = a.visibility;
  d.status = "planned";
  d.dryRun = a.dryRun;
  d.revisionDigest = digest;
  d.documentBytes = static_cast<int64_t>(bytes.size());
  for (const personalkit::VendraEntry& e : doc->Skills)
    d.skills.push_back({e.Identity, e.Mode, e.Base.Package + "@" + e.Base.Version,
                        static_cast<int64_t>(e.Overlay.Ops.size())});
  // Everything above works without the network or the skill store. The store requirement comes
  // after this point, so a dry run succeeds with the store off.
  if (a.dryRun) return d;
  ZV_TRY_STATUS(personalkitengine::RequireKitStore(env.ctx));
  ZV_TRY_STATUS(skilltransition::NewVendraEnv().error());
  ZV_ASSIGN_OR_RETURN(OpenedKitClient api, OpenKitClient(cmd, opener));
  PublishInput in{d.personalKit, d.kit, api.host, handle, a.visibility, digest, bytes, raw.link, a.expected};
  // A generation and a pending key mean something only for the kit and host they came from. After
  // a switch from @me/mine to @you/mine the old record is ignored, and the publish counts as a
  // first one from this machine.
  if (in.record && (in.record->kit != d.kit || in.record->host != api.host)) in.record.reset();
  std::optional<std::string> before = raw.bytes;
  // Serves both saves of a publish: the pending store ahead of the upload, called from
  // PublishRevision, and the final record below.
  auto write = [&](const personalkitengine::KitVendraLink& link) -> Error {
    auto text = personalkitengine::EncodeKitLink(link);
    if (!text.ok()) return text.error();
    // Skips the save when the text would be identical to what was read, as when a retry records
    // the same pending store again.
    if (before && *before == *text) return {};
    return personalkitengine::SaveKitLink(env.ctx, a.name, before, link);
  };
  published p = PublishRevision(env.ctx, *api.client, in, write);
  Error saved;
  // Handled before the errors are looked at, because a failed publish can still bring a record
  // worth keeping, such as a revision that was stored but not activated.
  if (p.link) {
    d.host = p.link->host;
    d.visibility = p.link->visibility;
    d.revisionId = p.link->revisionId;
    d.revisionNumber = p.link->revisionNumber;
    d.generation = p.link->generation;
    d.replayed = p.replayed;
    d.warnings.insert(d.warnings.end(), p.warnings.begin(), p.warnings.end());
    d.status = p.link->active && p.link->unchanged ? "unchanged" : "published";
    personalkitengine::KitVendraLink settled = *p.link;
    // The unchanged mark describes this run, not the kit, so it is cleared after the status was
    // derived from it and does not enter the saved record.
    settled.unchanged = false;
    saved = write(settled);
  }
  // The publish error goes first, since it is the cause the user has to deal with; a failed save
  // is reported only when the publish itself succeeded.
  if (p.err) return p.err;
  if (saved) return saved;
  return d;
}

}  // namespace

std::unique_ptr<Command> NewKitPublishCmd(VendraOpener opener) {
  auto cmd = std::make_unique<Command>("publish <name> [--handle <handle>] [--private | --public]",
                                       "Upload a personal kit's delta to Vendra as a private revision");
  cmd->Args = cmdtree::ExactArgs(1);
  flags::RegisterUniversal(*cmd);
  // Shared between the flag set, which gets the raw pointers, and the Run lambda, which keeps the
  // values alive for as long as the command exists.
  auto kitsDir = std::make_shared<std::string>();
  auto handle = std::make_shared<std::string>();
  auto priv = std::make_shared<bool>(false);
  auto pub = std::make_shared<bool>(false);
  auto dryRun = std::make_shared<bool>(false);
  cmd->Flags().StringVar(kitsDir.get(), "kits-dir", "", "", kKitsDirHelp);
  cmd->Flags().StringVar(handle.get(), "handle", "", "",
                         "Vendra publisher handle the kit is published under (default: the last published one)");
  cmd->Flags().BoolVar(priv.get(), "private", "", false, "Publish a private revision (the default)");
  cmd->Flags().BoolVar(pub.get(), "public", "", false, "Publish a public revision");
  // Has no bound variable because the default of 0 looks like an explicit 0; Run asks Changed() to
  // tell the two apart.
  cmd->Flags().Int64("expect-generation", "", 0,
                     "Kit generation to publish over (default: the one this machine last saw)");
  cmd->Flags().BoolVar(dryRun.get(), "dry-run", "", false, "Build and scan the revision offline; send nothing");
  help::HelpSpec spec;
  spec.Details =
      "Resolves the personal kit offline and builds its Vendra revision of @<handle>/<name>: every skill pins "
      "its base by package, exact version and tree digest and carries only the user's overlay. A fork "
      "@local/<slug> is published as @<handle>/<slug>. Vendra treats \"zv-\" skills as shared, so changing one "
      "needs a fork; an in-place overlay of one is refused. Revisions are private unless --public is given. The "
      "payload is scanned before anything is sent, with the program's own rules and the shared Vendra "
      "kit-proposal policy: a secret, an absolute local path, a key that names raw session data (such as a "
      "session, prompt or token key), or a store request over 1 MiB plus 64 KiB refuses the upload, even with "
      "--dry-run; the reason names the rule and the key path, never the matched text. The upload expects the "
      "kit generation this machine last saw (or --expect-generation); a kit changed elsewhere is a conflict, "
      "never overwritten. Each store is recorded before it is sent, so a retry after a lost answer resends it "
      "and Vendra replays it. An unchanged revision uploads nothing. --handle is needed on the first publish "
      "and is remembered; syncing another publisher's kit does not change it. `zv skills kit revisions` lists "
      "the kit's revisions.";
  spec.Examples = {"zv skills kit publish mine --handle me --dry-run", "zv skills kit publish mine --handle me --private",
                   "zv skills kit publish mine --json", "zv skills kit publish mine --expect-generation 4"};
  spec.Effects =
      "Explicit only: nothing ever publishes automatically. --dry-run builds and scans the revision offline and "
      "sends nothing. Otherwise it uploads one vendra.personal-kit/v1 revision holding only the user's delta "
      "(overlay envelopes and exact base pins, never foundation files beyond patch context lines) with the "
      "configured Vendra API key, activates it under the kit's generation guard, and records it in "
      "ZOLVANE_HOME/state/personal-kits/<name>/vendra.json in a journaled transaction. Never writes the personal "
      "kit, the foundation kits, a skills root or a lock. Needs Vendra on (after `zv update --ssot`, or "
      "ZOLVANE_VENDRA=1 or features.vendra: true); an upload also needs the skill store on (after `zv update "
      "--ssot`, or ZOLVANE_SKILL_STORE=1 or features.skill_store: true).";
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, "published, unchanged, or a dry run"},
      {1, "command failure: Vendra offline, or the API key missing, scoped or expired"},
      {2, "Vendra, the overlay flag or the skill store disabled, invalid flags, a malformed manifest, or a store "
          "request over the Vendra size cap"},
      {5, "personal kit, foundation, version or skill not found"},
      {6, "generation conflict (the kit changed elsewhere), revision conflict, or a shared skill overlaid in "
          "place"},
      {7, "a secret or local path in the payload, a key the Vendra kit-proposal policy forbids, or a publisher "
          "handle the key does not own"},
      {10, "personal kits are not enabled for your account yet (Vendra answered kit.api_disabled), or the kit "
           "holds a skill it authors itself, which Vendra cannot publish yet (kit.local_skill_unsupported; "
           "nothing is sent)"}};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Run = [opener, kitsDir, handle, priv, pub, dryRun](
                 Command& c, const std::vector<std::string>& args) -> Error {
    KitRunFrame frame(c, *kitsDir, opener);
    KitEnv& env = frame.env;
    if (Error e = skilltransition::CheckVendraEnabled()) return env.Fail(e);
    // --private only restates the default, so this check is the one place its value matters.
    if (*priv && *pub)
      return env.Fail(
          skilltransition::ValidationErrorf("--private and --public exclude each other"));
    // The -1 stands for no --expect-generation and is replaced below only if the flag was given.
    // An explicit 0 is kept and means the kit is expected at generation 0.
    PublishArgs a{args[0], *handle, *pub ? "public" : "private", -1, *dryRun};
    if (c.Flags().Changed("expect-generation")) {
      auto g = c.Flags().GetInt64("expect-generation");
      if (!g.ok()) return env.Fail(skilltransition::ValidationError(g.error()));
      // A negative value is refused here because PublishRevision would take it for a flag that was
      // not given and quietly fall back to the record.
      if (*g < 0)
        return env.Fail(skilltransition::ValidationErrorf("--expect-generation must be 0 or more"));
      a.expected = *g;
    }
    auto d = PublishKit(env, c, opener, a);
    if (!d.ok()) return env.Fail(d.error());
    // Has to come before the render call, which moves the data, warnings included, into the view
    // model.
    env.run->Notices(d->warnings);
    return env.run->rdr->Render(KitPublishVM(std::move(*d)));
  };
  return cmd;
}

}  // namespace zv::skillscmd

// `skills kit sync --locked`: one exact Vendra revision of a personal kit
// projected into a scope. The document must hash to the pinned digest and
// every skill is rebuilt from its pinned base and overlay, so the same
// revision projects byte-identical trees on every machine; the link record
// is written in the same transaction, and the personal kit folder is
// rebuilt from the revision only where it does not exist yet.
#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <map>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/kit_cmds.h"
#include "commands/skillscmd/kit_env.h"
#include "commands/skillscmd/kit_mutate.h"
#include "commands/skillscmd/kit_registry.h"
#include "commands/skillscmd/report.h"
#include "core/personalkit/errors.h"
#include "core/personalkit/revision.h"
#include "core/skilloverlay/canonical.h"
#include "core/skillsource/errors.h"
#include "install/skillstore/mode.h"
#include "kits/personalkitengine/personalkitengine.h"
#include "kits/skilltransition/skilltransition.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::skillscmd {
namespace {

using cmdtree::Command;
using Clock = std::chrono::steady_clock;

// The three strings name one exact revision together. SyncPin checks their form, and
// VerifiedSyncDocument later holds the registry's answer against all of them.
struct KitSyncPin {
  std::string kit, revisionId, revisionDigest;
};

// kitFiles is filled only when this run rebuilt the personal kit folder. When offline is true,
// apply holds just the few fields that OfflineResult sets.
struct KitSyncData {
  KitSyncPin vendra;  // NOLINT(readability-identifier-naming)
  bool offline = false;
  std::string kitFiles;
  personalkitengine::KitApplyData apply;  // NOLINT(readability-identifier-naming)
};

class KitSyncVM : public render::ViewModel {
 public:
  explicit KitSyncVM(KitSyncData d) : d_(std::move(d)) {}
  Result<json::Value> ToJSON() const override {
    json::Object o{{"vendra", json::Object{{"kit", d_.vendra.kit},
                                           {"revisionId", d_.vendra.revisionId},
                                           {"revisionDigest", d_.vendra.revisionDigest}}},
                   {"offline", d_.offline}};
    // The key is left out when no folder was rebuilt, so its presence alone tells a reader that
    // files were written there.
    if (!d_.kitFiles.empty()) o.Set("kitFiles", d_.kitFiles);
    // The apply fields are lifted to the top level beside vendra and offline, so a field added to
    // KitApplyData's ToValue appears in this envelope too. The value needs a name of its own
    // because the loop walks references into it.
    json::Value apply = d_.apply.ToValue();
    for (const auto& [k, v] : apply.as_object()) o.Set(k, v);
    return render::WrapJSON("skills.kit.sync", json::Value(std::move(o))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Text()); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return out.Write(Text()); }
  std::string Text() const {
    std::string s = fmt::format("{} {} at {}\n", d_.vendra.kit, d_.vendra.revisionId, d_.vendra.revisionDigest);
    // An offline result has no status, findings or plan token to show, so the text ends here after
    // the pin and one line of explanation.
    if (d_.offline)
      return s + fmt::format("{}  unchanged (Vendra offline; the scope already runs this revision)\n",
                             d_.apply.personalKit);
    const personalkitengine::KitApplyData& a = d_.apply;
    s += fmt::format("{}  {} (approval: {})\n", a.personalKit, a.status, a.requiredApproval);
    for (const skilloverlay::Finding& f : a.findings)
      s += fmt::format("  finding {} {} {} {}\n", f.Category, f.Identity,
                       skilltransition::Neutralize(f.Path, false),
                       skilltransition::Neutralize(f.Detail, false));
    // A revision and a previous one are both optional; the rollback hint is printed only when
    // there is something to go back to.
    if (a.revision) s += fmt::format("  revision {}\n", a.revision->inputsDigest);
    if (a.previous) s += fmt::format("  previous {} (zv skills kit rollback restores it)\n", a.previous->inputsDigest);
    s += fmt::format("  plan token {}\n", a.planToken);
    return s + VendraPlanVM(a.plan).PlainText();
  }

 private:
  KitSyncData d_;
};

// The bases one sync composes from, each served once and its tree kept by
// release digest for the review base and the folder rebuild.
class RecordingBases final : public personalkit::VendraBaseSource {
 public:
  // The source is borrowed, not owned, so it has to outlive this object. Sync ensures that by
  // declaring it earlier in the same function.
  explicit RecordingBases(const personalkit::VendraBaseSource* src) : src_(src) {}
  Result<personalkit::VendraBase> Base(const ctx::Context& ctx, std::string_view package, std::string_view version,
                                       std::string_view releaseDigest) const override {
    const std::string key = fmt::format("{}@{} {}", package, version, releaseDigest);
    if (auto it = seen_.find(key); it != seen_.end()) return it->second;
    auto b = src_->Base(ctx, package, version, releaseDigest);
    // A failure is returned without being stored, so a later call for the same base asks the
    // source again.
    if (!b.ok()) return b.error();
    // Stored under the digest the caller asked for, since Sync looks a package's tree up by digest
    // alone, without its name or version.
    trees_[std::string(releaseDigest)] = b->Tree;
    seen_[key] = *b;
    return b;
  }
  // This is a live view, not a snapshot: it holds only what Base has served so far, so read it
  // after composing. Later calls to Base may add entries, which in a std::map leaves references to
  // the existing ones valid.
  const std::map<std::string, skilloverlay::Tree>& Trees() const { return trees_; }

 private:
  const personalkit::VendraBaseSource* src_;
  // Mutable because the interface declares Base const while this class records on each first
  // fetch. The maps have no lock, so Base must be called from one thread at a time.
  mutable std::map<std::string, skilloverlay::Tree> trees_;
  mutable std::map<std::string, personalkit::VendraBase> seen_;
};

struct SyncFlags {
  bool locked = false, allowDowngrade = false;
  std::string kit, revision, digest, kitsDir, plan;
  skilltransition::VendraMutateOptions options;  // NOLINT(readability-identifier-naming)
};

// Flags win over the link record, which fills gaps only when --kit is absent or names the linked
// kit. With no flags all three values come from the link; with --kit naming another kit,
// --revision and --digest must both be given as well.
Result<KitSyncPin> SyncPin(const SyncFlags& f, const std::optional<personalkitengine::KitVendraLink>& rec, const std::string& name) {
  KitSyncPin p{f.kit, f.revision, f.digest};
  if (rec && (f.kit.empty() || f.kit == rec->kit)) {
    p.kit = rec->kit;
    // Revision and digest are taken from the link as a pair or not at all, since a revision from a
    // flag joined to the linked digest would describe no real revision. Passing --revision alone
    // thus leaves the digest empty and ends in the error below.
    if (f.revision.empty() && f.digest.empty()) {
      p.revisionId = rec->revisionId;
      p.revisionDigest = rec->revisionDigest;
    }
  }
  if (p.kit.empty() || p.revisionId.empty() || p.revisionDigest.empty())
    return skilltransition::ValidationErrorf(
        "local/{} has no Vendra link; pass --kit, --revision and --digest of the revision to "
        "project",
        name);
  if (Error e = vendrasource::ValidateKitName(p.kit)) return skilltransition::ValidationError(e);
  // The pattern tests form only: lowercase letters, an underscore, then 36 characters out of
  // lowercase hex digits and hyphens, the length of a written UUID. Being static, it is compiled
  // once, on first use.
  static const RE2 id("^[a-z]+_[0-9a-f-]{36}$");
  if (!RE2::FullMatch(p.revisionId, id))
    return skilltransition::ValidationErrorf("--revision {} is not a Vendra revision id",
                                             strutil::Quote(p.revisionId));
  // The length 71 is the 7 characters of "sha256:" plus 64 digits. Whether the digest is the right
  // one is settled in VerifiedSyncDocument, where it is compared with the hash of the document.
  if (!p.revisionDigest.starts_with("sha256:") || p.revisionDigest.size() != 71)
    return skilltransition::ValidationErrorf("--digest {} is not sha256:<64 hex>",
                                             strutil::Quote(p.revisionDigest));
  return p;
}

// Returns the digest this scope's records hold for the kit, or an empty string if the scope or its
// records cannot be read or the kit is not there. SyncPin refuses an empty digest, so the empty
// string can never equal a pin and a scope that cannot be read never counts as already up to date.
std::string RunningDigest(const skilltransition::VendraEnv& venv, const std::string& scope,
                          const std::string& name) {
  auto sc = skilltransition::LoadVendraScope(venv.home, venv.projectDir, scope);
  if (!sc.ok()) return {};
  auto records = personalkitengine::ReadKitRecords(*sc);
  if (!records.ok()) return {};
  auto it = records->find("local/" + name);
  return it == records->end() ? std::string() : it->second.current.inputsDigest;
}

// Gives every disagreement between the pin and the registry's answer the same error code, so
// callers see one kind of failure whichever check caught it.
Error Mismatch(std::string message) {
  return personalkitengine::MapKitError(
      personalkit::MakeError("store.digest_mismatch", std::move(message)));
}

// Checks run from the outside in: the lock must repeat the pin, the document must hash to the
// pinned digest, and the decoded document must name the pinned kit. Sync calls this before it
// composes or writes anything, which is what lets the messages say that nothing was changed.
Result<personalkit::VendraDocument> VerifiedSyncDocument(const vendrasource::KitLock& lock, const KitSyncPin& p) {
  const bool pins = lock.Lock.is_object() && lock.Lock.GetString("kit") == p.kit &&
                    lock.Lock.GetString("revisionId") == p.revisionId &&
                    lock.Lock.GetString("revisionDigest") == p.revisionDigest;
  if (!pins)
    return Mismatch(fmt::format("Vendra answered a lock that does not pin {} {} at {}; nothing was changed", p.kit,
                                p.revisionId, p.revisionDigest));
  // Must stay ahead of the calls to front() below, which is undefined on an empty list.
  if (lock.Documents.empty())
    return Mismatch(fmt::format("Vendra answered the lock of {} {} without its revision document; nothing was "
                                "changed",
                                p.kit, p.revisionId));
  // The digest is computed here from the document itself; the value in the lock was only compared
  // with the pin and proves nothing about the content. A document that cannot be hashed takes the
  // same path, with "nothing" in place of the hash.
  auto digest = skilloverlay::CanonicalDigest(lock.Documents.front());
  if (!digest.ok() || *digest != p.revisionDigest)
    return Mismatch(fmt::format("the revision document of {} {} hashes to {}, not the pinned {}; nothing was changed",
                                p.kit, p.revisionId, digest.ok() ? *digest : std::string("nothing"),
                                p.revisionDigest));
  // The decoder gets the canonical JSON of the document that was just hashed, so what is decoded
  // is tied to the pinned digest. A document that matches its pin but cannot be put in canonical
  // form or decoded is refused with code 7.
  auto canonical = skilloverlay::CanonicalJSON(lock.Documents.front());
  if (!canonical.ok())
    return skilltransition::NewVendraError(7, "security_violation", canonical.error());
  auto doc = personalkit::DecodeVendraDocument(*canonical);
  if (!doc.ok()) return skilltransition::NewVendraError(7, "security_violation", doc.error());
  // A matching hash shows which bytes arrived, not whose they are, so the name inside the document
  // is compared as well. Otherwise the pin of one kit could carry the document of another.
  if (doc->Kit != p.kit) return Mismatch(fmt::format("the revision document names {}, not {}", doc->Kit, p.kit));
  return doc;
}

// Describes a sync that changed nothing, for a scope that already runs the pinned revision. No
// transition is built, so the plan carries only the operation, the scope, the dry-run flag and the
// offline_stale warning, which Run passes on to Notices.
KitSyncData OfflineResult(const KitSyncPin& p, const std::string& name,
                          const skilltransition::VendraMutateOptions& o) {
  KitSyncData d;
  d.vendra = p;
  d.offline = true;
  d.apply.personalKit = "local/" + name;
  d.apply.plan.Operation = std::string(personalkitengine::kOpKitSync);
  d.apply.plan.Scope = o.scope;
  d.apply.plan.DryRun = o.dryRun;
  d.apply.plan.Warnings = {"offline_stale"};
  return d;
}

// Builds the new link record from three sources: the pin and the document give the identity, the
// earlier record gives the counters, and a fresh summary replaces the counters where it fits. The
// result is only returned; writing it is left to the transition.
personalkitengine::KitVendraLink SyncedLink(const ctx::Context& ctx, vendrasource::Client& api, const std::string& host,
                         const std::string& name, const KitSyncPin& p, const personalkit::VendraDocument& doc,
                         const std::optional<personalkitengine::KitVendraLink>& rec) {
  personalkitengine::KitVendraLink l;
  l.personalKit = "local/" + name;
  l.kit = p.kit;
  l.host = host;
  if (rec) l.handle = rec->handle;
  l.visibility = doc.Visibility;
  l.revisionId = p.revisionId;
  l.revisionDigest = p.revisionDigest;
  l.active = true;
  // Revision number, generation and pending state make sense only for the same kit on the same
  // host. After a switch to another kit or host they keep their defaults instead of being carried
  // over.
  if (rec && rec->kit == p.kit && rec->host == host) {
    l.revisionNumber = rec->revisionNumber;
    l.generation = rec->generation;
    l.pending = rec->pending;
  }
  // The summary is a refinement, so a failed request is ignored and the values set above stand. It
  // is used only when the pinned revision is the effective one: if that is number 4 at generation
  // 9, the link records 4 and 9. Once number 5 is effective, the summary's generation belongs to
  // that revision and is not copied.
  if (auto summary = api.KitGet(ctx, p.kit);
      summary.ok() && summary->EffectiveRevision && summary->EffectiveRevision->ID == p.revisionId) {
    l.generation = summary->Generation;
    l.revisionNumber = summary->EffectiveRevision->Number;
  }
  return l;
}

// Returns the labelled path of the rebuilt folder, or an empty string when none was written. The
// scope has already been changed when this runs, so a problem here becomes a warning and never
// turns the finished sync into a failure.
std::string MaterializeSynced(const KitEnv& env, const std::string& name, const RecordingBases& bases,
                              const personalkit::FoundationSource* kits, const personalkit::VendraDocument& doc,
                              const personalkit::Composition& composition) {
  auto root = personalkitengine::PersonalKitsRoot();
  if (!root.ok()) {
    env.run->Warn("the personal kit directory was not rebuilt: " + root.error().Message());
    return {};
  }
  const std::string dir = pathx::Join({*root, name});
  // Succeeds only when nothing exists at the path. Lstat does not follow links, so even a symlink
  // with a missing target counts as present and is left alone. Errors other than "not found" are
  // passed on, because they leave open whether a folder is there.
  auto absent = [&dir]() -> Error {
    auto st = fsutil::Lstat(dir);
    if (st.ok()) return Error::New("the personal kit directory exists");
    if (fsutil::IsNotExist(st.error())) return {};
    return st.error();
  };
  if (Error e = absent()) {
    // An existing folder is the ordinary case on a second sync and gets no warning. It is
    // recognised by its message text, so the literal in absent and the two comparisons in this
    // function must change together.
    if (e.Message() != "the personal kit directory exists")
      env.run->Warn(
          fmt::format("the personal kit directory was not rebuilt: {}/{} cannot be read: {}",
                      personalkitengine::kPersonalRootLabel, name, e.Message()));
    return {};
  }
  // The trees recorded during composition are handed over, along with the same recording source,
  // so a base that was already served need not be fetched again.
  auto files = personalkit::VendraKitFiles(env.ctx, name, bases.Trees(), kits, &bases, doc, composition);
  if (!files.ok()) {
    env.run->Warn(fmt::format("the synced revision runs, but local/{} has no editable copy here: {}", name,
                              files.error().Message()));
    return {};
  }
  std::vector<skillstore::Change> changes;
  for (const auto& [path, bytes] : *files) {
    skillstore::Change c;
    c.Path = path;
    c.Content = bytes;
    c.Perm = 0644;
    // Each file is marked as one that must not exist yet, in line with the rule that a folder
    // already on disk is never rewritten.
    c.ExpectAbsent = true;
    changes.push_back(std::move(c));
  }
  // The absence test is passed along with the changes because the look at the path above came
  // before the files were built, and a folder may have appeared in between.
  auto committed = personalkitengine::CommitKitFiles(
      env.ctx, name, dir, std::move(changes), [&env](const std::string& m) { env.run->Warn(m); },
      absent);
  if (!committed.ok()) {
    // The same "exists" message can come back from the commit, and it stays silent here for the
    // same reason as above.
    if (committed.error().Message() != "the personal kit directory exists")
      env.run->Warn("the personal kit directory was not rebuilt: " + committed.error().Message());
    return {};
  }
  env.run->Step("rebuilt {}/{} from the revision", personalkitengine::kPersonalRootLabel, name);
  // The result is shown to the user, so it uses the label and not the absolute directory.
  return std::string(personalkitengine::kPersonalRootLabel) + "/" + name;
}

// Formerly sync.
Result<KitSyncData> Sync(const KitEnv& env, Command& cmd, const VendraOpener& opener,
                         const skilltransition::VendraEnv& venv, const std::string& name,
                         const SyncFlags& f) {
  // The link and the pin are settled before the client is opened, so a missing link or a malformed
  // flag fails without a request.
  ZV_ASSIGN_OR_RETURN(personalkitengine::RawKitLink raw, personalkitengine::ReadKitLinkRaw(venv.home, name));
  ZV_ASSIGN_OR_RETURN(KitSyncPin pin, SyncPin(f, raw.link, name));
  ZV_ASSIGN_OR_RETURN(OpenedKitClient api, OpenKitClient(cmd, opener));
  env.run->Step("reading the lock of {} {}", pin.kit, pin.revisionId);
  auto lock = api.client->KitLockOf(env.ctx, pin.kit, pin.revisionId);
  if (!lock.ok()) {
    const std::string code = skillsource::CodeOf(lock.error());
    // Being offline is tolerated only if this scope already runs the pinned digest. Any other case
    // falls through to the error, so a sync that could not check the revision is not reported as
    // done.
    if (code == skillsource::kCodeOffline && RunningDigest(venv, f.options.scope, name) == pin.revisionDigest)
      return OfflineResult(pin, name, f.options);
    Error e = lock.error();
    // "Not found" for the lock can mean that the revision is missing or that the whole kit is. The
    // second request tells them apart, and the linked-kit error is used only when the kit itself
    // is not found either.
    if (raw.link && raw.link->kit == pin.kit && code == skillsource::kCodeNotFound) {
      auto summary = api.client->KitGet(env.ctx, pin.kit);
      if (!summary.ok() && skillsource::CodeOf(summary.error()) == skillsource::kCodeNotFound)
        e = personalkitengine::LinkedKitMissing(e, name, pin.kit);
    }
    return personalkitengine::KitApiError(e);
  }
  ZV_ASSIGN_OR_RETURN(personalkit::VendraDocument doc, VerifiedSyncDocument(*lock, pin));
  // From here to bases, each object points into ones declared before it: registry uses the
  // provider held by api, joined uses kits and registry, and bases uses joined. Keep this order,
  // since locals are destroyed in reverse and no pointer may outlive its target.
  personalkit::VendraFoundation registry(api.provider.get(), api.host);
  std::unique_ptr<personalkit::KitsDirSource> kits;
  // Failing to open the kits directory does not end the sync. kits then stays null, and that null
  // is what VendraBases and, later, MaterializeSynced receive.
  if (auto k = personalkit::KitsDirSource::New(env.kitsDir); k.ok()) kits = std::move(*k);
  personalkit::VendraBases joined(kits.get(), &registry);
  RecordingBases bases(&joined);
  env.run->Step("composing the revision from its pinned bases");
  const Clock::time_point start = Clock::now();
  // Goes through the recording wrapper and not joined directly, because the review bases and the
  // folder rebuild below depend on the trees it collects.
  auto composition = personalkit::ComposeVendraRevision(env.ctx, name, pin.revisionDigest, bases, doc);
  if (!composition.ok()) return personalkitengine::KitApiError(composition.error());
  env.run->Step("composed {} packages in {}ms", composition->Packages.size(),
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  // Runtimes named on the command line are used as given. Without them the names come from the
  // document and go through TargetRuntimes; the range beside each name plays no part here.
  std::vector<std::string> runtimes = f.options.runtimes;
  if (runtimes.empty()) {
    std::vector<std::string> named;
    for (const auto& [rt, range] : doc.Runtimes) named.push_back(rt);
    runtimes = personalkitengine::TargetRuntimes({named});
  }
  personalkitengine::KitTransition t = personalkitengine::NewComposedTransition(
      venv, name, personalkitengine::kOpKitSync, *composition, runtimes);
  t.planToken = f.plan;
  t.gate = true;
  t.allowDowngrade = f.allowDowngrade;
  t.warnings = lock->Warnings;
  // Gives each composed package the base tree its changes are reviewed against. A digest with no
  // recorded tree yields an empty tree, so every package still has an entry.
  for (const personalkit::ComposedPackage& p : composition->Packages) {
    auto it = bases.Trees().find(p.Package.BaseTreeDigest);
    t.reviewBase[p.Package.Identity] = it == bases.Trees().end() ? skilloverlay::Tree() : it->second;
  }
  // The link record joins the transition's documents instead of being written here, so it lands
  // together with the trees or not at all. Encoding comes before Run, so a failure to encode
  // leaves the scope untouched.
  auto link = personalkitengine::EncodeKitLink(SyncedLink(env.ctx, *api.client, api.host, name, pin, doc, raw.link));
  if (!link.ok()) return link.error();
  t.docs[personalkitengine::KitLinkPath(name)] = *link;
  env.run->Step("planning the {} scope for {}", f.options.scope, strutil::Join(runtimes, ", "));
  auto warn = [&env](const std::string& m) { env.run->Warn(m); };
  // This is the step that changes the scope. If it fails, Sync returns here, and the personal kit
  // folder is not rebuilt for a revision that was never applied.
  ZV_ASSIGN_OR_RETURN(personalkitengine::KitApplyData applied,
                      t.Run(env.ctx, warn, f.options.scope, f.options.dryRun, ""));
  KitSyncData d{pin, false, "", std::move(applied)};
  // A dry run has to return before MaterializeSynced, which takes no dry-run flag and would write
  // files.
  if (f.options.dryRun) {
    env.run->Step("planned; nothing was written");
    return d;
  }
  env.run->Step("planned and applied");
  d.kitFiles = MaterializeSynced(env, name, bases, kits.get(), doc, *composition);
  return d;
}

}  // namespace

std::unique_ptr<Command> NewKitSyncCmd(VendraOpener opener) {
  auto cmd = std::make_unique<Command>(
      "sync <name> --locked [--kit @<handle>/<name> --revision <id> --digest sha256:<hex>]",
      "Project one exact Vendra revision of a personal kit");
  cmd->Args = cmdtree::ExactArgs(1);
  flags::RegisterUniversal(*cmd);
  // The flag variables and the options bound below keep raw pointers into this object, so it lives
  // on the heap and is shared with the Run lambda, which needs it after this function has
  // returned.
  auto f = std::make_shared<SyncFlags>();
  // The flag defaults to false and Run insists on it, so leaving it out gives a message that says
  // what to pass.
  cmd->Flags().BoolVar(&f->locked, "locked", "", false, "Project only the exact pinned revision (required)");
  cmd->Flags().StringVar(&f->kit, "kit", "", "", "Vendra personal kit @<handle>/<name> (default: the linked one)");
  cmd->Flags().StringVar(&f->revision, "revision", "", "", "Vendra revision id to project (default: the linked one)");
  cmd->Flags().StringVar(&f->digest, "digest", "", "",
                         "Revision digest the document must hash to (default: the linked one)");
  cmd->Flags().StringVar(&f->kitsDir, "kits-dir", "", "", kKitsDirHelp);
  cmd->Flags().StringVar(&f->plan, "plan", "", "", "Plan token from --dry-run; required when the plan needs review");
  cmd->Flags().BoolVar(&f->allowDowngrade, "allow-downgrade", "", false,
                       "Replay a revision that pins a foundation older than the running one (needs review)");
  AddKitMutateFlags(*cmd, &f->options);
  help::HelpSpec spec;
  spec.Details =
      "Projects exactly the revision that the link record names (the last publish or sync), or the one that "
      "--kit, --revision and --digest name. The document must hash to the pinned digest and every skill is "
      "rebuilt from its pinned base and overlay and checked against its composition digest, so the same revision "
      "projects byte-identical trees on every machine. A newer revision is never followed. Review findings and "
      "plan tokens work as in `zv skills kit apply`. When Vendra is offline and the scope already runs the "
      "pinned revision, the sync keeps it with an offline warning and exits 0; otherwise nothing changes. Like "
      "apply, a revision pinning a foundation older than the running one is refused "
      "(personal_kit.pin_behind) unless --allow-downgrade replays it with a warning and a review finding "
      "(review.foundation_downgrade) that the plan token approves. A registry request still waiting after 10 "
      "seconds, or retried, prints a progress line on standard error; --verbose also traces every request and "
      "the compose and apply steps.";
  spec.Examples = {"zv skills kit sync mine --locked --dry-run", "zv skills kit sync mine --locked",
                   "zv skills kit sync mine --locked --kit @me/mine --revision pkr_... --digest sha256:... --json",
                   "zv skills kit sync mine --locked --allow-downgrade --dry-run"};
  spec.Effects =
      "Reads the lock and revision document of one exact revision with the configured Vendra API key, and its "
      "bases from the foundation kits directory or, when that lacks them, from Vendra releases (verified, staged "
      "in a temporary directory that is removed). Then, like apply, in one journaled transaction under the kit "
      "lifecycle lock it writes the composed trees into the skill store, the projections into each runtime's "
      "native skills root, the scope's skill lock and the link record ZOLVANE_HOME/state/personal-kits/<name>/"
      "vendra.json. After a real sync, ZOLVANE_HOME/kits/personal/<name> is rebuilt from the revision when it "
      "does not exist; an existing one is never rewritten. --dry-run writes nothing. Never uploads and never "
      "runs a script. Needs Vendra and the skill store on.";
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, "synced, nothing to change, or Vendra offline while the scope already runs the pinned revision"},
      {1, "command failure: Vendra offline, the API key missing, scoped or expired, or a recovery that is "
          "required"},
      {2, "Vendra, the overlay flag or the skill store disabled, --locked missing, or an invalid pin, flag or "
          "argument"},
      {4, "another Zolvane operation holds the kit lifecycle lock"},
      {5, "Vendra kit, revision, foundation, version or skill not found"},
      {6, "review required, stale plan token, a foundation downgrade without --allow-downgrade, alias collision, "
          "or an unowned or modified path"},
      {7, "the revision document does not match its pin, carries an unsafe path or key, a revoked foundation, "
          "or a link in a target path"},
      {10, "personal kits are not enabled for your account yet (Vendra answered kit.api_disabled)"}};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  cmd->Run = [opener, f](Command& c, const std::vector<std::string>& args) -> Error {
    // Set before the first step that can fail, so it holds for every error returned below.
    c.SilenceUsage = true;
    KitEnv env = NewKitEnv(c, f->kitsDir);
    env.BindOpener(c, opener);
    if (Error e = skilltransition::CheckVendraEnabled()) return env.Fail(e);
    // Tested before KitMutateStart, so a call without --locked is refused before any work on the
    // scope begins.
    if (!f->locked)
      return env.Fail(skilltransition::ValidationErrorf(
          "kit sync follows only an exact revision; pass --locked"));
    // Works on a copy, so whatever KitMutateStart does to the options stays within this run and
    // the parsed flags remain as the user gave them.
    SyncFlags flags = *f;
    auto warn = [&env](const std::string& m) { env.run->Warn(m); };
    auto venv = KitMutateStart(c, args[0], flags.options, warn);
    if (!venv.ok()) return env.Fail(venv.error());
    // Comes after KitMutateStart, so the scope is read from the options as that call left them,
    // and before Sync, which uses this context for its requests and for the transaction.
    env.ctx = skillstore::WithOperationScope(
        env.ctx, flags.options.scope == skilltransition::kScopeGlobal, "");
    auto d = Sync(env, c, opener, *venv, args[0], flags);
    if (!d.ok()) return env.Fail(d.error());
    // The warnings must be read before the next line moves the data into the view model. This is
    // also where an offline sync reports offline_stale.
    env.run->Notices(d->apply.plan.Warnings);
    return env.run->rdr->Render(KitSyncVM(std::move(*d)));
  };
  return cmd;
}

}  // namespace zv::skillscmd

// One emission end to end through the framework's pieces, as a runtime's
// emitter runs it: Prepare works on a snapshot of the request and refuses a
// kit that ships the generated marker; Apply checks that the marker on disk
// is provably owned (tolerating a CRLF checkout), journals what it will
// change, writes the marker and the hook manifest, and rolls back on
// failure. A killed emission is rolled back by the next run.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "adapters/framework/lineendings.h"
#include "adapters/framework/marker.h"
#include "adapters/framework/sha.h"
#include "adapters/hookrefs/journal.h"
#include "adapters/hookrefs/plan.h"
#include "core/kitloader/kitloader.h"
#include "platform/fsutil/atomic.h"
#include "support/child.h"
#include "support/faults.h"
#include "support/testenv.h"

namespace zv::framework {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Lists the names in a directory in readdir order, unsorted. A directory that can't be opened
// gives an empty list, so callers can't tell a missing directory from an empty one.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
        out.push_back(e->d_name);
      }
    }
    ::closedir(d);
  }
  return out;
}

// Declared early because the two classes need each other: PreparedHooks refers to its emitter, and
// the emitter's Prepare builds a PreparedHooks. Apply reads the emitter's fields, so its body has
// to follow both classes.
class HookEmitter;

// The second half of an emission. It owns its copy of the request but only refers to the emitter,
// so the emitter must outlive it.
class PreparedHooks : public PreparedEmission {
 public:
  PreparedHooks(const HookEmitter& emitter, EmitRequest snap)
      : emitter_(emitter), snap_(std::move(snap)) {}
  Result<EmitReport> Apply(const ctx::Context& ctx, const ApplyOptions& opts) override;
  const EmitRequest& snapshot() const { return snap_; }

 private:
  const HookEmitter& emitter_;
  EmitRequest snap_;
};

// A small hook-installing emitter for target "codex".
class HookEmitter : public Emitter {
 public:
  HookEmitter(std::string store, std::map<std::string, std::string> recorded)
      : store_(std::move(store)), recorded_(std::move(recorded)) {}

  Result<std::unique_ptr<PreparedEmission>> Prepare(const ctx::Context& ctx,
                                                    const EmitRequest& req) override {
    // Has to come first, since the next check dereferences the kit to read its name.
    if (!req.Kit) return Error::New("codex emitter: req.Kit is required");
    if (Error e = kitsource::KitID(req.Kit->Name).Validate()) return Errorf("codex emitter: {}", e);
    EmitRequest snap = SnapshotEmitRequest(req);
    // Runs on the snapshot and before Apply has touched the disk, so a kit refused here leaves the
    // output directory as it was.
    if (Error e = ValidateReservedRuntimeMarkerSource(ctx, Target(), snap)) {
      return Errorf("codex emitter: {}", e);
    }
    return std::unique_ptr<PreparedEmission>(std::make_unique<PreparedHooks>(*this, snap));
  }
  // Prepare and Apply in one call, with the apply options taken from the request itself.
  Result<EmitReport> Emit(const ctx::Context& ctx, const EmitRequest& req) override {
    auto prepared = Prepare(ctx, req);
    if (!prepared.ok()) return prepared.error();
    return (*prepared)->Apply(ctx, {req.Force, req.Merge, req.FreshResetDiscards, {}});
  }
  std::string Target() const override { return "codex"; }

  // Directory that holds the journals; a committed emission leaves no entry in it, a killed one
  // leaves its journal for recovery.
  std::string store_;
  std::map<std::string, std::string> recorded_;  // path -> hash of the prior install record
};

// The order carries the guarantees: ownership is proved before the journal opens, the journal
// opens before the first write, and it is committed only after the last one. Returns before the
// journal opens need no rollback; later failures roll back first.
Result<EmitReport> PreparedHooks::Apply(const ctx::Context& ctx, const ApplyOptions& opts) {
  // The options given to Apply replace those captured when the request was prepared.
  snap_.Force = opts.Force;
  snap_.Merge = opts.Merge;
  const std::string root = snap_.OutDir + "/.codex";
  const std::string marker = root + "/" + std::string(kRuntimeMarkerRelPath);
  const std::string manifest = root + "/hooks/hooks.json";
  Result<std::string> marker_bytes = RuntimeMarkerData("codex");
  if (!marker_bytes.ok()) return marker_bytes.error();

  LineEndingHashes seen;
  if (Result<std::string> existing = fsutil::ReadFile(marker); existing.ok()) {
    auto rec = emitter_.recorded_.find(marker);
    std::string recorded = rec == emitter_.recorded_.end() ? "" : rec->second;
    // Offers the file's hash for a match against the recorded one, with line endings taken into
    // account. For an owned LF marker checked out as CRLF, the raw hash differs from the record,
    // but the result is the LF hash, which matches.
    RecordedHash h = OwnershipHashRecorded(existing.value(), SHA256Hex,
                                           [&](const std::string& x) { return x == recorded; },
                                           ReadLifecycleLineEndingHashes(snap_.LifecycleDir), {});
    // A missing record is refused even when the bytes are exactly right. The flag for a non-empty
    // record picks the wording, "not owned" or "foreign or modified", and the LFNormalized flag
    // adds the CRLF hint.
    if (recorded.empty() || h.Hash != recorded) {
      return NewRuntimeMarkerOwnershipError({"codex", snap_.Kit->Name, marker, snap_.Global,
                                             !recorded.empty(),
                                             LFNormalized(existing.value()).second});
    }
    // Hashes the old bytes for the line-ending record, because the marker written below replaces
    // them on disk.
    Note(&seen, existing.value(), SHA256Hex);
  }

  // Both paths are journaled up front, including a file that doesn't exist yet; rolling back then
  // means that file is absent again.
  auto journal =
      hookrefs::NewFileJournalWithLinkedLeaves(root, {manifest, marker}, {}, {emitter_.store_});
  if (!journal.ok()) return journal.error();
  std::string hooks_json = "{}\n";
  // Without a plan the loop runs over an empty vector and the manifest stays "{}". The conditional
  // yields a temporary, which the range-for keeps alive until the loop ends.
  for (const hookrefs::File& f :
       snap_.HookPlan ? snap_.HookPlan->Files : std::vector<hookrefs::File>{}) {
    if (f.Path == "hooks/hooks.json") hooks_json = f.Data;
  }
  std::vector<std::string> written;
  // The manifest goes first and the marker last. The fault tests rely on this: stopping after the
  // first rename leaves a new manifest and no marker.
  for (const auto& [path, data] : std::vector<std::pair<std::string, std::string>>{
           {manifest, hooks_json}, {marker, marker_bytes.value()}}) {
    Error err = fsutil::MkdirAll(root + "/hooks", 0750);
    if (!err) err = fsutil::WriteFileAtomic(path, data, 0600);
    // A write can report failure after it has already replaced the file, so even an error on the
    // first path needs the rollback.
    if (err) {
      (void)(*journal)->Rollback();
      return Errorf("codex emitter: write {}: {}", path, err);
    }
    written.push_back(path);
  }
  // Saved before the commit, so that a failure here can still undo both runtime files.
  if (Error e = WriteLineEndingHashes(snap_.LifecycleDir, seen)) {
    (void)(*journal)->Rollback();
    return e;
  }
  (*journal)->Commit();
  EmitReport report;
  report.FilesWritten = static_cast<int>(written.size());
  report.WrittenPaths = CleanReportPaths(written);
  // Passes a repeated marker and a "/./" segment on purpose, to show that CleanReportPaths tidies
  // paths and drops duplicates: three entries come back as two.
  report.NativePaths = CleanReportPaths({marker, root + "/hooks/./hooks.json", marker});
  if (std::string w = UnprojectedMCPServersWarning("codex", snap_); !w.empty()) {
    report.Warnings.push_back(w);
  }
  (void)ctx;
  return report;
}

// Builds the kit in memory with one hook and one MCP server. The server has no projection for
// codex, so a successful emission of this kit carries a warning.
kitloader::Kit TeamKit(std::string extends = "") {
  kitloader::Kit kit;
  kit.Name = "team";
  kit.Version = "1.0.0";
  kit.Extends = std::move(extends);
  kit.Exports["hooks"] = kitloader::Value::MakeList(
      {kitloader::Value::MakeMap({{"name", kitloader::Value::String("guard")},
                                  {"path", kitloader::Value::String("hooks/guard.sh")}})});
  kit.Exports["mcp_servers"] = kitloader::Value::MakeList(
      {kitloader::Value::MakeMap({{"name", kitloader::Value::String("docs")}})});
  return kit;
}

class Emission : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_.Join("kits/team/kit.yaml"), "name: team\n");
    WriteFile(dir_.Join("kits/team/hooks/guard.sh"), "#!/bin/sh\n");
    auto src = kitsource::NewLocalFS(dir_.Join("kits"));
    ASSERT_TRUE(src.ok());
    req_.Kit = std::make_shared<const kitloader::Kit>(TeamKit());
    req_.Source = src.value();
    req_.OutDir = dir_.Join("proj");
    req_.LifecycleDir = dir_.Join("proj/.zolvane/lifecycle/codex");
    // Kept as a pointer to non-const next to the request's own, so a test can change the plan
    // after Prepare and see whether the snapshot notices.
    plan_ = std::make_shared<hookrefs::Plan>();
    plan_->Files = {{"hooks/hooks.json", "{\"hooks\":{}}\n", "team"}};
    req_.HookPlan = plan_;
    // Creates just the output directory. The .codex directory inside is left out, which lets tests
    // take its absence as proof that nothing was written.
    ASSERT_EQ(::mkdir(req_.OutDir.c_str(), 0755), 0);
  }
  std::string Root() const { return req_.OutDir + "/.codex"; }
  std::string Marker() const { return Root() + "/hooks/.zolvane-runtime.json"; }
  std::string Store() const { return dir_.Join("home/journals"); }

  TempDir dir_;
  EmitRequest req_;
  std::shared_ptr<hookrefs::Plan> plan_;
};

// The exact bytes the emitter must produce, final newline included. Its hash also plays the part
// of a prior install record.
const std::string kMarker = "{\"schemaVersion\":1,\"runtime\":\"codex\"}\n";

TEST_F(Emission, GeneratesTheMarkerAndReportsCleanPaths) {
  HookEmitter e(Store(), {});
  Result<EmitReport> r = e.Emit(ctx::Context::Background(), req_);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ReadFile(Marker()), kMarker);
  EXPECT_EQ(ReadFile(Root() + "/hooks/hooks.json"), "{\"hooks\":{}}\n");
  EXPECT_EQ(r->FilesWritten, 2);
  // The manifest was written first but is reported second: the paths come back sorted, and "."
  // sorts before "h".
  EXPECT_EQ(r->WrittenPaths, (std::vector<std::string>{Root() + "/hooks/.zolvane-runtime.json",
                                                       Root() + "/hooks/hooks.json"}));
  EXPECT_EQ(r->NativePaths, r->WrittenPaths);
  EXPECT_EQ(r->Warnings,
            (std::vector<std::string>{
                "codex: 1 MCP server export(s) from kit \"team\" not installed: Zolvane has no "
                "codex MCP projection yet; add them with codex's own MCP configuration"}));
  EXPECT_TRUE(Entries(Store()).empty());  // committed: no journal left
}

TEST_F(Emission, KitsShippingTheMarkerOrALookAlikeAreRefusedBeforeAnyWrite) {
  struct Case {
    const char* rel;
    const char* kit;  // the kit that ships it
    std::string err;
  };
  const Case cases[] = {
      {"hooks/.zolvane-runtime.json", "team",
       "codex emitter: kit \"team\" contains reserved generated path "
       "\"hooks/.zolvane-runtime.json\""},
      {"hooks/.ZOLVANE-runtime.json", "team",
       "codex emitter: kit \"team\" contains path \"hooks/.ZOLVANE-runtime.json\" colliding with "
       "reserved generated path \"hooks/.zolvane-runtime.json\""},
      {"hooks/.zolvane-runtime.json", "base",
       "codex emitter: kit \"base\" contains reserved generated path "
       "\"hooks/.zolvane-runtime.json\""},
  };
  for (const Case& c : cases) {
    TempDir kits;
    WriteFile(kits.Join("team/hooks/guard.sh"), "#!/bin/sh\n");
    // The base kit exists in each case because team extends it. In the last case only base ships
    // the marker, and the error names base, so the check covers parent kits too.
    WriteFile(kits.Join("base/hooks/lib.sh"), "#!/bin/sh\n");
    // The content is the genuine marker each time, so the refusal rests on the path alone.
    WriteFile(kits.Join(std::string(c.kit) + "/" + c.rel), kMarker);
    EmitRequest req = req_;
    req.Source = kitsource::NewLocalFS(kits.path()).value();
    req.Kit = std::make_shared<const kitloader::Kit>(TeamKit("base"));
    HookEmitter e(Store(), {});
    Result<EmitReport> r = e.Emit(ctx::Context::Background(), req);
    ASSERT_FALSE(r.ok()) << c.rel;
    EXPECT_EQ(r.error().Message(), c.err);
    struct stat st;
    EXPECT_NE(::lstat(Root().c_str(), &st), 0) << "nothing may be written";
  }
  // A package verified for codex may carry the exact marker.
  TempDir kits;
  WriteFile(kits.Join("team/hooks/.zolvane-runtime.json"), kMarker);
  EmitRequest req = req_;
  req.Source = kitsource::NewLocalFS(kits.path()).value();
  req.VerifiedSourceRuntime = "codex";
  HookEmitter e(Store(), {});
  EXPECT_TRUE(e.Emit(ctx::Context::Background(), req).ok());
}

TEST_F(Emission, UnownedOrModifiedMarkerIsReportedWithTheRecoveryCommand) {
  struct Case {
    std::string on_disk;
    std::string recorded;  // the prior install record's hash; empty: none
    bool global;
    std::string err;
  };
  const std::string crlf = "{\"schemaVersion\":1,\"runtime\":\"codex\"}\r\n";
  const Case cases[] = {
      {kMarker, "", false,
       "codex emitter: runtime marker \"" + Marker() +
           "\" is not owned by an Zolvane install; run `zv kit init team --target codex --force "
           "--yes` to create a recovery snapshot and replace it"},
      {"{\"runtime\":\"other\"}\n", SHA256Hex(kMarker), true,
       "codex emitter: runtime marker \"" + Marker() +
           "\" has foreign or modified content; run `zv kit init team --target codex --global "
           "--force --yes` to create a recovery snapshot and replace it"},
      {crlf, "", false,
       "codex emitter: runtime marker \"" + Marker() +
           "\" is not owned by an Zolvane install (the file has Windows (CRLF) line endings, which "
           "Git for Windows writes on checkout when core.autocrlf=true; keep Zolvane runtime files "
           "LF with a `.gitattributes` rule such as `.codex/** text=auto eol=lf`); run `zv kit "
           "init team --target codex --force --yes` to create a recovery snapshot and replace it"},
  };
  for (const Case& c : cases) {
    WriteFile(Marker(), c.on_disk);
    WriteFile(Root() + "/hooks/hooks.json", "user's own\n");
    EmitRequest req = req_;
    req.Global = c.global;
    std::map<std::string, std::string> recorded;
    // Without a recorded hash the map gets no entry, as opposed to an entry with an empty value.
    if (!c.recorded.empty()) recorded[Marker()] = c.recorded;
    HookEmitter e(Store(), recorded);
    Result<EmitReport> r = e.Emit(ctx::Context::Background(), req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.err);
    const auto* typed = errors::As<RuntimeMarkerOwnershipError>(r.error());
    ASSERT_NE(typed, nullptr);
    // Extra arguments go after --global and before the closing --force --yes.
    EXPECT_EQ(typed->RecoveryCommand({"--channel", "stable"}),
              std::string("zv kit init team --target codex ") + (c.global ? "--global " : "") +
                  "--channel stable --force --yes");
    EXPECT_EQ(ReadFile(Marker()), c.on_disk);  // no runtime file changed
    EXPECT_EQ(ReadFile(Root() + "/hooks/hooks.json"), "user's own\n");
  }
}

TEST_F(Emission, CRLFCheckoutOfAnOwnedMarkerStillCountsAsOwned) {
  WriteFile(Marker(), "{\"schemaVersion\":1,\"runtime\":\"codex\"}\r\n");
  // The record holds the hash of the LF bytes while the disk holds CRLF, so a plain hash
  // comparison would refuse this marker.
  HookEmitter e(Store(), {{Marker(), SHA256Hex(kMarker)}});
  Result<EmitReport> r = e.Emit(ctx::Context::Background(), req_);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ReadFile(Marker()), kMarker);
  EXPECT_EQ(ReadLineEndingHashes({req_.LifecycleDir}),
            (LineEndingHashes{{SHA256Hex("{\"schemaVersion\":1,\"runtime\":\"codex\"}\r\n"),
                               SHA256Hex(kMarker)}}));
}

TEST_F(Emission, FailedWriteRollsBackEveryJournaledFile) {
  WriteFile(Root() + "/hooks/hooks.json", "{\"old\":true}\n");
  // Differs from the 0600 that Apply writes with, so finding 0640 at the end proves that the
  // rollback restored the mode as well as the content.
  ASSERT_EQ(::chmod((Root() + "/hooks/hooks.json").c_str(), 0640), 0);
  HookEmitter e(Store(), {});
  // Starts as an error so it can be assigned inside the block and examined once the fault is no
  // longer in force.
  Result<EmitReport> r = Error::New("unset");
  {
    // The write of the manifest reports a failure after it replaced the file.
    zv::testing::ScopedFault fault("fsutil.atomic.after-rename=fail");
    EmitRequest req = req_;
    auto prepared = e.Prepare(ctx::Context::Background(), req);
    ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
    r = (*prepared)->Apply(ctx::Context::Background(), {});
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ReadFile(Root() + "/hooks/hooks.json"), "{\"old\":true}\n");
  struct stat st;
  ASSERT_EQ(::stat((Root() + "/hooks/hooks.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(::lstat(Marker().c_str(), &st), 0);
}

TEST_F(Emission, KilledEmissionIsRolledBackByTheNextRun) {
  zv::testing::InstallFaultHook();
  WriteFile(Root() + "/hooks/hooks.json", "{\"old\":true}\n");
  // The fault variable is set inside the child, so the recovery run in the parent isn't killed as
  // well.
  zv::testing::ChildStatus st = zv::testing::RunInChild([&] {
    ::setenv(zv::testing::kFaultVariable, "fsutil.atomic.after-rename=kill", 1);
    HookEmitter e(Store(), {});
    (void)e.Emit(ctx::Context::Background(), req_);
    // Reached only if the kill never fired; the assertion below then prints this exit code.
    return 3;
  });
  ASSERT_TRUE(st.signaled) << "exit " << st.exit_code;
  EXPECT_EQ(ReadFile(Root() + "/hooks/hooks.json"), "{\"hooks\":{}}\n");  // half done

  // Recovery gets just the store directory, so the journal itself has to carry what is needed to
  // restore the files.
  hookrefs::RecoveryReport rec = hookrefs::RecoverJournals(ctx::Context::Background(), Store());
  ASSERT_FALSE(rec.err) << rec.err.Message();
  EXPECT_EQ(rec.rolled_back.size(), 1u);
  EXPECT_EQ(ReadFile(Root() + "/hooks/hooks.json"), "{\"old\":true}\n");
  struct stat s;
  EXPECT_NE(::lstat(Marker().c_str(), &s), 0);
}

TEST_F(Emission, PreparedEmissionOwnsItsSnapshot) {
  req_.DisabledKeys = std::set<std::string>{"team/hooks/guard"};
  req_.AgentModelReconcile = agentmodel::Reconcile{{{"a.md", {{"m1", "low"}, {"m1", "low"}}}}};
  HookEmitter e(Store(), {});
  auto prepared = e.Prepare(ctx::Context::Background(), req_);
  ASSERT_TRUE(prepared.ok());
  const auto& snap = static_cast<PreparedHooks&>(**prepared).snapshot();
  // Changes the caller's request through its set, its reconcile data and the shared plan. A
  // shallow copy would let at least the plan edit show up in the snapshot.
  req_.DisabledKeys->insert("team/agents/reviewer");
  req_.AgentModelReconcile->Base.clear();
  plan_->Files[0].Data = "changed";

  EXPECT_EQ(snap.DisabledKeys, (std::set<std::string>{"team/hooks/guard"}));
  EXPECT_EQ(snap.AgentModelReconcile->Base.size(), 1u);
  EXPECT_EQ(snap.HookPlan->Files[0].Data, "{\"hooks\":{}}\n");
  // The kit is a separate object with equal exports, whereas the source below is the same pointer.
  EXPECT_NE(snap.Kit.get(), req_.Kit.get());
  EXPECT_EQ(snap.Kit->Exports, req_.Kit->Exports);
  EXPECT_EQ(snap.Source, req_.Source);  // shared
}

}  // namespace
}  // namespace zv::framework

namespace zv::framework {
namespace {

TEST(UnprojectedMCPServersWarning, OnlyForANonEmptySequence) {
  EmitRequest req;
  EXPECT_EQ(UnprojectedMCPServersWarning("pi", req), "");  // no kit
  kitloader::Kit kit;
  kit.Name = "team";
  // An empty list, a map and a plain string all count as nothing to install, so none of them
  // warns.
  for (const kitloader::Value& v : {kitloader::Value::MakeList({}), kitloader::Value::MakeMap({}),
                                    kitloader::Value::String("docs")}) {
    kit.Exports["mcp_servers"] = v;
    req.Kit = std::make_shared<const kitloader::Kit>(kit);
    EXPECT_EQ(UnprojectedMCPServersWarning("pi", req), "");
  }
  // Elements are counted whatever their type: a default value and a string make 2.
  kit.Exports["mcp_servers"] =
      kitloader::Value::MakeList({kitloader::Value(), kitloader::Value::String("x")});
  req.Kit = std::make_shared<const kitloader::Kit>(kit);
  EXPECT_EQ(UnprojectedMCPServersWarning("pi", req),
            "pi: 2 MCP server export(s) from kit \"team\" not installed: Zolvane has no pi MCP "
            "projection yet; add them with pi's own MCP configuration");
}

}  // namespace
}  // namespace zv::framework

/*
 * Tests how a calling agent is identified by walking up the parent processes, and how that agent
 * is then held to its recorded pins. The walk tests feed ResolveCallerWith a made-up process
 * table, link resolver and hasher; the real-process tests run a copy of bash named claude, which
 * starts this binary again as a child. The remaining tests cover the parts the walk relies on: the
 * fingerprint cache, the trust file and its writers, name matching, and the texts and notes that
 * follow a refusal. Tests that touch disk use temporary folders.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "runtime/digest/sha256.h"
#include "runtime/secrets/caller.h"
#include "runtime/secrets/remediation.h"
#include "runtime/secrets/trust.h"
#include "support/testenv.h"

namespace zv::secrets {
namespace {

using testing::TempDir;

// Made-up fingerprints in the accepted shape, the prefix and 64 hex digits; they are the hash of
// no file used here.
const std::string kFpA = "sha256:" + std::string(64, 'a');
const std::string kFpB = "sha256:" + std::string(64, 'b');

// A process table: pid -> (executable, parent). A missing parent, or a
// parent marked reused, ends the chain.
struct TableResolver : ProcessResolver {
  struct Proc {
    std::string exe;
    int parent = 0;
    bool parent_reused = false;
  };
  std::map<int, Proc> procs;
  Result<std::string> ExecPath(int pid) override {
    auto it = procs.find(pid);
    if (it == procs.end()) return Error::New("no such process");
    return it->second.exe;
  }
  Result<int> ParentPID(int pid) override {
    auto it = procs.find(pid);
    if (it == procs.end()) return Error::New("no such process");
    // The flag sits on the child: asking for its parent fails even when that parent is in the
    // table, so the walk cannot step up to it.
    if (it->second.parent_reused) return Error::New("process created after its recorded child: pid reuse");
    return it->second.parent;
  }
};

// Holds what one walk needs. Run passes pointers to the members and reads them at call time, so a
// test can change the table or hashes and run again on the same object.
struct Walk {
  TableResolver table;
  AdapterAllowlist allowlist = AdapterAllowlist::ForNames({"claude", "codex"});
  std::map<std::string, std::string> hashes;  // path -> fingerprint
  // With steps left at 0 the resolver applies its own limit; the depth case below shows it
  // stopping after eight processes.
  Result<Identity> Run(int start = 100, int steps = 0) {
    IdentityOptions o;
    o.start_pid = start;
    o.max_steps = steps;
    o.allowlist = &allowlist;
    o.resolver = &table;
    // The table's paths need not exist on disk, so links resolve to themselves.
    o.resolve_links = [](const std::string& p) -> Result<std::string> { return p; };
    o.hash = [this](int, const std::string& p) -> Result<std::string> {
      auto it = hashes.find(p);
      // A path without an entry cannot be fingerprinted. Tests register a hash for the agent but
      // none for the wrappers, which the walk must pass without one.
      if (it == hashes.end()) return Error::New("unreadable");
      return it->second;
    };
    return ResolveCallerWith(ctx::Context::Background(), o);
  }
};

TEST(CallerWalk, PassesWrappersAndFindsTheAgentAbove) {
  Walk w;
  // The first three are wrappers, version suffixes such as python3.12 and node18 included, so the
  // walk goes on to 103, whose file name is claude. The matching process itself is part of the
  // walked list.
  w.table.procs = {{100, {"/bin/bash", 101}},
                   {101, {"/usr/bin/python3.12", 102}},
                   {102, {"/usr/lib/node_modules/.bin/node18", 103}},
                   {103, {"/opt/agents/claude", 1}}};
  w.hashes["/opt/agents/claude"] = kFpA;
  auto id = w.Run();
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(id->Adapter, "claude");
  EXPECT_EQ(id->PID, 103);
  EXPECT_EQ(id->Fingerprint, kFpA);
  EXPECT_EQ(id->Walked, (std::vector<int>{100, 101, 102, 103}));
  // An allow-list built from names holds no pins, so the fingerprint is reported without being
  // compared with anything.
  EXPECT_FALSE(id->Pinned);
}

TEST(CallerWalk, EndsWithTheWalkedIds) {
  struct Case {
    std::string name;
    std::map<int, TableResolver::Proc> procs;
    // Points at the shared error object, which works because these functions return a reference
    // rather than a temporary.
    const Error* want;
    std::string walked;
  };
  std::map<int, TableResolver::Proc> nine;
  // Pids 100 to 107 are shells, each the child of the next, so 107 leads to claude at 108. The
  // walk gives up after eight and must not report the agent just beyond.
  for (int i = 0; i < 8; ++i) nine[100 + i] = {"/usr/bin/bash", 101 + i};
  nine[108] = {"/opt/claude", 1};  // the ninth process above zv
  // The error depends on what was passed: a chain with a shell in it ends in
  // ErrNoPinnedAdapterAboveWrappers, while make or another plain program alone ends in
  // ErrParentWalkEnded.
  std::vector<Case> cases = {
      {"depth", nine, &ErrNoPinnedAdapterAboveWrappers(), "[100 101 102 103 104 105 106 107]"},
      {"no wrapper seen", {{100, {"/usr/bin/make", 101}}, {101, {"/sbin/init-ish", 1}}}, &ErrParentWalkEnded(),
       "[100 101]"},
      // A parent younger than its child is a reused id: the walk stops
      // instead of identifying the newer process.
      {"pid reuse", {{100, {"/bin/sh", 101, true}}, {101, {"/opt/claude", 1}}}, &ErrNoPinnedAdapterAboveWrappers(),
       "[100]"},
      {"parent id 1", {{100, {"/usr/bin/tool", 1}}}, &ErrParentWalkEnded(), "[100]"},
  };
  for (Case& c : cases) {
    Walk w;
    w.table.procs = c.procs;
    w.hashes["/opt/claude"] = kFpA;
    auto id = w.Run();
    ASSERT_FALSE(id.ok()) << c.name;
    EXPECT_TRUE(errors::Is(id.error(), *c.want)) << c.name << ": " << id.error().Message();
    EXPECT_NE(id.error().Message().find("(walked pids " + c.walked + ")"), std::string::npos)
        << c.name << ": " << id.error().Message();
  }
}

TEST(CallerWalk, AnImageWithNoPathOnDiskIsJudgedByItsReportedPath) {
  Walk w;
  w.table.procs = {{100, {"/bin/bash", 101}}, {101, {"/memfd:sealed-1f2e", 102}}, {102, {"/opt/claude", 1}}};
  w.hashes["/opt/claude"] = kFpA;
  // Link resolution fails for both paths, while the hasher below still answers for claude, as it
  // can for a program whose file was deleted while running.
  std::set<std::string> gone = {"/memfd:sealed-1f2e", "/opt/claude"};
  IdentityOptions o;
  o.start_pid = 100;
  o.allowlist = &w.allowlist;
  o.resolver = &w.table;
  o.resolve_links = [&](const std::string& p) -> Result<std::string> {
    if (gone.count(p)) return Error::New("realpath " + p + ": no such file or directory");
    return p;
  };
  o.hash = [&](int, const std::string& p) -> Result<std::string> {
    auto it = w.hashes.find(p);
    if (it == w.hashes.end()) return Error::New("unreadable");
    return it->second;
  };
  // The anonymous image is passed over; the deleted claude binary is still
  // claude, fingerprinted from its running image.
  auto id = ResolveCallerWith(ctx::Context::Background(), o);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(id->PID, 102);
  EXPECT_EQ(id->Adapter, "claude");
  EXPECT_EQ(id->Fingerprint, kFpA);
  // Now the chain ends at the anonymous image. The shell below it was still seen, so the result is
  // the wrapper error and not a failure to resolve the path.
  w.table.procs[101].parent = 1;
  auto none = ResolveCallerWith(ctx::Context::Background(), o);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(errors::Is(none.error(), ErrNoPinnedAdapterAboveWrappers())) << none.error().Message();
}

TEST(CallerWalk, FirstProcessUnreadableNamesItsId) {
  Walk w;
  // The table is empty, so the very first lookup fails. That is a different error from a walk that
  // started and ran out of parents.
  auto id = w.Run(4242);
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(errors::Is(id.error(), ErrCallerUnresolved()));
  EXPECT_NE(id.error().Message().find("pid 4242"), std::string::npos);
}

TEST(CallerWalk, PinnedAdapterAdmitsOnlyCoveredContent) {
  TempDir tmp;
  std::string trust = tmp.Join("trust.json");
  // The file does not exist yet; loading it must give an empty allow-list, not an error.
  auto al = AdapterAllowlist::Load(trust);
  ASSERT_TRUE(al.ok());
  // An Error converts to true when it holds a failure, so ASSERT_FALSE around a writer means that
  // the write succeeded.
  ASSERT_FALSE(al->Pin("claude", {{"/opt/claude", kFpA, "1.0", {}}}));

  Walk w;
  // Copied after Pin, so the walk sees the recorded pin.
  w.allowlist = *al;
  w.table.procs = {{100, {"/bin/zsh", 101}}, {101, {"/opt/claude", 1}}};
  w.hashes["/opt/claude"] = kFpA;
  auto ok = w.Run();
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(ok->Pinned);

  // Same place, other content: refused with the binary's fingerprint and a
  // way to re-pin it.
  w.hashes["/opt/claude"] = kFpB;
  auto changed = w.Run();
  ASSERT_FALSE(changed.ok());
  EXPECT_TRUE(errors::Is(changed.error(), ErrCallerHashMismatch()));
  const CallerRefusal* r = AsCallerIdentityError(changed.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->fingerprint, kFpB);
  EXPECT_EQ(r->adapter, "claude");
  auto rem = errors::RemediationOf(changed.error());
  ASSERT_TRUE(rem.has_value());
  EXPECT_EQ(rem->reason, "secrets.trust.pin_mismatch");
  // The first step names the refused binary with the first twelve hex digits of its fingerprint,
  // and the third is the command to run.
  ASSERT_EQ(rem->steps.size(), 3u);
  EXPECT_EQ(rem->steps[2], "zv secrets trust claude --refresh --path /opt/claude");
  EXPECT_NE(rem->steps[0].find("/opt/claude (fingerprint bbbbbbbbbbbb)"), std::string::npos);

  // Another place: not pinned, and the pinned paths are listed.
  w.table.procs[101].exe = "/home/me/.local/bin/claude";
  // The content equals the pinned fingerprint, so the refusal comes from the path alone: a
  // matching hash does not admit a binary at another place.
  w.hashes["/home/me/.local/bin/claude"] = kFpA;
  auto moved = w.Run();
  ASSERT_FALSE(moved.ok());
  EXPECT_TRUE(errors::Is(moved.error(), ErrCallerPathNotPinned()));
  EXPECT_EQ(moved.error().Message(),
            "secrets: caller binary path is not pinned for this adapter: claude at /home/me/.local/bin/claude "
            "(pinned: /opt/claude)");
}

TEST(CallerWalk, VerifyOfAZeroIdentity) {
  Identity zero;
  // The argument is malformed too, but the unresolved identity must be reported first.
  EXPECT_EQ(zero.Verify("not a fingerprint").Message(),
            "secrets: caller process could not be resolved: identity was never resolved");
  Identity id{1, "/x/claude", kFpA, {1}, "claude", false};
  // Verify trims spaces and ignores case before comparing, so this equals kFpA. A malformed value
  // is reported as a mismatch, not as an error of its own.
  EXPECT_FALSE(id.Verify("  SHA256:" + std::string(64, 'A') + " "));
  EXPECT_TRUE(errors::Is(id.Verify("sha256:abc"), ErrCallerHashMismatch()));
}

// ---- real processes: a copy of a real program named claude runs this test
// binary, which walks up from itself ----

std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Runs in the child started by RealCaller::Probe and walks its real parents. Success and failure
// are both written as JSON to the path in the variable, so that the parent test can judge either.
// In a normal run the variable is unset and the test skips.
TEST(CallerProbe, ChildWalk) {
  const char* out = std::getenv("ZV_TEST_CALLER_PROBE");
  if (!out) GTEST_SKIP() << "runs only as the child of CallerRealProcess tests";
  auto id = ResolveCaller(ctx::Context::Background());
  json::Object o;
  if (id.ok()) {
    o.Set("adapter", id->Adapter);
    o.Set("path", id->Path);
    o.Set("fingerprint", id->Fingerprint);
  } else {
    o.Set("error", id.error().Message());
    if (auto rem = errors::RemediationOf(id.error())) {
      json::Array steps;
      for (const auto& s : rem->steps) steps.emplace_back(s);
      o.Set("steps", json::Value(std::move(steps)));
    }
  }
  // The stream is a temporary, so the file is flushed and closed at the end of this statement.
  std::ofstream(out) << json::Compact(json::Value(std::move(o)));
}

// A temporary home and a copy of bash named claude. Members are initialised in declaration order,
// so tmp must stay above claude, whose path is built from it.
struct RealCaller {
  testing::ScopedHome home;
  TempDir tmp;
  std::string claude = tmp.Join("bin/claude");
  RealCaller() {
    std::filesystem::create_directories(tmp.Join("bin"));
    std::filesystem::copy_file("/bin/bash", claude);
    ::chmod(claude.c_str(), 0755);
  }
  json::Value Probe() {
    std::string out = tmp.Join("probe.json");
    testing::RunOptions o;
    o.program = claude;
    o.env["ZV_TEST_CALLER_PROBE"] = out;
    // "; true" keeps the shell from replacing itself with the test binary.
    auto r = testing::RunZv(home.home(), {"-c", SelfExe() + " --gtest_filter=CallerProbe.ChildWalk; true"}, o);
    // The trailing true sets the exit code, so 0 says just that the shell ran to its end; the
    // walk's outcome is read from the probe file.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return json::Decode(testing::ReadFile(out)).value();
  }
};

TEST(CallerRealProcess, CopyOfARealProgramNamedClaudeIsIdentified) {
  RealCaller rc;
  json::Value got = rc.Probe();
  // The child sets error only on failure, so an empty string here means the key is absent.
  ASSERT_EQ(got.GetString("error"), "");
  EXPECT_EQ(got.GetString("adapter"), "claude");
  EXPECT_EQ(got.GetString("path"), std::filesystem::canonical(rc.claude).string());
  EXPECT_EQ(got.GetString("fingerprint"), "sha256:" + digest::Sha256File(rc.claude).value());
}

TEST(CallerRealProcess, PinMismatchIsRefusedAndNoted) {
  RealCaller rc;
  std::string path = std::filesystem::canonical(rc.claude).string();
  std::string trust = rc.home.zolvane_home() + "/trust.json";
  auto al = AdapterAllowlist::Load(trust);
  ASSERT_TRUE(al.ok());
  // The path is the real one and the fingerprint is not, so the path check passes and the content
  // check must refuse. The pin has to be on disk before Probe, because the child loads the trust
  // file itself.
  ASSERT_FALSE(al->Pin("claude", {{path, kFpA, "", {}}}));

  json::Value got = rc.Probe();
  EXPECT_NE(got.GetString("error").find("does not match the pinned fingerprint"), std::string::npos)
      << json::Compact(got);
  const json::Value* steps = got.Get("steps");
  ASSERT_TRUE(steps && steps->is_array() && steps->as_array().size() == 3);
  EXPECT_EQ(steps->as_array()[2].as_string(), "zv secrets trust claude --refresh --path " + path);

  // The child process wrote this note after al was loaded, so it has to be read from disk at the
  // time of the call. Claude and claude name the same adapter.
  auto noted = al->LastRefusedCaller("Claude");
  ASSERT_TRUE(noted.has_value());
  EXPECT_EQ(noted->Path, path);
  EXPECT_EQ(noted->Fingerprint, "sha256:" + digest::Sha256File(rc.claude).value());
  EXPECT_FALSE(al->ClearRefusedCaller("claude"));
  EXPECT_FALSE(al->LastRefusedCaller("claude").has_value());
}

// ---- the fingerprint cache ----

TEST(FingerprintCache, ContentChangedBehindUnchangedSizeAndTimeIsHashedAgain) {
  // Gives the cache file a temporary home, so no fingerprint from an earlier run is found.
  testing::ScopedHome home;
  TempDir tmp;
  std::string f = tmp.Join("agent");
  testing::WriteFile(f, std::string(4096, 'x'));
  auto first = HashExecutable(f);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "sha256:" + digest::Sha256File(f).value());
  // Kept on disk, private, for the next process.
  struct stat cst {};
  ASSERT_EQ(::stat(FingerprintCachePath().c_str(), &cst), 0);
  EXPECT_EQ(cst.st_mode & 0777, 0600u);

  // Rewrite the same number of bytes and put the modification time back:
  // only the change time tells, and it must.
  struct stat before {};
  ASSERT_EQ(::stat(f.c_str(), &before), 0);
  {
    // The block closes the stream, and so writes the byte out, before the times are restored; a
    // later flush would move the modification time again.
    std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(10);
    io.put('y');
  }
  // Byte 10 turns from x to y, the size stays 4096 and the modification time is put back. The
  // change time still moves, since utimensat cannot set it, and that must force a new hash.
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  auto second = HashExecutable(f);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(*second, "sha256:" + digest::Sha256File(f).value());
}

// ---- trust pins ----

TEST(TrustFile, SchemaFollowsWhatTheEntriesNeed) {
  TempDir tmp;
  std::string path = tmp.Join("home/trust.json");
  auto al = AdapterAllowlist::Load(path);
  ASSERT_TRUE(al.ok());
  ASSERT_FALSE(al->Pin("claude", {{"/opt/claude", kFpA, "1", {}}}));
  ASSERT_FALSE(al->Pin("codex", {{"/opt/codex", kFpB, "2", {}}}));
  auto doc = json::Decode(testing::ReadFile(path)).value();
  // One binary per adapter fits schema 1, which keeps a single hash beside the paths.
  EXPECT_EQ(doc.Get("schemaVersion")->number_text(), "1");
  EXPECT_EQ(doc.Get("adapters")->Get("claude")->GetString("hash"), kFpA);

  // A second binary with its own hash does not fit schema 1, so the whole file moves to schema 2.
  // Codex is rewritten as binaries as well, although its entry did not change, because mixing the
  // two forms in one entry is refused on reading.
  ASSERT_FALSE(al->AddBinary("claude", {"/usr/local/bin/claude", kFpB, "1", {}}));
  doc = json::Decode(testing::ReadFile(path)).value();
  EXPECT_EQ(doc.Get("schemaVersion")->number_text(), "2");
  EXPECT_TRUE(doc.Get("adapters")->Get("codex")->Get("binaries")->is_array());
  EXPECT_EQ(doc.Get("adapters")->Get("codex")->Get("paths"), nullptr);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = AdapterAllowlist::Load(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Entry("claude")->Binaries.size(), 2u);
  EXPECT_EQ(back->Entry("claude")->Fingerprints(), (std::vector<std::string>{kFpA, kFpB}));
}

TEST(TrustFile, DecodingCases) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  } cases[] = {
      {R"({"schemaVersion":3,"adapters":{}})", "schemaVersion 3 is newer than this build understands (2)"},
      {R"({"schemaVersion":2,"adapters":{"claude":{"binaries":[{"hash":")" + kFpA + R"("},{"hash":")" + kFpB +
           R"("}]}}})",
       "adapter \"claude\": 2 binaries have no path; at most one may"},
      {R"({"schemaVersion":2,"adapters":{"claude":{"binaries":[{"path":"rel/claude"}]}}})",
       "adapter \"claude\": binary 0 path \"rel/claude\" is not absolute"},
      {R"({"schemaVersion":2,"adapters":{"claude":{"binaries":[{"path":"/a","hash":"sha256:12"}]}}})",
       "adapter \"claude\": binary 0 hash is malformed"},
      {R"({"schemaVersion":2,"adapters":{"claude":{"paths":["/a"],"binaries":[]}}})",
       "adapter \"claude\" mixes schema 1 paths/hash with schema 2 binaries"},
      {R"({"adapters":{"Claude.EXE":{"paths":["/a","/b"]}}})", ""},
  };
  for (const Case& c : cases) {
    auto got = DecodeTrustFile(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.text;
      // Only the last row decodes. It has no schemaVersion, its key Claude.EXE is filed under
      // claude, and its two paths become two binaries.
      ASSERT_EQ(got->count("claude"), 1u);
      EXPECT_EQ(got->at("claude").Binaries.size(), 2u);
      EXPECT_TRUE(got->at("claude").Binaries[0].Hash.empty());  // path-only: no content check
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(TrustFile, HashOnlyEntryCoversAnyNonWrapperPathAndRoundTrips) {
  auto pins = DecodeTrustFile(R"({"schemaVersion":1,"adapters":{"claude":{"hash":")" + kFpA + R"("}}})");
  ASSERT_TRUE(pins.ok());
  const TrustEntry& e = pins->at("claude");
  // A pin without a path covers claude wherever it lies, but not node, since a runtime could be
  // running any script.
  ASSERT_TRUE(e.Binary("/anywhere/claude").has_value());
  EXPECT_FALSE(e.Binary("/usr/bin/node").has_value());
  std::string text = EncodeTrustFile(*pins);
  auto again = DecodeTrustFile(text);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->at("claude").Binaries, e.Binaries);
  // The missing path is written as one empty string in paths, and reading it back must give the
  // same pathless binary.
  EXPECT_NE(text.find("\"paths\": [\n        \"\"\n      ]"), std::string::npos) << text;
}

TEST(TrustFile, WritersRefuseAndReconcile) {
  TempDir tmp;
  std::string path = tmp.Join("trust.json");
  auto a = AdapterAllowlist::Load(path);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Pin("claude", {{"/usr/bin/node", "", "", {}}}).Message(),
            "secrets: /usr/bin/node is a shell or runtime wrapper, not claude's own binary; pin the agent's binary "
            "instead");
  EXPECT_EQ(a->Pin("claude", {{"bin/claude", "", "", {}}}).Message(),
            "secrets: pinned path \"bin/claude\" for claude is not absolute");
  ASSERT_FALSE(a->Pin("claude", {{"/opt/claude", kFpA, "", {}}}));
  // Removing the sole binary, naming a path that is not pinned and naming an adapter without a pin
  // are three separate errors.
  EXPECT_TRUE(errors::Is(a->RemoveBinary("claude", "/opt/claude").error(), ErrLastTrustedBinary()));
  EXPECT_TRUE(errors::Is(a->RemoveBinary("claude", "/elsewhere").error(), ErrNoTrustedBinaryAt()));
  EXPECT_TRUE(errors::Is(a->RemoveBinary("codex", "/opt/codex").error(), ErrNoPinRecorded()));

  // A second allow-list changes claude and adds codex; the first one's
  // write to claude is refused, its write to another adapter keeps codex.
  auto b = AdapterAllowlist::Load(path);
  ASSERT_TRUE(b.ok());
  ASSERT_FALSE(b->AddBinary("claude", {"/opt/claude2", kFpB, "", {}}));
  ASSERT_FALSE(b->Pin("codex", {{"/opt/codex", kFpB, "", {}}}));
  EXPECT_TRUE(errors::Is(a->Pin("claude", {{"/opt/claude", kFpB, "", {}}}), ErrTrustFileChanged()));
  ASSERT_FALSE(a->Pin("pi", {{"/opt/pi", kFpA, "", {}}}));
  auto c = AdapterAllowlist::Load(path);
  ASSERT_TRUE(c.ok());
  EXPECT_NE(c->Entry("codex"), nullptr);
  // Both /opt/claude and /opt/claude2 are still there, so neither the refused write nor the later
  // one for pi put the first allow-list's older view of claude back.
  EXPECT_EQ(c->Entry("claude")->Binaries.size(), 2u);
}

TEST(TrustNames, Tables) {
  // The name is judged without its folder, with either kind of slash, and without case, .exe or a
  // version suffix.
  for (const char* w : {"python3.12.exe", "node18", "/usr/bin/python", "C:\\x\\Node.exe", "bash"})
    EXPECT_TRUE(IsWrapperExec(w)) << w;
  for (const char* w : {"claude", "/opt/codex", "cursor-agent"}) EXPECT_FALSE(IsWrapperExec(w)) << w;
  // Wider than the wrapper test: launchers such as sudo and rundll32 cannot be pinned either.
  for (const char* u : {"python3.11.exe", "java", "rundll32", "sudo", "node_18"}) EXPECT_TRUE(IsUnpinnableExec(u)) << u;
  EXPECT_FALSE(IsUnpinnableExec("/opt/claude"));

  auto al = AdapterAllowlist::ForNames({"claude"});
  EXPECT_EQ(al.Match("/Apps/Claude.EXE").value_or(""), "claude");
  EXPECT_FALSE(al.Match("/usr/bin/bash").has_value());

  // The prefix must be lower case here, while the hex digits may be in either case.
  EXPECT_FALSE(FingerprintValid("SHA256:" + std::string(64, 'a')));
  EXPECT_FALSE(FingerprintValid("sha256:" + std::string(63, 'a')));
  EXPECT_FALSE(FingerprintValid("sha256:" + std::string(65, 'a')));
  EXPECT_TRUE(FingerprintValid("sha256:" + std::string(64, 'A')));
  // A malformed fingerprint gives an empty string, not a shortened piece of it.
  EXPECT_EQ(FingerprintShort("sha256:abc"), "");
  EXPECT_EQ(FingerprintShort(kFpA), "aaaaaaaaaaaa");
}

TEST(TrustNames, PinnedAdapterNameBecomesAProgramName) {
  TempDir tmp;
  auto al = AdapterAllowlist::Load(tmp.Join("trust.json"));
  ASSERT_TRUE(al.ok());
  ASSERT_FALSE(al->Pin("cursor-agent", {{"/opt/cursor/cursor-agent", "", "", {}}}));
  // Matching goes by file name, so a copy elsewhere is still recognised as this adapter; whether
  // its path is pinned is a separate check.
  EXPECT_EQ(al->Match("/elsewhere/cursor-agent").value_or(""), "cursor-agent");
}

// ---- remediation ----

TEST(Remediation, RefreshCommandForEachPlatform) {
  // An empty want means that no command is offered: for a percent sign or a non-ASCII letter on
  // Windows, and on Linux for a backslash, a relative path, an empty adapter or one with an
  // invisible character. In o'brien the single quotes close, a double-quoted apostrophe follows,
  // and they open again.
  struct Case {
    std::string platform, adapter, path, want;
  } cases[] = {
      {"windows", "claude", "C:\\Users\\me\\AppData\\Local\\Programs\\claude\\claude.exe",
       "zv secrets trust claude --refresh --path C:\\Users\\me\\AppData\\Local\\Programs\\claude\\claude.exe"},
      {"windows", "claude", "C:\\Program Files\\claude.exe",
       "zv secrets trust claude --refresh --path \"C:\\Program Files\\claude.exe\""},
      {"windows", "claude", "C:\\100%\\claude.exe", ""},
      {"windows", "claude", "C:\\caf\u00e9\\claude.exe", ""},
      {"linux", "claude", "/home/o'brien/claude", "zv secrets trust claude --refresh --path '/home/o'\"'\"'brien/claude'"},
      {"linux", "claude", "/opt/a\\b/claude", ""},
      {"linux", "claude", "opt/claude", ""},
      {"linux", "", "/opt/claude", ""},
      {"linux", "cla\u200bude", "/opt/claude", ""},
      {"linux", "claude", "/opt/x=y,z/claude", "zv secrets trust claude --refresh --path /opt/x=y,z/claude"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrustRefreshCommandFor(c.platform, c.adapter, c.path), c.want) << c.path;
}

TEST(Remediation, EscapeAndFallbackSteps) {
  EXPECT_EQ(EscapeDisplayText("a\x1b[31m\xff\u0085\U000E0041\u200b\u202e\n"),
            "a\\x1b[31m\uFFFD\\x85\\U000e0041\\u200b\\u202e\\x0a");
  // The backslash rules out a ready command, so there are two steps instead of three and the first
  // carries a placeholder path. The empty fingerprint drops the part in brackets.
  auto steps = PinMismatchSteps("claude", "/opt/a\\b/claude", "");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0],
            "check the refused binary /opt/a\\b/claude; if it is the claude you run, re-pin it from a terminal you "
            "opened yourself with `zv secrets trust claude --refresh --path <absolute path>`");
  EXPECT_EQ(PinMismatchHint("claude", "/opt/claude", kFpA),
            "If /opt/claude (fingerprint aaaaaaaaaaaa) is the claude you run, pin it from a terminal you opened "
            "yourself: zv secrets trust claude --refresh --path /opt/claude. If you do not recognize that binary, "
            "leave the pin unchanged; nothing was released to it.");
}

TEST(Remediation, OnlyARecognisedRefusalIsNoted) {
  TempDir tmp;
  std::string trust = tmp.Join("trust.json");
  // A walk that merely ended has no refused binary to remember, so the notes file must not even be
  // created.
  RecordRefusedCaller(trust, Errorf("{} (walked pids [1])", ErrParentWalkEnded()));
  EXPECT_FALSE(std::filesystem::exists(ObservedCallersPathFor(trust)));
  RecordRefusedCaller(trust, NewCallerIdentityError(ErrCallerHashMismatch(), {kFpA, "Claude", "/opt/one"}));
  RecordRefusedCaller(trust, NewCallerIdentityError(ErrCallerHashMismatch(), {kFpB, "claude", "/opt/two"}));
  auto notes = LoadObservedCallers(trust);
  // Both spellings share one key and the later refusal replaces the earlier, leaving one note, for
  // /opt/two.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes["claude"].Path, "/opt/two");
  EXPECT_EQ(notes["claude"].Fingerprint, kFpB);
}

}  // namespace
}  // namespace zv::secrets

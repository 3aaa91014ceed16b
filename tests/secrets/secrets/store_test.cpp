/*
 * Drives the secrets store through normal, refused, failed and interrupted writes, then checks
 * what the next read or write makes of the files left behind. A write puts an intent in the index,
 * changes the value in the backend and then finishes the entry, and each index commit writes the
 * sequence sidecar before the index itself. Most tests share a fixture that keeps values as files,
 * so a child process can die in the middle of a write and the parent can reopen the same state.
 * Raw index bytes are compared where nothing may change, parsed documents where sequences or
 * intents matter.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>

#include <filesystem>

#include "base/ctx/context.h"
#include "base/errors/error.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/index.h"
#include "secrets/secrets/manifest.h"
#include "secrets/secrets/store.h"
#include "secrets/secrets/valuecheck.h"
#include "support/child.h"
#include "support/faults.h"
#include "support/testenv.h"

namespace zv::secrets {
namespace {

using testing::TempDir;

// One static context serves all calls, so the returned reference stays valid.
const ctx::Context& Bg() {
  static ctx::Context c = ctx::Context::Background();
  return c;
}

// Values as files in a folder, so that they outlive a crashed child.
class DirBackend : public Backend {
 public:
  // The folder is made up front because the writes below put their files straight into it.
  explicit DirBackend(std::string dir) : dir_(std::move(dir)) { std::filesystem::create_directories(dir_); }
  // With an error_code, remove does not throw, and it returns false when the file is not there.
  // That case becomes ErrRefNotFound, the sentinel that callers test for.
  Error Delete(const ctx::Context&, const std::string& ref) override {
    std::error_code ec;
    if (!std::filesystem::remove(dir_ + "/" + ref, ec)) return Errorf("dir delete: {}", ErrRefNotFound());
    return {};
  }
  // Only a missing file is turned into ErrRefNotFound. Any other read error is passed on
  // unchanged, so an unreadable value is not mistaken for one that was never written.
  Result<std::string> Get(const ctx::Context&, const std::string& ref) override {
    auto r = fsutil::ReadFileSharingReplace(dir_ + "/" + ref);
    if (!r.ok() && fsutil::IsNotExist(r.error())) return Errorf("dir get: {}", ErrRefNotFound());
    return r;
  }
  // The refs that Store::List returns in these tests come from the index, so an empty answer here
  // does not hide them.
  Result<std::vector<std::string>> List(const ctx::Context&) override { return std::vector<std::string>{}; }
  // Zero does not act as a limit of zero bytes, since the tests store values of twenty and more
  // characters through this backend.
  size_t MaxValueSize() const override { return 0; }
  // The ref is used as the file name, so it must not contain a slash. The injected failure is
  // checked before the file is touched, which leaves the earlier value in place, as a backend that
  // refuses a write would.
  Error Set(const ctx::Context&, const std::string& ref, std::string_view v) override {
    if (fail) return fail;
    return fsutil::WriteFileAtomic(dir_ + "/" + ref, v, 0600);
  }
  // Empty by default, which means no failure. Once a test sets it, each later Set fails with it
  // while Get and Delete go on working.
  Error fail;

 private:
  std::string dir_;
};

// The backend folder and the index path are built from tmp, so tmp has to be declared first. The
// backend is shared by all stores that one fixture opens, and its files lie under tmp, where a
// child process and its parent see the same values.
struct Fixture {
  TempDir tmp;
  testing::ScopedHome home;
  std::shared_ptr<DirBackend> backend = std::make_shared<DirBackend>(tmp.Join("values"));
  std::string index = tmp.Join("secrets/index.json");
  std::unique_ptr<Store> Open() {
    Config c;
    c.IndexPath = index;
    c.Custom = backend;
    // This name ties intents to the backend: an unfinished write whose pending_backend is "dir" is
    // settled by these stores, and one with another name is left alone.
    c.CustomKind = "dir";
    c.ManifestsDir = tmp.Join("manifests");
    auto s = Store::Open(c);
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }
  std::string Raw() { return testing::ReadFile(index); }
  // Returns a document by value. A pointer that Find takes from the temporary is good only within
  // the same expression, so tests that keep such a pointer first store the document in a variable.
  IndexDocument Doc() { return LoadIndex(index).value(); }
};

// The endings differ on purpose, because the hint tests recognise a value by its last four
// characters, 2c3d or 7x6w.
const std::string kV1 = "Vx9-first-value-0a1b2c3d", kV2 = "Qw7-second-value-9z8y7x6w";

// Runs one write in a child that dies at the fault point: "exit" ends it
// at once, "kill" sends it SIGKILL.
void CrashAt(Fixture& f, const std::string& point, const std::function<Error(Store&)>& write,
             const std::string& action = "exit") {
  // The fault variable and the hook are set inside the child, so the parent's later writes to the
  // same files run without a fault.
  testing::ChildStatus st = testing::RunInChild([&] {
    setenv(testing::kFaultVariable, (point + "=" + action).c_str(), 1);
    testing::InstallFaultHook();
    // The child opens its own store on the fixture's paths, so what the parent finds afterwards
    // has passed through the files.
    auto s = f.Open();
    Error e = write(*s);
    // Reached only if the write got past the fault point. The exit status is then 0 or 1, and the
    // check for kFaultExitStatus below tells that apart from the planned crash.
    return e ? 1 : 0;
  });
  // A killed process has no exit status, so this branch checks the signal and returns early.
  if (action == "kill") {
    ASSERT_TRUE(st.signaled) << point;
    ASSERT_EQ(st.signal, SIGKILL) << point;
    return;
  }
  ASSERT_TRUE(st.exited);
  ASSERT_EQ(st.exit_code, testing::kFaultExitStatus) << point;
}

TEST(SecretsStore, CrashedCreateSettlesByTheValue) {
  for (const char* action : {"exit", "kill"})
    for (const char* point : {kSetFaultPoints[0], kSetFaultPoints[1], kCommitFaultAfterSidecar}) {
      // A fresh fixture for each of the six combinations, two actions by three points, so that no
      // run starts from the leftovers of another.
      Fixture f;
      CrashAt(f, point, [](Store& s) { return s.Set(Bg(), "API", kV1, "cli"); }, action);
      auto s = f.Open();
      // True for one point only. The first set point comes before the backend write, and the
      // sidecar point lies inside the first index commit, which comes earlier still. Converting to
      // std::string compares the text and not the pointers.
      bool value_written = std::string(point) == kSetFaultPoints[1];
      // The first read settles the dead write: a ref whose value reached the
      // backend is finished, one whose value did not is rolled back, so every
      // command then agrees whether it exists.
      std::vector<std::string> listed = s->List(Bg()).value();
      EXPECT_EQ(listed, value_written ? std::vector<std::string>{"API"} : std::vector<std::string>{})
          << action << " " << point;
      auto described = s->Describe(Bg(), "API");
      EXPECT_EQ(described.ok(), value_written) << point;
      if (!value_written) {
        EXPECT_TRUE(errors::Is(described.error(), ErrRefNotFound()));
      }
      if (value_written) {
        EXPECT_EQ(s->Get(Bg(), "API").value().first, kV1);
      }
      // IfNotExists is used to probe the settled state: the write is refused with ErrRefExists if
      // the ref was finished and goes through if it was rolled back.
      SetOptions once;
      once.IfNotExists = true;
      Error again = s->Set(Bg(), "API", kV2, "cli", once);
      EXPECT_EQ(errors::Is(again, ErrRefExists()), value_written) << point << ": " << again.Message();
      if (!value_written) {
        EXPECT_FALSE(again) << "a rolled-back ref can be set afresh";
      }
      // Both outcomes meet here. Either the crashed create was finished or the new write made the
      // entry, so API must be present with no intent left.
      IndexDocument doc = f.Doc();
      ASSERT_NE(Find(doc, "API"), nullptr) << point;
      EXPECT_TRUE(Find(doc, "API")->pending.empty());
      EXPECT_TRUE(doc.deleted.empty()) << "a dropped create leaves no tombstone";
    }
}

TEST(SecretsStore, AnIndexItCannotReadIsRefusedAndLeftAsItIs) {
  // The reason is the bracketed text that follows the index path in the message. The truncated row
  // leaves its bracket open, because the JSON parser's own words come next.
  struct Case {
    std::string name, text, reason;
  } cases[] = {
      {"empty", "", "(the file is empty)"},
      {"blank", " \n\t\n", "(the file is empty)"},
      {"empty object", "{}", "(it has no refs list)"},
      {"no refs", R"({"schemaVersion":1,"generation":"g","seq":3})", "(it has no refs list)"},
      {"refs not a list", R"({"schemaVersion":1,"refs":{"A":{}}})", "(refs is not a list)"},
      {"future version", R"({"schemaVersion":2,"refs":[{"ref":"A","seq":1}],"vaults":[]})",
       "(schemaVersion 2 is newer than this build's 1; upgrade zv to read it)"},
      {"bad version", R"({"schemaVersion":"one","refs":[]})", "(schemaVersion is not a positive whole number)"},
      {"a list", "[]", "(not a JSON object)"},
      {"truncated", R"({"schemaVersion":1,"refs":[{"ref":"A")", "(not valid JSON: "},
      // A nameless row would be listed blank and written back as a "" ref;
      // a ref listed twice would be shown and deleted twice.
      {"entry without a ref", R"({"schemaVersion":1,"refs":[{"ref":"A","seq":1},{"seq":2}]})",
       "(entry 2 of refs has no ref)"},
      {"blank ref", R"({"schemaVersion":1,"refs":[{"ref":" ","seq":1}]})", "(entry 1 of refs has no ref)"},
      {"ref not text", R"({"schemaVersion":1,"refs":[{"ref":7,"seq":1}]})", "(entry 1 of refs has no ref)"},
      {"ref twice", R"({"schemaVersion":1,"refs":[{"ref":"A","seq":1},{"ref":"B"},{"ref":"A","seq":2}]})",
       "(the ref \"A\" is listed twice)"},
  };
  for (const Case& c : cases) {
    Fixture f;
    // No store has written yet, so the folder for the hand-made index has to be created first.
    std::filesystem::create_directories(std::filesystem::path(f.index).parent_path());
    testing::WriteFile(f.index, c.text);
    // Opening succeeds even with a damaged index, as the check in Open confirms. The refusal comes
    // from the first operation that reads it.
    auto s = f.Open();
    Error set = s->Set(Bg(), "NEW", kV1, "cli");
    ASSERT_TRUE(set) << c.name;
    EXPECT_TRUE(errors::Is(set, ErrIndexCorrupt())) << c.name;
    EXPECT_NE(set.Message().find("secrets: cannot read index " + f.index + " " + c.reason), std::string::npos)
        << c.name << ": " << set.Message();
    EXPECT_TRUE(errors::Is(s->List(Bg()).error(), ErrIndexCorrupt())) << c.name << ": a read refuses too";
    EXPECT_EQ(f.Raw(), c.text) << c.name << ": the index is left as it was";
    // A commit writes the sidecar before the index, so a missing sidecar shows that the refused
    // write stopped before it began a commit.
    EXPECT_FALSE(std::filesystem::exists(SidecarPath(f.index))) << c.name;
    // Get refuses as well and does not report NEW as simply missing, which a caller could take as
    // leave to create it.
    EXPECT_TRUE(errors::Is(s->Get(Bg(), "NEW").error(), ErrIndexCorrupt())) << c.name;
  }
  // A document with its refs list and no schemaVersion is still read.
  Fixture f;
  std::filesystem::create_directories(std::filesystem::path(f.index).parent_path());
  // The refs list is what makes an index readable. The row with schemaVersion 1 but no refs was
  // refused above, while this one with refs and no version is accepted.
  testing::WriteFile(f.index, R"({"refs":[]})");
  EXPECT_FALSE(f.Open()->Set(Bg(), "NEW", kV1, "cli"));
}

TEST(SecretsStore, CrashedUpdateKeepsOldMetadataWithTheBackendsValue) {
  for (const char* point : {kSetFaultPoints[0], kSetFaultPoints[1]}) {
    Fixture f;
    // This store stays open across the child's crash and is used afterwards, so it has to pick up
    // the state the child left in the index.
    auto s = f.Open();
    ASSERT_FALSE(s->Set(Bg(), "API", kV1, "first"));
    CrashAt(f, point, [](Store& st) { return st.Set(Bg(), "API", kV2, "second"); });
    EXPECT_EQ(s->Describe(Bg(), "API").value().Creator, "first") << "reads show the old metadata";
    // A write to an unrelated ref is enough to settle the interrupted update of API, and the
    // checks below look at that result.
    ASSERT_FALSE(s->Set(Bg(), "OTHER", kV1 + "x", "cli"));
    const IndexDocument doc = f.Doc();
    const IndexEntry* e = Find(doc, "API");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->pending.empty());
    // The creator stays "first" even when the new value reached the backend, because the metadata
    // of the dead write is dropped in both cases.
    EXPECT_EQ(e->creator, "first");
    bool new_value = std::string(point) == kSetFaultPoints[1];
    // The hint is an ellipsis and the last four characters of the value. It must follow the
    // backend: with kV2 stored it ends in 7x6w, with kV1 in 2c3d. Keeping the old hint beside a
    // new value would describe the wrong secret.
    EXPECT_EQ(e->hint, new_value ? "\u20267x6w" : "\u20262c3d");
    EXPECT_EQ(s->Get(Bg(), "API").value().first, new_value ? kV2 : kV1);
  }
}

TEST(SecretsStore, CrashedDeleteSettles) {
  // The first point comes before the value is removed and the second after it. A value that still
  // exists makes the deletion void, and a value that is gone makes it final.
  for (const char* point : {kDeleteFaultPoints[0], kDeleteFaultPoints[1]}) {
    Fixture f;
    auto s = f.Open();
    ASSERT_FALSE(s->Set(Bg(), "API", kV1, "cli"));
    CrashAt(f, point, [](Store& st) { return st.Delete(Bg(), "API"); });
    // As with updates, the next write to any ref settles the interrupted deletion.
    ASSERT_FALSE(s->Set(Bg(), "OTHER", kV2, "cli"));
    IndexDocument doc = f.Doc();
    bool gone = std::string(point) == kDeleteFaultPoints[1];
    EXPECT_EQ(Find(doc, "API") == nullptr, gone) << point;
    if (gone) {
      // A completed deletion is recorded by exactly one tombstone, unlike a dropped create, which
      // leaves none.
      ASSERT_EQ(doc.deleted.size(), 1u);
      EXPECT_EQ(doc.deleted[0].ref, "API");
    } else {
      EXPECT_TRUE(Find(doc, "API")->pending.empty()) << "the deletion is undone";
    }
  }
}

TEST(SecretsStore, FailedBackendWriteRestoresThePriorEntry) {
  Fixture f;
  auto s = f.Open();
  ASSERT_FALSE(s->Set(Bg(), "API", kV1, "first"));
  IndexDocument prior = f.Doc();
  // From here each backend write fails, so the store has already marked its intent in the index
  // and must take it back.
  f.backend->fail = Errorf("vault: {}", ErrPassphraseIncorrect());
  EXPECT_TRUE(errors::Is(s->Set(Bg(), "API", kV2, "second"), ErrPassphraseIncorrect()));
  EXPECT_TRUE(errors::Is(s->Set(Bg(), "NEW", kV2, "cli"), ErrPassphraseIncorrect()));
  IndexDocument doc = f.Doc();
  EXPECT_EQ(Find(doc, "NEW"), nullptr) << "the new ref's marker is removed";
  IndexDocument only_api = doc;
  // The failed writes still move the sequence forward, so seq and generation are copied from the
  // earlier document before the rest is compared. The last check confirms that the sequence did
  // grow.
  only_api.seq = prior.seq;
  only_api.generation = prior.generation;
  EXPECT_EQ(EncodeIndex(only_api), EncodeIndex(prior)) << "the existing entry is byte for byte what it was";
  EXPECT_GT(doc.seq, prior.seq);
}

TEST(SecretsIndex, Sequences) {
  Fixture f;
  auto s = f.Open();
  ASSERT_FALSE(s->Set(Bg(), "A", kV1, "cli"));
  std::string side = testing::ReadFile(SidecarPath(f.index));
  IndexDocument doc = f.Doc();
  EXPECT_EQ(doc.generation.size(), 22u);
  // The sidecar is one compact JSON line that ends in a newline and repeats the index's generation
  // and sequence. The index has no final newline, which the next check fixes.
  EXPECT_EQ(side, "{\"generation\":\"" + doc.generation + "\",\"seq\":" + std::to_string(doc.seq) + "}\n");
  EXPECT_NE(f.Raw().back(), '\n');
  // Kept from the time when only A existed, to be put back later as a stale copy.
  std::string old_index = f.Raw();
  ASSERT_FALSE(s->Set(Bg(), "B", kV2, "cli"));
  ASSERT_FALSE(s->Set(Bg(), "C", kV2 + "c", "cli"));
  int64_t high = f.Doc().seq;
  // An older index.json put back still continues above the sidecar.
  testing::WriteFile(f.index, old_index);
  ASSERT_FALSE(s->Set(Bg(), "D", kV2 + "d", "cli"));
  // The sidecar still holds the highest number, so the next write continues from there. Were it to
  // count on from the old index, it would hand out again the numbers already used for B and C.
  EXPECT_EQ(f.Doc().seq, high + 1);
  EXPECT_EQ(f.Doc().generation, doc.generation);
  // A damaged sidecar starts a new generation.
  testing::WriteFile(SidecarPath(f.index), "not json");
  // With no usable sidecar the store cannot know how far the sequence had gone. A new generation
  // keeps the numbers given out from now on apart from the earlier ones.
  ASSERT_FALSE(s->Set(Bg(), "E", kV2 + "e", "cli"));
  EXPECT_NE(f.Doc().generation, doc.generation);
  // The maximum sequence fails with its message.
  IndexDocument at_max = f.Doc();
  // Saved one below the limit and well above the sidecar, so F takes the last number and G finds
  // none left. Together with the stale copy above, this shows that a write continues from the
  // higher of the two files.
  at_max.seq = kMaxIndexSeq - 1;
  ASSERT_FALSE(SaveIndex(f.index, at_max));
  ASSERT_FALSE(s->Set(Bg(), "F", kV2 + "f", "cli"));
  EXPECT_EQ(f.Doc().seq, kMaxIndexSeq);
  // The write fails instead of wrapping round, since a sequence that went backwards would make new
  // entries look older than existing ones.
  Error e = s->Set(Bg(), "G", kV2 + "g", "cli");
  EXPECT_TRUE(errors::Is(e, ErrIndexCorrupt()));
  EXPECT_NE(e.Message().find("holds a sequence at its maximum and cannot advance"), std::string::npos) << e.Message();
}

// A sidecar zv did not write is replaced by the next write, which says so
// on the store's warnings once, naming the file and why; a missing one, a
// read, and the writes after it say nothing.
TEST(SecretsIndex, AGarbageSidecarIsNamedWhenItIsReplaced) {
  // Here why is the exact text between the brackets of the warning. In the last row the index's
  // number is 1, because a single Set has been made by then.
  struct Case {
    std::string name, text, why;
  } cases[] = {
      {"not json", "not json", "it is not a JSON object"},
      {"blank", "\n", "it is empty"},
      {"no generation", R"({"seq":3})", "it names no generation"},
      {"wrong type", R"({"generation":5,"seq":3})", "its seq or generation is not of the right type"},
      {"negative", R"({"generation":"g","seq":-4})", "its seq -4 is out of range"},
      {"far ahead", R"({"generation":"g","seq":4611686018427387999})",
       "its seq 4611686018427387999 is far ahead of the index's 1"},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The store is given a pointer to this writer, so the writer is declared before the store and
    // outlives it.
    io::StringWriter warnings;
    Config cfg;
    cfg.IndexPath = f.index;
    cfg.Custom = f.backend;
    cfg.CustomKind = "dir";
    cfg.ManifestsDir = f.tmp.Join("manifests");
    cfg.Warnings = &warnings;
    auto s = Store::Open(cfg);
    ASSERT_TRUE(s.ok()) << c.name;
    ASSERT_FALSE((*s)->Set(Bg(), "A", kV1, "cli")) << c.name;
    const std::string generation = f.Doc().generation;
    // The sidecar is damaged after one good write, so there is an earlier generation to compare
    // with.
    testing::WriteFile(SidecarPath(f.index), c.text);
    ASSERT_TRUE((*s)->List(Bg()).ok()) << c.name;
    EXPECT_EQ(warnings.str(), "") << c.name << ": a read replaces nothing";
    ASSERT_FALSE((*s)->Set(Bg(), "B", kV2, "cli")) << c.name;
    // The whole output is compared, not searched for a part, so a second or differently worded
    // warning would fail the test too.
    EXPECT_EQ(warnings.str(), "warning: secrets: the index sequence file " + SidecarPath(f.index) +
                                  " could not be used (" + c.why +
                                  "), so it was replaced and the index started a new generation\n")
        << c.name;
    EXPECT_NE(f.Doc().generation, generation) << c.name;
    EXPECT_EQ(ReadSequenceSidecar(SidecarPath(f.index)).value().state, SidecarState::kPresent) << c.name;
    ASSERT_FALSE((*s)->Set(Bg(), "C", kV2 + "c", "cli")) << c.name;
    // The warning is a single line, so one newline in total means that the write of C added
    // nothing.
    EXPECT_EQ(std::count(warnings.str().begin(), warnings.str().end(), '\n'), 1) << c.name;
  }
  Fixture f;
  io::StringWriter warnings;
  Config cfg;
  cfg.IndexPath = f.index;
  cfg.Custom = f.backend;
  cfg.CustomKind = "dir";
  cfg.Warnings = &warnings;
  auto s = Store::Open(cfg);
  ASSERT_TRUE(s.ok());
  ASSERT_FALSE((*s)->Set(Bg(), "A", kV1, "cli"));
  // Same steps with the sidecar removed instead of damaged.
  std::filesystem::remove(SidecarPath(f.index));
  ASSERT_FALSE((*s)->Set(Bg(), "B", kV2, "cli"));
  EXPECT_EQ(warnings.str(), "") << "a missing sidecar is not garbage";
}

TEST(SecretsIndex, SidecarIsWrittenFirst) {
  Fixture f;
  {
    auto s = f.Open();
    ASSERT_FALSE(s->Set(Bg(), "A", kV1, "cli"));
  }
  // The child dies between the two files of its first commit, so the sidecar has the new number
  // and the index still has the old one.
  CrashAt(f, kCommitFaultAfterSidecar, [](Store& s) { return s.Set(Bg(), "B", kV2, "cli"); });
  auto side = ReadSequenceSidecar(SidecarPath(f.index)).value();
  EXPECT_GT(side.seq, f.Doc().seq) << "the sidecar is ahead after a crash between the two files";
  auto s = f.Open();
  ASSERT_FALSE(s->Set(Bg(), "C", kV2 + "c", "cli"));
  // The number taken by the dead write is skipped. If the sidecar holds 2 and the index 1, C gets
  // 3, so 2 can never stand for two different states. The opposite order of the files would allow
  // that.
  EXPECT_EQ(f.Doc().seq, side.seq + 1);
}

TEST(SecretsStore, MetadataChecksRefuseValuesAndLeaveTheIndex) {
  using M = ProfileMember;
  Fixture f;
  auto s = f.Open();
  // OTHER holds kV2 and API holds kV1, which lets the cases below tell the value being written
  // apart from one stored under another ref.
  ASSERT_FALSE(s->Set(Bg(), "OTHER", kV2, "cli"));
  ASSERT_FALSE(s->Set(Bg(), "API", kV1, "cli"));
  // A released value in a manifest.
  RedactorSet released;
  const std::string kReleased = "Rel3ased-Value-77aa88bb";
  ASSERT_TRUE(released.Add("REL", kReleased));
  ASSERT_TRUE(PersistManifest(&released, f.tmp.Join("manifests"), "sess").ok());
  std::string before = f.Raw();
  struct Case {
    M member;
    std::string text, needle;
  } cases[] = {
      {M::kDescription, "uses " + kV1, "description contains the secret value"},
      {M::kOwner, "owner " + kV2, "owner contains a stored secret value"},
      {M::kWhenToUse, "after " + kReleased, "whenToUse contains a secret value this device released"},
  };
  for (const Case& c : cases) {
    // The value written is the one already stored, so the profile text is the only reason for a
    // refusal.
    SetOptions o;
    o.Profiles.push_back({ProfilePatch().SetText(c.member, c.text), "local"});
    Error e = s->Set(Bg(), "API", kV1, "cli", o);
    ASSERT_TRUE(e) << c.text;
    EXPECT_TRUE(errors::Is(e, ErrInvalidMetadata()));
    EXPECT_NE(e.Message().find(c.needle), std::string::npos) << e.Message();
    // The text is checked before any intent is written, so even the sequence stays the same.
    EXPECT_EQ(f.Raw(), before) << "a refused write leaves the index byte-identical";
  }
  // Clearing a field passes with an unreadable manifest.
  testing::WriteFile(f.tmp.Join("manifests/broken.json"), "{");
  SetOptions clear;
  clear.Profiles.push_back({ProfilePatch().SetText(M::kDescription, ""), "local"});
  EXPECT_FALSE(s->Set(Bg(), "API", kV1, "cli", clear));
  SetOptions text;
  text.Profiles.push_back({ProfilePatch().SetText(M::kDescription, "plain words"), "local"});
  EXPECT_TRUE(errors::Is(s->Set(Bg(), "API", kV1, "cli", text), ErrProfileTextNotSaved()));
}

TEST(SecretsStore, OpenAndReadRules) {
  Config c;
  c.Backend = "Keychain";
  auto bad = Store::Open(c);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "secrets: unknown backend: \"Keychain\"");
  testing::ScopedHome home;
  Config m;
  // No index path is given, so the store chooses a folder of its own whose name contains the
  // process id. Both stores of this process therefore land in the same one.
  m.Backend = "memory";
  auto a = Store::Open(m), b = Store::Open(m);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_NE(a.value()->IndexPath().find("zolvane-secrets-memory-" + std::to_string(getpid())), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(std::filesystem::path(a.value()->IndexPath()).parent_path().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, which must admit the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Blanks around a ref are trimmed, so the value is found under "K" below.
  ASSERT_FALSE(a.value()->Set(Bg(), "  K  ", kV1, "cli"));
  EXPECT_EQ(b.value()->Get(Bg(), "K").value().first, kV1) << "two stores of one process share values";
  EXPECT_FALSE(a.value()->Probe(Bg()));
  EXPECT_EQ(a.value()->Get(Bg(), "a/b").error().Message(), "secrets: invalid ref: contains \"/\"");
  ASSERT_FALSE(a.value()->Delete(Bg(), "K"));
  // Lets other users list and enter the folder. Open has to refuse it and not quietly tighten it,
  // since others may already have reached the content.
  chmod(std::filesystem::path(a.value()->IndexPath()).parent_path().c_str(), 0755);
  auto loose = Store::Open(m);
  ASSERT_FALSE(loose.ok());
  EXPECT_TRUE(errors::Is(loose.error(), ErrUnsafeMemoryFolder()));
  // Restored because the folder belongs to the whole process, and a later memory store would be
  // refused as well.
  chmod(std::filesystem::path(a.value()->IndexPath()).parent_path().c_str(), 0700);
  // The memory backend can be opened by code, as above, but not selected through a setting, where
  // the values would be lost when the process ends.
  EXPECT_TRUE(errors::Is(ValidateSourcedBackend("memory", "secrets.backend in config.yaml"), ErrBackendNotSelectable()));
  EXPECT_TRUE(errors::Is(ExpandVaultPath("vault.age").error(), ErrVaultPathNotAbsolute()));
}

TEST(SecretsStore, ExposureAndRotation) {
  Fixture f;
  auto s = f.Open();
  ASSERT_FALSE(s->Set(Bg(), "API", kV1, "cli"));
  int64_t seq = Find(f.Doc(), "API")->seq;
  std::string before = f.Raw();
  // An exposure names the sequence of the entry it saw. One below the current number refers to a
  // state that has since been replaced, so nothing is marked and nothing is written.
  EXPECT_FALSE(s->MarkExposure(Bg(), {{"API", seq - 1}}, {}, Time(std::chrono::seconds(5))).value());
  EXPECT_EQ(f.Raw(), before);
  EXPECT_TRUE(s->MarkExposure(Bg(), {{"API", seq}}, {}, Time(std::chrono::seconds(5))).value());
  Metadata m = s->Describe(Bg(), "API").value();
  // Asked for the moment of creation, when the entry has no age, so the exposure alone must be
  // what calls for rotation.
  EXPECT_TRUE(m.NeedsRotation(m.CreatedAt));
  // A different value replaces the exposed one, which clears the mark and sets the rotation time.
  ASSERT_FALSE(s->Set(Bg(), "API", kV2, "cli"));
  m = s->Describe(Bg(), "API").value();
  EXPECT_FALSE(m.Exposed());
  EXPECT_NE(m.RotatedAt, Time{});
  Metadata fresh;
  // One second more than 90 days, the smallest whole-second step past that age.
  fresh.CreatedAt = std::chrono::system_clock::now() - std::chrono::hours(24 * 90) - std::chrono::seconds(1);
  EXPECT_TRUE(fresh.Overdue(std::chrono::system_clock::now()));
  // A default time is the clock's epoch, which would count as decades old. An entry with no
  // creation time must not be overdue for that reason.
  EXPECT_FALSE(Metadata{}.Overdue(std::chrono::system_clock::now()));
}

TEST(SecretsStore, UnicodeEquivalentNamesAndForeignIntents) {
  Fixture f;
  auto s = f.Open();
  // The first ref has é as one code point, the second as e and a combining accent. They name the
  // same secret, so the second write updates the first entry and its value is read back under the
  // first spelling.
  ASSERT_FALSE(s->Set(Bg(), "caf\u00e9", kV1, "first"));
  ASSERT_FALSE(s->Set(Bg(), "cafe\u0301", kV2, "second"));
  EXPECT_EQ(s->List(Bg()).value(), (std::vector<std::string>{"caf\u00e9"}));
  EXPECT_EQ(s->Get(Bg(), "caf\u00e9").value().first, kV2) << "the backend is written under the stored form";

  // An intent of another backend kind stays; one of this kind is settled.
  IndexDocument doc = f.Doc();
  // Both entries are written by hand in the state that a create leaves when it dies before its
  // value is stored.
  IndexEntry foreign, own;
  foreign.ref = "FOREIGN";
  foreign.pending = "create";
  foreign.pending_backend = "keychain";
  own.ref = "OWN";
  own.pending = "create";
  own.pending_backend = "dir";
  doc.refs.push_back(foreign);
  doc.refs.push_back(own);
  ASSERT_FALSE(SaveIndex(f.index, doc));
  SetOptions once;
  once.IfNotExists = true;
  // The backend holds no value for OWN, so the unfinished create is rolled back before IfNotExists
  // is judged. Otherwise the dead write would block the name.
  ASSERT_FALSE(s->Set(Bg(), "OWN", kV1, "cli", once)) << "the unsettled create is dropped first";
  doc = f.Doc();
  ASSERT_NE(Find(doc, "FOREIGN"), nullptr);
  // This backend cannot tell whether another one received the value, so the intent is kept until a
  // store of that kind settles it.
  EXPECT_EQ(Find(doc, "FOREIGN")->pending, "create");
  EXPECT_TRUE(Find(doc, "OWN")->pending.empty());
  EXPECT_TRUE(errors::Is(s->Set(Bg(), "OWN", kV1, "cli", once), ErrRefExists()));
}

TEST(SecretsStore, HintsDisabledByConfig) {
  Fixture f;
  // Written with hints on, so the index really holds a hint that the second store has to suppress.
  ASSERT_FALSE(f.Open()->Set(Bg(), "API", kV1, "cli"));
  EXPECT_FALSE(Find(f.Doc(), "API")->hint.empty());
  Config c;
  c.IndexPath = f.index;
  c.Custom = f.backend;
  c.CustomKind = "dir";
  c.ManifestsDir = f.tmp.Join("manifests");
  c.DisableHints = true;
  auto s = Store::Open(c).value();
  Metadata m = s->Describe(Bg(), "API").value();
  // The stored hint is still in the index at this point. It is withheld on reading, and the reason
  // given is the setting.
  EXPECT_FALSE(m.Hint.has_value());
  EXPECT_EQ(m.HintReason, "disabled by config");
  std::string j = json::Encode(MetadataToJSON(m));
  EXPECT_NE(j.find("\"hint\":null,\"hintReason\":\"disabled by config\""), std::string::npos) << j;
  ASSERT_FALSE(s->Set(Bg(), "API", kV2, "cli"));
  EXPECT_TRUE(Find(f.Doc(), "API")->hint.empty()) << "a write removes the stored hint";
  // The index gets no reason either, so a store opened later with hints on does not read a stale
  // one.
  EXPECT_TRUE(Find(f.Doc(), "API")->hint_reason.empty());
}

TEST(SecretsStore, ReplacedManifestKeyRefusesTextUntilRekeyed) {
  using M = ProfileMember;
  Fixture f;
  auto s = f.Open();
  // Seven refs with seven different values, each long enough to get a fingerprint.
  for (int i = 0; i < 7; ++i) ASSERT_FALSE(s->Set(Bg(), "R" + std::to_string(i), kV1 + std::to_string(i), "cli"));
  // A 12-byte value is neither checked nor listed.
  ASSERT_FALSE(s->Set(Bg(), "SHORT", "Ab3$xY9!qW2z", "cli"));
  SetOptions holds_short;
  holds_short.Profiles.push_back({ProfilePatch().SetText(M::kDescription, "see Ab3$xY9!qW2z"), "local"});
  // Accepted although the description contains the whole value of SHORT, because a value this
  // short is left out of the check.
  EXPECT_FALSE(s->Set(Bg(), "OTHER", kV2, "cli", holds_short));
  // The stored fingerprints were made with this key. Without it they can no longer be compared
  // with new text, so the store has to treat those values as unchecked.
  std::filesystem::rename(f.tmp.Join("manifests/manifest.key"), f.tmp.Join("old.key"));
  SetOptions text;
  text.Profiles.push_back({ProfilePatch().SetText(M::kDescription, "plain words"), "local"});
  Error e = s->Set(Bg(), "NEW", kV2 + "n", "cli", text);
  ASSERT_TRUE(errors::Is(e, ErrStoredValuesUnchecked())) << e.Message();
  // The eight are R0 to R6 and OTHER; SHORT is not counted, since it had no check to lose. Five
  // names are shown in ref order and the other three are given as a number.
  EXPECT_NE(e.Message().find("the stored values of 8 ref(s) (OTHER, R0, R1, R2, R3, and 3 more) have no fingerprint"),
            std::string::npos) << e.Message();
  SetOptions clear;
  clear.Profiles.push_back({ProfilePatch().SetText(M::kDescription, ""), "local"});
  EXPECT_FALSE(s->Set(Bg(), "NEW", kV2 + "n", "cli", clear)) << "clearing a field is never refused";
}

TEST(StoredValueFingerprints, LengthOnlyWithoutAKeyAndGuardsWhatever) {
  // Without a key the length decides: 7 characters give nothing, 8 give a record of the length
  // alone, and 20 give nothing because a value that long needs a keyed fingerprint.
  EXPECT_FALSE(NewStoredValueFingerprint("abcdefg", nullptr).has_value());
  EXPECT_FALSE(NewStoredValueFingerprint(std::string(20, 'a'), nullptr).has_value());
  auto f = NewStoredValueFingerprint("abcdefgh", nullptr);
  ASSERT_TRUE(f.has_value());
  // Only the length is set; the text fields stay empty, so nothing derived from the content is
  // kept.
  EXPECT_EQ(*f, (StoredValueFingerprint{"", "", 8, ""}));
  // A fixed input makes the same key on each run, so the expected code can be computed in the
  // test.
  auto key = DeriveManifestKey(std::string(32, '\x01'));
  // The value is 20 letters and a quote, 21 bytes. Escaping the quote as in a JSON string gives a
  // body of 22 bytes, and escaping that body again changes it once more. Text may hold the value
  // in any of these forms, so each gets its own entry.
  StoredValueGuard g = NewStoredValueGuard(std::string(20, 'a') + "\"", key);
  ASSERT_EQ(g.forms.size(), 3u) << "the value, its body, and the body of the body";
  EXPECT_EQ(g.forms[0].hmac, key->Mac(std::string(20, 'a') + "\""));
  EXPECT_EQ(g.forms[1].len, 22);
}

}  // namespace
}  // namespace zv::secrets

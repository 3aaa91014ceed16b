/*
 * Drives the run record store against temporary folders: building ids, ranking job statuses,
 * validating a record, saving it, loading it back and changing it under a lock. Records come from
 * one builder that yields a valid record, and a test then spoils a single detail, so the expected
 * message points at that detail. Store calls go through real files, which lets the tests check
 * permissions, exact bytes and symlinks. Expected errors are compared both by kind, through
 * errors::Is, and by full text, so rewording a message breaks these tests.
 */
#include "core/orchestrate/runstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/testenv.h"

namespace zv::orchestrate {
namespace {

namespace fs = std::filesystem;

// Passes the id rule tested below: 32 characters, lowercase hex. It is also the name of the run's
// folder under orchestrate/runs.
const std::string kID = "0123456789abcdef0123456789abcdef";

JobRunState Job(const std::string& id, std::string status) {
  JobRunState j;
  j.JobID = id;
  j.Status = std::move(status);
  return j;
}

// Builds a record that Validate accepts. Job "b" is inserted before "a" so the save test can show
// that the encoded order does not follow insertion. The 120 nanoseconds give the time encoder a
// fraction to trim, and exit code 0 on "a" against none on "b" separates zero from unset.
RunRecord Record(const std::string& id = kID) {
  RunRecord r;
  r.RunID = id;
  r.LaunchDigestValue = std::string(64, 'd');
  r.CreatedAt = Time(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(120);
  r.Jobs["b"] = Job("b", "running-quiet");
  r.Jobs["a"] = Job("a", "completed");
  r.Jobs["a"]->ExitCode = 0;
  r.Jobs["a"]->OutputRelPath = "out/a.log";
  r.Jobs["a"]->Identity = {42, 42, "fp"};
  return r;
}

class RunStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Must stay declared after dir_, because members are initialized in declaration order and this
  // initializer calls dir_.Join.
  Store store_{dir_.Join("home")};
};

TEST(RunID, NewIdsAreThirtyTwoHexAndValidated) {
  auto id = NewRunID();
  ASSERT_TRUE(id.ok());
  EXPECT_FALSE(ValidateRunID(*id));
  EXPECT_NE(*id, *NewRunID());
  // One character short, one too long, the right length with an uppercase letter, and empty.
  for (const std::string& bad :
       {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "A", std::string("")}) {
    Error e = ValidateRunID(bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_TRUE(errors::Is(e, ErrInvalidRunID()));
    EXPECT_EQ(e.Message(), "orchestrate: invalid run id: \"" + bad + "\"");
  }
  // Replaces the random source for later callers as well, so it is put back with nullptr before
  // the ASSERT, which would leave the test early on failure.
  SetRunIDSourceForTest([](unsigned char*, size_t) { return Error::New("no entropy"); });
  auto failed = NewRunID();
  SetRunIDSourceForTest(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "orchestrate: generate run id: no entropy");
}

TEST(RunRecordRules, StatusRankAndSettlement) {
  struct Case {
    std::vector<std::string> statuses;
    std::string run_status;
    bool settled;
  };
  // The least finished status speaks for the run: "unknown" outranks "failed", and "failed"
  // outranks "completed". A run counts as settled when its jobs are completed, failed or
  // timed-out; "orphaned" and "unknown" keep it open. An unrecognized status does not displace
  // "preparing".
  const std::vector<Case> cases = {
      {{"completed", "running-quiet"}, "running-quiet", false},
      {{"failed", "unknown"}, "unknown", false},
      {{"completed", "completed"}, "completed", true},
      {{"completed", "failed", "timed-out"}, "failed", true},
      {{"orphaned", "completed"}, "orphaned", false},
      {{"preparing", "something-new"}, "preparing", false},
  };
  for (const Case& c : cases) {
    RunRecord r;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      std::string id = "j" + std::to_string(i);
      r.Jobs[id] = Job(id, c.statuses[i]);
    }
    EXPECT_EQ(r.RunStatus(), c.run_status) << c.run_status;
    EXPECT_EQ(r.AllSettled(), c.settled) << c.run_status;
  }
  // With no jobs the two answers part ways: the status reads "completed", yet the run is not
  // settled. Code that waits for settlement can't use the status text instead.
  RunRecord empty;
  EXPECT_EQ(empty.RunStatus(), "completed");
  EXPECT_FALSE(empty.AllSettled());
  EXPECT_TRUE(SignalAuthorized("stopping"));
  EXPECT_FALSE(SignalAuthorized("preparing"));
}

TEST(RunRecordRules, RelativePaths) {
  struct Case {
    std::string path;
    std::string err;
  };
  // An empty err means the path is accepted. "a/./b" and "a//b" would resolve inside the run root
  // but are still refused, so a path has to be written in its plain form already.
  const std::vector<Case> cases = {
      {"out/a.log", ""},
      {"", "empty path"},
      {"/abs", "absolute path \"/abs\" not allowed"},
      {"../x", "path \"../x\" escapes run root"},
      {"a/./b", "path \"a/./b\" escapes run root"},
      {"a//b", "path \"a//b\" escapes run root"},
      {"..", "path \"..\" escapes run root"},
  };
  for (const Case& c : cases) {
    Error e = ValidateRelPath(c.path);
    EXPECT_EQ(e ? e.Message() : "", c.err) << c.path;
  }
}

TEST(RunRecordRules, Validation) {
  struct Case {
    std::function<void(RunRecord&)> edit;
    std::string err;  // after "orchestrate: run state is corrupt or unsupported: "
  };
  // Each edit breaks one rule of an otherwise valid record. The job map holds optionals, which is
  // why an entry can exist and still be nil.
  const std::vector<Case> cases = {
      {[](RunRecord& r) { r.SchemaVersion = 2; }, "schema version 2"},
      {[](RunRecord& r) { r.Jobs.clear(); }, "run has no jobs"},
      {[](RunRecord& r) { r.Jobs["c"] = std::nullopt; }, "job \"c\" is nil"},
      {[](RunRecord& r) { r.Jobs["c"] = Job("d", "x"); }, "job key \"c\" does not match job_id \"d\""},
      {[](RunRecord& r) { r.Jobs["a"]->OutputRelPath = "../x"; },
       "job \"a\" output path: path \"../x\" escapes run root"},
      {[](RunRecord& r) { r.Jobs["a"]->CommandLabel = std::string(129, 'l'); },
       "job \"a\" command label exceeds 128 bytes"},
      {[](RunRecord& r) { r.Worker.SocketRelPath = "a/b"; },
       "worker socket path \"a/b\" must be a bare filename"},
      {[](RunRecord& r) { r.Worker.SocketRelPath = "/s"; },
       "worker socket path: absolute path \"/s\" not allowed"},
  };
  for (const Case& c : cases) {
    // A fresh record per case keeps an earlier edit from triggering the error first.
    RunRecord r = Record();
    c.edit(r);
    Error e = r.Validate();
    ASSERT_TRUE(e) << c.err;
    EXPECT_TRUE(errors::Is(e, ErrRunStateCorrupt()));
    EXPECT_EQ(e.Message(), "orchestrate: run state is corrupt or unsupported: " + c.err);
  }
  // The label limit is inclusive: 128 bytes pass here, 129 fail in the table above.
  RunRecord label = Record();
  label.Jobs["a"]->CommandLabel = std::string(128, 'l');
  EXPECT_FALSE(label.Validate());
}

TEST_F(RunStoreTest, SavedRecordLoadsBackEqual) {
  RunRecord r = Record();
  ASSERT_FALSE(store_.Save(r));
  auto root = store_.RunRoot(kID);
  ASSERT_TRUE(root.ok());
  struct stat st {};
  ASSERT_EQ(::stat((*root + "/state.json").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = testing::ReadFile(*root + "/state.json");
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text, EncodeRecord(r));
  // Unset times are year 1; members in their fixed order.
  EXPECT_NE(text.find("\"deadline_at\": \"0001-01-01T00:00:00Z\""), std::string::npos) << text;
  // 1700000000 seconds is 22:13:20 UTC on that day, and 120 ns is .000000120, written with its
  // trailing zero trimmed.
  EXPECT_NE(text.find("\"created_at\": \"2023-11-14T22:13:20.00000012Z\""), std::string::npos);
  EXPECT_LT(text.find("\"job_id\": \"a\""), text.find("\"job_id\": \"b\""));
  // A cancel request that was not made is left out of the text, whereas the exit code 0 below is
  // written.
  EXPECT_EQ(text.find("cancel_requested"), std::string::npos);
  EXPECT_NE(text.find("\"exit_code\": 0"), std::string::npos);
  auto loaded = store_.Load(kID);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  // Comparing the encoded text covers all encoded fields at once; the two checks after it look at
  // values in the loaded struct.
  EXPECT_EQ(EncodeRecord(*loaded), text);
  EXPECT_EQ(loaded->Jobs["a"]->Identity.Fingerprint, "fp");
  EXPECT_FALSE(loaded->Jobs["b"]->ExitCode.has_value());
}

TEST_F(RunStoreTest, LoadRefusals) {
  EXPECT_TRUE(errors::Is(store_.Load(kID).error(), ErrRunNotFound()));
  EXPECT_EQ(store_.Load(kID).error().Message(), "orchestrate: run not found");
  EXPECT_TRUE(errors::Is(store_.Load("nope").error(), ErrInvalidRunID()));

  auto root = *store_.RunRoot(kID);
  fs::create_directories(root);
  fs::create_directories(dir_.Join("elsewhere"));
  // The link's target is a valid record for the requested id, so the link itself is the sole
  // reason to refuse.
  testing::WriteFile(dir_.Join("elsewhere/state.json"), EncodeRecord(Record()));
  fs::create_symlink(dir_.Join("elsewhere/state.json"), root + "/state.json");
  EXPECT_EQ(store_.Load(kID).error().Message(),
            "orchestrate: run state is corrupt or unsupported: state file is a symlink");
  // Removes the link and not its target. Otherwise the next write would go through it into the
  // other folder.
  fs::remove(root + "/state.json");

  // Another run's record copied in.
  const std::string other = std::string(32, 'e');
  testing::WriteFile(root + "/state.json", EncodeRecord(Record(other)));
  EXPECT_EQ(store_.Load(kID).error().Message(),
            "orchestrate: run state is corrupt or unsupported: state file run_id \"" + other +
                "\" does not match requested \"" + kID + "\"");
  testing::WriteFile(root + "/state.json", "{not json");
  auto bad = store_.Load(kID);
  EXPECT_TRUE(errors::Is(bad.error(), ErrRunStateCorrupt()));
  RunRecord two = Record();
  std::string text = EncodeRecord(two);
  // 19 is the length of the searched text, from the opening quote up to and including the digit 1.
  text.replace(text.find("\"schema_version\": 1"), 19, "\"schema_version\": 2");
  testing::WriteFile(root + "/state.json", text);
  EXPECT_EQ(store_.Load(kID).error().Message(),
            "orchestrate: run state is corrupt or unsupported: schema version 2");
}

TEST_F(RunStoreTest, LinkedFoldersAreRefusedEverywhere) {
  // Puts a link at three depths in turn: the top folder, the runs folder and the run's own folder.
  // Load, Save and the lock must all refuse.
  for (const char* linked : {"orchestrate", "orchestrate/runs", "run"}) {
    testing::TempDir d;
    Store s{d.Join("home")};
    fs::create_directories(d.Join("target/runs/" + kID));
    std::string at = std::string(linked) == "run" ? d.Join("home/orchestrate/runs/" + kID)
                                                  : d.Join("home/" + std::string(linked));
    // Parents are created as real folders, leaving one link on the path.
    fs::create_directories(fs::path(at).parent_path());
    fs::create_symlink(d.Join("target"), at);
    EXPECT_EQ(s.Load(kID).error().Message(), "orchestrate: symlink refused") << linked;
    EXPECT_EQ(s.Save(Record()).Message(), "orchestrate: symlink refused") << linked;
    auto lock = AcquireRunLock(ctx::Context::Background(), s.Home, kID);
    EXPECT_FALSE(lock.ok()) << linked;
  }
}

TEST_F(RunStoreTest, UpdateHoldsTheRunLock) {
  ASSERT_FALSE(store_.Save(Record()));
  auto updated = store_.Update(ctx::Context::Background(), kID, [](RunRecord& r) {
    r.Jobs["b"]->Status = "orphaned";
    return Error();
  });
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(store_.Load(kID)->Jobs["b"]->Status, "orphaned");
  // A failing change writes nothing.
  std::string before = testing::ReadFile(*store_.StatePath(kID));
  // The callback edits the record before it fails, so unchanged bytes show that the edit stayed in
  // memory.
  auto failed = store_.Update(ctx::Context::Background(), kID, [](RunRecord& r) {
    r.Jobs["b"]->Status = "completed";
    return Error::New("no");
  });
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(testing::ReadFile(*store_.StatePath(kID)), before);

  // held stays in scope to the end of the test, so the Update below meets a taken lock even within
  // the same process and with a change that does nothing.
  auto held = AcquireRunLock(ctx::Context::Background(), store_.Home, kID);
  ASSERT_TRUE(held.ok());
  auto busy = store_.Update(ctx::Context::Background(), kID, [](RunRecord&) { return Error(); });
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(errors::Is(busy.error(), ErrLockBusy()));
  EXPECT_EQ(busy.error().Message(),
            "orchestrate: lock busy, another orchestrate command is in progress: run " + kID);
}

TEST_F(RunStoreTest, SocketPaths) {
  RunRecord r = Record();
  EXPECT_EQ(store_.SocketPath(kID, r).error().Message(),
            "orchestrate: run " + kID + " has no control socket recorded");
  r.Worker.SocketRelPath = "w.sock";
  auto p = store_.SocketPath(kID, r);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, store_.SocketBaseDir() + "/w.sock");
  r.Worker.SocketRelPath = "a\\b";  // a bare name on this platform
  EXPECT_TRUE(store_.SocketPath(kID, r).ok());
  // SocketPath checks the name itself, without a prior Validate, and its message says "socket
  // path" where Validate says "worker socket path".
  r.Worker.SocketRelPath = "a/b";
  EXPECT_EQ(store_.SocketPath(kID, r).error().Message(),
            "orchestrate: run state is corrupt or unsupported: socket path \"a/b\" must be a "
            "bare filename");
}

}  // namespace
}  // namespace zv::orchestrate

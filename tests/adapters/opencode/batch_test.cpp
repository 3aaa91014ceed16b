#include "adapters/writefamily/batch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "adapters/grok/writepolicy.h"
#include "adapters/opencode/fixture.h"
#include "adapters/opencode/writepolicy.h"
#include "base/pathx/pathx.h"
#include "support/nothreads.h"

namespace zv::opencode {

// The write-policy family OpenCode builds on.
using namespace ::zv::writefamily;
namespace {

using testing::Bg;
using testing::Exists;
using testing::Get;
using testing::Put;

// The members whose emitters hand their writes over in groups.
struct MemberCase {
  std::function<const Member&()> member;
  std::function<const WriteSteps&()> steps;
};

void PrintTo(const MemberCase& c, std::ostream* os) { *os << c.member().ID; }

const MemberCase kMembers[] = {
    {[]() -> const Member& { return OpenCodeMember(); },
     []() -> const WriteSteps& { return OpenCodeWriteSteps(); }},
    {[]() -> const Member& { return grok::GrokMember(); },
     []() -> const WriteSteps& { return grok::GrokWriteSteps(); }},
};

class GroupedWritesTest : public ::testing::TestWithParam<MemberCase> {
 protected:
  void SetUp() override {
    m_ = GetParam().member();
    base_ = dir_.path() + "/project";
    native_ = base_ + "/." + m_.ID;
    lifecycle_ = base_ + "/.zolvane/adapters/" + m_.ID + "/kit";
    std::filesystem::create_directories(native_);
  }
  std::string Dest(int i) const { return native_ + "/skills/s/f" + std::to_string(i) + ".md"; }
  std::string Rel(int i) const { return "skills/s/f" + std::to_string(i) + ".md"; }
  std::string IndexPath() const { return lifecycle_ + "/" + m_.OwnershipFileName(); }

  Result<WritePolicy> Policy(bool authorized) {
    framework::EmitRequest req;
    auto k = std::make_shared<kitloader::Kit>();
    k->Name = "kit";
    req.Kit = k;
    req.Force = authorized;
    req.DestructiveForceAuthorized = authorized;
    return NewWritePolicy(m_, lifecycle_, base_, native_, req);
  }

  // One emission of files f0..f(n-1) with content "<tag><i>", all handed to
  // one group; the index is saved from next when everything landed.
  Error Emit(int n, const std::string& tag, const ctx::Context& c, bool authorized = false,
             WritePolicy* out = nullptr) {
    auto wp = Policy(authorized);
    if (!wp.ok()) return wp.error();
    Error err = [&]() -> Error {
      GroupedWrites writes(c, *wp, GetParam().steps());
      for (int i = 0; i < n; ++i) {
        if (Error e = writes.Add(OwnedWrite{base_, native_, Rel(i), "skill", kClassNative,
                                            tag + std::to_string(i), kFileMode}))
          return e;
      }
      if (Error e = writes.Flush()) return e;
      return SaveOwnership(c, m_, lifecycle_, wp->next);
    }();
    if (out != nullptr) *out = std::move(*wp);
    return err;
  }

  OwnershipIndex Index() {
    auto idx = LoadOwnership(m_, lifecycle_, "kit");
    EXPECT_TRUE(idx.ok()) << idx.error().Message();
    return idx.ok() ? *idx : FreshIndex("kit");
  }

  // A context whose observer runs fn before every native file changes.
  ctx::Context BeforeNative(std::function<Error(const std::string&)> fn) {
    const std::string native = native_ + "/";
    return WithMutationObserver(
        Bg(), m_,
        [fn, native](const std::string& path) -> Error {
          if (path.rfind(native, 0) != 0) return {};
          return fn(path);
        },
        {});
  }

  zv::testing::TempDir dir_;
  Member m_;
  std::string base_, native_, lifecycle_;
};

// Before any file of a group changes, the saved index already holds a
// pending claim for it; the saves come once per group, not once per file.
TEST_P(GroupedWritesTest, EveryFileIsPendingOnDiskBeforeItIsWritten) {
  std::vector<int> pendingSeen;
  ctx::Context c = BeforeNative([&](const std::string& path) -> Error {
    OwnershipIndex idx = Index();
    const OwnershipClaim* claim = FindClaim(idx, path);
    EXPECT_TRUE(claim != nullptr && claim->pending) << path;
    int pending = 0;
    for (const OwnershipClaim& cl : idx.claims) pending += cl.pending ? 1 : 0;
    pendingSeen.push_back(pending);
    return {};
  });
  WritePolicy wp;
  ASSERT_FALSE(Emit(7, "v", c, false, &wp));
  EXPECT_EQ(pendingSeen, (std::vector<int>{1, 2, 2, 4, 4, 4, 4}));
  EXPECT_EQ(wp.writeCount, 7);
  OwnershipIndex idx = Index();
  ASSERT_EQ(idx.claims.size(), 7u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(Get(Dest(i)), "v" + std::to_string(i));
    const OwnershipClaim* claim = FindClaim(idx, Dest(i));
    ASSERT_NE(claim, nullptr);
    EXPECT_FALSE(claim->pending);
    EXPECT_EQ(claim->sha256, HashBytes("v" + std::to_string(i)));
  }
}

// A stop after a group's pending claims were saved and before all of its
// files were written: the files already written and those never written are
// all on record, and the next emission finishes the work without warnings.
TEST_P(GroupedWritesTest, StopInsideAGroupIsFinishedByTheNextEmission) {
  struct Case {
    const char* name;
    int stopAt;  // the file whose write fails
  } cases[] = {{"first file of a group", 1}, {"second file of a group", 2}, {"deep in a group", 5}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(native_);
    ctx::Context stop = BeforeNative([&](const std::string& path) -> Error {
      if (path == Dest(tc.stopAt)) return Error::New("stopped");
      return {};
    });
    ASSERT_TRUE(Emit(7, "v", stop));
    OwnershipIndex saved = Index();
    for (int i = 0; i < 7; ++i) {
      const bool written = i < tc.stopAt;
      EXPECT_EQ(Exists(Dest(i)), written) << i;
      // Every written file, and every file of the stopped group, is claimed.
      if (written || i <= tc.stopAt) {
        EXPECT_NE(FindClaim(saved, Dest(i)), nullptr) << i;
      }
    }

    WritePolicy wp;
    ASSERT_FALSE(Emit(7, "v", Bg(), false, &wp));
    EXPECT_TRUE(wp.warnings.empty()) << wp.warnings.front();
    EXPECT_TRUE(wp.notices.empty());
    EXPECT_EQ(wp.writeCount, 7 - tc.stopAt);
    OwnershipIndex idx = Index();
    ASSERT_EQ(idx.claims.size(), 7u);
    for (int i = 0; i < 7; ++i) {
      EXPECT_EQ(Get(Dest(i)), "v" + std::to_string(i));
      EXPECT_FALSE(idx.claims[i].pending);
    }
  }
}

// Under authorized force a group replaces a user's files; when it stops,
// the user's files it never reached are pending on record with the user's
// hash, and the next emission without authorization leaves them to the user.
TEST_P(GroupedWritesTest, UnreachedForcedWritesOverAUsersFilesAreReleased) {
  for (int i = 0; i < 4; ++i) Put(Dest(i), "user" + std::to_string(i));
  ctx::Context stop = BeforeNative([&](const std::string& path) -> Error {
    if (path == Dest(2)) return Error::New("stopped");
    return {};
  });
  ASSERT_TRUE(Emit(4, "v", stop, true));
  EXPECT_EQ(Get(Dest(1)), "v1");
  EXPECT_EQ(Get(Dest(2)), "user2");
  const OwnershipIndex stopped = Index();
  const OwnershipClaim* unreached = FindClaim(stopped, Dest(2));
  ASSERT_NE(unreached, nullptr);
  EXPECT_TRUE(unreached->pending);
  EXPECT_EQ(unreached->previousSHA256, HashBytes("user2"));
  EXPECT_FALSE(unreached->previousOwned);

  WritePolicy wp;
  ASSERT_FALSE(Emit(4, "v", Bg(), false, &wp));
  EXPECT_EQ(Get(Dest(0)), "v0");
  EXPECT_EQ(Get(Dest(1)), "v1");
  EXPECT_EQ(Get(Dest(2)), "user2");
  EXPECT_EQ(Get(Dest(3)), "user3");
  // f2 was on record and is released; f3 was never reached, so never
  // claimed, and stays the user's like any unowned file.
  ASSERT_EQ(wp.warnings.size(), 2u);
  EXPECT_NE(wp.warnings[0].find("\"skills/s/f2.md\"; an interrupted --force write did not land"),
            std::string::npos)
      << wp.warnings[0];
  EXPECT_NE(wp.warnings[1].find("preserving unowned skill \"skills/s/f3.md\"; snapshot-authorized"),
            std::string::npos)
      << wp.warnings[1];
  EXPECT_EQ(wp.released, std::set<std::string>{Dest(2)});
  OwnershipIndex idx = Index();
  EXPECT_EQ(FindClaim(idx, Dest(2)), nullptr);
  EXPECT_EQ(FindClaim(idx, Dest(3)), nullptr);
  EXPECT_NE(FindClaim(idx, Dest(1)), nullptr);
}

// A write that cannot be decided lands the writes staged before it, then
// fails: the files before it are written and claimed as if each had been
// written alone.
TEST_P(GroupedWritesTest, RefusedWriteLandsTheWritesBeforeIt) {
  std::filesystem::create_directories(Dest(2));  // a folder where a file goes
  auto wp = Policy(false);
  ASSERT_TRUE(wp.ok()) << wp.error().Message();
  GroupedWrites writes(Bg(), *wp, GetParam().steps());
  for (int i = 0; i < 2; ++i)
    ASSERT_FALSE(writes.Add(OwnedWrite{base_, native_, Rel(i), "skill", kClassNative,
                                       "v" + std::to_string(i), kFileMode}));
  Error e = writes.Add(OwnedWrite{base_, native_, Rel(2), "skill", kClassNative, "v2", kFileMode});
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("write over non-regular or linked path"), std::string::npos)
      << e.Message();
  EXPECT_EQ(Get(Dest(0)), "v0");
  EXPECT_EQ(Get(Dest(1)), "v1");
  EXPECT_EQ(wp->writeCount, 2);
  OwnershipIndex idx = Index();
  EXPECT_NE(FindClaim(idx, Dest(1)), nullptr);
  EXPECT_EQ(FindClaim(idx, Dest(2)), nullptr);
}

// A receipt that cannot be saved stops its group before any of its files is
// touched; Grok reports it with its one text, naming the group's first file.
TEST_P(GroupedWritesTest, FailedSaveStopsTheGroupBeforeItsFiles) {
  auto wp = Policy(false);
  ASSERT_TRUE(wp.ok()) << wp.error().Message();
  GroupedWrites writes(Bg(), *wp, GetParam().steps());
  // The first write is a group of its own and lands.
  ASSERT_FALSE(writes.Add(OwnedWrite{base_, native_, Rel(0), "skill", kClassNative, "v0",
                                     kFileMode}));
  ASSERT_EQ(Get(Dest(0)), "v0");
  // The lifecycle folder becomes a file: the next save cannot be made.
  std::filesystem::remove_all(lifecycle_);
  Put(lifecycle_, "not a folder");
  ASSERT_FALSE(writes.Add(OwnedWrite{base_, native_, Rel(1), "skill", kClassNative, "v1",
                                     kFileMode}));
  Error e = writes.Add(OwnedWrite{base_, native_, Rel(2), "skill", kClassNative, "v2", kFileMode});
  ASSERT_TRUE(e);
  EXPECT_FALSE(Exists(Dest(1)));
  EXPECT_FALSE(Exists(Dest(2)));
  if (m_.AnchoredLifecycle) {
    const std::string want = m_.Prefix() + "persist pending ownership for \"" + Dest(1) + "\": ";
    EXPECT_EQ(e.Message().rfind(want, 0), 0u) << e.Message();
  }
}

// A link planted below the native root after a write was decided and
// before its group lands is never written through.
TEST_P(GroupedWritesTest, LinkPlantedBeforeTheGroupLandsIsNotFollowed) {
  zv::testing::TempDir outside;
  auto wp = Policy(false);
  ASSERT_TRUE(wp.ok()) << wp.error().Message();
  GroupedWrites writes(Bg(), *wp, GetParam().steps());
  ASSERT_FALSE(writes.Add(OwnedWrite{base_, native_, "skills/a/f.md", "skill", kClassNative, "a",
                                     kFileMode}));
  ASSERT_FALSE(writes.Add(OwnedWrite{base_, native_, "skills/b/f.md", "skill", kClassNative, "b",
                                     kFileMode}));
  ASSERT_EQ(::symlink(outside.path().c_str(), (native_ + "/skills/b").c_str()), 0);
  ASSERT_TRUE(writes.Flush());
  EXPECT_FALSE(Exists(outside.path() + "/f.md"));
}

// Preparing many writes at once, on several threads for a large set, gives
// each the bytes and hash it gets alone, in its own place.
TEST(PrepareContents, MatchesOneByOneNormalisationAndHash) {
  struct Case {
    const char* name;
    size_t count;
    size_t size;
  } cases[] = {{"a few small files", 5, 100}, {"enough data for threads", 40, 300 * 1024}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<OwnedWrite> writes;
    std::vector<std::string> want;
    for (size_t i = 0; i < tc.count; ++i) {
      std::string data;
      switch (i % 3) {
        case 0:  // ASCII text
          data = std::string(tc.size, static_cast<char>('a' + i % 26));
          break;
        case 1:  // text to normalise: a decomposed accent and a zero-width space
          for (size_t n = 0; data.size() < tc.size; ++n) data += "e\xCC\x81\xE2\x80\x8Bx";
          break;
        default:  // binary: kept as it is
          data = std::string(tc.size, '\xFF');
          data[1] = '\0';
          data[2] = static_cast<char>(i);
      }
      want.push_back(NormalizeContent(data));
      writes.push_back(OwnedWrite{"/a", "/a", "f" + std::to_string(i), "skill", kClassNative,
                                  std::move(data), kFileMode});
    }
    PrepareContents(writes);
    ASSERT_EQ(writes.size(), want.size());
    for (size_t i = 0; i < writes.size(); ++i) {
      EXPECT_TRUE(writes[i].prepared) << i;
      EXPECT_EQ(writes[i].data, want[i]) << i;
      EXPECT_EQ(writes[i].sha256, HashBytes(want[i])) << i;
      std::string hash;
      EXPECT_EQ(TakeContent(writes[i], &hash), want[i]) << i;
      EXPECT_EQ(hash, HashBytes(want[i])) << i;
    }
  }
}

// Without a thread to be had, the caller prepares every write itself, with
// the bytes and hash each gets alone.
TEST(PrepareContentsDeathTest, NoThreadToBeHadLeavesTheWorkToTheCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<OwnedWrite> writes;
  std::vector<std::string> want;
  for (size_t i = 0; i < 40; ++i) {
    std::string data;
    for (size_t n = 0; data.size() < 300 * 1024; ++n) data += "line\r\ne\xCC\x81\xE2\x80\x8B";
    data += std::to_string(i);
    want.push_back(NormalizeContent(data));
    writes.push_back(OwnedWrite{"/a", "/a", "f" + std::to_string(i), "skill", kClassNative,
                                std::move(data), kFileMode});
  }
  EXPECT_EXIT(
      {
        if (!zv::testing::RefuseNewThreads()) std::_Exit(2);
        PrepareContents(writes);
        for (size_t i = 0; i < writes.size(); ++i) {
          if (!writes[i].prepared || writes[i].data != want[i] ||
              writes[i].sha256 != HashBytes(want[i]))
            std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Members, GroupedWritesTest, ::testing::ValuesIn(kMembers),
                         [](const ::testing::TestParamInfo<MemberCase>& info) {
                           return info.param.member().ID;
                         });

}  // namespace
}  // namespace zv::opencode

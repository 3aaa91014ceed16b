/*
 * Checks how project entries are looked up in the registry file of a home folder and how they are
 * written to it. The lookup tests mostly put raw text into the file and query it; the writer tests
 * go through add, remove and prune, then compare the listed entries or the file's bytes. A writer
 * takes a lock file beside the registry before it loads and saves. Further tests therefore hold
 * that lock, run writers in several processes, or stop a save half way and check that the old
 * content survives.
 */
#include "platform/projectregistry/projectregistry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "platform/lockhome/lockhome.h"
#include "support/child.h"
#include "support/dirlist.h"
#include "support/faults.h"
#include "support/testenv.h"

namespace zv::projectregistry {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

// Two folders kept apart: home holds the registry and its lock, projects the folders that entries
// point to. The home is passed explicitly to the calls, so the user's own registry is left alone.
struct Registry : ::testing::Test {
  TempDir home;
  TempDir projects;
  // Puts the body in place without lock or check, so a test can store text that the writers would
  // not produce.
  void write(const std::string& body) { WriteFile(RegistryPath(home.path()), body); }
  Result<Entry> get(std::string_view lookup) {
    return GetFrom(ctx::Context::Background(), home.path(), lookup);
  }
};

TEST_F(Registry, FindsByFolderThroughLinksAndByName) {
  const std::string app = projects.Join("app");
  const std::string other = projects.Join("other");
  ::mkdir(app.c_str(), 0750);
  ::mkdir(other.c_str(), 0750);
  const std::string link = projects.Join("app-link");
  ASSERT_EQ(::symlink(app.c_str(), link.c_str()), 0);
  // The first entry is stored through the link; lookups see it resolved.
  write(R"({"version":1,"projects":[
    {"name":"app","dir":")" +
        link + R"(","registered_at":"2026-01-01T00:00:00Z"},
    {"name":"other","dir":")" +
        other + R"("},
    {"name":"gone","dir":"/no/such/dir"}]})");
  // Folders are compared after resolving, so app, the link and the form with a trailing slash meet
  // the same entry. "/no/such/dir" does not exist and its entry must be found all the same.
  struct Case {
    std::string lookup;
    std::string want_name;
  };
  for (const Case& c : std::vector<Case>{{app, "app"},
                                         {link, "app"},
                                         {app + "/", "app"},
                                         {"app", "app"},
                                         {"other", "other"},
                                         {"/no/such/dir", "gone"}}) {
    SCOPED_TRACE(c.lookup);
    auto e = get(c.lookup);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    EXPECT_EQ(e->Name, c.want_name);
  }
  auto first = get(link);
  // The file holds the link, yet Dir comes back as the resolved folder.
  EXPECT_EQ(first->Dir, app);
  EXPECT_EQ(first->RegisteredAt, "2026-01-01T00:00:00Z");
}

TEST_F(Registry, FailuresAreTheSharedErrors) {
  // Nothing has been written yet: an absent file counts as an empty registry, not as a corrupt
  // one.
  auto missing = get("app");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::Is(missing.error(), ErrProjectNotFound()));

  // Two entries share the name "a", so the name alone cannot pick one. An unknown name or folder
  // in the same file is still a plain not-found.
  write(R"({"version":1,"projects":[{"name":"a","dir":"/x"},{"name":"a","dir":"/y"}]})");
  auto twice = get("a");
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(errors::Is(twice.error(), ErrAmbiguousProjectName()));
  EXPECT_TRUE(errors::Is(get("b").error(), ErrProjectNotFound()));
  EXPECT_TRUE(errors::Is(get("/z").error(), ErrProjectNotFound()));

  struct Case {
    const char* body;
    const char* want;
  };
  // A document without a version reads as version 0 and is refused like version 2. Where want is
  // null, only the kind of error is checked and its text is left open.
  for (const Case& c : std::vector<Case>{
           {R"({"version":2,"projects":[]})",
            "projectregistry: get: projectregistry: corrupt or incompatible registry file: "
            "unsupported version 2 (want 1)"},
           {R"({"projects":[]})",
            "projectregistry: get: projectregistry: corrupt or incompatible registry file: "
            "unsupported version 0 (want 1)"},
           {"{", nullptr},
           {R"({"version":1,"projects":{}})", nullptr},
           {R"({"version":1,"projects":[{"dir":3}]})", nullptr},
       }) {
    SCOPED_TRACE(c.body);
    write(c.body);
    auto e = get("/x");
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(errors::Is(e.error(), ErrCorruptRegistry()));
    if (c.want != nullptr) {
      EXPECT_EQ(e.error().Message(), c.want);
    }
  }
}

TEST_F(Registry, ACancelledContextStopsTheLookup) {
  // "a" is in the file, so the lookup would succeed if the context were not looked at.
  write(R"({"version":1,"projects":[{"name":"a","dir":"/x"}]})");
  ctx::Cancellable c = ctx::WithCancel(ctx::Context::Background());
  c.cancel();
  auto e = GetFrom(c.ctx, home.path(), "a");
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(errors::Is(e.error(), c.ctx.Err()));
}

TEST_F(Registry, ByNameMatchesNamesOnlyAndExactly) {
  write(R"({"version":1,"projects":[
    {"name":"app","dir":"/w/app"},{"name":"twin","dir":"/w/t1"},{"name":"twin","dir":"/w/t2"}]})");
  auto ctx = ctx::Context::Background();
  auto app = GetByNameFrom(ctx, home.path(), "app");
  ASSERT_TRUE(app.ok()) << app.error().Message();
  EXPECT_EQ(app->Dir, "/w/app");
  // A folder is not a name here, and case matters.
  EXPECT_TRUE(errors::Is(GetByNameFrom(ctx, home.path(), "/w/app").error(), ErrProjectNotFound()));
  EXPECT_TRUE(errors::Is(GetByNameFrom(ctx, home.path(), "App").error(), ErrProjectNotFound()));
  EXPECT_TRUE(
      errors::Is(GetByNameFrom(ctx, home.path(), "twin").error(), ErrAmbiguousProjectName()));
  // A home without a registry file gives not-found here too, as in the general lookup.
  TempDir empty;
  EXPECT_TRUE(errors::Is(GetByNameFrom(ctx, empty.path(), "app").error(), ErrProjectNotFound()));
}


// ---- Writers --------------------------------------------------------------

struct Writers : Registry {
  ctx::Context bg = ctx::Context::Background();
  // Creates parents as needed and accepts a folder that is already there.
  std::string mkdir(const std::string& rel) {
    std::string p = projects.Join(rel);
    std::filesystem::create_directories(p);
    return p;
  }
  // Uses EXPECT because ASSERT returns without a value and would not compile in a function that
  // returns a list. After a failure the caller goes on with an empty one.
  std::vector<Entry> list() {
    auto l = ListFrom(bg, home.path());
    EXPECT_TRUE(l.ok()) << l.error().Message();
    return l.ok() ? *l : std::vector<Entry>{};
  }
  // The raw bytes, for checks on the written form or on a file that must not have changed.
  std::string file() { return zv::testing::ReadFile(RegistryPath(home.path())); }
};

TEST_F(Writers, AddCreatesRefreshesAndSortsEntries) {
  const std::string beta = mkdir("Beta");
  const std::string alpha = mkdir("alpha");
  ASSERT_TRUE(AddFrom(bg, home.path(), beta).ok());
  auto first = list();
  ASSERT_EQ(first.size(), 1u);
  // The name is the last part of the folder, with its case kept.
  EXPECT_EQ(first[0].Name, "Beta");
  // A first add gives both times the same value; a later one keeps registered_at, as checked
  // further down.
  EXPECT_EQ(first[0].RegisteredAt, first[0].UpdatedAt);
  // The written form: two-space indent, entry members in order, UTC times.
  const std::string text = file();
  EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"projects\": [\n    {\n      \"name\": \"Beta\",\n"
                  "      \"dir\": \"" + beta + "\",\n      \"registered_at\": \"" +
                  first[0].RegisteredAt + "\",\n      \"updated_at\": \"" + first[0].UpdatedAt +
                  "\"\n    }\n  ]\n}\n");
  EXPECT_EQ(first[0].RegisteredAt.back(), 'Z');

  // A hand-edited name is set again from the folder on the next add, and a
  // relative form of the folder finds the same entry.
  WriteFile(RegistryPath(home.path()),
            zv::strutil::ReplaceAll(text, "\"name\": \"Beta\"", "\"name\": \"edited\""));
  {
    // The working directory belongs to the whole process, so it is put back before the assertion,
    // which may leave the test early.
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(projects.path());
    Error rel = AddFrom(bg, home.path(), "./Beta/");
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(rel.ok()) << rel.Message();
  }
  ASSERT_TRUE(AddFrom(bg, home.path(), alpha).ok());
  auto second = list();
  ASSERT_EQ(second.size(), 2u);
  // Sorted by the lower-cased folder: alpha before Beta whatever the case.
  EXPECT_EQ(second[0].Dir, alpha);
  // In plain byte order "Beta" would come first, since 'B' (66) is below 'a' (97).
  EXPECT_EQ(second[1].Dir, beta);
  EXPECT_EQ(second[1].Name, "Beta");
  // The add through "./Beta/" updated the entry in place: the edited name is gone and the first
  // registration time has survived.
  EXPECT_EQ(second[1].RegisteredAt, first[0].RegisteredAt);
  EXPECT_GE(second[1].UpdatedAt, first[0].UpdatedAt);

  // Through a link the target is stored, and the target updates that entry.
  const std::string link = projects.Join("beta-link");
  ASSERT_EQ(::symlink(beta.c_str(), link.c_str()), 0);
  ASSERT_TRUE(AddFrom(bg, home.path(), link).ok());
  // Still two: the link resolved to Beta, so that entry was updated and no third one added.
  EXPECT_EQ(list().size(), 2u);

  // A missing folder is refused before the lock is taken.
  Error missing = AddFrom(bg, home.path(), projects.Join("nope"));
  // An Error converts to true when it holds a failure, the reverse of ok().
  ASSERT_TRUE(missing);
  EXPECT_TRUE(zv::strutil::HasPrefix(missing.Message(), "projectregistry: resolve abs path: "))
      << missing.Message();
}

TEST_F(Writers, RemoveKeepsOrderAndAbsentFileCases) {
  // No file: remove is not-found but leaves the lock file; prune writes none.
  TempDir fresh;
  // Only a path: this folder is not created here, so remove has to create it to place the lock
  // file.
  const std::string h = fresh.Join("home");
  EXPECT_TRUE(errors::Is(RemoveFrom(bg, h, "x"), ErrProjectNotFound()));
  EXPECT_TRUE(std::filesystem::exists(LockPath(h)));
  auto pruned = PruneOrphansFrom(bg, h);
  ASSERT_TRUE(pruned.ok());
  EXPECT_TRUE(pruned->empty());
  EXPECT_FALSE(std::filesystem::exists(RegistryPath(h)));

  const std::string a = mkdir("a"), b = mkdir("b"), c = mkdir("c");
  // Added as c, a, b but stored sorted. Once b is gone, a and c keep their order. The removals use
  // a folder as well as names.
  for (const auto& d : {c, a, b}) ASSERT_TRUE(AddFrom(bg, home.path(), d).ok());
  ASSERT_TRUE(RemoveFrom(bg, home.path(), "b").ok());
  auto left = list();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].Dir, a);
  EXPECT_EQ(left[1].Dir, c);
  ASSERT_TRUE(RemoveFrom(bg, home.path(), c).ok());
  ASSERT_TRUE(RemoveFrom(bg, home.path(), "a").ok());
  // The last removal leaves an empty version-1 document.
  EXPECT_EQ(file(), "{\n  \"version\": 1,\n  \"projects\": []\n}\n");
}

TEST_F(Writers, ARegistryThisBuildCannotReadIsNeverRewritten) {
  const std::string dir = mkdir("p");
  // One body has another version, one is not JSON, and one has a time that cannot be parsed. The
  // first does hold "keep", so remove refuses it for its version and not for want of an entry.
  for (const char* body : {R"({"version":2,"projects":[{"name":"keep","dir":"/k"}]})",
                           "{not json", R"({"version":1,"projects":[{"registered_at":"soon"}]})"}) {
    SCOPED_TRACE(body);
    write(body);
    Error add = AddFrom(bg, home.path(), dir);
    EXPECT_TRUE(errors::Is(add, ErrCorruptRegistry())) << add.Message();
    EXPECT_TRUE(zv::strutil::HasPrefix(add.Message(), "projectregistry: load for add: "));
    Error rm = RemoveFrom(bg, home.path(), "keep");
    EXPECT_TRUE(zv::strutil::HasPrefix(rm.Message(), "projectregistry: load for remove: "));
    auto pr = PruneOrphansFrom(bg, home.path());
    ASSERT_FALSE(pr.ok());
    EXPECT_TRUE(zv::strutil::HasPrefix(pr.error().Message(), "projectregistry: prune: "));
    auto ls = ListFrom(bg, home.path());
    ASSERT_FALSE(ls.ok());
    EXPECT_TRUE(errors::Is(ls.error(), ErrCorruptRegistry()));
    EXPECT_TRUE(zv::strutil::HasPrefix(ls.error().Message(), "projectregistry: list: "));
    // Compared after add, remove, prune and list have each failed, so a document with another
    // version loses nothing to them.
    EXPECT_EQ(file(), body);
  }
}

TEST_F(Writers, PruneRemovesOnlyFoldersThatAreGone) {
  const std::string kept = mkdir("kept");
  const std::string gone1 = mkdir("gone1"), gone2 = mkdir("gone2");
  // Becomes a plain file below. The path still exists, so prune keeps the entry: it asks whether
  // something is there, not whether it is a folder.
  const std::string now_file = mkdir("now-file");
  for (const auto& d : {kept, gone1, gone2, now_file}) ASSERT_TRUE(AddFrom(bg, home.path(), d).ok());
  std::filesystem::remove(gone2);
  std::filesystem::remove(gone1);
  std::filesystem::remove(now_file);
  WriteFile(now_file, "a file now");
  auto pruned = PruneOrphansFrom(bg, home.path());
  ASSERT_TRUE(pruned.ok()) << pruned.error().Message();
  // gone2 left the disk first, yet the result follows the order of the registry.
  EXPECT_EQ(*pruned, (std::vector<std::string>{gone1, gone2}));
  auto left = list();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].Dir, kept);
  EXPECT_EQ(left[1].Dir, now_file);
  // A clean registry is not rewritten.
  const auto before = std::filesystem::last_write_time(RegistryPath(home.path()));
  const std::string text = file();
  ASSERT_TRUE(PruneOrphansFrom(bg, home.path()).ok());
  EXPECT_EQ(file(), text);
  // The modification time catches a rewrite with the same content, which the text comparison alone
  // would miss.
  EXPECT_EQ(std::filesystem::last_write_time(RegistryPath(home.path())), before);
}

TEST_F(Writers, AHeldLockMakesWritersBusy) {
  const std::string dir = mkdir("p");
  // The test itself takes the lock, with no wait, and so plays the other active writer.
  auto held = lockhome::AcquirePath(bg, LockPath(home.path()), std::chrono::nanoseconds(0));
  ASSERT_TRUE(held.ok()) << held.error().Message();
  // Limits each refused writer to a wait of 60 ms. The old value is put back before the checks, so
  // a failed ASSERT cannot leave the short wait to later tests.
  const auto old = SwapLockWaitForTest(std::chrono::milliseconds(60));
  Error add = AddFrom(bg, home.path(), dir);
  Error rm = RemoveFrom(bg, home.path(), "p");
  auto pr = PruneOrphansFrom(bg, home.path());
  SwapLockWaitForTest(old);
  EXPECT_TRUE(errors::Is(add, ErrRegistryBusy()));
  EXPECT_EQ(add.Message(),
            "projectregistry: acquire lock for add: projectregistry: lock busy (another writer is "
            "active)");
  EXPECT_TRUE(errors::Is(rm, ErrRegistryBusy()));
  EXPECT_TRUE(zv::strutil::HasPrefix(rm.Message(), "projectregistry: acquire lock for remove: "));
  ASSERT_FALSE(pr.ok());
  EXPECT_TRUE(errors::Is(pr.error(), ErrRegistryBusy()));
  // The lock comes before load and save, so the refused writers have not created a registry file.
  EXPECT_FALSE(std::filesystem::exists(RegistryPath(home.path())));
  // A context that ends while the writer waits ends the wait with its error.
  ctx::Cancellable soon = ctx::WithTimeout(bg, std::chrono::milliseconds(30));
  // The usual wait is in force again. The context's 30 ms are meant to run out first, so the error
  // has to be the context's and not the busy one.
  Error ended = AddFrom(soon.ctx, home.path(), dir);
  EXPECT_TRUE(errors::Is(ended, soon.ctx.Err())) << ended.Message();
  EXPECT_TRUE(zv::strutil::HasPrefix(ended.Message(), "projectregistry: acquire lock for add: "));
  // With the lock free, the same add goes through.
  held->Unlock();
  EXPECT_TRUE(AddFrom(bg, home.path(), dir).ok());
}

TEST_F(Writers, WritersInSeveralProcessesLoseNoEntry) {
  constexpr int kChildren = 4, kEach = 5;
  std::vector<std::string> dirs;
  // 4 * 5 = 20 folders, made before the fork so that the children only have to register them.
  for (int i = 0; i < kChildren * kEach; ++i) dirs.push_back(mkdir("p" + std::to_string(i)));
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; ++c) {
    pids.push_back(zv::testing::ForkChild([&, c] {
      // Child c takes five folders from index c * 5 on, so child 2 adds p10 to p14 and no folder
      // is added twice. A failed add makes the exit code 1.
      for (int i = 0; i < kEach; ++i)
        if (AddFrom(ctx::Context::Background(), home.path(), dirs[c * kEach + i])) return 1;
      return 0;
    }));
  }
  for (pid_t pid : pids) EXPECT_EQ(zv::testing::WaitChild(pid).exit_code, 0);
  // An add loads the file, changes the list and saves it. If two children did this at the same
  // time, the later save would drop the other's entry and fewer than 20 would be listed.
  EXPECT_EQ(list().size(), dirs.size());
}

TEST_F(Writers, AWriterKilledMidWriteLeavesTheOldFile) {
  const std::string a = mkdir("a"), b = mkdir("b");
  ASSERT_TRUE(AddFrom(bg, home.path(), a).ok());
  const std::string before = file();
  // A failed write removes its temporary file.
  {
    // The fault lasts as long as this object, so the block keeps it away from the adds further
    // down.
    zv::testing::ScopedFault fault("fsutil.durable.mid-write=fail");
    Error err = AddFrom(bg, home.path(), b);
    EXPECT_TRUE(err);
  }
  EXPECT_EQ(file(), before);
  // The lock file stays once a writer is done; what must not be left is the temporary file.
  EXPECT_EQ(zv::testing::ListNames(home.path()),
            (std::vector<std::string>{"projects.json", "projects.json.lock"}));
  // A killed writer leaves its half-written temporary file; the next writer
  // (which holds the lock, so no live writer owns it) clears it.
  zv::testing::ChildStatus st = zv::testing::RunInChild([&] {
    // Set inside the child, so the parent, whose next add has to succeed, is not affected.
    setenv(zv::testing::kFaultVariable, "fsutil.durable.mid-write=kill", 1);
    zv::testing::InstallFaultHook();
    (void)AddFrom(ctx::Context::Background(), home.path(), b);
    return 0;
  });
  // Death by a signal shows that the kill point was reached; a child that got past it would have
  // returned 0.
  EXPECT_TRUE(st.signaled);
  // New content goes to a temporary file first, so a kill in the middle of writing leaves the
  // registry's old bytes in place.
  EXPECT_EQ(file(), before);
  ASSERT_TRUE(AddFrom(bg, home.path(), b).ok());
  EXPECT_EQ(zv::testing::ListNames(home.path()),
            (std::vector<std::string>{"projects.json", "projects.json.lock"}));
  EXPECT_EQ(list().size(), 2u);
}

// A save killed between writing its temporary file and the rename leaves
// that file; every later writer sweeps it once it holds the lock, also a
// remove that then finds nothing to remove. Other names stay.
TEST_F(Registry, EveryWriterSweepsATemporaryFileAKilledSaveLeft) {
  const std::string app = projects.Join("app");
  ::mkdir(app.c_str(), 0750);
  // A false Error means success, so this asserts that the add worked.
  ASSERT_FALSE(AddFrom(ctx::Context::Background(), home.path(), app));
  // Both names begin with ".zv-tmp.projects.json."; the sweep has to go by what follows,
  // "tmp-4242" against "keep", or it would delete the other file too.
  const std::string dead = home.Join(".zv-tmp.projects.json.tmp-4242");
  const std::string other = home.Join(".zv-tmp.projects.json.keep");
  WriteFile(other, "not one of the save's names\n");
  // The name is for the trace; write runs one kind of writer and gives its outcome as an Error.
  // The first two cases change no entry, so the sweep cannot depend on there being something to
  // save.
  struct Case {
    const char* name;
    std::function<Error()> write;
  } cases[] = {
      {"remove of an unknown project",
       [&] { return RemoveFrom(ctx::Context::Background(), home.path(), projects.Join("none")); }},
      {"prune with nothing to prune",
       [&] {
         auto r = PruneOrphansFrom(ctx::Context::Background(), home.path());
         return r.ok() ? Error() : r.error();
       }},
      {"add", [&] { return AddFrom(ctx::Context::Background(), home.path(), app); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back before each case, since the one before has swept it. The text breaks off inside the
    // JSON, like a save cut short. The writer's outcome is ignored, because the remove is expected
    // to end in not-found.
    WriteFile(dead, "{\"version\":1,\"projects\":[");
    (void)c.write();
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(other));
  }
  // The registry itself was neither swept nor replaced by the cut-off text.
  EXPECT_TRUE(get(app).ok());
}

}  // namespace
}  // namespace zv::projectregistry

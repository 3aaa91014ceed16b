/*
 * Tests the file-backed store of execution grants, which record that one entrypoint of one tree
 * may run with given capabilities, interpreter and scope. A grant's id is bound to its key, and
 * its stored policy to the capability digest in that key, so an edit to either is noticed on
 * reading. Add, List, Match and Revoke work on the same JSON file under the home, and a damaged
 * file or an unsafe folder stops them. Match looks for an exact key and otherwise explains what
 * differs; ContainerBinding instead finds the image that a grant has fixed. The last tests check
 * the validators for keys and labels on their own.
 */
#include "core/execbroker/grants.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/execbroker/manifest_fixture.h"
#include "support/testenv.h"

namespace zv::execbroker {
namespace {

using testing::EntrypointOf;

const std::string kTree = "sha256:" + std::string(64, '1');
const std::string kTree2 = "sha256:" + std::string(64, '2');

// Takes the name, path and capability digest from ep, because Add refuses a key that does not
// describe the policy passed with it. Tests that alter the entrypoint must therefore rebuild the
// key or change both sides. The binding is a native one: host path and hash set, image empty.
GrantKey KeyFor(const Entrypoint& ep, Scope scope = Scope{"global", "", ""}) {
  GrantKey k;
  k.Identity = "@acme/tool";
  k.TreeDigest = kTree;
  k.Entrypoint = {ep.Name, ep.Path};
  k.CapabilityDigest = *CapabilityDigest(ep);
  k.Interpreter = {ep.Interpreter.Name, "native", "/usr/bin/python3", std::string(64, 'a'), ""};
  k.Scope = std::move(scope);
  return k;
}

// The root identity stays the same for any path, so two projects made here differ in their path
// alone.
Scope Project(const std::string& path = "/work/p") { return Scope{"project", path, "dev:1/ino:2"}; }

class GrantStoreTest : public ::testing::Test {
 protected:
  zv::testing::TempDir home;
  ctx::Context ctx = ctx::Context::Background();
  // Built from home, so it must be declared after it: members are initialized in order of
  // declaration. The clock is fixed at 1767225600 seconds, which is 2026-01-01T00:00:00Z, to make
  // the creation time predictable.
  GrantStore store = *GrantStore::New(home.path(), [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  });
  std::string FileBytes() { return zv::testing::ReadFile(store.Path()); }
};

TEST_F(GrantStoreTest, AddTwiceKeepsOneGrantAndTheBytes) {
  const Entrypoint ep = EntrypointOf();
  auto first = store.Add(ctx, KeyFor(ep), ep, "first", "zv skills grants add");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The second half of the pair tells whether a grant was newly made; the repeat below gives
  // false.
  EXPECT_TRUE(first->second);
  EXPECT_EQ(first->first.CreatedAt, "2026-01-01T00:00:00Z");
  EXPECT_TRUE(first->first.ID.starts_with("eg-"));
  // Three characters of prefix and sixteen of id.
  EXPECT_EQ(first->first.ID.size(), 19u);
  const std::string bytes = FileBytes();
  auto again = store.Add(ctx, KeyFor(ep), ep, "other label", "someone");
  ASSERT_TRUE(again.ok());
  // Label and creator are not part of the key, so new ones do not make a new grant, and the first
  // label stays.
  EXPECT_FALSE(again->second);
  EXPECT_EQ(again->first.Label, "first");
  EXPECT_EQ(FileBytes(), bytes);
  auto list = store.List(ctx);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Key, KeyFor(ep));
  // The grants decide what may run, so folder and file must be closed to the group and others. The
  // mask 0777 leaves the permission bits and drops the file type.
  struct stat dir {}, file {};
  ASSERT_EQ(::stat((home.path() + "/state/exec").c_str(), &dir), 0);
  ASSERT_EQ(::stat(store.Path().c_str(), &file), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
}

TEST_F(GrantStoreTest, KeysDifferingInScopeOrDigestAreStoredSideBySide) {
  const Entrypoint ep = EntrypointOf();
  GrantKey a = KeyFor(ep);
  GrantKey b = KeyFor(ep, Project());
  GrantKey c = KeyFor(ep);
  // The path stays as it was; a different interpreter hash alone is enough for a separate grant.
  c.Interpreter.SHA256 = std::string(64, 'b');
  EXPECT_NE(GrantID(a), GrantID(b));
  EXPECT_NE(GrantID(a), GrantID(c));
  for (const GrantKey& k : {a, b, c}) ASSERT_TRUE(store.Add(ctx, k, ep, "", "t").ok());
  auto list = store.List(ctx);
  ASSERT_EQ(list->size(), 3u);
  // The list is ordered by id, not by time of adding, so callers cannot take the last entry for
  // the newest.
  EXPECT_TRUE(std::is_sorted(list->begin(), list->end(), [](const Grant& x, const Grant& y) { return x.ID < y.ID; }));
}

TEST_F(GrantStoreTest, KeyTextEscapesAsStored) {
  const Entrypoint ep = EntrypointOf();
  // The path holds characters that the text must write as escapes: angle brackets, an ampersand
  // and U+2028, given here as its three UTF-8 bytes.
  GrantKey k = KeyFor(ep, Scope{"project", "/a<b>&\xe2\x80\xa8", "id"});
  // Member order and spelling are fixed byte for byte, since any drift would change the text of
  // keys already stored. The empty image is left out of the interpreter instead of being written
  // as "".
  EXPECT_EQ(KeyText(k),
            R"({"identity":"@acme/tool","treeDigest":")" + kTree + R"(","entrypoint":{"name":"run","path":"main.py"},)"
            R"("capabilityDigest":")" + k.CapabilityDigest +
                R"(","interpreter":{"name":"python3","kind":"native","path":"/usr/bin/python3","sha256":")" +
                std::string(64, 'a') + R"("},"scope":{"kind":"project","path":"/a\u003cb\u003e\u0026\u2028","identity":"id"}})");
}

TEST_F(GrantStoreTest, ProjectGrantBeatsGlobalAndOtherProjectsNeverMatch) {
  const Entrypoint ep = EntrypointOf();
  auto global = store.Add(ctx, KeyFor(ep), ep, "", "t");
  auto project = store.Add(ctx, KeyFor(ep, Project()), ep, "", "t");
  ASSERT_TRUE(global.ok() && project.ok());
  // Both grants fit this request and the narrower one wins. The request from /work/q can use the
  // global grant alone.
  EXPECT_EQ(store.Match(ctx, KeyFor(ep, Project()), ep)->ID, project->first.ID);
  EXPECT_EQ(store.Match(ctx, KeyFor(ep, Project("/work/q")), ep)->ID, global->first.ID);
  ASSERT_TRUE(store.Revoke(ctx, global->first.ID).ok());
  auto other = store.Match(ctx, KeyFor(ep, Project("/work/q")), ep);
  ASSERT_FALSE(other.ok());
  // The grant for /work/p still exists, but it is not offered as a near miss: a different project
  // reads as no grant at all.
  EXPECT_EQ(other.error().Message(), "exec.not_granted: no grant matches @acme/tool run; run zv skills grants add");
}

// When the exact key is not found, the message lists the parts that differ from an earlier grant,
// so the user can tell an update from a run that was never approved.
TEST_F(GrantStoreTest, NearMissesNameWhatChanged) {
  const Entrypoint ep = EntrypointOf();
  ASSERT_TRUE(store.Add(ctx, KeyFor(ep), ep, "", "t").ok());
  struct Case {
    std::string name;
    std::function<void(GrantKey&, Entrypoint&)> change;
    std::string want;
  };
  // The path and capabilities cases change key and entrypoint together, so that the two still
  // agree. The wall limit drops from 60 to 10 seconds, which asks for less than the grant allows;
  // it is still no match, but it is not reported as growth. In the last case the interpreter is
  // named first although the tree was changed first.
  const std::vector<Case> cases = {
      {"tree", [](GrantKey& k, Entrypoint&) { k.TreeDigest = kTree2; }, "tree digest"},
      {"path", [](GrantKey& k, Entrypoint& e) { k.Entrypoint.Path = e.Path = "other.py"; }, "entrypoint path"},
      {"capabilities", [](GrantKey& k, Entrypoint& e) {
         e.Capabilities.Limits.WallSeconds = 10;
         k.CapabilityDigest = *CapabilityDigest(e);
       }, "capabilities"},
      {"interpreter", [](GrantKey& k, Entrypoint&) { k.Interpreter.Path = "/opt/python3"; }, "interpreter"},
      {"tree and interpreter", [](GrantKey& k, Entrypoint&) {
         k.TreeDigest = kTree2;
         k.Interpreter.Path = "/opt/python3";
       }, "interpreter, tree digest"},
  };
  for (const Case& c : cases) {
    // Fresh copies keep one case's change from leaking into the next.
    Entrypoint e = ep;
    GrantKey k = KeyFor(ep);
    c.change(k, e);
    auto m = store.Match(ctx, k, e);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().Message(),
              "exec.not_granted: no grant matches @acme/tool run; changed since the last grant: " + c.want)
        << c.name;
  }
}

// Needing more than was granted has a code of its own, apart from the plain mismatch, and the
// detail names the grant and the additions. The host is shown with port 443, though the manifest
// gives none.
TEST_F(GrantStoreTest, GrowthIsACapabilityChangeNamingTheGrant) {
  const Entrypoint ep = EntrypointOf();
  auto g = store.Add(ctx, KeyFor(ep), ep, "", "t");
  ASSERT_TRUE(g.ok());
  const Entrypoint more = EntrypointOf(R"(,"capabilities":{"network":{"hosts":["api.example.com"]}})");
  auto m = store.Match(ctx, KeyFor(more), more);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(CodeOf(m.error()), "exec.capability_changed");
  EXPECT_EQ(ErrorOf(m.error())->Detail, "@acme/tool run needs more than grant " + g->first.ID +
                                            " allows: network api.example.com:443");
}

TEST_F(GrantStoreTest, ContainerBindings) {
  const Entrypoint ep = EntrypointOf();
  // A container binding carries a pinned image and a path inside it, and no host hash.
  auto container = [&](const std::string& image, Scope scope) {
    GrantKey k = KeyFor(ep, std::move(scope));
    k.Interpreter = {"python3", "container", "/usr/bin/python3", "", image + "@sha256:" + std::string(64, 'c')};
    return k;
  };
  GrantKey request = KeyFor(ep, Project());
  // Path and image are empty because they are the answer being sought: the caller knows it wants a
  // container, and the grant says which one.
  request.Interpreter = {"python3", "container", "", "", ""};
  auto none = store.ContainerBinding(ctx, request, ep);
  EXPECT_TRUE(ErrorOf(none.error())->Detail.starts_with("no container grant matches @acme/tool run; the selected"));
  ASSERT_TRUE(store.Add(ctx, container("img/a", Scope{"global", "", ""}), ep, "", "t").ok());
  ASSERT_TRUE(store.Add(ctx, container("img/b", Scope{"global", "", ""}), ep, "", "t").ok());
  // Two global grants with different images leave no single answer, and the store refuses to pick
  // one. The message lists both bindings so that the user can tell which to revoke.
  auto two = store.ContainerBinding(ctx, request, ep);
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(ErrorOf(two.error())->Detail,
            "@acme/tool run has 2 container grants in the global scope that bind different images or paths (img/a@sha256:" +
                std::string(64, 'c') + " /usr/bin/python3; img/b@sha256:" + std::string(64, 'c') +
                " /usr/bin/python3); revoke all but one");
  // A project grant settles it: the global pair still conflicts, but the narrower scope is
  // preferred before that matters.
  ASSERT_TRUE(store.Add(ctx, container("img/p", Project()), ep, "", "t").ok());
  auto project = store.ContainerBinding(ctx, request, ep);
  ASSERT_TRUE(project.ok()) << project.error().Message();
  EXPECT_EQ(project->Image, "img/p@sha256:" + std::string(64, 'c'));
}

TEST_F(GrantStoreTest, RevokeAndRevokeAll) {
  const Entrypoint ep = EntrypointOf();
  // Revoking an unknown id is an error, whereas RevokeAll with nothing to revoke succeeds with an
  // empty list and writes no file.
  auto missing = store.Revoke(ctx, "eg-0000000000000000");
  EXPECT_EQ(missing.error().Message(), R"(exec.grant_not_found: no grant has id "eg-0000000000000000")");
  auto none = store.RevokeAll(ctx);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(std::filesystem::exists(store.Path()));
  auto g = store.Add(ctx, KeyFor(ep), ep, "", "t");
  ASSERT_TRUE(store.Revoke(ctx, g->first.ID).ok());
  // Removing the last grant leaves a valid file with an empty list; the file itself is not
  // deleted.
  EXPECT_EQ(FileBytes(), "{\n  \"schema\": \"zolvane.skill-exec-grants/v1\",\n  \"grants\": []\n}\n");
}

TEST_F(GrantStoreTest, RevokeOnAHomeNotMadeYetMakesItPrivate) {
  // Two missing levels, so the store has to create the parents of its folder as well.
  const std::string fresh = home.path() + "/not/made";
  GrantStore store2 = *GrantStore::New(fresh);
  // Reading must not create the home; RevokeAll below does create the folders, yet still no grants
  // file.
  EXPECT_TRUE(store2.List(ctx)->empty());
  EXPECT_FALSE(std::filesystem::exists(fresh));
  auto none = store2.RevokeAll(ctx);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(std::filesystem::exists(store2.Path()));
  struct stat st {};
  ASSERT_EQ(::stat((fresh + "/state/exec").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask 0077 asks merely that the group and others have no rights on the new home, leaving
  // the owner's bits open.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // Takes the tree away again, so Revoke also starts from a home that does not exist.
  std::filesystem::remove_all(home.path() + "/not");
  auto missing = store2.Revoke(ctx, "eg-0000000000000000");
  EXPECT_EQ(missing.error().Message(), R"(exec.grant_not_found: no grant has id "eg-0000000000000000")");
}

// A home another user owns, or that anyone may write, decides nothing: its
// planted grants file is neither listed nor locked, and the store names the
// folder and why, as the secrets store does.
TEST_F(GrantStoreTest, AnUnsafeHomeIsRefusedBeforeAnythingIsReadOrLocked) {
  struct Case {
    const char* name;
    uid_t owner;  // -1: this user's
    std::string folder, why;
  };
  std::vector<Case> cases = {
      {"the home writable by anyone", static_cast<uid_t>(-1), "", "its mode 0777 lets the group or others write it"},
      {"state/exec writable by anyone", static_cast<uid_t>(-1), "/state/exec", "its mode 0777 lets the group or others write it"},
  };
  // Giving a folder to another user needs root, so this case is added just for such a run.
  if (::geteuid() == 0) cases.push_back({"another user's home", 1002, "", "it belongs to uid 1002, not to you"});
  for (const Case& c : cases) {
    zv::testing::TempDir other;
    const Entrypoint ep = EntrypointOf();
    GrantStore own = *GrantStore::New(other.path());
    // The grant is made while the folders are still private; they are opened up afterwards, so the
    // refusal concerns a file that is otherwise valid.
    ASSERT_TRUE(own.Add(ctx, KeyFor(ep), ep, "", "t").ok()) << c.name;
    const std::string planted = zv::testing::ReadFile(own.Path());
    // With the lock file gone, a store that locked before checking would make it anew, and the
    // comparison of names below would show it.
    std::filesystem::remove(other.path() + "/state/exec/grants.lock");
    // The message must name the folder at fault, which is the home itself or state/exec beneath
    // it.
    const std::string refused = other.path() + c.folder;
    if (c.owner == static_cast<uid_t>(-1)) {
      ASSERT_EQ(::chmod(refused.c_str(), 0777), 0) << c.name;
    } else {
      ASSERT_EQ(::chown(refused.c_str(), c.owner, c.owner), 0) << c.name;
    }
    auto names_in = [&] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(other.path() + "/state/exec"))
        names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      return names;
    };
    // Taken after the mode or owner has changed and before the first call, so a difference later
    // can come only from the store.
    const std::vector<std::string> before = names_in();
    auto list = own.List(ctx);
    ASSERT_FALSE(list.ok()) << c.name;
    EXPECT_NE(list.error().Message().find("refusing an unsafe home: " + refused + ": " + c.why), std::string::npos)
        << c.name << ": " << list.error().Message();
    auto revoked = own.RevokeAll(ctx);
    ASSERT_FALSE(revoked.ok()) << c.name;
    EXPECT_NE(revoked.error().Message().find(c.why), std::string::npos) << c.name;
    EXPECT_EQ(zv::testing::ReadFile(own.Path()), planted) << c.name;
    EXPECT_EQ(names_in(), before) << c.name << ": nothing is made there";
    ::chown(other.path().c_str(), ::geteuid(), ::getegid());
    ::chmod(other.path().c_str(), 0700);
  }
}

// Without a grants file the answer is an empty list and not an error.
TEST_F(GrantStoreTest, ListWithoutDirectoryCreatesNothing) {
  auto list = store.List(ctx);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/state"));
}

TEST_F(GrantStoreTest, AddRefusesKeysThatDoNotDescribeThePolicy) {
  const Entrypoint ep = EntrypointOf();
  GrantKey k = KeyFor(ep);
  // The policy is named "run", so key and entrypoint contradict each other. Storing the pair would
  // give a grant whose key says one thing and whose policy says another.
  k.Entrypoint.Name = "other";
  EXPECT_EQ(store.Add(ctx, k, ep, "", "t").error().Message(),
            "exec.request_denied: grant key does not describe the policy");
  // U+202E reverses the direction of the text after it, which could make a listed label read as
  // something else.
  EXPECT_EQ(store.Add(ctx, KeyFor(ep), ep, "bad\u202elabel", "t").error().Message(),
            "exec.request_denied: label holds a control or non-printing character");
  // Both refusals come before any folder is made.
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/state"));
}

TEST(ValidateKeyTest, RefusesEachFault) {
  const Entrypoint ep = EntrypointOf();
  struct Case {
    std::string name;
    std::function<void(GrantKey&)> change;
    std::string want;
  };
  // Each faulty case spoils one aspect of a valid key, so the message can be tied to that fault. A
  // path with a trailing slash counts as unclean, because two spellings of one project would
  // otherwise give two different keys. A scope must also fit its kind: global takes no path, and
  // project needs a path and a root identity.
  const std::vector<Case> cases = {
      {"ok", [](GrantKey&) {}, ""},
      {"identity", [](GrantKey& k) { k.Identity = "acme"; }, "grant key: identity \"acme\": "},
      {"tree digest", [](GrantKey& k) { k.TreeDigest = "sha256:ABC"; }, "grant key: digests must be sha256:<64 lowercase hex>"},
      {"cap digest", [](GrantKey& k) { k.CapabilityDigest = std::string(64, 'a'); },
       "grant key: digests must be sha256:<64 lowercase hex>"},
      {"name", [](GrantKey& k) { k.Entrypoint.Name = "A"; }, "grant key: entrypoint name \"A\" is invalid"},
      {"path", [](GrantKey& k) { k.Entrypoint.Path = "../x"; }, "grant key: entrypoint path \"../x\": "},
      {"binding", [](GrantKey& k) { k.Interpreter.SHA256 = ""; },
       "grant key: a native interpreter binding needs an absolute host path and a sha256, and no image"},
      {"global with path", [](GrantKey& k) { k.Scope.Path = "/x"; }, "grant key: a global scope names no project"},
      {"project relative", [](GrantKey& k) { k.Scope = Scope{"project", "x", "id"}; },
       "grant key: a project scope needs an absolute clean path and its root identity"},
      {"project unclean", [](GrantKey& k) { k.Scope = Scope{"project", "/x/", "id"}; },
       "grant key: a project scope needs an absolute clean path and its root identity"},
      {"project no identity", [](GrantKey& k) { k.Scope = Scope{"project", "/x", ""}; },
       "grant key: a project scope needs an absolute clean path and its root identity"},
      {"scope kind", [](GrantKey& k) { k.Scope.Kind = "user"; }, "grant key: scope \"user\" is not global or project"},
  };
  for (const Case& c : cases) {
    GrantKey k = KeyFor(ep);
    c.change(k);
    Status st = ValidateKey(k);
    if (c.want.empty()) {
      EXPECT_FALSE(st) << c.name << ": " << st.Message();
      continue;
    }
    ASSERT_TRUE(st) << c.name;
    EXPECT_EQ(CodeOf(st), "exec.request_denied") << c.name;
    // Compared as a prefix, because some messages go on after the colon with the reason from a
    // more specific check.
    EXPECT_TRUE(ErrorOf(st)->Detail.starts_with(c.want)) << c.name << ": " << st.Message();
  }
}

TEST(ValidateLabelTest, PrintableUpTo128Characters) {
  struct Case {
    std::string label;
    std::string want;
  };
  // The limit counts characters, not bytes, and 128 is still allowed. Letters outside ASCII and
  // symbols such as the euro sign pass; tabs, the bidi override, the no-break space and the line
  // separator do not, since they are invisible or change how the line is shown.
  const std::vector<Case> cases = {
      {"", ""},
      {"CI runner: nightly build #3 \xc3\xa9\xe2\x82\xac", ""},
      {std::string(128, 'x'), ""},
      {std::string(129, 'x'), "label is longer than 128 characters"},
      {std::string(128, '\xff'), ""},  // invalid bytes count one each and pass as U+FFFD
      {"tab\there", "label holds a control or non-printing character"},
      {"bidi\xe2\x80\xaeoverride", "label holds a control or non-printing character"},
      {"nbsp\xc2\xa0space", "label holds a control or non-printing character"},
      {"line\xe2\x80\xa8sep", "label holds a control or non-printing character"},
  };
  for (const Case& c : cases) {
    Status st = ValidateLabel(c.label);
    // A passing label has no error to look into, so it is compared as an empty detail.
    EXPECT_EQ(st ? ErrorOf(st)->Detail : "", c.want) << c.label;
  }
}

// Damaged files, built from one good file by editing its text.
TEST_F(GrantStoreTest, DamagedFilesAreInvalid) {
  const Entrypoint ep = EntrypointOf();
  auto g = store.Add(ctx, KeyFor(ep), ep, "note", "t");
  ASSERT_TRUE(g.ok());
  const std::string good = FileBytes();
  // Replaces the first match alone. The check that the text was found matters: without it, a
  // change in the file format would leave the document intact and the case would be testing a good
  // file.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  struct Case {
    std::string name, doc, detail;
  };
  // An edited tree digest no longer fits the id, and raising wallSeconds from 60 to 61 no longer
  // fits the capability digest, so both edits are caught although the JSON is well formed. Member
  // names must match in case, and a second "ID" beside "id" is refused. The oversized document
  // adds 8388608 spaces (8 * 1024 * 1024), which JSON would permit, so size is its one fault.
  const std::vector<Case> cases = {
      {"Grants", edit("\"grants\"", "\"Grants\""), "the grant file is malformed"},
      {"id and ID", edit("\"id\":", "\"ID\": \"x\", \"id\":"), "the grant file is malformed"},
      {"not an object", "[]", "the grant file is not a JSON object"},
      {"schema", edit("grants/v1", "grants/v2"), R"(the grant file schema "zolvane.skill-exec-grants/v2" is not supported)"},
      {"tree edited", edit(kTree, kTree2), "grant id \"" + g->first.ID + "\" does not match its key"},
      {"policy edited", edit("\"wallSeconds\": 60", "\"wallSeconds\": 61"),
       "grant \"" + g->first.ID + "\" policy does not match its capability digest"},
      {"policy unknown member", edit("\"wallSeconds\": 60", "\"wallSeconds\": 60, \"x\": 1"),
       "grant " + g->first.ID + " policy is malformed"},
      {"policy type", edit("\"wallSeconds\": 60", "\"wallSeconds\": \"60\""),
       "grant " + g->first.ID + " policy cannot be decoded"},
      {"bad key", edit("\"kind\": \"global\"", "\"kind\": \"world\""), "grant \"" + g->first.ID + "\" is invalid"},
      {"too large", good + std::string(8388608, ' '), "the grant file is larger than 8388608 bytes"},
  };
  for (const Case& c : cases) {
    // Written past the store, as an outside edit would be.
    zv::testing::WriteFile(store.Path(), c.doc);
    auto list = store.List(ctx);
    ASSERT_FALSE(list.ok()) << c.name;
    EXPECT_EQ(CodeOf(list.error()), "exec.grants_invalid") << c.name;
    // The exit code is part of what scripts see, so it is checked along with the error code.
    EXPECT_EQ(list.error().Own().exit_code, 7) << c.name;
    EXPECT_EQ(ErrorOf(list.error())->Detail, c.detail) << c.name;
    // A damaged file stops every write before it changes anything.
    auto add = store.Add(ctx, KeyFor(ep, Project()), ep, "", "t");
    EXPECT_FALSE(add.ok()) << c.name;
    // Adding to a damaged file must not replace it with a fresh one, which would lose the grants
    // it still holds.
    EXPECT_EQ(FileBytes(), c.doc) << c.name;
  }
  // Label and creation time are information only.
  zv::testing::WriteFile(store.Path(), edit("2026-01-01T00:00:00Z", "yesterday"));
  // Even a creation time that is no date is accepted, so code that reads CreatedAt cannot count on
  // its format.
  EXPECT_TRUE(store.List(ctx).ok());
  zv::testing::WriteFile(store.Path(), edit("\"note\"", "\"edited\""));
  EXPECT_TRUE(store.List(ctx).ok());
}

// A home that is empty, relative, holds ".." or ends in a slash is refused when the store is made,
// before there is a path to work with.
TEST(GrantStoreNewTest, RefusesUncleanHomes) {
  for (const char* home : {"", "rel", "/a/../b", "/a/"})
    EXPECT_EQ(GrantStore::New(home).error().Message(), "execbroker: ZOLVANE_HOME must be an absolute clean path") << home;
}

}  // namespace
}  // namespace zv::execbroker

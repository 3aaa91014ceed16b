/*
 * Checks the JSON form of transaction journals and the store calls that write, list, check and
 * remove their files. The decoding tests assemble journal text from small helpers, put a deviation
 * into it and look for the exact reason in the error. The store tests use a private home, where a
 * journal is a file under state/journals named after its txid, and check when such a file stops a
 * writer.
 */
#include "install/skillstore/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "install/skillstore/errors.h"
#include "install/skillstore/store.h"
#include "support/testenv.h"

namespace zv::skillstore {
namespace {

using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Passes the decoder's rule of 32 lowercase hex digits. It also serves as the second argument of
// DecodeJournal, the id taken from the file name, which must equal the txid inside the text.
const std::string kTx = std::string(32, 'a');
// An identity in the form the decoder accepts; posix:dev-1:1, with its short device part, is
// refused in the table below.
const std::string kId = "posix:dev-0000000000000803:1234";
const std::string kDigest = "sha256:" + std::string(64, 'b');

// Builds an activate journal around body, which must be a comma-separated run of members without a
// leading or trailing comma. The state can be swapped to try a committed or an invalid one.
std::string Activate(const std::string& body, const std::string& state = "open") {
  return R"({"schema":"zolvane.skill-journal/v1","txid":")" + kTx + R"(","state":")" + state +
         R"(","operation":"activate",)" + body + "}";
}
// The six lists an activate journal must carry, all empty. Leaving one out is an error, as the
// "missing list" case shows.
const std::string kEmpty =
    R"("registers":[],"locks":[],"storeEntries":[],"createdRoots":[],"createdDirs":[],"entries":[])";

// Puts entry into the entries list and extra into createdRoots; an empty string leaves that list
// empty.
std::string WithEntry(const std::string& entry, const std::string& extra = "") {
  return Activate(R"("registers":[],"locks":[],"storeEntries":[],"createdRoots":[)" + extra +
                  R"(],"createdDirs":[],"entries":[)" + entry + "]");
}

TEST(StoreJournal, EmptyActivateJournalEncodesAllListsAndRoundTrips) {
  Journal j;
  j.TxID = kTx;
  j.State = "open";
  j.Operation = "activate";
  auto text = EncodeJournal(j);
  ASSERT_TRUE(text.ok());
  // Pins the exact bytes: two-space indent, fixed member order, a final newline, and empty lists
  // written as [] since the decoder refuses a journal that lacks them.
  EXPECT_EQ(*text, "{\n  \"schema\": \"zolvane.skill-journal/v1\",\n  \"txid\": \"" + kTx +
                       "\",\n  \"state\": \"open\",\n  \"operation\": \"activate\",\n"
                       "  \"registers\": [],\n  \"locks\": [],\n  \"storeEntries\": [],\n"
                       "  \"createdRoots\": [],\n  \"createdDirs\": [],\n  \"entries\": []\n}\n");
  auto back = DecodeJournal(*text, kTx);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Compares the encoded text again, which covers every member that is written without comparing
  // fields one by one.
  EXPECT_EQ(*EncodeJournal(*back), *text);
}

TEST(StoreJournal, ExtraMembersSurviveAndSortTheirRecord) {
  // Unknown members stand at two depths here, zz inside before and later on the entry itself;
  // future is added at the top level below.
  std::string entry = R"({"root":"/r","rootIdentity":")" + kId +
                      R"(","path":"a/b","before":{"kind":"absent","zz":[1]},"later":{"x":"<"}})";
  std::string text = WithEntry(entry);
  // Inserted just before the closing brace, so the text stays one valid object.
  text.insert(text.size() - 1, R"(,"future":true,"recoveryRequired":false)");
  auto j = DecodeJournal(text, kTx);
  ASSERT_TRUE(j.ok()) << j.error().Message();
  EXPECT_FALSE(j->RecoveryRequired);
  auto out = EncodeJournal(*j);
  ASSERT_TRUE(out.ok());
  // A false recoveryRequired is dropped on encoding, the same as if it had been absent.
  EXPECT_EQ(out->find("recoveryRequired"), std::string::npos);
  // Records with extras come out with all members in name order.
  EXPECT_NE(out->find("\"before\": {\n        \"kind\": \"absent\",\n        \"zz\": ["),
            std::string::npos);
  // In the input path came before later; the extra member makes the whole record sort by name.
  EXPECT_LT(out->find("\"later\""), out->find("\"path\""));
  EXPECT_NE(out->find("\"x\": \"\\u003c\""), std::string::npos);
  EXPECT_LT(out->find("\"future\""), out->find("\"locks\""));
}

TEST(StoreJournal, DecodeRefusesEveryDeviation) {
  // Left without its closing brace, so that each case can append the members it needs and close
  // the object itself.
  std::string okEntry = R"({"root":"/r","rootIdentity":")" + kId + R"(","path":"p")";
  // Each detail must follow the common error prefix directly; those ending in a colon and a space
  // leave the rest of the message open. An empty rootIdentity marks a root that doesn't exist yet,
  // so a file preimage under it is a contradiction. The dirs "a", "a/b/c" skip "a/b" and thus
  // break the chain, in which each step adds one segment.
  struct Case {
    std::string name, text, detail;
  } cases[] = {
      {"storeRemovals on activate", Activate(kEmpty + R"(,"storeRemovals":[])"),
       "activate journal has storeRemovals"},
      {"entries on gc",
       R"({"schema":"zolvane.skill-journal/v1","txid":")" + kTx +
           R"(","state":"open","operation":"gc","storeRemovals":[],"entries":[]})",
       "gc journal has entries"},
      {"gc without removals",
       R"({"schema":"zolvane.skill-journal/v1","txid":")" + kTx +
           R"(","state":"open","operation":"gc"})",
       "gc journal is missing storeRemovals"},
      {"missing list", Activate(R"("registers":[])"), "activate journal is missing locks"},
      {"uppercase txid",
       R"({"schema":"zolvane.skill-journal/v1","txid":")" + std::string(32, 'A') +
           R"(","state":"open","operation":"gc","storeRemovals":[]})",
       "txid \"" + std::string(32, 'A') + "\" is not 32 lowercase hex digits"},
      {"tree schema", R"({"schema":"zolvane.skill-tree/v1"})",
       "schema \"zolvane.skill-tree/v1\" is not zolvane.skill-journal/v1"},
      {"not an object", "[1]", "not a JSON object: "},
      {"trailing data", Activate(kEmpty) + " {}", "not a JSON object: "},
      {"bad state", Activate(kEmpty, "done"), "state \"done\" is not open or committed"},
      {"member twice", WithEntry(okEntry + R"(,"path":"q","before":{"kind":"absent"}})"),
       "decode: member \"path\" appears twice"},
      {"file preimage under a pending root",
       WithEntry(
           R"({"root":"/a/r","rootIdentity":"","path":"p","before":{"kind":"file","sha256":")" +
               std::string(64, 'c') + R"(","mode":"100644","perm":"0644","copy":"0001"}})",
           R"({"anchor":"/a","anchorIdentity":")" + kId + R"(","dirs":["r"],"rootIdentity":""})"),
       "entry \"p\" under a root not created yet has a file preimage"},
      {"broken chain",
       WithEntry("", R"({"anchor":"/a","anchorIdentity":")" + kId +
                         R"(","dirs":["a","a/b/c"],"rootIdentity":")" + kId + R"("})"),
       "createdRoots dirs [\"a\" \"a/b/c\"] is not a one-segment chain"},
      {"copy of two segments",
       WithEntry(okEntry + R"(,"before":{"kind":"file","sha256":")" + std::string(64, 'c') +
                 R"(","mode":"100644","perm":"0644","copy":"quarantine/a/b"}})"),
       "copy \"quarantine/a/b\" is not one segment"},
      {"empty copy",
       WithEntry(okEntry + R"(,"before":{"kind":"file","sha256":")" + std::string(64, 'c') +
                 R"(","mode":"100644","perm":"0644"}})"),
       "copy \"\": "},
      {"temp without hash",
       WithEntry(okEntry + R"(,"tempName":".zv-tmp.)" + std::string(32, 'd') +
                 R"(","before":{"kind":"absent"}})"),
       "entry \"p\" must carry tempName and newSha256 together"},
      {"unknown kind", WithEntry(okEntry + R"(,"before":{"kind":"socket"}})"),
       "entry \"p\" before.kind \"socket\" is unknown"},
      {"dot-dot path",
       WithEntry(R"({"root":"/r","rootIdentity":")" + kId +
                 R"(","path":"a/../b","before":{"kind":"absent"}})"),
       "path \"a/../b\": "},
      {"relative root",
       WithEntry(R"({"root":"r","rootIdentity":")" + kId +
                 R"(","path":"p","before":{"kind":"absent"}})"),
       "entries.root \"r\" is not an absolute clean path"},
      {"bad identity",
       WithEntry(
           R"({"root":"/r","rootIdentity":"posix:dev-1:1","path":"p","before":{"kind":"absent"}})"),
       "root identity \"posix:dev-1:1\" has an invalid format"},
  };
  for (const Case& c : cases) {
    auto j = DecodeJournal(c.text, kTx);
    ASSERT_FALSE(j.ok()) << c.name;
    // Damage is recognised by this error identity, which the later-version case at the end must
    // not share.
    EXPECT_TRUE(errors::Is(j.error(), ErrInvalidJournal())) << c.name;
    EXPECT_NE(j.error().Message().find("skillstore: invalid journal: " + c.detail),
              std::string::npos)
        << c.name << ": " << j.error().Message();
  }
  // generationBefore null wins over the other faults of its record.
  auto nullGen = DecodeJournal(
      Activate(R"("registers":[],"locks":[{"root":"rel","lockPath":"x","generationBefore":null}],)"
               R"("storeEntries":[],"createdRoots":[],"createdDirs":[],"entries":[])"),
      kTx);
  // A null value is reported as a missing member, even though the relative root "rel" would be a
  // fault as well.
  ASSERT_FALSE(nullGen.ok());
  EXPECT_NE(nullGen.error().Message().find("locks item \"x\" is missing generationBefore"),
            std::string::npos);
  // A name that differs from the txid inside.
  auto renamed = DecodeJournal(Activate(kEmpty), std::string(32, 'f'));
  // The text is valid for kTx, so the mismatch with the name is the sole reason for the refusal.
  ASSERT_FALSE(renamed.ok());
  EXPECT_NE(renamed.error().Message().find("does not match the file name"), std::string::npos);
  // A later version is not damage.
  auto later = DecodeJournal(R"({"schema":"zolvane.skill-journal/v2","x":1,"x":2})", kTx);
  // The member x appears twice, which is damage in a v1 journal. Here the version error is
  // reported instead, so a newer format isn't judged by the rules of this one.
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(CodeOf(later.error()), kCodeUnsupportedVersion);
  EXPECT_FALSE(errors::Is(later.error(), ErrInvalidJournal()));
}

TEST(StoreJournal, PendingRootEntriesAndQuarantineCopies) {
  // The anchor /a exists and has an identity; the chain b, b/c leads from it to /a/b/c, the root
  // the entry names. The empty rootIdentity says that this root is still to be created.
  std::string root =
      R"({"anchor":"/a","anchorIdentity":")" + kId + R"(","dirs":["b","b/c"],"rootIdentity":""})";
  std::string entry =
      R"({"root":"/a/b/c","rootIdentity":"","path":"p","before":{"kind":"absent"}})";
  EXPECT_TRUE(DecodeJournal(WithEntry(entry, root), kTx).ok());
  std::string committed = WithEntry(entry, root);
  // The 6 characters replaced are the word open with both its quotes, so the journal differs from
  // the accepted one in its state alone.
  committed.replace(committed.find("\"open\""), 6, "\"committed\"");
  auto bad = DecodeJournal(committed, kTx);
  ASSERT_FALSE(bad.ok());
  // An empty identity is allowed while the journal is open; once committed, the root must be
  // identified.
  EXPECT_NE(bad.error().Message().find("root identity \"\" has an invalid format"),
            std::string::npos);
  // A copy may be one segment below quarantine/, as here; quarantine/a/b was refused above for
  // having two.
  std::string file = R"({"root":"/r","rootIdentity":")" + kId +
                     R"(","path":"p","before":{"kind":"file","sha256":")" + std::string(64, 'c') +
                     R"(","mode":"100755","perm":"0755","copy":"quarantine/0001"}})";
  EXPECT_TRUE(DecodeJournal(WithEntry(file), kTx).ok());
}

TEST(StoreJournal, FilesListingAndBlockedWriters) {
  ScopedHome scoped;
  std::string home = scoped.zolvane_home();
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  Store store = *Store::New(home);
  // Before the first journal is written, the listing succeeds and is empty, and writers are not
  // blocked.
  auto none = store.Journals();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(store.CheckBlocked({kDigest}));

  Journal gc;
  gc.TxID = std::string(32, '1');
  gc.State = "open";
  gc.Operation = "gc";
  gc.StoreRemovals = {kDigest};
  ASSERT_FALSE(store.WriteJournal(gc));
  std::string dir = home + "/state/journals";
  struct stat st;
  ASSERT_EQ(::stat((dir + "/" + gc.TxID + ".json").c_str(), &st), 0);
  // The journal is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An open gc journal blocks by overlap: a writer using another digest may go on, while one using
  // kDigest is refused just below, because that entry is about to be removed.
  EXPECT_FALSE(store.CheckBlocked({"sha256:" + std::string(64, '9')}));
  auto blocked = store.CheckBlocked({kDigest});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.Message(),
            "journal.recovery_required: \"" + gc.TxID +
                "\": gc journal still removes digests this transaction uses: " + kDigest);

  // Four kinds of neighbours for the gc journal: a damaged journal, a temporary file, an unrelated
  // name and a folder named like a transaction.
  WriteFile(dir + "/" + std::string(32, '2') + ".json", "{\"schema\":");  // truncated
  WriteFile(dir + "/.zv-tmp." + std::string(32, '3'), "left by a crash");
  WriteFile(dir + "/notes.txt", "ignored");
  ASSERT_EQ(::mkdir((dir + "/" + std::string(32, '4')).c_str(), 0700), 0);
  auto list = store.Journals();
  ASSERT_TRUE(list.ok());
  // The gc journal and the truncated one. Damage doesn't hide a journal, but the temporary file,
  // the notes and the folder don't count.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Operation, "gc");
  // For a gc journal, Paths holds the digests to be removed.
  EXPECT_EQ((*list)[0].Paths, std::vector<std::string>{kDigest});
  // The text can't be parsed, so the id has to come from the file name.
  EXPECT_EQ((*list)[1].TxID, std::string(32, '2'));
  EXPECT_TRUE((*list)[1].Err);
  // The unreadable journal doesn't block legacy writes, although CheckBlocked refuses because of
  // it below.
  EXPECT_FALSE((*list)[1].BlocksLegacyWrites());

  // No digests are passed, so the gc journal has no overlap to object to. The unreadable one
  // blocks regardless, as nobody can tell what it covers.
  auto unreadable = store.CheckBlocked({});
  ASSERT_FALSE(unreadable.ok());
  EXPECT_NE(unreadable.Message().find("journal is unreadable, invalid or of an unknown version"),
            std::string::npos);
  // By now the leftover temporary file is gone, though the test never asked for its removal.
  EXPECT_NE(::stat((dir + "/.zv-tmp." + std::string(32, '3')).c_str(), &st), 0);
  auto listing = store.ListJournals();
  ASSERT_TRUE(listing.ok());
  // Folders named by a txid are reported apart from the journal files.
  EXPECT_EQ(listing->txdirs, std::vector<std::string>{std::string(32, '4')});

  ASSERT_FALSE(store.RemoveJournal(std::string(32, '2')));
  // Removing a journal that no longer exists succeeds, so the step can be repeated.
  ASSERT_FALSE(store.RemoveJournal(std::string(32, '2')));  // already gone
}

TEST(StoreJournal, JournalFolderThatIsALinkIsRefused) {
  ScopedHome scoped;
  std::string home = scoped.zolvane_home();
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home + "/state").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((scoped.home() + "/elsewhere").c_str(), 0755), 0);
  // The link points to an existing folder, so the write is refused for the link itself and not for
  // a missing target.
  ASSERT_EQ(::symlink((scoped.home() + "/elsewhere").c_str(), (home + "/state/journals").c_str()),
            0);
  Store store = *Store::New(home);
  // The same minimal journal encodes without error in the first test, so its content can't cause
  // the failure.
  Journal j;
  j.TxID = kTx;
  j.State = "open";
  j.Operation = "activate";
  zv::Error err = store.WriteJournal(j);
  ASSERT_TRUE(err);
  EXPECT_EQ(CodeOf(err), kCodeLinkRefused);
  // Checks the far side of the link too: no journal or temporary file may have been written
  // through it before the refusal.
  EXPECT_TRUE(std::filesystem::is_empty(scoped.home() + "/elsewhere"));
}

}  // namespace
}  // namespace zv::skillstore

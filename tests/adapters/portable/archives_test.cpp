/*
 * Checks skill archives from the bytes in memory up to the files on disk. Sample() supplies one
 * skill that goes through BuildSkillZIP for the entry settings, through WriteSkillSnapshots for
 * the folder and its .zip, and through PreflightExistingSkillOutput for destinations that must be
 * refused. The temporary-file tests sit one level lower: they feed chosen random bytes to the name
 * generator and plant links around WriteRootFileAtomic. A Status that converts to true holds a
 * failure, so ASSERT_TRUE(st) expects a refusal, while a Result reports success through ok().
 */
#include "adapters/portable/archives.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fault/fault.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "support/faults.h"
#include "support/testenv.h"
#include "ziputil.h"

namespace zv::portable {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

SkillSnapshot Sample() {
  SkillSnapshot s;
  s.name = "demo";
  // The third field, when set, is the text the archive gets in place of the folder's text, and the
  // last field decides whether the file goes into the archive at all. So logo.png reaches only the
  // folder, and references/SKILL.md differs between the two. README.md stands last here but first
  // in the archive, which shows that entries are sorted.
  s.files = {
      {"SKILL.md", "neutral skill", std::nullopt, true},
      {"scripts/run.sh", "echo hi\n", std::nullopt, true},
      {"assets/logo.png", "PNG", std::nullopt, false},
      {"references/a.md", std::string(4000, 'r'), std::nullopt, true},
      {"references/SKILL.md", "neutralized copy", std::string("original"), true},
      {"README.md", "readme", std::nullopt, true},
  };
  return s;
}

// The name is pasted into a shell command as it stands, so pass plain literals. The answer is the
// exit status of `command -v`, with its output discarded.
bool HaveTool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(PortableZip, EntriesCarryTheFixedSettings) {
  Result<std::string> z = BuildSkillZIP(ctx::Context::Background(), Sample().files);
  ASSERT_TRUE(z.ok()) << z.error().Message();
  std::vector<testing::ZipEntry> entries = testing::ReadZip(*z);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    // Method 8 is deflate in the ZIP format.
    EXPECT_EQ(e.method, 8) << e.name;
    // A DOS date packs (year - 1980) << 9 | month << 5 | day, so 1 January 1980 is 0 + 32 + 1 =
    // 33. A fixed date and time keep the clock out of the bytes.
    EXPECT_EQ(e.date, 33) << e.name;
    EXPECT_EQ(e.time, 0) << e.name;
    // The high 16 bits carry the Unix mode: 0100000 marks a regular file and 0644 its permissions.
    // The low 16 bits stay zero.
    EXPECT_EQ(e.external_attrs, 0100644u << 16) << e.name;
    EXPECT_EQ(e.made_by >> 8, 3) << e.name;  // Unix attributes
    EXPECT_EQ(e.extra_len, 0) << e.name;
    EXPECT_EQ(e.local_extra_len, 0) << e.name;
    EXPECT_EQ(e.comment_len, 0) << e.name;
  }
  // Names are in byte order, so capitals come first: "references/SKILL.md" precedes
  // "references/a.md" because 'S' (0x53) is less than 'a' (0x61). The data checks below index into
  // this order.
  EXPECT_EQ(names, (std::vector<std::string>{"README.md", "SKILL.md", "references/SKILL.md",
                                             "references/a.md", "scripts/run.sh"}));
  EXPECT_EQ(entries[2].data, "original");  // the archive keeps the nested file as it was
  EXPECT_EQ(entries[3].data, std::string(4000, 'r'));
  EXPECT_EQ(entries[1].data, "neutral skill");
}

TEST(PortableZip, WrittenSkillIsAFolderAndAnArchiveThatToolsAccept) {
  TempDir out;
  auto ctx = ctx::Context::Background();
  Result<WriteResult> w = WriteSkillSnapshots(ctx, out.path(), {Sample()});
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(w->count, 7);  // six files and one archive
  const std::string skill = out.Join("zolvane-portable/skills/demo");
  EXPECT_EQ(ReadFile(skill + "/assets/logo.png"), "PNG");
  // The folder gets the neutralized text; the script below checks that the archive holds
  // "original" under the same name.
  EXPECT_EQ(ReadFile(skill + "/references/SKILL.md"), "neutralized copy");
  struct stat st {};
  ASSERT_EQ(::stat((skill + "/SKILL.md").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(skill.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  const std::string archive = out.Join("zolvane-portable/skills/demo.zip");
  const std::string first = ReadFile(archive);
  // The second run meets the folder and archive of the first, so this also shows that regular
  // files from an earlier run are replaced without a special flag.
  ASSERT_TRUE(WriteSkillSnapshots(ctx, out.path(), {Sample()}).ok());
  EXPECT_EQ(ReadFile(archive), first) << "the archive must be byte-identical across runs";
  // Temporary files must be gone after a successful write. rfind(prefix, 0) returns 0 just when
  // the name starts with the prefix. The iterator does not descend, so this looks at the skills
  // folder itself.
  for (const auto& e : std::filesystem::directory_iterator(out.Join("zolvane-portable/skills")))
    EXPECT_NE(e.path().filename().string().rfind(".zv-tmp.", 0), 0u) << e.path();

  // The outside tools are optional: a machine without them prints a note and the test still passes
  // on the checks above.
  if (HaveTool("unzip")) {
    EXPECT_EQ(std::system(("unzip -tq " + archive + " >/dev/null").c_str()), 0);
  } else {
    std::cout << "unzip not installed: skipping the unzip -t check\n";
  }
  if (HaveTool("python3")) {
    const std::string script = out.Join("check.py");
    WriteFile(script,
              "import sys, zipfile\n"
              "z = zipfile.ZipFile(sys.argv[1])\n"
              "assert z.testzip() is None\n"
              "assert z.namelist() == ['README.md', 'SKILL.md', 'references/SKILL.md', "
              "'references/a.md', 'scripts/run.sh'], z.namelist()\n"
              "for i in z.infolist():\n"
              "    assert i.date_time == (1980, 1, 1, 0, 0, 0), i.date_time\n"
              "    assert i.external_attr >> 16 == 0o100644, oct(i.external_attr)\n"
              "    assert i.extra == b'' and i.compress_type == zipfile.ZIP_DEFLATED\n"
              "assert z.read('references/SKILL.md') == b'original'\n");
    // A failed assert makes python3 exit with a nonzero status, which std::system passes back.
    EXPECT_EQ(std::system(("python3 " + script + " " + archive).c_str()), 0);
  } else {
    std::cout << "python3 not installed: skipping the zipfile check\n";
  }
}

TEST(PortableZip, OutputFolderMustExist) {
  TempDir dir;
  Result<WriteResult> w =
      WriteSkillSnapshots(ctx::Context::Background(), dir.Join("missing"), {Sample()});
  ASSERT_FALSE(w.ok());
  // Only the prefix is compared, as the rest of the message carries the cause of the failed open.
  EXPECT_EQ(w.error().Message().rfind("portable emitter: open skills root: ", 0), 0u)
      << w.error().Message();
  EXPECT_FALSE(std::filesystem::exists(dir.Join("missing")));
}

TEST(PortableZip, CancelledContextIsReturnedUnchanged) {
  TempDir out;
  auto c = ctx::WithCancel(ctx::Context::Background());
  c.cancel();
  Result<WriteResult> w = WriteSkillSnapshots(c.ctx, out.path(), {Sample()});
  ASSERT_FALSE(w.ok());
  // The context's own message must come back without the "portable emitter: " prefix that other
  // failures carry.
  EXPECT_EQ(w.error().Message(), c.ctx.Err().Message());
}

TEST(PortablePreflight, RefusesOutputsThatCannotBeReplacedSafely) {
  // setup receives the skills folder path, which does not exist yet, and a separate folder that
  // links can point to.
  struct Case {
    const char* name;
    std::function<void(const std::string& skills, const std::string& outside)> setup;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"nothing there", [](const std::string&, const std::string&) {}, ""},
      {"regular files are replaceable",
       [](const std::string& s, const std::string&) {
         WriteFile(s + "/demo/SKILL.md", "old");
         WriteFile(s + "/demo.zip", "old");
       },
       ""},
      {"linked skill folder",
       [](const std::string& s, const std::string& outside) {
         std::filesystem::create_directories(s);
         std::filesystem::create_directory_symlink(outside, s + "/demo");
       },
       "skill destination \"demo\" is linked or non-directory"},
      {"skill folder is a file",
       [](const std::string& s, const std::string&) { WriteFile(s + "/demo", "x"); },
       "skill destination \"demo\" is linked or non-directory"},
      {"linked SKILL.md",
       [](const std::string& s, const std::string& outside) {
         std::filesystem::create_directories(s + "/demo");
         // The link's target does not exist. A check that followed the link would see a missing
         // file and accept it, so the link itself must be examined.
         std::filesystem::create_symlink(outside + "/target", s + "/demo/SKILL.md");
       },
       "destination \"SKILL.md\" is linked or non-regular"},
      {"SKILL.md is a folder",
       [](const std::string& s, const std::string&) {
         std::filesystem::create_directories(s + "/demo/SKILL.md");
       },
       "destination \"SKILL.md\" is linked or non-regular"},
      {"nested file is a folder",
       [](const std::string& s, const std::string&) {
         // The refusal names just the last path element, "run.sh", although the file lies in
         // scripts/.
         std::filesystem::create_directories(s + "/demo/scripts/run.sh");
       },
       "destination \"run.sh\" is linked or non-regular"},
      {"archive is a folder",
       [](const std::string& s, const std::string&) {
         std::filesystem::create_directories(s + "/demo.zip");
       },
       "destination \"demo.zip\" is linked or non-regular"},
      {"archive is a pipe",
       [](const std::string& s, const std::string&) {
         // A pipe is neither a link nor a folder, so this case fails unless the check demands a
         // regular file.
         std::filesystem::create_directories(s);
         ::mkfifo((s + "/demo.zip").c_str(), 0600);
       },
       "destination \"demo.zip\" is linked or non-regular"},
  };
  for (const Case& c : cases) {
    TempDir out, outside;
    const std::string skills = out.Join("zolvane-portable/skills");
    c.setup(skills, outside.path());
    Status st = PreflightExistingSkillOutput(out.path(), {Sample()});
    // A Status without an error becomes the empty string, which matches the accepted cases.
    EXPECT_EQ(st ? st.Message() : std::string(), c.want) << c.name;
  }
  TempDir dir;
  // A missing output folder passes the preflight, since nothing there can be in the way.
  // WriteSkillSnapshots is the step that refuses it.
  EXPECT_FALSE(PreflightExistingSkillOutput(dir.Join("absent"), {Sample()}));
}

TEST(PortableTemp, NameOfTheDestinationIsNeverUsed) {
  TempDir dir;
  auto root = fsutil::Root::Open(dir.path());
  ASSERT_TRUE(root.ok());
  int calls = 0;
  RandomSource source = [&](uint8_t* buf, size_t n) -> Status {
    // The first draw is 0xab throughout and later ones 0x01. Eight bytes give sixteen hex digits,
    // so the first name equals `avoid` and must be dropped, and the second draw supplies the name
    // that is used.
    for (size_t i = 0; i < n; ++i) buf[i] = calls == 0 ? 0xab : 0x01;
    ++calls;
    return {};
  };
  const std::string avoid = ".zv-tmp.abababababababab";
  auto t = CreateExclusiveSkillTempWithReader(*root, avoid, 0600, source);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->name, ".zv-tmp.0101010101010101");
  EXPECT_EQ(calls, 2);

  // Every name taken or avoided: the attempts run out.
  RandomSource fixed = [](uint8_t* buf, size_t n) -> Status {
    std::fill(buf, buf + n, 0x01);
    return {};
  };
  // This source repeats the name that `t` has already created, so exclusive creation collides on
  // each attempt until the limit ends the loop.
  auto none = CreateExclusiveSkillTempWithReader(*root, avoid, 0600, fixed);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "portable emitter: no exclusive temporary file available after 128 attempts");

  RandomSource broken = [](uint8_t*, size_t) -> Status { return Error::New("no entropy"); };
  auto failed = CreateExclusiveSkillTempWithReader(*root, avoid, 0600, broken);
  ASSERT_FALSE(failed.ok());
  // A failing random source is reported with its own cause, not as running out of attempts.
  EXPECT_EQ(failed.error().Message(), "portable emitter: generate temporary file name: no entropy");
}

std::string g_link_leaf;
std::string g_link_target;
// Plants the link between the writer's earlier checks and its rename. Clearing g_link_leaf makes
// it act once, and the empty Error lets the write go on, so the refusal has to come from the
// writer itself. The paths are globals because the hook receives nothing but the name of the
// point.
Error LinkBeforeRename(std::string_view point) {
  if (point == "portable.before-rename" && !g_link_leaf.empty()) {
    (void)::symlink(g_link_target.c_str(), g_link_leaf.c_str());
    g_link_leaf.clear();
  }
  return {};
}

TEST(PortableTemp, LeafThatBecomesALinkBeforeTheRenameIsRefused) {
  TempDir dir, outside;
  auto root = fsutil::Root::Open(dir.path());
  ASSERT_TRUE(root.ok());
  g_link_leaf = dir.Join("SKILL.md");
  g_link_target = outside.Join("victim");
  fault::SetHook(LinkBeforeRename);
  Status st = WriteRootFileAtomic(*root, "SKILL.md", "data", 0600);
  // The hook is restored before the assertions, since a failing ASSERT returns at once and would
  // leave LinkBeforeRename installed for later tests.
  zv::testing::InstallFaultHook();  // back to the shared test hook
  ASSERT_TRUE(st);
  EXPECT_EQ(st.Message(), "destination \"SKILL.md\" is linked or non-regular");
  EXPECT_FALSE(std::filesystem::exists(outside.Join("victim")));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"SKILL.md"});  // only the planted link
}

TEST(PortableTemp, WritesRefuseLinkedFolders) {
  TempDir dir, outside;
  std::filesystem::create_directory_symlink(outside.path(), dir.Join("sub"));
  auto root = fsutil::Root::Open(dir.path());
  ASSERT_TRUE(root.ok());
  Status st = WriteRootFileAtomic(*root, "sub/file.md", "data", 0600);
  ASSERT_TRUE(st);
  // The error is matched by identity through errors::Is, so its wording may change. Here the link
  // is a parent folder of the destination, not the destination itself.
  EXPECT_TRUE(errors::Is(st, fsutil::ErrPathTraversal())) << st.Message();
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

}  // namespace
}  // namespace zv::portable

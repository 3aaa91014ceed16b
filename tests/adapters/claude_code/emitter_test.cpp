#include "adapters/claude_code/emitter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "adapters/claude_code/emitdriver.h"
#include "adapters/claude_code/linkedpath.h"
#include "adapters/claude_code/policy.h"
#include "adapters/framework/emitruns.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/nativeownership.h"
#include "adapters/framework/observer.h"
#include "adapters/framework/sha.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "platform/fsutil/atomic.h"
#include "support/claude_fake_node.h"
#include "support/dirlist.h"
#include "support/faults.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

namespace fs = std::filesystem;
using kitloader::Value;
using testfixture::FakeNode;
using zv::testing::PathExists;
using zv::testing::ReadFile;
using zv::testing::WriteFile;

// Every entry below root: kind, permission bits and content (or link text).
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    std::string rel = fs::relative(p, root).string();
    struct stat st{};
    ::lstat(p.c_str(), &st);
    std::string mode = std::to_string(st.st_mode & 0777);
    if (S_ISLNK(st.st_mode))
      out[rel] = "L " + fs::read_symlink(p).string();
    else if (S_ISDIR(st.st_mode))
      out[rel] = "D " + mode;
    else
      out[rel] = "F " + mode + " " + ReadFile(p.string());
  }
  return out;
}

Value Entry(const std::string& path, const std::string& name = "") {
  Value::Map m{{"path", Value::String(path)}};
  if (!name.empty()) m.emplace("name", Value::String(name));
  return Value::MakeMap(std::move(m));
}
Value List(std::vector<Value> items) { return Value::MakeList(std::move(items)); }

const char* kHooks =
    "{\"hooks\":{\"SessionStart\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"node\","
    "\"args\":[\"${CLAUDE_PLUGIN_ROOT}/hooks/session.cjs\"]}]}]}}";

// A Claude home, a product home and a kit "demo" with every kind of content.
class EmitHome : public ::testing::Test {
 protected:
  void SetUp() override {
    claude = home_.home() + "/.claude";
    env_.Set("ZOLVANE_CLAUDE_HOME", claude);
    env_.Set("CLAUDE_CONFIG_DIR", claude);
    env_.Set("ZOLVANE_QUIET_EMITTER", "1");
    env_.Unset("ZOLVANE_PLUGIN_DIR");
    out = home_.zolvane_home() + "/adapters/claude-code";
    lifecycle = out + "/demo";
    kits = home_.home() + "/kits";
    Kit("skills/review/SKILL.md", "---\nname: review\n---\nReview.\n");
    Kit("skills/review/refs/a.md", "ref a\n");
    Kit("agents/helper.md", "---\nname: helper\n---\nHelps.\n");
    Kit("commands/go.md", "Go.\n");
    Kit("rules/style.md", "Style.\n");
    Kit("output-styles/terse.md", "Terse.\n");
    Kit("schemas/s.json", "{}\n");
    Kit("hooks/hooks.json", kHooks);
    Kit("hooks/session.cjs", "console.log('start')\n");
    Kit("statusline/main.cjs", "console.log('status')\n");
    exports = {
        {"agents", List({Entry("agents/helper.md")})},
        {"commands", List({Entry("commands/go.md")})},
        {"hooks", List({Entry("hooks/hooks.json"), Entry("hooks/session.cjs")})},
        {"output-styles", List({Entry("output-styles/terse.md")})},
        {"rules", List({Entry("rules/style.md")})},
        {"schemas", List({Entry("schemas/s.json")})},
        {"skills", List({Entry("skills/review/", "review")})},
        {"statusline", List({Entry("statusline/main.cjs")})},
    };
    ::mkdir(claude.c_str(), 0750);
    // The user's own settings, which every emission must keep.
    WriteFile(claude + "/settings.json", "{\n  \"theme\": \"dark\"\n}\n");
  }

  void Kit(const std::string& rel, const std::string& data) {
    WriteFile(kits + "/demo/" + rel, data);
  }

  framework::EmitRequest Request() {
    auto kit = std::make_shared<kitloader::Kit>();
    kit->Name = kitName;
    kit->Version = "1.0.0";
    kit->Exports = exports;
    framework::EmitRequest req;
    req.Kit = kit;
    auto src = kitsource::NewLocalFS(kits);
    EXPECT_TRUE(src.ok());
    req.Source = *src;
    req.Destination = runtimeinfo::Destination::kNativeGlobal;
    req.Global = true;
    req.OutDir = out;
    return req;
  }

  // A project install into the project folder project (made here).
  framework::EmitRequest ProjectRequest(const std::string& project) {
    ::mkdir(project.c_str(), 0750);
    auto req = Request();
    req.Destination = runtimeinfo::Destination::kNativeProject;
    req.Global = false;
    req.ProjectDir = project;
    req.OutDir = project + "/.claude";
    req.LifecycleDir = project + "/.zolvane/adapters/claude-code/demo";
    return req;
  }

  std::unique_ptr<PreparedClaudeEmission> Prepare(const framework::EmitRequest& req) {
    auto p = emitter.PrepareClaude(ctx::Context::Background(), req);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? std::move(p).value() : nullptr;
  }

  Result<framework::EmitReport> Emit(const framework::EmitRequest& req) {
    return emitter.Emit(ctx::Context::Background(), req);
  }

  // The Claude home and the product's lifecycle folders together.
  std::map<std::string, std::string> State() {
    auto a = Tree(claude);
    for (auto& [k, v] : Tree(home_.zolvane_home())) a["@product/" + k] = v;
    return a;
  }

  zv::testing::ScopedHome home_;
  zv::testing::ScopedEnv env_;
  FakeNode node_{true};
  Emitter emitter;
  std::string claude, out, lifecycle, kits;
  std::string kitName = "demo";
  kitloader::ExportMap exports;
};

TEST_F(EmitHome, WholeKitLandsInTheClaudeHome) {
  auto rep = Emit(Request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  for (const char* rel :
       {"skills/review/SKILL.md", "skills/review/refs/a.md", "agents/helper.md", "commands/go.md",
        "rules/style.md", "output-styles/terse.md", "hooks/session.cjs", "hooks/hooks.json",
        "hooks/.zolvane-runtime.json", "zv-demo-statusline.cjs"})
    EXPECT_TRUE(PathExists(claude + "/" + rel)) << rel;
  EXPECT_EQ(ReadFile(claude + "/skills/review/refs/a.md"), "ref a\n");
  // Schemas are sidecars of the lifecycle folder, never native content.
  EXPECT_EQ(ReadFile(lifecycle + "/.zolvane/schemas/s.json"), "{}\n");
  EXPECT_FALSE(PathExists(claude + "/schemas"));
  for (const auto& p : rep->NativePaths) EXPECT_EQ(p.find("/schemas/"), std::string::npos) << p;

  // settings.json: the user's member kept, the hook and status line added.
  auto settings = json::Decode(ReadFile(claude + "/settings.json"));
  ASSERT_TRUE(settings.ok());
  ASSERT_NE(settings->Get("theme"), nullptr);
  EXPECT_EQ(settings->Get("theme")->as_string(), "dark");
  ASSERT_NE(settings->Get("hooks"), nullptr);
  EXPECT_NE(settings->Get("hooks")->Get("SessionStart"), nullptr);
  ASSERT_NE(settings->Get("statusLine"), nullptr);
  EXPECT_NE(json::Encode(*settings->Get("statusLine")).find("zv-demo-statusline.cjs"),
            std::string::npos);

  // The records: ownership index, hashes and hook expectations.
  std::string index = ReadFile(lifecycle + "/.zolvane/native-skill-paths.json");
  EXPECT_NE(index.find(claude + "/skills/review/SKILL.md"), std::string::npos);
  EXPECT_NE(index.find(claude + "/agents/helper.md"), std::string::npos);
  EXPECT_TRUE(PathExists(lifecycle + "/.zolvane/native-skill-hashes.json"));
  EXPECT_TRUE(PathExists(lifecycle + "/.zolvane/native-hook-expectations.json"));
  EXPECT_GT(rep->FilesWritten, 10);
}

TEST_F(EmitHome, EmittingAgainChangesNothing) {
  ASSERT_TRUE(Emit(Request()).ok());
  auto before = State();
  // Without --force an existing install is refused before anything moves.
  auto refused = Emit(Request());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("use --force to overwrite"), std::string::npos);
  EXPECT_EQ(State(), before);

  auto req = Request();
  req.Force = true;
  auto again = Emit(req);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(State(), before);
  EXPECT_TRUE(again->PreservedPaths.empty());

  req.Force = false;
  req.Merge = true;
  auto merged = Emit(req);
  ASSERT_TRUE(merged.ok()) << merged.error().Message();
  EXPECT_EQ(State(), before);
}

// A failure at any step leaves the home exactly as it was: on a first
// install and on a forced reinstall over an earlier one.
TEST_F(EmitHome, FailureAtAnyStepLeavesTheHomeAsItWas) {
  const char* points[] = {kEmitFaultMarker,     kEmitFaultHooks, kEmitFaultSettings,
                          kEmitFaultContent,    kEmitFaultStatusline, kEmitFaultIndex,
                          kEmitFaultCommit,     "fsutil.atomic.before-rename",
                          "fsutil.atomic.after-rename"};
  for (bool reinstall : {false, true}) {
    if (reinstall) {
      ASSERT_TRUE(Emit(Request()).ok());
    }
    for (const char* point : points) {
      auto req = Request();
      req.Force = reinstall;
      auto prepared = Prepare(req);
      ASSERT_NE(prepared, nullptr);
      auto before = State();
      framework::ApplyOptions opts;
      opts.Force = reinstall;
      {
        zv::testing::ScopedFault fault(std::string(point) + "=fail");
        auto rep = prepared->Apply(ctx::Context::Background(), opts);
        ASSERT_FALSE(rep.ok()) << point;
        EXPECT_TRUE(errors::Is(rep.error(), zv::testing::ErrInjectedFault()))
            << point << ": " << rep.error().Message();
        if (std::string(point) == kEmitFaultIndex) {
          EXPECT_NE(rep.error().Message().find("claude-code native paths: write ownership index"),
                    std::string::npos);
        }
      }
      EXPECT_EQ(State(), before) << "reinstall " << reinstall << " at " << point;
    }
  }
}

TEST_F(EmitHome, NativeProjectInstallRollsBackToo) {
  const std::string project = home_.home() + "/proj";
  auto req = ProjectRequest(project);
  auto prepared = Prepare(req);
  ASSERT_NE(prepared, nullptr);
  auto before = Tree(project);
  {
    zv::testing::ScopedFault fault(std::string(kEmitFaultIndex) + "=fail");
    ASSERT_FALSE(prepared->Apply(ctx::Context::Background(), {}).ok());
  }
  EXPECT_EQ(Tree(project), before);
  auto rep = prepared->Apply(ctx::Context::Background(), {});
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_TRUE(PathExists(project + "/.claude/skills/review/SKILL.md"));
  EXPECT_TRUE(PathExists(req.LifecycleDir + "/.zolvane/native-skill-paths.json"));
  EXPECT_EQ(Tree(claude).size(), 1u);  // only the user's settings.json
}

// A kit of many skill folders has its files read and scrubbed ahead of the
// declaration on helper threads: every skill lands with its scrubbed bytes,
// and each scrub warning is given once, by the writer, in the kit's order,
// as when the files are read in line.
TEST_F(EmitHome, ManySkillFoldersReadAheadLandAsReadInLine) {
  env_.Unset("ZOLVANE_QUIET_EMITTER");
  std::vector<Value> skills;
  std::map<std::string, std::string> want;
  for (int i = 0; i < 24; ++i) {
    const std::string name = "s" + std::to_string(100 + i);
    // Every fifth one carries an invisible character the scrub takes out.
    const bool dirty = i % 5 == 0;
    Kit("skills/" + name + "/SKILL.md",
        "---\nname: " + name + "\n---\n" + (dirty ? "a\u200bb\n" : "ab\n"));
    Kit("skills/" + name + "/refs/more.md", "more " + name + "\n");
    skills.push_back(Entry("skills/" + name + "/", name));
    want[name + "/SKILL.md"] = "F 384 ---\nname: " + name + "\n---\nab\n";
    want[name + "/refs/more.md"] = "F 384 more " + name + "\n";
  }
  exports = {{"skills", List(std::move(skills))}};
  const std::string project = home_.home() + "/proj";
  auto req = ProjectRequest(project);
  ::testing::internal::CaptureStderr();
  auto prepared = Prepare(req);
  auto rep = prepared ? prepared->Apply(ctx::Context::Background(), {})
                      : Result<framework::EmitReport>(Error::New("not prepared"));
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  std::map<std::string, std::string> got;
  for (auto& [rel, v] : Tree(project + "/.claude/skills"))
    if (v.rfind("F ", 0) == 0) got[rel] = v;
  EXPECT_EQ(got, want);
  std::vector<std::string> warned;
  for (size_t at = said.find("skills/s"); at != std::string::npos; at = said.find("skills/s", at + 1))
    warned.push_back(said.substr(at, said.find('\n', at) - at));
  const std::vector<std::string> once = {"skills/s100/SKILL.md", "skills/s105/SKILL.md",
                                         "skills/s110/SKILL.md", "skills/s115/SKILL.md",
                                         "skills/s120/SKILL.md"};
  EXPECT_EQ(warned, once) << said;
}

// The skill folders of a large kit, each with a nested folder: their files
// are made and written beside the emission that decides them.
class ManySkills : public EmitHome {
 protected:
  void SetUp() override {
    EmitHome::SetUp();
    std::vector<Value> skills;
    for (int i = 0; i < 24; ++i) {
      const std::string name = "s" + std::to_string(100 + i);
      Kit("skills/" + name + "/SKILL.md", "---\nname: " + name + "\n---\nbody\n");
      Kit("skills/" + name + "/refs/more.md", "more " + name + "\n");
      skills.push_back(Entry("skills/" + name + "/", name));
      files.push_back(name + "/SKILL.md");
      files.push_back(name + "/refs/more.md");
    }
    exports = {{"skills", List(std::move(skills))}};
    project = home_.home() + "/proj";
    skillsDir = project + "/.claude/skills";
  }

  // The real run of a project install under the given observer.
  Result<framework::EmitReport> Install(const framework::MutationObserver& o) {
    auto prepared = Prepare(ProjectRequest(project));
    if (!prepared) return Error::New("not prepared");
    ctx::Context c = framework::WithMutationObserverWithRemoval(
        ctx::Context::Background(), o.before, o.beforeInput, o.after, o.afterRemoval);
    return prepared->Apply(c, {});
  }

  std::vector<std::string> files;  // below skillsDir
  std::string project, skillsDir;
};

// Every skill file is told to the observer before it exists and after it
// holds its bytes, once each and always on the emission's own thread: the
// transaction behind the observer is not made for several threads.
TEST_F(ManySkills, EveryFileIsToldBeforeAndAfterItsWriteOnTheEmittersThread) {
  const std::thread::id self = std::this_thread::get_id();
  std::map<std::string, std::string> told;  // path -> what was seen, in order
  bool other_thread = false;
  framework::MutationObserver o;
  o.before = [&](const std::string& path) -> Error {
    other_thread |= std::this_thread::get_id() != self;
    struct stat st;
    told[path] += ::lstat(path.c_str(), &st) == 0 ? "B(exists)" : "B";
    return {};
  };
  o.after = [&](const std::string& path, std::string_view data, uint32_t mode) -> Error {
    other_thread |= std::this_thread::get_id() != self;
    struct stat st;
    const bool same = ::lstat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == mode &&
                      ReadFile(path) == data;
    told[path] += same ? "A" : "A(differs)";
    return {};
  };
  auto rep = Install(o);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_FALSE(other_thread);
  for (const std::string& f : files) {
    EXPECT_EQ(told[skillsDir + "/" + f], "BA") << f;
    EXPECT_TRUE(PathExists(skillsDir + "/" + f)) << f;
  }
}

// A folder made for the kit and then swapped for a link to elsewhere, before
// its next file is written: that file is refused, nothing lands through the
// link, and the emission fails as a destination outside the runtime root.
TEST_F(ManySkills, AFolderSwappedForALinkIsNotWrittenThrough) {
  const std::string elsewhere = home_.home() + "/elsewhere";
  ::mkdir(elsewhere.c_str(), 0750);
  const std::string refs = skillsDir + "/s105/refs";
  framework::MutationObserver o;
  o.before = [&](const std::string& path) -> Error {
    if (path != refs + "/more.md") return {};
    // Its folder is made by now or very soon.
    struct stat st;
    for (int i = 0; i < 500 && ::lstat(refs.c_str(), &st) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(::rename(refs.c_str(), (refs + ".moved").c_str()), 0);
    EXPECT_EQ(::symlink(elsewhere.c_str(), refs.c_str()), 0);
    return {};
  };
  auto rep = Install(o);
  ASSERT_FALSE(rep.ok());
  EXPECT_TRUE(errors::Is(rep.error(), ErrDestinationOutsideRoot())) << rep.error().Message();
  EXPECT_TRUE(zv::testing::ListNames(elsewhere).empty());
}

// A write that fails beside the emission stops it with that write's own
// error, and the files written around it are taken away again.
TEST_F(ManySkills, AFailedWriteStopsTheEmissionAndIsUndone) {
  const std::string failing = skillsDir + "/s110/SKILL.md";
  fsutil::SetInjectedAtomicWriteFault(failing, Error::New("disk full"));
  auto rep = Install({});
  fsutil::SetInjectedAtomicWriteFault(failing, Error());
  ASSERT_FALSE(rep.ok());
  EXPECT_NE(rep.error().Message().find("write \"" + failing + "\": disk full"), std::string::npos)
      << rep.error().Message();
  for (const auto& [rel, v] : Tree(skillsDir)) EXPECT_EQ(v.rfind("F ", 0), std::string::npos) << rel;
}

TEST_F(EmitHome, LinkedHomeStopsThePrepareWithTheRepairCommand) {
  std::string real = home_.home() + "/real-claude";
  ASSERT_EQ(::rename(claude.c_str(), real.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), claude.c_str()), 0);
  auto before = Tree(real);
  auto p = emitter.PrepareClaude(ctx::Context::Background(), Request());
  ASSERT_FALSE(p.ok());
  const LinkedRuntimePathError* rec = errors::As<LinkedRuntimePathError>(p.error());
  ASSERT_NE(rec, nullptr) << p.error().Message();
  EXPECT_EQ(rec->Kind, LinkedRuntimePathKind::Home);
  EXPECT_TRUE(rec->Global);
  EXPECT_FALSE(rec->RemediationCommand().empty());
  EXPECT_EQ(Tree(real), before);
  EXPECT_FALSE(PathExists(out));
}

TEST_F(EmitHome, LinkedFolderStopsThePrepare) {
  std::string elsewhere = home_.home() + "/agents-elsewhere";
  ::mkdir(elsewhere.c_str(), 0750);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (claude + "/agents").c_str()), 0);
  auto p = emitter.PrepareClaude(ctx::Context::Background(), Request());
  ASSERT_FALSE(p.ok());
  const LinkedNativeDirError* rec = errors::As<LinkedNativeDirError>(p.error());
  ASSERT_NE(rec, nullptr) << p.error().Message();
  EXPECT_EQ(rec->Path, claude + "/agents");
  EXPECT_EQ(rec->Target, elsewhere);
  EXPECT_FALSE(rec->NextStep().empty());
  EXPECT_FALSE(rec->CommandFor("zv update --yes").empty());
  EXPECT_TRUE(zv::testing::ListNames(elsewhere).empty());
  EXPECT_FALSE(PathExists(claude + "/skills"));
}

TEST_F(EmitHome, UnsafeSkillNamesAreRefusedBeforeAnyPathIsBuilt) {
  for (const char* name : {"../../../../escape", "..", "a/b", "a\\b"}) {
    exports["skills"] = List({Entry("skills/review/", name)});
    auto p = emitter.PrepareClaude(ctx::Context::Background(), Request());
    ASSERT_FALSE(p.ok()) << name;
    EXPECT_NE(p.error().Message().find("unsafe skill name"), std::string::npos)
        << p.error().Message();
  }
  exports["skills"] = List({Entry("../outside/", "x")});
  auto p = emitter.PrepareClaude(ctx::Context::Background(), Request());
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().Message().find("unsafe export path"), std::string::npos);
  EXPECT_FALSE(PathExists(home_.home() + "/escape"));
  EXPECT_FALSE(PathExists(claude + "/skills"));
}

TEST_F(EmitHome, PrepareAnswersRootsAndSkillsWithoutWritingTheTarget) {
  Kit("skills/zeta/SKILL.md", "z\n");
  Kit("skills/alpha/SKILL.md", "a\n");
  Kit("skills/loose.md", "loose\n");
  exports["skills"] = List({Entry("skills/zeta/", "zeta"), Entry("skills/alpha/", "alpha"),
                            Entry("skills/loose.md")});
  auto before = State();
  auto p = Prepare(Request());
  ASSERT_NE(p, nullptr);
  auto roots = p->OutputRoots();
  ASSERT_TRUE(roots.ok()) << roots.error().Message();
  EXPECT_TRUE(std::is_sorted(roots->begin(), roots->end()));
  EXPECT_NE(std::find(roots->begin(), roots->end(), claude + "/skills/alpha/SKILL.md"),
            roots->end());
  for (const auto& r : *roots) EXPECT_EQ(r.rfind(claude + "/", 0), 0u) << r;

  auto skills = p->SkillProjections(ctx::Context::Background());
  ASSERT_TRUE(skills.ok()) << skills.error().Message();
  ASSERT_EQ(skills->size(), 2u);
  EXPECT_EQ((*skills)[0].Alias, "alpha");
  EXPECT_EQ((*skills)[1].Alias, "zeta");
  EXPECT_EQ((*skills)[0].Root, claude + "/skills");
  EXPECT_EQ((*skills)[0].LifecycleDir, lifecycle);
  EXPECT_EQ((*skills)[0].ModeClass, "100644");
  ASSERT_EQ((*skills)[0].Files.size(), 1u);
  EXPECT_EQ((*skills)[0].Files[0].Path, "SKILL.md");
  EXPECT_EQ((*skills)[0].Files[0].Size, 2);
  EXPECT_EQ((*skills)[0].Files[0].SHA256, framework::SHA256Hex("a\n"));
  EXPECT_EQ(State(), before);
}

// The apply writes the skill bytes the prepared emission reported, the
// ones its dry run read, also when the kit changes in between; an apply
// after that one reads the kit again.
TEST_F(EmitHome, ApplyWritesTheSkillBytesThePrepareReported) {
  auto p = Prepare(Request());
  ASSERT_NE(p, nullptr);
  auto skills = p->SkillProjections(ctx::Context::Background());
  ASSERT_TRUE(skills.ok()) << skills.error().Message();
  ASSERT_EQ(skills->size(), 1u);
  std::string reported;
  for (const auto& f : (*skills)[0].Files)
    if (f.Path == "refs/a.md") reported = f.SHA256;
  EXPECT_EQ(reported, framework::SHA256Hex("ref a\n"));

  Kit("skills/review/refs/a.md", "ref a, edited\n");
  framework::ApplyOptions opts;
  auto first = p->Apply(ctx::Context::Background(), opts);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(ReadFile(claude + "/skills/review/refs/a.md"), "ref a\n");

  opts.Merge = true;
  auto again = p->Apply(ctx::Context::Background(), opts);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(ReadFile(claude + "/skills/review/refs/a.md"), "ref a, edited\n");
}

// The ownership hashes a prepared emission records are those of the bytes
// it wrote: for a file the content scrub changed as for plain ones.
TEST_F(EmitHome, RecordedHashesAreThoseOfTheBytesWritten) {
  const std::string invisible = "zero\u200bwidth\n";
  Kit("skills/review/refs/b.md", invisible);
  auto rep = Emit(Request());
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  ASSERT_NE(ReadFile(claude + "/skills/review/refs/b.md"), invisible) << "the scrub changed nothing";
  auto hashes = framework::ReadNativeHashesFile(lifecycle, nullptr);
  ASSERT_TRUE(hashes.ok()) << hashes.error().Message();
  for (const char* rel : {"skills/review/SKILL.md", "skills/review/refs/a.md",
                          "skills/review/refs/b.md", "agents/helper.md", "commands/go.md",
                          "rules/style.md"}) {
    const std::string path = claude + "/" + rel;
    ASSERT_EQ(hashes->count(path), 1u) << rel;
    EXPECT_EQ(hashes->at(path), framework::HashBytes(ReadFile(path))) << rel;
  }
}

// What a prepared emission declares, before anything is written, is what
// its apply then writes: every native path (the hook runtime, the status
// line, the scripts and the content folders) and the bytes of every skill
// file, scrubbed or rewritten ones included, for kits of several shapes into
// the home, a project, a project whose path holds a blank, and a plugin
// (which declares no native path and writes none). Declaring writes nothing.
TEST_F(EmitHome, TheDeclarationIsWhatTheApplyWrites) {
  Kit("skills/review/refs/b.md", "zero\u200bwidth\n");
  Kit("skills/root/SKILL.md",
      "---\nname: root\n---\nRun ${CLAUDE_PLUGIN_ROOT}/scripts/tool.sh now.\n");
  Kit("skills/off/SKILL.md", "---\nname: off\n---\nOff.\n");
  Kit("skills/solo.md", "Solo.\n");
  Kit("scripts/tool.sh", "#!/bin/sh\necho tool\n");
  Kit("scripts/lib/run.cjs", "console.log('run')\n");
  const kitloader::ExportMap whole = exports;
  kitloader::ExportMap hooks = {{"hooks", whole.at("hooks")}};
  kitloader::ExportMap skills = {
      {"skills", List({Entry("skills/review/", "review"), Entry("skills/root/"),
                       Entry("skills/off/"), Entry("skills/solo.md")})}};
  kitloader::ExportMap agents = {{"agents", whole.at("agents")}};
  kitloader::ExportMap scripts = {{"scripts", List({Entry("scripts/")})},
                                  {"commands", whole.at("commands")}};
  enum class Scope { kHome, kProject, kBlankProject, kPlugin };
  struct Case {
    const char* name;
    const kitloader::ExportMap* exports;
    Scope scope;
  };
  const std::vector<Case> cases = {
      {"whole kit, home", &whole, Scope::kHome},
      {"whole kit, project", &whole, Scope::kProject},
      {"whole kit, project with a blank", &whole, Scope::kBlankProject},
      {"whole kit, plugin", &whole, Scope::kPlugin},
      {"hooks, home", &hooks, Scope::kHome},
      {"hooks, project", &hooks, Scope::kProject},
      {"skills, home", &skills, Scope::kHome},
      {"skills, project with a blank", &skills, Scope::kBlankProject},
      {"agents, project", &agents, Scope::kProject},
      {"scripts, home", &scripts, Scope::kHome},
      {"scripts, project with a blank", &scripts, Scope::kBlankProject},
  };
  zv::testing::TempDir tmps;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A home, product folder and project of its own for each case.
    const std::string base = tmps.Join("case " + std::to_string(n++));
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    claude = base + "/claude";
    ASSERT_EQ(::mkdir(claude.c_str(), 0700), 0);
    env_.Set("ZOLVANE_CLAUDE_HOME", claude);
    env_.Set("CLAUDE_CONFIG_DIR", claude);
    out = base + "/product/adapters/claude-code";
    const std::string tmp = base + "/tmp";
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    env_.Set("TMPDIR", tmp);
    exports = *c.exports;
    framework::EmitRequest req = Request();
    std::string root = claude;
    if (c.scope == Scope::kProject || c.scope == Scope::kBlankProject) {
      const std::string project = base + (c.scope == Scope::kProject ? "/proj" : "/my proj");
      req = ProjectRequest(project);
      root = project + "/.claude";
    } else if (c.scope == Scope::kPlugin) {
      req.Destination = runtimeinfo::Destination::kPluginProject;
      req.Global = false;
      req.SkipActivation = true;
      req.ProjectDir = base + "/proj";
      ASSERT_EQ(::mkdir(req.ProjectDir.c_str(), 0700), 0);
      req.OutDir = req.ProjectDir + "/.claude";
    }
    req.DisabledKeys = std::set<std::string>{"demo/skills/off"};

    const int runs = framework::EmitterRuns(kTarget);
    auto p = Prepare(req);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(framework::EmitterRuns(kTarget), runs);  // declaring runs no writer
    auto roots = p->OutputRoots();
    ASSERT_TRUE(roots.ok()) << roots.error().Message();
    auto projections = p->SkillProjections(ctx::Context::Background());
    ASSERT_TRUE(projections.ok()) << projections.error().Message();
    EXPECT_TRUE(Tree(tmp).empty());
    EXPECT_FALSE(PathExists(root + "/skills"));

    auto rep = p->Apply(ctx::Context::Background(), framework::ApplyOptions{});
    ASSERT_TRUE(rep.ok()) << rep.error().Message();
    EXPECT_EQ(framework::EmitterRuns(kTarget), runs + 1);
    // The kit's files are what it owns; settings.json, declared beside them
    // when the kit's hooks are merged there, is the user's file too, and so
    // is the project's settings.json a plugin registers its status line in.
    const std::vector<std::string> shared = p->SharedOutputFiles();
    const bool merged = c.exports == &hooks || c.exports == &whole;
    std::vector<std::string> want;
    if (c.scope == Scope::kPlugin && c.exports == &whole)
      want = {req.ProjectDir + "/.claude/settings.json"};
    else if (c.scope != Scope::kPlugin && merged)
      want = {root + "/settings.json"};
    EXPECT_EQ(shared, want);
    for (const std::string& s : shared) EXPECT_TRUE(PathExists(s)) << s;
    std::vector<std::string> owned;
    for (const std::string& r : *roots)
      if (std::find(shared.begin(), shared.end(), r) == shared.end()) owned.push_back(r);
    EXPECT_EQ(owned, rep->NativePaths);
    if (c.scope == Scope::kPlugin) {
      EXPECT_EQ(*roots, shared);
      EXPECT_TRUE(projections->empty());
      continue;
    }
    EXPECT_FALSE(roots->empty());
    // Every skill file on the disk is declared, with its bytes.
    std::map<std::string, std::string> declared, written;
    for (const framework::SkillProjection& sk : *projections) {
      EXPECT_EQ(sk.Root, root + "/skills");
      for (const framework::SkillProjectionFile& f : sk.Files) {
        const std::string rel = sk.Alias + "/" + f.Path;
        declared[rel] = f.SHA256 + " " + std::to_string(f.Size);
      }
    }
    for (auto& [rel, v] : Tree(root + "/skills")) {
      if (v.rfind("F ", 0) != 0 || rel.find('/') == std::string::npos) continue;
      const std::string bytes = ReadFile(root + "/skills/" + rel);
      written[rel] = framework::SHA256Hex(bytes) + " " + std::to_string(bytes.size());
    }
    EXPECT_EQ(declared, written);
    if (c.exports == &skills) {
      EXPECT_EQ(declared.count("root/SKILL.md"), 1u);
      EXPECT_EQ(declared.count("off/SKILL.md"), 0u);
      EXPECT_TRUE(PathExists(root + "/skills/solo.md"));
    }
    EXPECT_TRUE(Tree(tmp).empty());
  }
}

// A writer that writes a file the declaration does not name is refused, and
// the install is undone: here the kit grows a skill file between Prepare and
// Apply, so the writer's walk meets a file the plan never had.
TEST_F(EmitHome, AWriteTheDeclarationDoesNotNameIsRefused) {
  auto p = Prepare(Request());
  ASSERT_NE(p, nullptr);
  const auto before = State();
  Kit("skills/review/late.md", "Late.\n");
  auto rep = p->Apply(ctx::Context::Background(), framework::ApplyOptions{});
  ASSERT_FALSE(rep.ok());
  EXPECT_NE(rep.error().Message().find("skills/review/late.md"), std::string::npos)
      << rep.error().Message();
  EXPECT_NE(rep.error().Message().find("is not among the files this install declared"),
            std::string::npos)
      << rep.error().Message();
  EXPECT_EQ(State(), before);

  // Prepared again, the new file is declared and lands.
  auto again = Prepare(Request());
  ASSERT_NE(again, nullptr);
  auto ok = again->Apply(ctx::Context::Background(), framework::ApplyOptions{});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ReadFile(claude + "/skills/review/late.md"), "Late.\n");
}

TEST_F(EmitHome, ClassesWithoutNativeOutputAnswerNone) {
  auto req = Request();
  req.Destination = runtimeinfo::Destination::kPluginProject;
  req.Global = false;
  req.SkipActivation = true;
  req.OutDir = home_.home() + "/proj";
  auto p = Prepare(req);
  ASSERT_NE(p, nullptr);
  auto roots = p->OutputRoots();
  ASSERT_TRUE(roots.ok());
  EXPECT_TRUE(roots->empty());
  auto skills = p->SkillProjections(ctx::Context::Background());
  ASSERT_TRUE(skills.ok());
  EXPECT_TRUE(skills->empty());

  req.Destination = runtimeinfo::Destination::kBuild;
  auto b = Prepare(req);
  ASSERT_NE(b, nullptr);
  auto broots = b->OutputRoots();
  ASSERT_TRUE(broots.ok()) << broots.error().Message();
  ASSERT_FALSE(broots->empty());
  for (const auto& r : *broots) EXPECT_EQ(r.rfind(req.OutDir + "/zv-demo/", 0), 0u) << r;
}

TEST_F(EmitHome, RequestChecksComeFirst) {
  auto req = Request();
  auto bad = std::make_shared<kitloader::Kit>(*req.Kit);
  bad->Name = "Bad Name";
  req.Kit = bad;
  req.Source = nullptr;  // reading hooks would fail differently
  auto p = emitter.PrepareClaude(ctx::Context::Background(), req);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message().rfind("claude-code emitter: invalid kit name \"Bad Name\"", 0), 0u)
      << p.error().Message();

  req = Request();
  req.Kit = nullptr;
  EXPECT_EQ(emitter.PrepareClaude(ctx::Context::Background(), req).error().Message(),
            "claude-code emitter: kit is required");
  req = Request();
  req.Source = nullptr;
  EXPECT_EQ(emitter.PrepareClaude(ctx::Context::Background(), req).error().Message(),
            "claude-code emitter: source is required");
  EXPECT_EQ(emitter.Target(), "claude-code");
}

TEST_F(EmitHome, ForceReplacesTheLifecycleFolder) {
  ASSERT_TRUE(Emit(Request()).ok());
  WriteFile(lifecycle + "/stray.txt", "old");
  auto req = Request();
  req.Force = true;
  ASSERT_TRUE(Emit(req).ok());
  EXPECT_FALSE(PathExists(lifecycle + "/stray.txt"));
  EXPECT_TRUE(PathExists(lifecycle + "/.zolvane/native-skill-paths.json"));
}

TEST_F(EmitHome, BuildWritesThePluginTreeWithoutActivation) {
  std::string dir = home_.home() + "/build";
  auto req = Request();
  req.Destination = runtimeinfo::Destination::kBuild;
  req.Global = false;
  req.OutDir = dir;
  auto rep = Emit(req);
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  EXPECT_TRUE(PathExists(dir + "/zv-demo/.claude-plugin/plugin.json"));
  EXPECT_TRUE(PathExists(dir + "/zv-demo/skills/review/SKILL.md"));
  // Output styles are sidecars of a build, not content.
  EXPECT_TRUE(PathExists(dir + "/zv-demo/.zolvane/output-styles/terse.md"));
  EXPECT_FALSE(PathExists(dir + "/zv-demo/output-styles/terse.md"));
  EXPECT_TRUE(rep->NativePaths.empty());
  // The Claude home is not touched by a build.
  EXPECT_EQ(Tree(claude).size(), 1u);
}

TEST_F(EmitHome, PluginActivationRunsAtTheEndAndCommitsThroughActivation) {
  std::string proj = home_.home() + "/proj";
  ::mkdir(proj.c_str(), 0750);
  auto req = Request();
  req.Destination = runtimeinfo::Destination::kPluginProject;
  req.Global = false;
  req.OutDir = proj;
  req.ProjectDir = proj;
  // No claude program, and activation is required: the emission fails and
  // its plugin tree goes again.
  env_.Set("ZOLVANE_CLAUDE_BIN", home_.home() + "/no-such-claude");
  req.RequireActivation = true;
  auto rep = Emit(req);
  ASSERT_FALSE(rep.ok());
  EXPECT_NE(rep.error().Message().find("activation"), std::string::npos) << rep.error().Message();
  EXPECT_FALSE(PathExists(proj + "/zv-demo"));
  req.RequireActivation = false;

  std::vector<std::string> seen;
  SetActivateEmittedPlugin([&](const ctx::Context&, const std::string& name, bool user,
                               const PluginRootCheck& check, const PluginCommitStep& commit,
                               const framework::EmitRequest&) -> Result<std::string> {
    seen.push_back(name + (user ? " user" : " project"));
    ZV_TRY_STATUS(check());
    ZV_TRY_STATUS(commit());
    return std::string("activate by hand");
  });
  auto ok = Emit(req);
  SetActivateEmittedPlugin(nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(seen, std::vector<std::string>{"zv-demo project"});
  EXPECT_TRUE(PathExists(proj + "/zv-demo/.claude-plugin/plugin.json"));
  EXPECT_NE(std::find(ok->Warnings.begin(), ok->Warnings.end(), "activate by hand"),
            ok->Warnings.end());
}

}  // namespace
}  // namespace zv::claude_code

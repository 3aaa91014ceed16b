// Kits read from a kits directory by the kit loader, turned into the effective
// hook manifest through the kit model adapter.
#include "adapters/hookrefs/kitmodel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>

#include "support/testenv.h"

namespace zv::hookrefs {
namespace {

const ctx::Context kCtx = ctx::Context::Background();

// Both manifests put one handler under "Stop" with different commands. Merge drops a repeated
// handler under the same matcher, so equal commands would hide the child's half of the result.
const std::string kBaseManifest =
    R"({"description":"base","hooks":{"Stop":[{"hooks":[{"type":"command","command":"base"}]}]}})";
const std::string kTeamManifest =
    R"({"description":"team","hooks":{"Stop":[{"hooks":[{"type":"command","command":"team"}]}]}})";

class Kits {
 public:
  // The .keep file lies beside the kit folders and not in one, so root_ exists on disk before File
  // or Dir is called.
  Kits() : root_(dir_.Join("kits")) { zv::testing::WriteFile(root_ + "/.keep", ""); }
  Kits& File(const std::string& kit, const std::string& path, const std::string& data) {
    zv::testing::WriteFile(root_ + "/" + kit + "/" + path, data);
    return *this;
  }
  // Makes the path itself a folder, parents included. A test uses it to put a folder where the
  // loader expects a file.
  Kits& Dir(const std::string& kit, const std::string& path) {
    std::filesystem::create_directories(root_ + "/" + kit + "/" + path);
    return *this;
  }
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot stand in a
  // function that returns one. A failure is recorded and the result is null.
  std::shared_ptr<const kitsource::Source> Source() const {
    auto s = kitsource::NewLocalFS(root_);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? *s : nullptr;
  }

 private:
  // Must stay declared before root_: members are built in declaration order and root_ is computed
  // from dir_.
  zv::testing::TempDir dir_;
  std::string root_;
};

// A root kit "base" exporting hooks (and shipping its manifest when asked),
// and its child "team" with team_body and team_files.
void BaseAndTeam(Kits& k, bool base_manifest, const std::string& team_body,
                 const std::map<std::string, std::string>& team_files) {
  // The export names hooks/hooks.json whether or not the file is written, so base_manifest = false
  // gives a kit whose declared manifest is absent.
  k.File("base", "kit.yaml",
         "name: base\nversion: \"1\"\ndescription: base kit\nexports:\n"
         "  hooks:\n    - {name: manifest, path: hooks/hooks.json}\n");
  if (base_manifest) k.File("base", "hooks/hooks.json", kBaseManifest);
  // team_body is pasted after "extends" as it stands, so it must be empty or hold whole top-level
  // YAML sections.
  k.File("team", "kit.yaml",
         "name: team\nversion: \"2\"\ndescription: team kit\nextends: base\n" + team_body);
  for (const auto& [path, data] : team_files) k.File("team", path, data);
}

// A loader failure is handed back unchanged, so a caller sees either the loader's or the adapter's
// message.
Result<EffectiveManifest> Effective(const Kits& kits, const std::string& id) {
  auto source = kits.Source();
  auto kit = kitloader::Load(kCtx, *source, id, {kitloader::WithUserOverridesDir("")});
  if (!kit.ok()) return kit.error();
  return LoadEffectiveForKit(kCtx, *source, *kit);
}

// A null document gets a text of its own, so "no manifest" can be compared like any other expected
// string.
std::string Bytes(const DocumentPtr& d) { return d ? d->Bytes() : "<none>"; }

TEST(HookManifestFromKitModel, EffectiveManifestOfLoadedKits) {
  // The expected bytes come from Merge with the parent first; manifest_test.cpp pins the layout
  // Merge writes.
  auto merged = Merge({*Parse(kBaseManifest), *Parse(kTeamManifest)});
  ASSERT_TRUE(merged.ok()) << merged.error().Message();

  const std::string appendsNotify =
      "appends:\n  hooks:\n    - {name: notify, path: hooks/notify.sh}\n";
  // An override replaces the inherited list where an append extends it. With "hooks: []" the
  // base's manifest entry is gone, and the result is no manifest at all.
  const std::string onlyNotify =
      "overrides:\n  hooks:\n    - {name: notify, path: hooks/notify.sh}\n";
  // A non-empty want_err makes the case a refusal, and want is then not looked at.
  struct Case {
    std::string name;
    bool base_manifest;
    std::string team_body;
    std::map<std::string, std::string> team_files;
    std::string want;      // the manifest's bytes or "<none>"
    std::string want_err;  // or the refusal
  } cases[] = {
      {"both ship one: merged, parent first",
       true,
       appendsNotify,
       {{"hooks/hooks.json", kTeamManifest}, {"hooks/notify.sh", "#!/bin/sh\n"}},
       merged.value()->Bytes(),
       ""},
      {"only the parent ships one",
       true,
       appendsNotify,
       {{"hooks/notify.sh", "#!/bin/sh\n"}},
       kBaseManifest,
       ""},
      {"only the child ships one",
       false,
       onlyNotify,
       {{"hooks/hooks.json", kTeamManifest}, {"hooks/notify.sh", "#!/bin/sh\n"}},
       kTeamManifest,
       ""},
      {"exports no hooks: none, though files exist",
       true,
       "overrides:\n  hooks: []\n",
       {{"hooks/hooks.json", kTeamManifest}},
       "<none>",
       ""},
      {"entry points without any manifest",
       false,
       onlyNotify,
       {{"hooks/notify.sh", "#!/bin/sh\n"}},
       "",
       "hook manifest: kit \"team\" exports hook entrypoints requiring hooks/hooks.json but "
       "neither it nor its parent provides that regular file"},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case: the team manifest left by the first case would otherwise
    // turn "only the parent ships one" into a merge.
    Kits kits;
    BaseAndTeam(kits, c.base_manifest, c.team_body, c.team_files);
    auto got = Effective(kits, "team");
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want_err) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(Bytes(got->Document), c.want) << c.name;
    // Owners run child first, the reverse of the merge order, and name both kits even when just
    // one ships a manifest or none results.
    EXPECT_EQ(got->Owners, (std::vector<std::string>{"team", "base"})) << c.name;
  }
}

TEST(HookManifestFromKitModel, RootKitAndItsHooksExport) {
  Kits kits;
  BaseAndTeam(kits, true, "", {});
  auto source = kits.Source();
  auto kit = kitloader::Load(kCtx, *source, "base", {kitloader::WithUserOverridesDir("")});
  ASSERT_TRUE(kit.ok()) << kit.error().Message();
  auto ref = KitRefFromKit(*kit);
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  EXPECT_EQ(ref->Name, "base");
  EXPECT_EQ(ref->Extends, "");
  // The YAML list arrives as JSON with the same members, although the manifest file itself is not
  // read for this.
  EXPECT_EQ(json::Compact(ref->HooksExport), R"([{"name":"manifest","path":"hooks/hooks.json"}])");
  auto eff = LoadEffectiveForKit(kCtx, *source, *kit);
  ASSERT_TRUE(eff.ok()) << eff.error().Message();
  EXPECT_EQ(Bytes(eff->Document), kBaseManifest);
  EXPECT_EQ(eff->Owners, (std::vector<std::string>{"base"}));

  // A kit without a hooks export gives a null one; an unwritable number is refused.
  kitloader::Kit bare{"bare", "1", "", "", {}};
  EXPECT_TRUE(KitRefFromKit(bare)->HooksExport.is_null());
  // JSON has no literal for infinity, so the loader's value can hold it but the conversion must
  // fail. The kit is otherwise the one accepted just above.
  bare.Exports["hooks"] = kitloader::Value::Float(std::numeric_limits<double>::infinity());
  auto bad = KitRefFromKit(bare);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "hook manifest: kit \"bare\": the \"hooks\" export holds a number JSON cannot write: "
            "+Inf");
}

TEST(HookManifestFromKitModel, SourceAbilitiesCarryOver) {
  Kits kits;
  kits.Dir("k", "hooks/hooks.json")
      .File("k", "hooks/a/x.sh", "x")
      .File("k", "hooks/a-b/y.sh", "y")
      .File("k", "hooks/z.sh", "z");
  auto source = kits.Source();
  auto adapted = AdaptKitSource(*source);

  // The manifest path is a folder: the local source's file-type check refuses it.
  auto own = LoadOptional(kCtx, *adapted, "k");
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error().Message(), "hooks/hooks.json in kit \"k\" is not a regular file");

  // Walking is an optional interface that a caller discovers by this cast, so the view must
  // implement it when the source can walk.
  const auto* walker = dynamic_cast<const DirWalker*>(adapted.get());
  ASSERT_NE(walker, nullptr);
  std::vector<std::string> seen;
  Status s = walker->WalkDir(kCtx, "k", "hooks/", [&](const std::string& p) {
    seen.push_back(p);
    return Status();
  });
  // A Status is true when it holds an error, the reverse of ok() on a Result.
  ASSERT_FALSE(s) << s.Message();
  // Order is by whole path: '-' sorts before '/', so "hooks/a-b/y.sh" precedes "hooks/a/x.sh"
  // although folder "a" sorts before "a-b". The empty folder hooks/hooks.json is not visited.
  EXPECT_EQ(seen, (std::vector<std::string>{"hooks/a-b/y.sh", "hooks/a/x.sh", "hooks/z.sh"}));
  // A visit's failure ends the walk, unchanged.
  int visits = 0;
  // The folder is given without its trailing slash here and with it above; both forms work.
  Status stop = walker->WalkDir(kCtx, "k", "hooks", [&](const std::string&) {
    ++visits;
    return Error::New("stop here");
  });
  EXPECT_EQ(stop.Message(), "stop here");
  EXPECT_EQ(visits, 1);

  auto read = adapted->Read(kCtx, "k", "hooks/z.sh");
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(*read, "z");
  // The path leads back to the file just read, so the refusal is due to the ".." and not to a
  // missing file.
  EXPECT_FALSE(adapted->Read(kCtx, "k", "../k/hooks/z.sh").ok());
}

// A source with none of the optional abilities gives a view without them.
class PlainSource : public kitsource::Source {
 public:
  // Answering false for every path is what makes LoadOptional below report an absent manifest.
  Result<bool> Exists(const ctx::Context&, const kitsource::KitID&,
                      std::string_view) const override {
    return false;
  }
  Result<std::vector<kitsource::KitID>> List(const ctx::Context&) const override {
    return std::vector<kitsource::KitID>{};
  }
  Result<std::string> Read(const ctx::Context&, const kitsource::KitID&,
                           std::string_view) const override {
    return std::string();
  }
};

TEST(HookManifestFromKitModel, NoAbilitiesWhenTheSourceHasNone) {
  PlainSource plain;
  auto adapted = AdaptKitSource(plain);
  // The view must lack the interfaces altogether, because callers decide by the cast and not by a
  // failing call.
  EXPECT_EQ(dynamic_cast<const DirWalker*>(adapted.get()), nullptr);
  EXPECT_EQ(dynamic_cast<const RegularFileChecker*>(adapted.get()), nullptr);
  auto missing = LoadOptional(kCtx, *adapted, "k");
  ASSERT_TRUE(missing.ok());
  // An absent manifest is a success with Found unset, even when no file-type check is available.
  EXPECT_FALSE(missing->Found);
}

}  // namespace
}  // namespace zv::hookrefs

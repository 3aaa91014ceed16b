/*
 * Tests the shared frame for asset commands at two levels. The view models are rendered directly
 * to plain text and JSON, and the command builders are run through a real command tree over a fake
 * service. RunLeaf passes arguments through flag parsing to that service, which records what it
 * received, and returns the error and both output streams. Together they fix the output text, the
 * arguments handed on and the exit codes.
 */
#include "kits/kitassets/kitassets.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/render/envelope.h"
#include "commands/assetframe/builders.h"
#include "commands/assetframe/views.h"

namespace zv::assetframe {
namespace {

// ToPlain returns an error, which converts to true when set, so EXPECT_FALSE means the rendering
// succeeded.
std::string Plain(const render::ViewModel& vm) {
  io::StringWriter w;
  EXPECT_FALSE(vm.ToPlain(w));
  return w.str();
}

// Takes the data part out of the JSON envelope as a copy, since the envelope itself ends with this
// function.
json::Value Data(const render::ViewModel& vm) {
  auto v = vm.ToJSON();
  EXPECT_TRUE(v.ok());
  return *v->Get("data");
}

TEST(ResultViewsTest, InstallAndRemove) {
  EXPECT_EQ(Plain(InstallResultVM({"torvik", "planner"}, {1, false})),
            "[OK] installed torvik/planner  -  1 files\n");
  EXPECT_EQ(Plain(InstallResultVM({"torvik", "planner"}, {3, true})),
            "[OK] installed torvik/planner  -  3 files (runtime env ready)\n");
  EXPECT_EQ(render::EncodeCompact(Data(InstallResultVM({"torvik", "planner"}, {3, true}))),
            "{\"asset\":\"planner\",\"env_installed\":true,\"files_written\":3,\"kit\":\"torvik\","
            "\"ref\":\"torvik/"
            "planner\",\"success\":true}\n");
  // A path and a note in the report each add an indented line below the summary; when both are
  // empty, as above, the summary stands alone.
  kitassets::InstallReport copied{1, false, "/p/torvik/agents/planner.md", "no runtime loads it"};
  EXPECT_EQ(Plain(InstallResultVM({"torvik", "planner"}, copied)),
            "[OK] installed torvik/planner  -  1 files\n    wrote /p/torvik/agents/planner.md\n"
            "    no runtime loads it\n");
  EXPECT_EQ(Plain(RemoveResultVM({{"torvik", "planner"}, true})),
            "[i] torvik/planner  -  nothing to remove\n");
  EXPECT_EQ(Plain(RemoveResultVM({{"torvik", "planner"}, false})), "[OK] removed torvik/planner\n");
  // The JSON carries both flags, and they are opposites: nothing to remove gives not_installed
  // true and removed false.
  EXPECT_EQ(render::EncodeCompact(Data(RemoveResultVM({{"torvik", "planner"}, true}))),
            "{\"asset\":\"planner\",\"kit\":\"torvik\",\"not_installed\":true,\"ref\":\"torvik/"
            "planner\",\"removed\":"
            "false}\n");
}

// The smallest item used with the slice view and the builders: a reference, detail lines and a
// JSON form. It has no table row of its own, which is what brings in the fallback tested below.
struct Item {
  std::string kit, name;
  kitassets::Ref Ref() const { return {kit, name}; }
  std::vector<std::string> DetailLines() const { return {"ref: " + kit + "/" + name, "more"}; }
  json::Value JSONValue() const { return json::Object{{"name", name}}; }
};

TEST(SliceViewTest, EmptyListIsOnlyTheEmptyStateAndJSONHoldsAnArray) {
  AssetSliceVM<Item> vm({}, "No skills installed.", "skills");
  const std::string text = Plain(vm);
  EXPECT_NE(text.find("No skills installed."), std::string::npos);
  EXPECT_NE(text.find("Install a kit to populate this list."), std::string::npos);
  // No column heading may appear over an empty list.
  EXPECT_EQ(text.find("NAME"), std::string::npos);
  EXPECT_EQ(render::EncodeCompact(Data(vm)), "{\"skills\":[]}\n");
  // Items without their own row fall back to one made from the reference.
  AssetSliceVM<Item> one({{"torvik", "planner"}}, "", "");
  // The empty title noun falls back to "Items" in the text and "items" as the JSON key.
  const std::string t = Plain(one);
  EXPECT_NE(t.find("Items"), std::string::npos);
  EXPECT_NE(t.find("torvik/planner"), std::string::npos);
  EXPECT_EQ(render::EncodeCompact(Data(one)), "{\"items\":[{\"name\":\"planner\"}]}\n");
}

// A service that records what the commands hand it.
class FakeService : public kitassets::Service<Item> {
 public:
  kitassets::Filter lastFilter;
  kitassets::InstallOptions lastOpts;
  std::vector<std::string> calls;
  // Finds nothing, so a list command can succeed without any row to print.
  Result<std::vector<Item>> List(const ctx::Context&, const kitassets::Filter& f) override {
    lastFilter = f;
    calls.push_back("list");
    return std::vector<Item>{};
  }
  Result<Item> Show(const ctx::Context&, const kitassets::Ref& r) override {
    calls.push_back("show " + r.String());
    // Wraps the not-found sentinel, which is what the command later maps to exit code 5.
    return Errorf("{}: {}", kitassets::ErrNotFound(), r.String());
  }
  Result<std::pair<Item, kitassets::InstallReport>> Install(const ctx::Context&, const kitassets::Ref& r,
                                                 const kitassets::InstallOptions& o) override {
    lastOpts = o;
    calls.push_back("install " + r.String());
    return std::make_pair(Item{r.Kit, r.Asset}, kitassets::InstallReport{2, false});
  }
  Result<kitassets::RemoveResult> Remove(const ctx::Context&, const kitassets::Ref& r) override {
    // Reports that nothing was installed and adds no entry to calls, so tests of remove have to
    // look at the output.
    return kitassets::RemoveResult{r, true};
  }
  Result<std::vector<Item>> Search(const ctx::Context&, std::string_view q) override {
    calls.push_back("search " + std::string(q));
    return std::vector<Item>{};
  }
};

struct Ran {
  Error err;
  std::string out, errText;
};

// Hangs the command under a fresh root, so the first argument has to be the command's own name.
// The JSON output state is reset first because it outlasts the tree of an earlier run.
Ran RunLeaf(std::unique_ptr<cmdtree::Command> leaf, std::vector<std::string> args) {
  render::ResetJSONOutputState();
  auto root = std::make_unique<cmdtree::Command>("zv");
  root->AddCommand(std::move(leaf));
  io::StringWriter out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  root->SetArgs(std::move(args));
  Ran r;
  r.err = root->ExecuteC().err;
  r.out = out.str();
  r.errText = err.str();
  return r;
}

const kitassets::CommandSpec kSpec{"skill", "a", "skills", "skills", "torvik/planner", "browser"};

// Tags may be repeated or joined by commas, so "a" and "b,c" arrive as three. The kit filter goes
// through as typed, "zvt", while install expands the same prefix in a reference to torvik. The
// extra argument of list is accepted.
TEST(BuildersTest, FlagsAndArgumentsReachTheService) {
  auto svc = std::make_shared<FakeService>();
  Ran r = RunLeaf(BuildListCmd<Item>(svc, kSpec),
                  {"list", "--kit", "zvt", "--tag", "a", "--tag", "b,c", "extra"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(svc->lastFilter.Kit, "zvt");
  EXPECT_EQ(svc->lastFilter.Tags, (std::vector<std::string>{"a", "b", "c"}));

  // Separate words are joined with one space into a single query.
  r = RunLeaf(BuildSearchCmd<Item>(svc, kSpec), {"search", "code", "review"});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(svc->calls.back(), "search code review");
  EXPECT_NE(r.out.find("No skills match \"code review\"."), std::string::npos) << r.out;

  r = RunLeaf(BuildInstallCmd<Item>(svc, kSpec), {"install", "zvt:planner", "--yes", "--force"});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(svc->calls.back(), "install torvik/planner");
  EXPECT_TRUE(svc->lastOpts.Yes);
  EXPECT_TRUE(svc->lastOpts.Force);
  // The install before this one left Yes true, so false here proves that new options arrived.
  r = RunLeaf(BuildInstallCmd<Item>(svc, kSpec), {"install", "torvik/planner", "--json"});
  EXPECT_FALSE(svc->lastOpts.Yes);  // --json alone does not say yes

  r = RunLeaf(BuildRemoveCmd(svc, kSpec), {"remove", "torvik/planner", "--json"});
  ASSERT_FALSE(r.err);
  EXPECT_NE(r.out.find("\"not_installed\": true"), std::string::npos) << r.out;
}

TEST(BuildersTest, FailuresCarryTheirExitCodes) {
  auto svc = std::make_shared<FakeService>();
  const size_t before = svc->calls.size();
  // A capital letter makes the reference invalid, which is a usage error and gives 2.
  Ran r = RunLeaf(BuildShowCmd<Item>(svc, kSpec), {"show", "torvik/Planner"});
  EXPECT_EQ(errors::ExitCodeFor(r.err), 2);
  EXPECT_EQ(svc->calls.size(), before);  // never reaches the service

  r = RunLeaf(BuildShowCmd<Item>(svc, kSpec), {"show", "torvik/planner", "--json"});
  EXPECT_EQ(errors::ExitCodeFor(r.err), 5);
  // The failure envelope goes to the error stream, leaving standard output empty for scripts.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.errText.find("\"error_code\":\"not_found\""), std::string::npos) << r.errText;

  // The query is blank once trimmed, so it counts as missing.
  r = RunLeaf(BuildSearchCmd<Item>(svc, kSpec), {"search", "   "});
  EXPECT_EQ(errors::ExitCodeFor(r.err), 2);
  EXPECT_EQ(r.err.Message(), "search: query is required");

  // This service answers with the error it was built with. That error wraps no known sentinel, so
  // the exit code is the general 1.
  auto down = std::make_shared<kitassets::UnavailableService<Item>>(
      Error::New("skills: cannot determine the plugin root: x"));
  r = RunLeaf(BuildListCmd<Item>(down, kSpec), {"list", "--json"});
  EXPECT_EQ(errors::ExitCodeFor(r.err), 1);
  EXPECT_NE(r.errText.find("cannot determine the plugin root"), std::string::npos);
}

}  // namespace
}  // namespace zv::assetframe

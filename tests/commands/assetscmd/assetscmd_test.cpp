/*
 * Tests the asset commands from the reference a user types to the text, JSON and exit code that
 * come back. ParseRef turns the typed text into a kit and an asset name, and its refusals and the
 * service's sentinels decide the exit codes. The views are rendered on their own, while the built
 * commands run in a real command tree over a fake service that records what reaches it. The
 * command tests rely on the same parsing, so a change to the reference rules shows up in both
 * places.
 */
#include "commands/assetscmd/assetscmd.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/render/envelope.h"
#include "commands/assetscmd/builders.h"
#include "commands/assetscmd/views.h"

namespace zv::assetscmd {
namespace {

// Spaces around the whole text and around the slash are dropped. A known prefix stands for a kit:
// zvt for torvik, zvc for velcana and zv for core. Digits may start a name, and dots, underscores
// and dashes may stand inside it, even doubled.
TEST(ParseRefTest, AcceptsAndExpands) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"torvik/planner", "torvik/planner"},
      {" torvik / planner ", "torvik/planner"},
      {"zvt:planner", "torvik/planner"},
      {"zvc:launch", "velcana/launch"},
      {"zv:planner", "core/planner"},
      {"007/1.2_x--y", "007/1.2_x--y"},
      {"a/b..c", "a/b..c"},
  };
  for (const auto& [in, want] : cases) {
    auto r = ParseRef(in);
    ASSERT_TRUE(r.ok()) << in << ": " << r.error().Message();
    EXPECT_EQ(r->String(), want) << in;
  }
}

// The error quotes the text after trimming and prefix expansion, not as typed. So "zvt:a/b"
// becomes "torvik/a/b", which is then refused for its second slash, while the unknown prefix in
// "xyz:planner" stays as it is. A space inside a name, a leading dot, a capital letter and an
// empty part are refused as well.
TEST(ParseRefTest, RefusalsQuoteTheNormalisedText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"xyz:planner", "\"xyz:planner\""},
      {":planner", "\":planner\""},
      {"zvt:a/b", "\"torvik/a/b\""},
      {" torvik/Planner", "\"torvik/Planner\""},
      {"torvik/", "\"torvik/\""},
      {"tor vik/planner", "\"tor vik/planner\""},
      {"torvik/.planner", "\"torvik/.planner\""},
      {"torvik/planner/extra", "\"torvik/planner/extra\""},
      {"", "\"\""},
  };
  for (const auto& [in, quoted] : cases) {
    auto r = ParseRef(in);
    ASSERT_FALSE(r.ok()) << in;
    // Callers recognise the failure by its sentinel, so the quoted detail must be added by
    // wrapping, not by making a new error.
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidRef())) << in;
    EXPECT_EQ(r.error().Message(), ErrInvalidRef().Message() + ": " + quoted);
    EXPECT_EQ(ExitCodeForError(r.error()), 2) << in;
  }
}

// Codes are found through any number of wrappers: 5 for not found and 6 for already installed,
// while an error without a sentinel gives 1.
TEST(ExitCodeTest, SentinelsThroughWrapping) {
  const Error notFound = Errorf("{}: {}", ErrNotFound(), "torvik/planner");
  EXPECT_EQ(notFound.Message(), "asset not found: torvik/planner");
  EXPECT_EQ(ExitCodeForError(notFound), 5);
  EXPECT_EQ(ExitCodeForError(errors::Wrap(notFound, "outer")), 5);
  EXPECT_EQ(ExitCodeForError(Errorf("{}: x (re-run with --force)", ErrAlreadyInstalled())), 6);
  EXPECT_EQ(ExitCodeForError(Error::New("disk full")), 1);
  // A code without a cause still needs a message, so it falls back to the number itself.
  const Error bare = CommandError(5, Error());
  EXPECT_EQ(bare.Message(), "exit 5");
  EXPECT_EQ(errors::ExitCode(bare), 5);
}

// An error from ToPlain would convert to true, so the check fails if rendering did not finish.
std::string Plain(const render::ViewModel& vm) {
  io::StringWriter w;
  EXPECT_FALSE(vm.ToPlain(w));
  return w.str();
}

// Returns a copy of the envelope's data part, because the envelope is gone once this function
// returns.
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
  // The third and fourth fields, the written path and a note, become indented lines under the
  // summary.
  InstallReport copied{1, false, "/p/torvik/agents/planner.md", "no runtime loads it"};
  EXPECT_EQ(Plain(InstallResultVM({"torvik", "planner"}, copied)),
            "[OK] installed torvik/planner  -  1 files\n    wrote /p/torvik/agents/planner.md\n"
            "    no runtime loads it\n");
  EXPECT_EQ(Plain(RemoveResultVM({{"torvik", "planner"}, true})),
            "[i] torvik/planner  -  nothing to remove\n");
  EXPECT_EQ(Plain(RemoveResultVM({{"torvik", "planner"}, false})), "[OK] removed torvik/planner\n");
  // The same flag is reported twice with opposite sense: not_installed true goes with removed
  // false.
  EXPECT_EQ(render::EncodeCompact(Data(RemoveResultVM({{"torvik", "planner"}, true}))),
            "{\"asset\":\"planner\",\"kit\":\"torvik\",\"not_installed\":true,\"ref\":\"torvik/"
            "planner\",\"removed\":"
            "false}\n");
}

// Offers what the slice view and the builders use here, but no row method, so the view has to make
// a row from the reference.
struct Item {
  std::string kit, name;
  // The return type is qualified because the method's own name, Ref, hides the type of that name
  // inside the struct.
  assetscmd::Ref Ref() const { return {kit, name}; }
  std::vector<std::string> DetailLines() const { return {"ref: " + kit + "/" + name, "more"}; }
  json::Value JSONValue() const { return json::Object{{"name", name}}; }
};

TEST(SliceViewTest, EmptyListIsOnlyTheEmptyStateAndJSONHoldsAnArray) {
  AssetSliceVM<Item> vm({}, "No skills installed.", "skills");
  const std::string text = Plain(vm);
  EXPECT_NE(text.find("No skills installed."), std::string::npos);
  EXPECT_NE(text.find("Install a kit to populate this list."), std::string::npos);
  // An empty list shows the message and the hint without a table heading.
  EXPECT_EQ(text.find("NAME"), std::string::npos);
  EXPECT_EQ(render::EncodeCompact(Data(vm)), "{\"skills\":[]}\n");
  // Items without their own row fall back to one made from the reference.
  AssetSliceVM<Item> one({{"torvik", "planner"}}, "", "");
  // With no noun given, the title becomes "Items" and the JSON key "items".
  const std::string t = Plain(one);
  EXPECT_NE(t.find("Items"), std::string::npos);
  EXPECT_NE(t.find("torvik/planner"), std::string::npos);
  EXPECT_EQ(render::EncodeCompact(Data(one)), "{\"items\":[{\"name\":\"planner\"}]}\n");
}

// A service that records what the commands hand it.
class FakeService : public Service<Item> {
 public:
  // Holds the values from the latest call only, so a test has to check them before it runs the
  // next command of that kind.
  Filter lastFilter;
  InstallOptions lastOpts;
  std::vector<std::string> calls;
  // The empty result is enough here, since the tests look at the filter and not at rows.
  Result<std::vector<Item>> List(const ctx::Context&, const Filter& f) override {
    lastFilter = f;
    calls.push_back("list");
    return std::vector<Item>{};
  }
  Result<Item> Show(const ctx::Context&, const Ref& r) override {
    calls.push_back("show " + r.String());
    // The reference follows the wrapped sentinel, so the error keeps its exit code 5 and still
    // names the asset.
    return Errorf("{}: {}", ErrNotFound(), r.String());
  }
  Result<std::pair<Item, InstallReport>> Install(const ctx::Context&, const Ref& r,
                                                 const InstallOptions& o) override {
    lastOpts = o;
    calls.push_back("install " + r.String());
    // Echoes the parsed reference back as the item, with a fixed count of two files.
    return std::make_pair(Item{r.Kit, r.Asset}, InstallReport{2, false});
  }
  Result<RemoveResult> Remove(const ctx::Context&, const Ref& r) override {
    // Answers that nothing was installed and leaves calls alone; a remove shows up in the output,
    // not in the record.
    return RemoveResult{r, true};
  }
  // Copies the query into calls, because the string_view may not outlive the call.
  Result<std::vector<Item>> Search(const ctx::Context&, std::string_view q) override {
    calls.push_back("search " + std::string(q));
    return std::vector<Item>{};
  }
};

struct Ran {
  Error err;
  std::string out, errText;
};

// Puts the command under a new root named zv, so args begins with the command's own name.
// Resetting the JSON output state first keeps a --json run from affecting the next one.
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

const CommandSpec kSpec{"skill", "a", "skills", "skills", "torvik/planner", "browser"};

TEST(BuildersTest, FlagsAndArgumentsReachTheService) {
  auto svc = std::make_shared<FakeService>();
  Ran r = RunLeaf(BuildListCmd<Item>(svc, kSpec),
                  {"list", "--kit", "zvt", "--tag", "a", "--tag", "b,c", "extra"});
  ASSERT_FALSE(r.err) << r.err.Message();
  // The filter keeps the short form as typed; expansion belongs to references, as the install
  // below shows.
  EXPECT_EQ(svc->lastFilter.Kit, "zvt");
  // Two --tag flags, one with a comma, give three tags in the order typed.
  EXPECT_EQ(svc->lastFilter.Tags, (std::vector<std::string>{"a", "b", "c"}));

  r = RunLeaf(BuildSearchCmd<Item>(svc, kSpec), {"search", "code", "review"});
  ASSERT_FALSE(r.err);
  // The service gets one string, with the words joined by a space.
  EXPECT_EQ(svc->calls.back(), "search code review");
  EXPECT_NE(r.out.find("No skills match \"code review\"."), std::string::npos) << r.out;

  r = RunLeaf(BuildInstallCmd<Item>(svc, kSpec), {"install", "zvt:planner", "--yes", "--force"});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(svc->calls.back(), "install torvik/planner");
  EXPECT_TRUE(svc->lastOpts.Yes);
  EXPECT_TRUE(svc->lastOpts.Force);
  r = RunLeaf(BuildInstallCmd<Item>(svc, kSpec), {"install", "torvik/planner", "--json"});
  // Yes was true after the previous install, so this also shows that the options were replaced.
  EXPECT_FALSE(svc->lastOpts.Yes);  // --json alone does not say yes

  r = RunLeaf(BuildRemoveCmd(svc, kSpec), {"remove", "torvik/planner", "--json"});
  ASSERT_FALSE(r.err);
  EXPECT_NE(r.out.find("\"not_installed\": true"), std::string::npos) << r.out;
}

TEST(BuildersTest, FailuresCarryTheirExitCodes) {
  auto svc = std::make_shared<FakeService>();
  const size_t before = svc->calls.size();
  // The capital P fails in ParseRef, so the usage code 2 comes back before any call is recorded.
  Ran r = RunLeaf(BuildShowCmd<Item>(svc, kSpec), {"show", "torvik/Planner"});
  EXPECT_EQ(errors::ExitCodeFor(r.err), 2);
  EXPECT_EQ(svc->calls.size(), before);  // never reaches the service

  r = RunLeaf(BuildShowCmd<Item>(svc, kSpec), {"show", "torvik/planner", "--json"});
  EXPECT_EQ(errors::ExitCodeFor(r.err), 5);
  // Even with --json the failure is written to the error stream, so standard output holds no
  // partial document.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.errText.find("\"error_code\":\"not_found\""), std::string::npos) << r.errText;

  // Three spaces trim to nothing, and the command refuses the query itself with a usage error.
  r = RunLeaf(BuildSearchCmd<Item>(svc, kSpec), {"search", "   "});
  EXPECT_EQ(errors::ExitCodeFor(r.err), 2);
  EXPECT_EQ(r.err.Message(), "search: query is required");

  // Stands in for a service that could not be set up: the list command still runs and passes on
  // the stored error, which has no sentinel and so gives 1.
  auto down = std::make_shared<UnavailableService<Item>>(
      Error::New("skills: cannot determine the plugin root: x"));
  r = RunLeaf(BuildListCmd<Item>(down, kSpec), {"list", "--json"});
  EXPECT_EQ(errors::ExitCodeFor(r.err), 1);
  EXPECT_NE(r.errText.find("cannot determine the plugin root"), std::string::npos);
}

}  // namespace
}  // namespace zv::assetscmd

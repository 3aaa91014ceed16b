// The desktop window showing the dashboard's page under a virtual X server
// on a private session bus: the screens read and write through the bridge,
// scripted by a steps file, with screenshots kept in the build tree's
// artifacts/window-screens.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/json/json.h"
#include "support/spawned_zv.h"
#include "support/testenv.h"

namespace zv::testing {
namespace {

// Runs the desktop executable under xvfb-run with a JSON array of scripted steps and checks the
// JSON document it prints to standard error. The steps travel in a file named by
// ZOLVANE_GUI_DRIVE, and the answer comes back on one ZV_GUI_DRIVE= line. DriveWindow makes that
// round trip, Step builds the entries, and ValueAt reads a result by its position in the array, so
// adding or removing a step shifts the indexes used in the expectations. The fixture skips its
// tests when the window's executable or xvfb-run cannot be run.
std::string Beside(const std::string& name) {
  return (std::filesystem::path(ZvBinary()).parent_path() / name).string();
}

// The steps' results and the run's error, or the test fails with the
// window's output.
json::Value DriveWindow(const ScopedHome& home, const std::string& kits, const json::Array& steps) {
  // The child reads the steps file from this directory, so it stays in scope until RunZv has
  // returned.
  TempDir work;
  WriteFile(work.Join("steps.json"), json::Compact(json::Value(steps)));
  RunOptions opts;
  opts.program = "/usr/bin/xvfb-run";
  opts.timeout_seconds = 180;
  opts.env = {{"ZOLVANE_GUI_DRIVE", work.Join("steps.json")},
              {"ZOLVANE_KITS_DIR", kits},
              {"XDG_CACHE_HOME", home.home() + "/cache"}};
  // GTK may choose a Wayland session over X, which would put the window on a real desktop instead
  // of the virtual screen.
  opts.unset = {"WAYLAND_DISPLAY"};
  // -a picks a free display number, so runs side by side do not collide. The screen settings after
  // -s are one argument, which xvfb-run hands on to the X server.
  std::vector<std::string> args = {"-a", "-s", "-screen 0 1600x1000x24"};
  // The window's own bus, so nothing reaches a desktop session.
  if (::access("/usr/bin/dbus-run-session", X_OK) == 0) {
    args.insert(args.end(), {"/usr/bin/dbus-run-session", "--"});
  }
  // The executable goes in last because everything before it is a chain of wrappers, each starting
  // the command that follows its own options.
  args.insert(args.end(), {Beside("zv-gui"), "gui"});
  RunResult r = RunZv(home.home(), args, opts);
  // The function returns a value, so a fatal ASSERT cannot be used here. A bad exit code is
  // recorded and the output is still searched for the drive line.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  // The dot does not match a newline, so the group holds the rest of that one line. The closing
  // newline is required, so a line cut off midway counts as missing.
  if (!std::regex_search(r.err, m, std::regex("ZV_GUI_DRIVE=(.*)\n"))) {
    ADD_FAILURE() << "no drive line\n" << r.err;
    return json::Value();
  }
  auto doc = json::Decode(m[1].str());
  if (!doc.ok()) {
    ADD_FAILURE() << m[1].str();
    return json::Value();
  }
  return *doc;
}

// Turns pairs into one JSON object, so {{"go", "/projects"}} becomes {"go":"/projects"}.
json::Value Step(std::initializer_list<std::pair<const std::string, json::Value>> kv) {
  json::Object o;
  for (const auto& [k, v] : kv) o.Set(k, v);
  return json::Value(std::move(o));
}

// The value of the step at index, as compact JSON.
std::string ValueAt(const json::Value& doc, size_t index) {
  const json::Value* steps = doc.Get("steps");
  // A run that stopped early has fewer results, and the caller's comparison then fails on ""
  // instead of reading past the end. A step whose value is an empty JSON string gives two quote
  // characters, so the two cases stay distinct.
  if (steps == nullptr || !steps->is_array() || steps->as_array().size() <= index) return "";
  const json::Value* v = steps->as_array()[index].Get("value");
  return v == nullptr ? "" : json::Compact(*v);
}

class WindowPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(Beside("zv-gui").c_str(), X_OK) != 0) GTEST_SKIP() << "zv-gui is not built (no WebKitGTK)";
    if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
  }
};

TEST_F(WindowPage, KitsShowTheirVersionsAndAProjectAddedInTheWindowIsRegistered) {
  ScopedHome home;
  TempDir fixture;
  const std::string kits = fixture.Join("kits");
  WriteFile(kits + "/core/kit.yaml", "name: core\nversion: 1.0.0\ndescription: c\n");
  WriteFile(kits + "/alpha/kit.yaml", "name: alpha\nversion: 2.3.1\ndescription: Alpha kit\n");
  WriteFile(kits + "/beta/kit.yaml", "name: beta\nversion: 0.4.0\ndescription: Beta kit\n");
  const std::string project = fixture.Join("demo-project");
  std::filesystem::create_directories(project);
  const std::string shots = Beside("artifacts/window-screens");
  std::filesystem::create_directories(shots);
  // The screenshot directory outlives a run, so an old picture left in place would satisfy the
  // checks at the end even if this run took none.
  for (const char* f : {"kits.png", "projects.png", "activity.png"}) {
    std::filesystem::remove(shots + "/" + f);
  }

  // Setting value from a script fires no input event, so one is dispatched by hand for the page to
  // notice the text. The pauses give the page time to react before the next element is looked up,
  // and Quote turns the path into a valid script string.
  const std::string add =
      "const i = document.querySelector('input[aria-label=\"Project folder\"]');"
      "i.value = " + json::Quote(project) + ";"
      "i.dispatchEvent(new Event('input', {bubbles: true}));"
      "await new Promise(r => setTimeout(r, 50));"
      "document.querySelector('[data-action=add-project] button').click();"
      "await new Promise(r => setTimeout(r, 50));"
      "document.querySelector('dialog button.confirm').click();"
      "return true;";
  // Results are read by zero-based position with the waits and shots counted too: 1 is the boot
  // check, 4 the kits table, 10 the outcome of adding the project and 14 the activity state. The
  // waits on the add action and on the activity screen also accept failure, so a failure shows up
  // in the value read next rather than as a timeout.
  json::Array steps = {
      Step({{"wait", "body[data-ready]"}}),
      // 0: a placeholder bundle has no screens to check.
      Step({{"eval", "const m = document.querySelector('meta[name=zv-bundle]');"
                     "return [m ? m.content : '', document.body.dataset.ready, window.location.href];"}}),
      // The sidebar moves within the page: no load, the page's state kept.
      Step({{"eval", "window.__kept = 1; document.querySelector('nav#nav a[data-id=kits]').click(); return true;"}}),
      Step({{"wait", "[data-screen=kits][data-state=ready]"}}),
      Step({{"eval", "return [location.href, window.__kept === 1, Array.from("
                     "document.querySelectorAll('[data-table=kits] tbody tr'),"
                     " r => Array.from(r.cells, c => c.innerText).slice(0, 3))];"}}),
      Step({{"shot", shots + "/kits.png"}}),
      Step({{"go", "/projects"}}),
      Step({{"wait", "[data-screen=projects][data-state=ready] [data-form=add-project]"}}),
      Step({{"eval", add}}),
      Step({{"wait", "[data-action=add-project][data-phase=done], [data-action=add-project][data-phase=failed]"}}),
      Step({{"eval", "await new Promise(r => setTimeout(r, 300));"
                     "return [document.querySelector('[data-action=add-project]').dataset.phase,"
                     " document.querySelector('[data-action=add-project] .action-note').innerText,"
                     " document.querySelector('#screen').innerText.includes('demo-project')];"}}),
      Step({{"shot", shots + "/projects.png"}}),
      Step({{"go", "/activity"}}),
      Step({{"wait", "[data-screen=activity][data-state=ready], [data-screen=activity][data-state=error]"}}),
      Step({{"eval", "return document.querySelector('#screen').dataset.state;"}}),
      Step({{"shot", shots + "/activity.png"}}),
  };
  json::Value doc = DriveWindow(home, kits, steps);
  // Read before the error is checked, because the placeholder page lacks the screens that later
  // steps wait for and the run must then be skipped, not failed.
  const std::string boot = ValueAt(doc, 1);
  if (boot.find("\"placeholder\"") != std::string::npos) GTEST_SKIP() << "zv-gui carries the placeholder page";
  ASSERT_EQ(doc.GetString("error"), "") << json::Compact(doc);
  // The script reads the middle value from a data attribute, which is text, so it is compared as a
  // quoted string and not as a number.
  EXPECT_EQ(boot, R"(["","36","zv://app/"])");
  // The kits, read through the bridge, with their versions; core is not a
  // kit a user picks.
  EXPECT_EQ(ValueAt(doc, 4),
            R"(["zv://app/kits",true,[["alpha","2.3.1","Alpha kit"],["beta","0.4.0","Beta kit"]]])");
  EXPECT_EQ(ValueAt(doc, 10), R"(["done","Added demo-project.",true])");
  EXPECT_EQ(ValueAt(doc, 14), R"("ready")");
  // The write reached the home: the project is in the registry on disk.
  const std::string registry = ReadFile(home.zolvane_home() + "/projects.json");
  EXPECT_NE(registry.find(project), std::string::npos) << registry;
  for (const char* f : {"kits.png", "projects.png", "activity.png"}) {
    const std::string png = ReadFile(shots + "/" + f);
    // Fatal because the next check calls substr(1, 3), which throws on an empty string.
    ASSERT_GT(png.size(), 1000u) << f;
    // A PNG file starts with one non-ASCII byte, so the letters sit at offsets 1 to 3.
    EXPECT_EQ(png.substr(1, 3), "PNG") << f;
  }
}

TEST_F(WindowPage, ABadStepsFileEndsTheRunWithItsError) {
  ScopedHome home;
  // Each case gets its own window process, since a step's error ends the run it occurs in.
  const struct {
    json::Array steps;
    std::string error;
  } cases[] = {
      {{Step({{"go", "kits"}})}, "go: a page path starts with /"},
      {{Step({{"jump", "/"}})}, "a step names none of go, wait, eval and shot"},
      {{Step({{"eval", "throw new Error('boom')"}})}, "eval: "},
  };
  for (const auto& c : cases) {
    TempDir work;
    WriteFile(work.Join("steps.json"), json::Compact(json::Value(c.steps)));
    RunOptions opts;
    opts.program = "/usr/bin/xvfb-run";
    opts.timeout_seconds = 120;
    opts.env = {{"ZOLVANE_GUI_DRIVE", work.Join("steps.json")}, {"XDG_CACHE_HOME", home.home() + "/cache"}};
    RunResult r = RunZv(home.home(), {"-a", "-s", "-screen 0 1600x1000x24", Beside("zv-gui"), "gui"}, opts);
    // A failing step does not change the exit code; the error is reported only in the printed
    // document.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("ZV_GUI_DRIVE=(.*)\n"))) << r.err;
    auto doc = json::Decode(m[1].str());
    ASSERT_TRUE(doc.ok());
    // rfind with position 0 matches only at the start, so this is a prefix test. It lets the eval
    // case leave open how the script error itself is worded.
    EXPECT_EQ(doc->GetString("error").rfind(c.error, 0), 0u) << m[1].str();
  }
}

}  // namespace
}  // namespace zv::testing

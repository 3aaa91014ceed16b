// A project with an ownership manifest under a private home, and the
// project scope's hooks put back when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "commands/updatecmd/project.h"
#include "core/projects/ownership.h"
#include "hooks_fixture.h"
#include "support/testenv.h"

namespace zv::updatecmd {

// Isolates the project tests from the machine they run on and gives them a project to work on. The
// hook slots are shared by the whole process, so the guard class saves them, puts in stubs that
// find no installs and open nothing, and writes the saved values back on destruction. The test
// base holds that guard next to a private home and a temporary project, and its SetUp creates the
// manifest that the helpers then add to or read. Tests describe a starting state with Tracked, run
// the code under test, and compare the disk and the manifest afterwards.
class ScopedProjectHooks {
 public:
  // The slots are copied in the initializer list, before the body changes them, so the destructor
  // has the values from before the test. A hook that is not assigned here keeps the value it had.
  ScopedProjectHooks() : saved_(ProjectHooksSlot()), saved_report_(ReportHooksSlot()) {
    // This is a successful Result holding an empty list, so callers see a project with no runtimes
    // and not a failed detection.
    ProjectHooksSlot().runtime.detectRuntimeInstalls = [](const std::string&, const std::string&) {
      return Result<std::vector<std::string>>(std::vector<std::string>{});
    };
    ProjectHooksSlot().runtime.installedKitIDs = [](const std::string&) { return std::vector<std::string>{}; };
    ProjectHooksSlot().runtime.routeGlobalCollision = [](const std::string&, const std::string&,
                                             const std::string&) {
      return Result<std::string>(std::string());
    };
    ProjectHooksSlot().runtime.pluginOnly = [](const std::string&, const std::string&) { return false; };
    ProjectHooksSlot().runtime.installedRegistryVersion = [](const std::string&, const std::string&,
                                                 const std::string&, const std::string&) {
      return std::string();
    };
    ProjectHooksSlot().runtime.projectChannelReceipt = [](const std::string&, const std::string&,
                                              const std::string&) {
      return kitchannel::KitChannelReceipt{};
    };
    ReportHooksSlot().openBrowser = [](const std::string&) { return Error::New("no browser in tests"); };
    // A failure report would otherwise run the whole doctor in the test.
    ReportHooksSlot().diagnosticsExport = [](const ctx::Context&, const std::string&) {
      return Result<std::string>(Error::New("no diagnostics in tests"));
    };
    ReportHooksSlot().submitFeedback = [](const ctx::Context&, const std::string&, const std::string&,
                                      const std::string&, const std::string&) {
      return Result<std::string>(Error::New("no session in tests"));
    };
  }
  // Whole structs are assigned back, which also undoes hooks that a test replaced itself after
  // construction.
  ~ScopedProjectHooks() {
    ProjectHooksSlot() = saved_;
    ReportHooksSlot() = saved_report_;
  }
  // A copy would put the saved hooks back at its own end, while the original still needs the
  // stubs.
  ScopedProjectHooks(const ScopedProjectHooks&) = delete;
  ScopedProjectHooks& operator=(const ScopedProjectHooks&) = delete;

 private:
  ProjectHooks saved_;
  ReportHooks saved_report_;
};

class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = projects::New(ctx_, dir(), "proj", "zv");
    ASSERT_TRUE(t.ok()) << t.error().Message();
    tracker_ = std::move(*t);
  }
  const std::string& dir() const { return proj_.path(); }
  std::string abs(const std::string& rel) const { return dir() + "/" + rel; }
  // A file zv wrote and recorded.
  void Tracked(const std::string& rel, const std::string& body) {
    zv::testing::WriteFile(abs(rel), body);
    ::chmod(abs(rel).c_str(), 0640);
    // Track is called once the bytes and the mode are in place. A later WriteFile to the same path
    // therefore turns it into an edited file.
    Error e = tracker_->Track(ctx_, rel, 0640);
    ASSERT_FALSE(e) << e.Message();
  }
  // Opens the manifest again from disk, because a refresh is handed the project's folder and not
  // tracker_, whose view may be out of date by then.
  std::vector<std::string> ManifestPaths() {
    auto t = projects::Open(ctx_, dir());
    EXPECT_TRUE(t.ok());
    std::vector<std::string> out;
    if (t.ok())
      for (const auto& e : (*t)->GetManifest().Files) out.push_back(e.RelPath);
    return out;
  }
  std::string ManifestBytes() { return zv::testing::ReadFile(abs(".zolvane/ownership.json")); }
  // lstat does not follow a link in the last part of the path, so a link counts as existing even
  // when its target is gone.
  bool Exists(const std::string& rel) {
    struct stat st;
    return ::lstat(abs(rel).c_str(), &st) == 0;
  }
  // A missing file gives 0, which fails a comparison with a real mode such as 0640.
  uint32_t ModeOf(const std::string& rel) {
    struct stat st;
    return ::lstat(abs(rel).c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  // The switches such as Force, NoBackup and DryRun keep their defaults, and a test sets those it
  // needs on the returned value.
  kitupdate::ProjectFileRefreshOptions Opts(kitupdate::IncomingTree in) {
    kitupdate::ProjectFileRefreshOptions o;
    o.ProjectDir = dir();
    o.Incoming = std::move(in);
    o.CreatedBy = "zv test";
    return o;
  }

  ctx::Context ctx_ = ctx::Context::Background();
  // Members are destroyed in reverse order of declaration, so the tracker, the hooks and the
  // project folder go while the private home is still in place.
  zv::testing::ScopedHome home_;
  zv::testing::TempDir proj_;
  ScopedHooks hooks_;
  ScopedProjectHooks project_hooks_;
  std::unique_ptr<projects::Tracker> tracker_;
};

// An exit code offered by the error wins. The pointer may be null and the optional may be empty,
// and in both cases the result is 1 for an error and 0 for none.
inline int CodeOf(const Error& e) {
  const std::optional<int>* c = errors::FirstOffered(e, &errors::Abilities::exit_code);
  return c && *c ? **c : (e ? 1 : 0);
}

}  // namespace zv::updatecmd

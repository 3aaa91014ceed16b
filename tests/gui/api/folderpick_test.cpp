/*
 * Tests the step around a folder dialog: PickProjectFolder chooses where the dialog starts, calls
 * the picker it is handed and checks the answer before returning it. A lambda takes the dialog's
 * place, giving set answers in one test and noting the start folder in the other.
 */
#include "gui/api/folderpick.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/testenv.h"

namespace zv::api {
namespace {

namespace fs = std::filesystem;

TEST(PickProjectFolder, ChecksWhatTheDialogAnswers) {
  testing::ScopedHome home;
  testing::TempDir t;
  // The result has its links resolved, so the expected paths must start from a resolved folder
  // too; the temporary folder may itself lie behind a link.
  const std::string real = fs::canonical(t.path()).string();
  fs::create_directories(real + "/proj");
  fs::create_symlink(real + "/proj", real + "/link");
  testing::WriteFile(real + "/file", "x");
  struct Case {
    Result<std::string> answer;
    std::string want;   // the result on success
    std::string error;  // else the error
  } cases[] = {
      {std::string(real + "/proj"), real + "/proj", ""},
      {std::string(real + "/proj/"), real + "/proj", ""},
      {std::string(real + "/link"), real + "/proj", ""},  // a link gives its folder
      {std::string(""), "", ""},                         // cancelled
      {std::string(real + "/gone"), "", "projects: chosen path is not a folder: " + real + "/gone"},
      {std::string(real + "/file"), "", "projects: chosen path is not a folder: " + real + "/file"},
      {Result<std::string>(Error::New("dialog crashed")), "", "dialog crashed"},
  };
  for (const Case& c : cases) {
    ProjectFolderPicker picker = [&](const ctx::Context&, const std::string&) { return c.answer; };
    Result<std::string> r = PickProjectFolder(picker, ctx::Context::Background(), real);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(PickProjectFolder, StartsInAnExistingFolderOrTheUsersHome) {
  testing::ScopedHome home;
  testing::TempDir t;
  std::string started;
  ProjectFolderPicker picker = [&](const ctx::Context&, const std::string& start) {
    started = start;
    // An empty answer is a cancelled dialog, which counts as success, so only the start folder
    // matters here.
    return Result<std::string>(std::string());
  };
  for (const auto& [given, want] : std::vector<std::pair<std::string, std::string>>{
           {t.path(), t.path()}, {t.Join("missing"), home.home()}, {"", home.home()}}) {
    ASSERT_TRUE(PickProjectFolder(picker, ctx::Context::Background(), given).ok());
    EXPECT_EQ(started, want) << given;
  }
  // An empty picker gives an error of its own, unlike a cancelled dialog, which gives an empty
  // path.
  Result<std::string> none = PickProjectFolder({}, ctx::Context::Background(), t.path());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "projects: no folder picker in this window");
}

}  // namespace
}  // namespace zv::api

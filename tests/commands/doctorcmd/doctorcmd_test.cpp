#include "commands/doctorcmd/doctorcmd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/io/writer.h"
#include "base/json/json.h"
#include "kits/diagnosticsbundle/diagnosticsbundle.h"
#include "support/testenv.h"

namespace zv::doctorcmd {
namespace {

namespace fs = std::filesystem;

// (name, status) of every check of a "doctor.report" envelope.
std::vector<std::pair<std::string, std::string>> Outcomes(const std::string& text) {
  auto doc = json::Decode(text);
  EXPECT_TRUE(doc.ok()) << text.substr(0, 200);
  std::vector<std::pair<std::string, std::string>> out;
  if (!doc.ok()) return out;
  EXPECT_EQ(doc->Get("kind")->as_string(), "doctor.report");
  for (const json::Value& c : doc->Get("data")->Get("checks")->as_array())
    out.emplace_back(c.Get("name")->as_string(), c.Get("status")->as_string());
  return out;
}

// Every file below root with its size, so a write shows.
std::vector<std::pair<std::string, uintmax_t>> Tree(const std::string& root) {
  std::vector<std::pair<std::string, uintmax_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.emplace_back(e.path().string(), e.is_regular_file() ? e.file_size() : 0);
  std::sort(out.begin(), out.end());
  return out;
}

// The diagnostics bundle runs the doctor's engine, not the command: it must
// run the same checks with the same answers as `zv doctor --json --offline`,
// and neither writes into the home it checks.
TEST(DoctorCommand, TheBundlesDoctorAnswersAsTheCommandDoesAndNeitherWrites) {
  zv::testing::ScopedHome home;
  const auto before = Tree(home.home());

  auto cmd = NewCmd("9.9.9");
  io::StringWriter out, err;
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  cmd->SetArgs({"--json", "--offline"});
  ASSERT_FALSE(cmd->ExecuteC().err) << err.str();
  auto bundled = diagnosticsbundle::DefaultDoctorJSONRunner(ctx::Context::Background(), "9.9.9", true);
  ASSERT_TRUE(bundled.ok()) << bundled.error().Message();

  const auto by_command = Outcomes(out.str());
  EXPECT_GT(by_command.size(), 40u);
  EXPECT_EQ(Outcomes(*bundled), by_command);
  EXPECT_EQ(Tree(home.home()), before);
}

}  // namespace
}  // namespace zv::doctorcmd

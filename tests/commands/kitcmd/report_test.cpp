// The install report: the "kit.init" envelope and the text forms.
#include "commands/kitcmd/report.h"

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "cli/render/envelope.h"

namespace zv::kitcmd {
namespace {

InstallVM Sample() {
  InstallVM vm;
  vm.Result.Kit = "torvik";
  vm.Result.Target = "claude-code";
  vm.Result.Mode = "install";
  vm.Result.InstallMode = "native";
  vm.Result.Scope = "project";
  vm.Result.OutDir = "/p/.claude";
  vm.Result.FilesWritten = 1;
  return vm;
}

TEST(InstallVMJSON, EnvelopeShapeAndOmittedMembers) {
  render::ResetEnvelopeNotices();
  InstallVM vm = Sample();
  auto doc = vm.ToJSON();
  ASSERT_TRUE(doc.ok());
  const json::Value& v = doc.value();
  int64_t sv = 0;
  ASSERT_TRUE(v.Get("schema_version")->GetInt64(&sv));
  EXPECT_EQ(sv, 1);
  EXPECT_EQ(v.Get("kind")->as_string(), "kit.init");
  EXPECT_EQ(v.Get("notices"), nullptr);
  const json::Value* data = v.Get("data");
  ASSERT_NE(data, nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, _] : data->as_object()) keys.push_back(k);
  // Members with an empty value that may be omitted are left out; success
  // and receipt_recorded are always written.
  EXPECT_EQ(keys, (std::vector<std::string>{"kit", "target", "mode", "installMode", "scope",
                                            "outDir", "filesWritten", "success",
                                            "receipt_recorded"}));
  EXPECT_TRUE(data->Get("success")->as_bool());
  EXPECT_FALSE(data->Get("receipt_recorded")->as_bool());
}

TEST(InstallVMJSON, ContractSpellingsAndLists) {
  render::ResetEnvelopeNotices();
  InstallVM vm = Sample();
  vm.Result.Targets = {"claude-code", "codex"};
  vm.Result.Target = "claude-code,codex";
  vm.Result.HookGroupsDropped = 2;
  vm.Result.HookGroupsDeferred = 1;
  vm.Result.DroppedHookSummaries = {"PreToolUse: unsupported"};
  vm.Result.Channel = "beta";
  vm.Result.ChannelSource = "flag";
  vm.Result.ReceiptRecorded = true;
  vm.Warnings = {"install manifest not recorded: disk full"};
  vm.Notices = {"kept 1 personal overlay skills for codex"};
  auto doc = vm.ToJSON();
  ASSERT_TRUE(doc.ok());
  const json::Value* data = doc.value().Get("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Get("targets")->as_array().size(), 2u);
  int64_t n = 0;
  ASSERT_TRUE(data->Get("hooksDropped")->GetInt64(&n));
  EXPECT_EQ(n, 2);
  ASSERT_TRUE(data->Get("hooksDeferred")->GetInt64(&n));
  EXPECT_EQ(n, 1);
  EXPECT_EQ(data->Get("channel_source")->as_string(), "flag");
  EXPECT_TRUE(data->Get("receipt_recorded")->as_bool());
  EXPECT_EQ(data->Get("warnings")->as_array()[0].as_string(),
            "install manifest not recorded: disk full");
  EXPECT_EQ(data->Get("notices")->as_array()[0].as_string(),
            "kept 1 personal overlay skills for codex");
  EXPECT_NE(data->Get("droppedHookSummaries"), nullptr);
}

TEST(InstallVMText, PlainLinesInOrder) {
  InstallVM vm = Sample();
  vm.Result.Channel = "stable";
  vm.Result.ProjectConfigCreated = true;
  vm.Result.ProjectConfig = "/p/.zolvane/config.yaml";
  vm.Result.Neutralized = {"statusline.cjs"};  // no takeover snapshot: not printed
  vm.Result.DroppedHookSummaries = {"json only"};
  vm.Result.ModeTransitions = {"switched to native delivery"};
  vm.Notices = {"a notice"};
  io::StringWriter w;
  ASSERT_FALSE(vm.ToPlain(w));
  EXPECT_EQ(w.str(),
            "[i] Project config /p/.zolvane/config.yaml - commit it; keep credentials in your "
            "user config\n"
            "[OK] torvik kit written to /p/.claude (1 files)\n"
            "[i] Install mode: native (project)\n"
            "[i] channel stable (default)\n"
            "[i] switched to native delivery\n"
            "[i] a notice\n");
}

TEST(InstallVMText, WarningsBlockCapsAtEightLinesWithoutVerbose) {
  InstallVM vm = Sample();
  for (int i = 1; i <= 9; ++i) vm.Warnings.push_back("item " + std::to_string(i));
  io::StringWriter w;
  ASSERT_FALSE(vm.ToPlain(w));
  const std::string& out = w.str();
  EXPECT_NE(out.find("[!] Kit installation completed with 9 attention item(s).\n"),
            std::string::npos);
  EXPECT_NE(out.find("    item 8\n"), std::string::npos);
  EXPECT_EQ(out.find("    item 9\n"), std::string::npos);
  EXPECT_NE(out.find("    ... and 1 more\n"), std::string::npos);
  EXPECT_NE(out.find("    -> Re-run with --verbose for diagnostic details.\n"), std::string::npos);

  vm.Verbose = true;
  io::StringWriter v;
  ASSERT_FALSE(vm.ToPlain(v));
  EXPECT_NE(v.str().find("    item 9\n"), std::string::npos);
  EXPECT_EQ(v.str().find("Re-run with --verbose"), std::string::npos);
}

}  // namespace
}  // namespace zv::kitcmd

// The versions table, its narrow layout, the JSON document and the channel
// note.
#include "commands/versionscmd/versionscmd.h"

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/term/theme.h"

namespace zv::versionscmd {
namespace {

std::string Render(const VersionsVM& vm, bool terminal) {
  term::Capabilities caps = term::NoColorCapabilities();
  caps.IsTTY = terminal;
  caps.Width = 80;
  return VersionsRenderer{term::NewTheme(caps)}.Render(vm.Rows(), vm.Footer());
}

versions::Output ViewFixture() {
  versions::Output out;
  out.Binary.Version = "1.0.0";
  out.Binary.CheckState = "checked";
  out.Binary.VersionState = "current";
  out.Registry.CheckState = "checked";
  installtxn::InstallRecord r;
  r.Kit = "torvik";
  r.Runtime = "codex";
  r.Scope = "project";
  r.DeliveryMode = "native";
  r.Destination = "/dest/torvik/codex/project";
  r.SourceVersion = r.RegistryVersion = "1.0.0";
  r.Origin = "remote";
  r.Channel = "stable";
  r.Health = "ok";
  versions::KitInfo k = versionlookup::KitInfoFromRecord(r);
  k.CheckState = "checked";
  k.VersionState = "current";
  k.Compatibility = "satisfied";
  k.Health = "modified";
  versions::KitInfo off = k;
  off.Kit = "velcana";
  off.Health = "ok";
  off.CheckState = "offline";
  out.Kits = {k, off};
  out.Skills = {{"torvik", "review", "1.0"}};
  return out;
}

TEST(VersionsView, NarrowTerminalAndPlainLayouts) {
  VersionsVM vm(ViewFixture());
  const std::string narrow = Render(vm, true);
  EXPECT_NE(narrow.find("TYPE"), std::string::npos);
  EXPECT_EQ(narrow.find("INSTALLED"), std::string::npos) << narrow;
  EXPECT_NE(narrow.find("\ntorvik/review\n  source 1.0\n  installed unknown\n  available unknown\n"),
            std::string::npos)
      << narrow;

  std::string plain;
  io::StringWriter w;
  ASSERT_FALSE(vm.ToPlain(w));
  plain = w.str();
  EXPECT_NE(plain.find("INSTALLED"), std::string::npos);
  EXPECT_NE(plain.find("AVAILABLE"), std::string::npos);
  EXPECT_EQ(plain.find("\ntorvik/review\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("[!] modified"), std::string::npos) << plain;
  EXPECT_NE(plain.find("[i] offline"), std::string::npos) << plain;
  EXPECT_NE(plain.find("[OK] current"), std::string::npos) << plain;
  // The executable's block has no destination and no compatibility line.
  const size_t zv_block = plain.find("\nzv\n");
  ASSERT_NE(zv_block, std::string::npos) << plain;
  const std::string block = plain.substr(zv_block, plain.find("\n\n", zv_block + 1) - zv_block);
  EXPECT_EQ(block.find("destination"), std::string::npos) << block;
  EXPECT_EQ(block.find("compatibility"), std::string::npos) << block;
  EXPECT_EQ(block.find("channel"), std::string::npos) << block;
  EXPECT_NE(plain.find("4 items resolved - zv version 1.0.0 - registry checked\n"),
            std::string::npos);

  EXPECT_EQ(VersionsVM(versions::Output{}).Footer(),
            "1 items resolved - zv version unknown - registry unknown");
  json::Value env = VersionsVM(ViewFixture()).ToJSON().value();
  EXPECT_EQ(env.GetString("kind"), "versions");
  EXPECT_EQ(env.Get("schema_version")->number_text(), "1");
  EXPECT_EQ(env.Get("data")->Get("schema_version")->number_text(), "2");
}

TEST(VersionsView, TheChannelNoteOfABuildAheadOfItsPreferredChannel) {
  versions::BinaryInfo b;
  b.Version = "2.0.0-beta.1";
  b.VersionState = "ahead";
  b.Channel = "stable";
  b.ChannelSource = "preference";
  EXPECT_EQ(BinaryChannelNote(b),
            "this beta build is newer than the latest stable release; updates.channel is stable, "
            "`zv config prefs set updates.channel beta` follows the beta channel");
  b.ChannelSource = "binary";
  EXPECT_EQ(BinaryChannelNote(b), "");
  b.ChannelSource = "preference";
  b.Version = "dev";
  EXPECT_EQ(BinaryChannelNote(b), "");
}

// A current kit that needs a newer zv than the running one is a warning,
// labelled by its version state.
TEST(VersionsView, ACurrentKitThatRequiresAnUpgradeWarns) {
  versions::Output out = ViewFixture();
  out.Binary.VersionState = "update_available";
  out.Kits.resize(1);
  out.Kits[0].Health = "ok";
  out.Kits[0].Compatibility = "requires_upgrade";
  VersionsVM vm(out);
  ASSERT_GE(vm.Rows().size(), 2u);
  EXPECT_EQ(vm.Rows()[1].Status, "warn");
  EXPECT_EQ(StatusLabel(vm.Rows()[1]), "current");
}

}  // namespace
}  // namespace zv::versionscmd

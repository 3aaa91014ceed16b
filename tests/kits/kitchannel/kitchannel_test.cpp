/*
 * Pins down how a kit's release channel is chosen and how the channel and registry version of
 * earlier installs are read from disk. The choice is tested first on plain values, then with
 * receipts merged from several destinations, and then with real install manifests in a temporary
 * project. In that last part a lookup turns targets into folders, each folder's manifest gives a
 * receipt, and the merged receipt goes into the same resolution as the flag and the preference.
 * The closing tests cover where the flag and the preference come from.
 */
#include "kits/kitchannel/kitchannel.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/errors/error.h"
#include "state/binaryupdate/channel.h"
#include "support/testenv.h"

namespace zv::kitchannel {
namespace {

using zv::testing::TempDir;

// An unsupported name gives the same empty string as no name, so code using the result sees both
// as "no channel here".
TEST(KitChannel, CanonicalForm) {
  EXPECT_EQ(CanonicalKitChannel("  Beta \t"), "beta");
  EXPECT_EQ(CanonicalKitChannel("STABLE"), "stable");
  EXPECT_EQ(CanonicalKitChannel("dev"), "");
  EXPECT_EQ(CanonicalKitChannel(""), "");
}

// The order is flag, receipt, preference, then "stable". A source without a supported channel is
// passed over, not treated as an error.
TEST(KitChannel, ResolutionOrder) {
  const std::string legacy(kLegacyReceiptWarning);
  struct Case {
    const char* name;
    std::string flag;
    // Kept apart from the text because the text alone does not count: flag "beta" with flag_set
    // false still resolves to "stable" from "default".
    bool flag_set;
    std::string preference;
    std::string receipt;
    bool present;
    KitChannelChoice want;
  };
  // The warning is independent of which source wins. With a present receipt that has no channel
  // and preference "beta", the result is "beta" from "preference" and still carries the legacy
  // warning. With present false, the receipt's "beta" is not used and nothing is warned about.
  const Case cases[] = {
      {"nothing: stable by default", "", false, "", "", false, {"stable", "default", ""}},
      {"flag with blanks and case", " Beta ", true, "stable", "stable", true, {"beta", "flag", ""}},
      {"flag beats receipt", "stable", true, "", "beta", true, {"stable", "flag", ""}},
      {"invalid set flag is passed over",
       "dev",
       true,
       "beta",
       "",
       false,
       {"beta", "preference", ""}},
      {"receipt beats preference", "", false, "stable", "beta", true, {"beta", "receipt", ""}},
      {"unset flag value is ignored", "beta", false, "", "", false, {"stable", "default", ""}},
      {"preference when no receipt", "", false, " BETA", "", false, {"beta", "preference", ""}},
      {"invalid preference", "", false, "nightly", "", false, {"stable", "default", ""}},
      {"present receipt without channel warns",
       "",
       false,
       "beta",
       "",
       true,
       {"beta", "preference", legacy}},
      {"invalid receipt falls to default",
       "",
       false,
       "",
       "weird",
       true,
       {"stable", "default", legacy}},
      {"absent receipt channel is not read",
       "",
       false,
       "",
       "beta",
       false,
       {"stable", "default", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveKitChannel(c.flag, c.flag_set, c.preference, c.receipt, c.present), c.want)
        << c.name;
  }
}

TEST(KitChannel, ReceiptWarningReplacesResolutionWarning) {
  // The fields are channel, present and warning. Without its own "mixed" text, this receipt would
  // resolve with the legacy warning.
  KitChannelReceipt r{"", true, "mixed"};
  EXPECT_EQ(ResolveKitChannelWithReceipt("", false, "", r),
            (KitChannelChoice{"stable", "default", "mixed"}));
  // A flag gives no warning, so nothing is replaced.
  EXPECT_EQ(ResolveKitChannelWithReceipt("beta", true, "", r),
            (KitChannelChoice{"beta", "flag", ""}));
  EXPECT_EQ(ResolveKitChannelWithReceipt("", false, "", KitChannelReceipt{"beta", true, ""}),
            (KitChannelChoice{"beta", "receipt", ""}));
}

TEST(KitChannel, MergingReceipts) {
  // The channels are named in sorted order, not input order: the row below passes stable first and
  // still expects "beta, stable".
  const std::string mixed_both =
      "installed destinations record different or unknown channels (beta, stable); not "
      "rewriting them, pass --channel to choose";
  // A receipt without a channel causes the disagreement but has no name to list, so only beta
  // appears.
  const std::string mixed_beta =
      "installed destinations record different or unknown channels (beta); not rewriting them, "
      "pass --channel to choose";
  struct Case {
    const char* name;
    std::vector<KitChannelReceipt> in;
    KitChannelReceipt want;
  };
  // When all present receipts lack a channel, the merge gives no warning of its own, which leaves
  // the legacy warning to the resolution step. A warning already carried by a receipt takes the
  // place of the mixed text: beta, "w1" and "w2" merge to "w1".
  const Case cases[] = {
      {"none", {}, {}},
      {"only absent ones count for nothing", {{"beta", false, "x"}}, {}},
      {"agreeing",
       {{"beta", true, ""}, {"beta", true, ""}, {"stable", false, ""}},
       {"beta", true, ""}},
      {"disagreeing", {{"stable", true, ""}, {"beta", true, ""}}, {"", true, mixed_both}},
      {"one without channel", {{"", true, ""}, {"beta", true, ""}}, {"", true, mixed_beta}},
      {"all without channel", {{"", true, ""}, {"", true, ""}}, {"", true, ""}},
      {"first kept warning wins",
       {{"beta", true, ""}, {"", true, "w1"}, {"", true, "w2"}},
       {"", true, "w1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MergeKitChannelReceipts(c.in), c.want) << c.name;
}

// A project with a Claude Code and a Codex route; the plugin pass lands in
// <project>/zv-<kit>.
InstalledKitLookup ProjectLookup() {
  // The resolver ignores the target list, so the destination depends on the global and plugin
  // arguments alone.
  InstalledKitLookup l;
  l.resolve_destination = [](const std::vector<std::string>&, bool global, bool,
                             bool plugin) -> Result<runtimeinfo::Destination> {
    if (global)
      return plugin ? runtimeinfo::Destination::kPluginGlobal
                    : runtimeinfo::Destination::kNativeGlobal;
    return plugin ? runtimeinfo::Destination::kPluginProject
                  : runtimeinfo::Destination::kNativeProject;
  };
  return l;
}

// Writes through the production manifest writer, so the tests read back the real format and not a
// hand-made copy of it.
void WriteManifest(const std::string& dir, const std::string& kit, const std::string& origin,
                   const std::string& channel, const std::string& version = "1.0.0") {
  framework::RecordOptions opts;
  framework::InstallProvenance p;
  p.Origin = origin;
  p.Channel = channel;
  p.RegistryVersion = version;
  opts.Provenance = p;
  // The fixture only computes destination paths, so the folder may not exist yet.
  std::filesystem::create_directories(dir);
  // A set Error converts to true, hence ASSERT_FALSE. A failure here leaves only this helper; the
  // calling test runs on.
  ASSERT_FALSE(framework::WriteInstallManifest(dir, kit, opts, {}, nullptr));
}

class KitChannelDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pair {false, true} asks for the native pass and then the plugin pass. The size check
    // must come before any indexing; if it fails, gtest skips the test body, so the tests can
    // index dirs_ freely.
    dirs_ = InstalledKitDestinationDirs("torvik", {"claude-code", "codex"}, false, proj_.path(),
                                        {false, true}, ProjectLookup());
    // Each pass lists its own routes; the Codex route comes in both.
    ASSERT_EQ(dirs_.size(), 4u);
    ASSERT_EQ(dirs_[1], dirs_[3]);
  }
  // Reads the disk afresh on each call. Its arguments must match those in SetUp, or the tests
  // would write manifests into folders that are not consulted here.
  KitChannelReceipt Receipt() {
    return InstalledKitChannelReceipt("torvik", {"claude-code", "codex"}, false, proj_.path(),
                                      {false, true}, ProjectLookup());
  }
  TempDir proj_;
  // Index 0 is Claude Code's native folder, 1 is Codex's, 2 is the plugin folder, and 3 repeats 1.
  std::vector<std::string> dirs_;
};

TEST_F(KitChannelDirs, DestinationsPerPluginMode) {
  EXPECT_EQ(dirs_[0], proj_.path() + "/.zolvane/adapters/claude-code/torvik");
  EXPECT_EQ(dirs_[2], proj_.path() + "/zv-torvik");
  // Without Claude Code the plugin pass is skipped.
  auto codex_only = InstalledKitDestinationDirs("torvik", {"codex"}, false, proj_.path(),
                                                {false, true}, ProjectLookup());
  EXPECT_EQ(codex_only, (std::vector<std::string>{dirs_[1]}));
  // An unresolvable pass is left out.
  InstalledKitLookup failing = ProjectLookup();
  failing.resolve_destination = [](const std::vector<std::string>&, bool, bool,
                                   bool) -> Result<runtimeinfo::Destination> {
    return Error::New("no");
  };
  // Both passes fail to resolve here, and the result is an empty list, not an error.
  EXPECT_TRUE(InstalledKitDestinationDirs("torvik", {"claude-code"}, false, proj_.path(),
                                          {false, true}, failing)
                  .empty());
}

TEST_F(KitChannelDirs, NoManifestsOrOnlyLocalOnesGiveNoReceipt) {
  EXPECT_EQ(Receipt(), KitChannelReceipt{});
  WriteManifest(dirs_[0], "torvik", "local", "beta");
  EXPECT_EQ(Receipt(), KitChannelReceipt{});
  // The local manifest and the preference both say beta, so the source "preference" is what proves
  // the manifest was not used.
  EXPECT_EQ(ResolveKitChannelWithReceipt("", false, "beta", Receipt()),
            (KitChannelChoice{"beta", "preference", ""}));
}

TEST_F(KitChannelDirs, WrittenReceiptIsReadBack) {
  // Written as "Beta" and expected as "beta": the channel is in canonical form by the time the
  // receipt is returned.
  WriteManifest(dirs_[0], "torvik", "remote", "Beta");
  EXPECT_EQ(Receipt(), (KitChannelReceipt{"beta", true, ""}));
  EXPECT_EQ(ResolveKitChannelWithReceipt("", false, "stable", Receipt()),
            (KitChannelChoice{"beta", "receipt", ""}));
  // Rewriting the receipt replaces it.
  WriteManifest(dirs_[0], "torvik", "remote", "stable");
  EXPECT_EQ(Receipt(), (KitChannelReceipt{"stable", true, ""}));
}

TEST_F(KitChannelDirs, DisagreeingDestinationsWarn) {
  WriteManifest(dirs_[0], "torvik", "remote", "beta");
  WriteManifest(dirs_[2], "torvik", "remote", "stable");
  // Neither recorded channel is preferred over the other; the choice drops to the default and the
  // merge warning travels with it.
  auto choice = ResolveKitChannelWithReceipt("", false, "", Receipt());
  EXPECT_EQ(choice.channel, "stable");
  EXPECT_EQ(choice.source, "default");
  EXPECT_EQ(choice.warning,
            "installed destinations record different or unknown channels (beta, stable); not "
            "rewriting them, pass --channel to choose");
  EXPECT_EQ(ResolveKitChannelWithReceipt("beta", true, "", Receipt()),
            (KitChannelChoice{"beta", "flag", ""}));
}

TEST_F(KitChannelDirs, RemoteInstallsWithoutChannelAreLegacy) {
  WriteManifest(dirs_[0], "torvik", "remote", "");
  // "unknown" counts as no channel, and the origin is matched despite its blanks. Had one of the
  // two recorded beta, the mixed warning would appear instead of the legacy one.
  WriteManifest(dirs_[1], "torvik", " remote ", "unknown");
  auto choice = ResolveKitChannelWithReceipt("", false, "", Receipt());
  EXPECT_EQ(choice, (KitChannelChoice{"stable", "default", std::string(kLegacyReceiptWarning)}));
}

TEST_F(KitChannelDirs, ManifestOfAnotherKitIsIgnoredAndEmptyKitCounts) {
  WriteManifest(dirs_[0], "velcana", "remote", "beta");
  EXPECT_EQ(Receipt(), KitChannelReceipt{});
  WriteManifest(dirs_[1], "", "remote", "beta");
  EXPECT_EQ(Receipt(), (KitChannelReceipt{"beta", true, ""}));
}

TEST_F(KitChannelDirs, BlankAndRepeatedDirsAreDropped) {
  WriteManifest(dirs_[0], "torvik", "remote", "beta");
  // A blank entry must not add a receipt without a channel, since that would turn this plain
  // "beta" into a mixed warning.
  auto r = KitChannelReceiptFromDirs("torvik", {"  ", dirs_[0], dirs_[0] + "/", ""});
  EXPECT_EQ(r, (KitChannelReceipt{"beta", true, ""}));
}

TEST_F(KitChannelDirs, InstalledRegistryVersionIsSemanticAndPerChannel) {
  // As text "1.10.0" sorts before "1.2.0", so expecting 1.10.0 below proves a numeric comparison.
  // The local 9.0.0 would win if local installs counted.
  WriteManifest(dirs_[0], "torvik", "remote", "stable", "1.2.0");
  WriteManifest(dirs_[2], "torvik", "remote", "beta", "1.10.0");
  WriteManifest(dirs_[1], "torvik", "local", "stable", "9.0.0");
  const std::vector<std::string> t = {"claude-code", "codex"};
  EXPECT_EQ(
      InstalledKitRegistryVersion("torvik", t, false, proj_.path(), "stable", ProjectLookup()),
      "1.2.0");
  // An empty channel means no filter, so the highest version across both channels is returned.
  EXPECT_EQ(InstalledKitRegistryVersion("torvik", t, false, proj_.path(), "", ProjectLookup()),
            "1.10.0");
  EXPECT_EQ(InstalledKitRegistryVersion("torvik", t, false, proj_.path(), " BETA", ProjectLookup()),
            "1.10.0");
  EXPECT_EQ(InstalledKitRegistryVersion("velcana", t, false, proj_.path(), "", ProjectLookup()),
            "");
}

TEST(KitChannelFlag, Validation) {
  auto ok = KitChannelFlag(true, " Beta ");
  ASSERT_TRUE(ok.ok());
  // Validation accepts the value but keeps it as typed; the resolution trims and lowers it later.
  EXPECT_EQ(ok->value, " Beta ");
  EXPECT_TRUE(ok->set);
  // An unset flag is not validated: "dev" passes, and its text is dropped.
  auto unset = KitChannelFlag(false, "dev");
  ASSERT_TRUE(unset.ok());
  EXPECT_FALSE(unset->set);
  EXPECT_EQ(unset->value, "");

  auto bad = KitChannelFlag(true, " dev ");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(errors::Is(bad.error(), binaryupdate::ErrUnsupportedReleaseChannel()));
  // The message quotes the trimmed value, "dev" and not " dev ".
  EXPECT_EQ(bad.error().Message(),
            "unsupported release channel: --channel \"dev\" is not supported; use stable or beta");
}

TEST(KitChannelPreference, FromHomeConfig) {
  zv::testing::ScopedHome home;
  EXPECT_EQ(PreferredKitChannelForHome(home.zolvane_home()), "stable");
  zv::testing::WriteFile(home.zolvane_home() + "/config.yaml", "kit:\n  channel: \" Beta\"\n");
  EXPECT_EQ(PreferredKitChannelForHome(home.zolvane_home()), "beta");
  EXPECT_EQ(PreferredKitChannelForHome(""), "beta");  // the user's own file
  // The unclosed bracket makes the YAML unparsable, which falls back to "stable" instead of
  // failing.
  zv::testing::WriteFile(home.zolvane_home() + "/config.yaml", "kit: [broken\n");
  EXPECT_EQ(PreferredKitChannelForHome(home.zolvane_home()), "stable");
}

}  // namespace
}  // namespace zv::kitchannel

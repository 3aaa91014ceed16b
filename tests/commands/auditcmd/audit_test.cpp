// The drift report as the audit command prints it.
#include "commands/auditcmd/audit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/io/writer.h"
#include "cli/term/theme.h"
#include "support/testenv.h"

namespace zv::auditcmd {
namespace {

using kitaudit::AuditResult;
using zv::testing::TempDir;
namespace fs = std::filesystem;

// Returns what RenderHuman wrote to an in-memory writer. The call's result must convert to false,
// meaning no error. NoColorTheme keeps the text plain, so whole reports can be compared as
// literals.
std::string Human(const AuditResult& r) {
  io::StringWriter w;
  EXPECT_FALSE(RenderHuman(w, r, term::NoColorTheme()));
  return w.str();
}

TEST(RenderHuman, ClosingLines) {
  TempDir t;
  // Only these two folders exist, so zv-gone below takes the "not installed" branch.
  fs::create_directories(t.Join("zv-torvik"));
  fs::create_directories(t.Join("zv-core"));
  AuditResult none{{}, "plugin", "user"};
  EXPECT_EQ(Human(none),
            "[i] Audit mode: plugin (user)\n[i] No installed Zolvane kits found to audit.\n");
  // Kinds are padded to eight characters, so "added" gets three more spaces and its path lines up
  // with the one after "modified". The closing hint drops the "zv-" prefix from the kit name.
  AuditResult drift{{{"zv-torvik", t.Join("zv-torvik"), {{"a", "modified"}, {"bb", "added"}}, "",
                      true}},
                    "plugin",
                    "user"};
  EXPECT_EQ(Human(drift),
            "[i] Audit mode: plugin (user)\n[!] zv-torvik: 2 drift item(s)\n"
            "    ~ modified a\n    + added    bb\n\n"
            "[!] 2 drift item(s) detected across 1 kit(s). Start with `zv kit refresh torvik "
            "--yes`; repeat per drifted kit.\n");
  // Drift in zv-core must bring different closing advice, because its sources are not repaired
  // like a kit's.
  AuditResult core{{{"zv-core", t.Join("zv-core"), {{"a", "removed"}}, "", true}}, "plugin",
                   "user"};
  EXPECT_NE(Human(core).find("Internal composition sources are not repair targets"),
            std::string::npos);
  // Two kits are listed but the total is 1: an absent kit is not a manifest issue.
  AuditResult issue{{{"zv-torvik", t.Join("zv-torvik"), {}, "manifest missing", false},
                     {"zv-gone", t.Join("zv-gone"), {}, "", false}},
                    "plugin",
                    "user"};
  EXPECT_EQ(Human(issue),
            "[i] Audit mode: plugin (user)\n"
            "[!] zv-torvik: manifest missing; no install manifest recorded; cannot audit recorded "
            "ownership\n"
            "[i] zv-gone: not installed (" +
                t.Join("zv-gone") +
                ")\n\n[!] 1 manifest issue(s) detected. Use `zv audit --strict` in CI to fail on "
                "anchor loss.\n");
  // An empty kit list is written as null, not as [].
  EXPECT_EQ(json::Compact(none.ToJSON()),
            R"({"kits":null,"install_mode":"plugin","scope":"user"})");
  AuditResult clean{{{"zv-torvik", t.Join("zv-torvik"), {}, "", true}}, "plugin", "user"};
  EXPECT_NE(Human(clean).find("[OK] zv-torvik: clean\n\n[OK] Install matches recorded manifest. "
                              "No drift.\n"),
            std::string::npos);
  // Empty drift is null as well, and the empty issue text gets no key at all.
  EXPECT_EQ(json::Compact(clean.ToJSON()),
            R"({"kits":[{"kit":"zv-torvik","plugin_dir":")" + t.Join("zv-torvik") +
                R"(","drift":null,"has_manifest":true}],"install_mode":"plugin","scope":"user"})");
}

}  // namespace
}  // namespace zv::auditcmd

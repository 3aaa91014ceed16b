// Which lifecycle folders count as holding nothing but a kept ownership
// index: only plain files named like the index (and, for OpenCode, its MCP
// record), the index among them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kits/kituninstall/runtimeplans.h"
#include "support/testenv.h"

namespace zv::kituninstall {
namespace {

namespace fs = std::filesystem;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// Table-driven: each row is built as a real folder on disk, and OnlyKeptRecords must return the
// row's want for it.
TEST(OnlyKeptRecords, OnlyTheIndexAndItsOwnRecordsQualify) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::vector<std::string> links;
    const char* index;
    // Selects the third argument of the call: the MCP record's name when true, an empty string
    // otherwise.
    bool opencode;
    bool want;
  };
  // The last row holds the same MCP record that the OpenCode row accepts, but with opencode false
  // it counts as a foreign file, so the answer flips to false.
  const std::vector<Case> cases = {
      {"the index alone", {"omp-ownership.json"}, {}, {}, "omp-ownership.json", false, true},
      {"an empty folder", {}, {}, {}, "omp-ownership.json", false, false},
      {"the index and one other file",
       {"omp-ownership.json", "notes.md"}, {}, {}, "omp-ownership.json", false, false},
      {"the index and a folder", {"omp-ownership.json"}, {".zolvane"}, {}, "omp-ownership.json",
       false, false},
      {"an index that is a link", {"target.json"}, {}, {"omp-ownership.json"},
       "omp-ownership.json", false, false},
      {"another runtime's index", {"dsh-ownership.json"}, {}, {}, "omp-ownership.json", false,
       false},
      {"OpenCode's MCP record beside its index",
       {"opencode-ownership.json", "opencode-mcp-ownership.json"}, {}, {},
       "opencode-ownership.json", true, true},
      {"the MCP record alone", {"opencode-mcp-ownership.json"}, {}, {}, "opencode-ownership.json",
       true, false},
      {"the MCP record beside another runtime's index",
       {"omp-ownership.json", "opencode-mcp-ownership.json"}, {}, {}, "omp-ownership.json", false,
       false},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ does not stop the loop, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir.Join("demo");
    // Created even when a row lists nothing, so the empty row tests an existing empty folder, not
    // an absent one.
    fs::create_directories(folder);
    for (const std::string& f : c.files) WriteFile(folder + "/" + f, "{}\n");
    for (const std::string& d : c.dirs) fs::create_directories(folder + "/" + d);
    // Links come after the files, so target.json already exists and the link resolves to a plain
    // file rather than dangling.
    for (const std::string& l : c.links) fs::create_symlink(folder + "/target.json", folder + "/" + l);
    EXPECT_EQ(OnlyKeptRecords(folder, c.index, c.opencode ? "opencode-mcp-ownership.json" : ""),
              c.want);
  }
}

}  // namespace
}  // namespace zv::kituninstall

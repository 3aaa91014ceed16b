// A small kit with one of everything a Claude Code plugin package carries
// (a skill folder under its export name, an agent, a command, a rule, an
// output style, a hook with its script, scripts, a schema and a status
// line), the request that emits it as a plugin tree without activation, and
// a snapshot of a whole folder for byte and mode comparisons.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "adapters/framework/emit.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "support/testenv.h"

namespace zv::claude_code::testfixture {

inline kitloader::Value KitEntry(const std::string& path, const std::string& name = "") {
  kitloader::Value::Map m{{"path", kitloader::Value::String(path)}};
  if (!name.empty()) m.emplace("name", kitloader::Value::String(name));
  return kitloader::Value::MakeMap(std::move(m));
}

// Writes the kit "demo" below kits/ and answers its emission request into
// out_dir for the given destination class, without activation.
inline framework::EmitRequest PluginKitRequest(const std::string& kits, const std::string& out_dir,
                                               runtimeinfo::Destination destination) {
  using zv::testing::WriteFile;
  const std::string k = kits + "/demo";
  WriteFile(k + "/skills/review/SKILL.md",
            "---\nname: zv-review\ndescription: Reviews a change\n---\nReview the diff.\n");
  WriteFile(k + "/skills/review/refs/checklist.md", "- tests\n- names\n");
  WriteFile(k + "/agents/helper.md",
            "---\nname: helper\ndescription: Helps with chores\n---\nHelp the user.\n");
  WriteFile(k + "/commands/ship.md", "---\ndescription: Ships it\n---\nShip the change.\n");
  WriteFile(k + "/rules/style.md", "Keep lines short.\n");
  WriteFile(k + "/output-styles/terse.md", "---\nname: terse\n---\nAnswer briefly.\n");
  WriteFile(k + "/hooks/hooks.json",
            "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"node\","
            "\"args\":[\"${CLAUDE_PLUGIN_ROOT}/hooks/stop.cjs\"]}]}]}}");
  WriteFile(k + "/hooks/stop.cjs", "process.exit(0);\n");
  WriteFile(k + "/scripts/tool.cjs", "console.log('tool');\n");
  WriteFile(k + "/scripts/sub/run.sh", "#!/bin/sh\necho run\n");
  WriteFile(k + "/schemas/kit.json", "{\"type\":\"object\"}\n");
  WriteFile(k + "/statusline/line.cjs", "console.log('demo');\n");

  using kitloader::Value;
  auto kit = std::make_shared<kitloader::Kit>();
  kit->Name = "demo";
  kit->Version = "1.4.0";
  kit->Description = "Demo kit <for> tests & checks";
  kit->Exports = {
      {"skills", Value::MakeList({KitEntry("skills/review/", "zv-review")})},
      {"agents", Value::MakeList({KitEntry("agents/helper.md", "helper")})},
      {"commands", Value::MakeList({KitEntry("commands/ship.md")})},
      {"rules", Value::MakeList({KitEntry("rules/style.md")})},
      {"output-styles", Value::MakeList({KitEntry("output-styles/terse.md")})},
      {"hooks", Value::MakeList({KitEntry("hooks/hooks.json"), KitEntry("hooks/stop.cjs")})},
      {"scripts", Value::MakeList({KitEntry("scripts/tool.cjs"), KitEntry("scripts/sub/")})},
      {"schemas", Value::MakeList({KitEntry("schemas/kit.json")})},
      {"statusline", Value::MakeList({KitEntry("statusline/line.cjs")})},
  };
  framework::EmitRequest req;
  req.Kit = kit;
  req.Source = *kitsource::NewLocalFS(kits);
  req.Destination = destination;
  req.OutDir = out_dir;
  req.SkipActivation = true;
  return req;
}

// One entry of a folder snapshot: 'f' file with its bytes, 'l' link with its
// target, 'd' folder; with the permission bits.
struct TreeEntry {
  char kind = 'f';
  unsigned mode = 0;
  std::string data;
  bool operator==(const TreeEntry&) const = default;
};
using TreeSnapshot = std::map<std::string, TreeEntry>;

// Everything below root by "/" path, links not followed.
inline TreeSnapshot SnapshotTree(const std::string& root) {
  namespace fs = std::filesystem;
  TreeSnapshot out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      ADD_FAILURE() << "lstat " << path;
      continue;
    }
    TreeEntry e;
    e.mode = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) {
      e.kind = 'l';
      e.data = fs::read_symlink(path).string();
    } else if (S_ISDIR(st.st_mode)) {
      e.kind = 'd';
    } else {
      e.data = zv::testing::ReadFile(path);
    }
    out[fs::relative(it->path(), root).generic_string()] = e;
  }
  EXPECT_FALSE(ec) << ec.message();
  return out;
}

}  // namespace zv::claude_code::testfixture

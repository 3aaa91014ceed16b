// Comments belong to the lines people wrote them beside. A leaf edit of
// config.yaml must leave every comment where it was: writing a value that
// is already there changes no byte, and changing one value changes only the
// lines of that value.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/strutil/strutil.h"
#include "state/config/config.h"
#include "platform/yamlx/yamlx.h"
#include "support/testenv.h"

namespace zv::config {
namespace {

using Path = std::vector<std::string>;

// Files as people keep them: the schema line, notes above sections and
// keys, notes at the ends of lines, notes after the last entry of a
// section, blank lines between sections, nested sections, lists.
const std::vector<std::pair<const char*, std::string>> kFiles = {
    {"notes everywhere",
     "# yaml-language-server: $schema=https://releases.zolvane.dev/schemas/config/v1.json\n"
     "# my settings\n"
     "\n"
     "# hooks I keep\n"
     "hooks:\n"
     "    # the gate\n"
     "    simplify-gate: true # keep it\n"
     "    other: false\n"
     "    # end of hooks\n"
     "\n"
     "agent_models:\n"
     "    claude-code:\n"
     "        # fast ones\n"
     "        fast: haiku   # cheap\n"
     "        deep: opus\n"
     "        # end of claude\n"
     "    codex:\n"
     "        fast: gpt-5-mini\n"
     "# after everything\n"},
    {"two-space indents and a list",
     "secrets:\n"
     "  store: keychain  # default\n"
     "  # the profiles I use\n"
     "  profiles:\n"
     "    - work\n"
     "    - home # mine\n"
     "  # trailing note\n"
     "updates:\n"
     "  channel: stable\n"
     "\n"
     "# footer\n"},
    {"a note on the key line of a section",
     "kit: # installed kits\n"
     "    channel: beta\n"
     "    # closing\n"
     "paths:\n"
     "    docs: docs # where docs go\n"
     "    plans: plans\n"},
};

void CollectLeaves(const yamlx::Node& node, Path& at, std::vector<Path>& out) {
  if (!node.IsMapping()) return;
  for (const yamlx::Pair& p : node.pairs()) {
    at.push_back(p.key.text());
    if (p.value.IsScalar())
      out.push_back(at);
    else
      CollectLeaves(p.value, at, out);
    at.pop_back();
  }
}

std::vector<Path> Leaves(const std::string& text) {
  auto doc = yamlx::Parse(text);
  EXPECT_TRUE(doc.ok()) << doc.error().Message();
  std::vector<Path> out;
  Path at;
  if (doc.ok() && doc->root) CollectLeaves(*doc->root, at, out);
  return out;
}

const yamlx::Node* Find(const yamlx::Node& root, const Path& path) {
  const yamlx::Node* n = &root;
  for (const std::string& k : path) {
    n = n->Get(k);
    if (n == nullptr) return nullptr;
  }
  return n;
}

std::vector<std::string> Lines(const std::string& text) { return strutil::Split(text, "\n"); }

TEST(ConfigLeafEdit, RewritingAValueThatIsThereChangesNoByte) {
  for (const auto& [name, text] : kFiles) {
    for (const Path& leaf : Leaves(text)) {
      SCOPED_TRACE(std::string(name) + ": " + strutil::Join(leaf, "."));
      auto doc = yamlx::Parse(text);
      ASSERT_TRUE(doc.ok());
      const yamlx::Node* old = Find(*doc->root, leaf);
      ASSERT_NE(old, nullptr);
      yamlx::Node same = yamlx::Node::Scalar(old->text());
      auto once = UpsertConfigLeaf(text, leaf, same);
      ASSERT_TRUE(once.ok()) << once.error().Message();
      EXPECT_EQ(*once, text);
      auto twice = UpsertConfigLeaf(*once, leaf, same);
      ASSERT_TRUE(twice.ok());
      EXPECT_EQ(*twice, text);
    }
  }
}

TEST(ConfigLeafEdit, ChangingOneValueChangesOnlyItsLineAndBackRestoresTheFile) {
  for (const auto& [name, text] : kFiles) {
    for (const Path& leaf : Leaves(text)) {
      SCOPED_TRACE(std::string(name) + ": " + strutil::Join(leaf, "."));
      auto doc = yamlx::Parse(text);
      ASSERT_TRUE(doc.ok());
      const yamlx::Node* old = Find(*doc->root, leaf);
      ASSERT_NE(old, nullptr);
      const int line = old->line();
      const std::string old_text = old->text();
      auto changed = UpsertConfigLeaf(text, leaf, yamlx::Node::String("changed-value"));
      ASSERT_TRUE(changed.ok()) << changed.error().Message();
      std::vector<std::string> before = Lines(text), after = Lines(*changed);
      ASSERT_EQ(after.size(), before.size()) << *changed;
      for (size_t i = 0; i < before.size(); ++i) {
        if (static_cast<int>(i) + 1 == line) {
          EXPECT_NE(after[i].find("changed-value"), std::string::npos) << after[i];
          // The note at the end of the line stays on it.
          const size_t hash = before[i].find(" #");
          if (hash != std::string::npos) {
            EXPECT_NE(after[i].find(before[i].substr(hash + 1)), std::string::npos) << after[i];
          }
        } else {
          EXPECT_EQ(after[i], before[i]) << "line " << i + 1 << " of\n" << *changed;
        }
      }
      // A second edit of the changed file moves nothing either.
      auto again = UpsertConfigLeaf(*changed, leaf, yamlx::Node::String("changed-value"));
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(*again, *changed);
      auto back = UpsertConfigLeaf(*changed, leaf, yamlx::Node::Scalar(old_text));
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, text);
    }
  }
}

// The typed save (setup, the settings writer's Update) rewrites whole
// sections of config.yaml from the record; it too must leave the comments in
// a section where they were when one value of it changes.
TEST(ConfigSave, ChangingOneTypedValueMovesNoComment) {
  const std::string file =
      "# yaml-language-server: $schema=https://releases.zolvane.dev/schemas/config/v1.json\n"
      "# my settings\n"
      "provider:\n"
      "    # which provider\n"
      "    default: anthropic # the default\n"
      "    model: opus\n"
      "    # end of provider\n"
      "\n"
      "# kit notes\n"
      "kit:\n"
      "    channel: stable  # mine\n"
      "telemetry:\n"
      "    enabled: false\n"
      "secrets:\n"
      "    # where values live\n"
      "    backend: keychain\n"
      "hooks:\n"
      "    gate: true # not a typed section\n";
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string old_line, new_line;
  };
  const std::vector<Case> cases = {
      {"a value in the middle of a section", [](Config& c) { c.Provider.Model = "sonnet"; },
       "    model: opus", "    model: sonnet"},
      {"a value with a note at its end", [](Config& c) { c.Kit.Channel = "beta"; },
       "    channel: stable  # mine", "    channel: beta  # mine"},
      {"a value under a note", [](Config& c) { c.Secrets.Backend = "file"; },
       "    backend: keychain", "    backend: file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zv::testing::TempDir dir;
    const std::string path = dir.path() + "/config.yaml";
    zv::testing::WriteFile(path, file);
    auto cfg = LoadConfig(path);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    // Unchanged: not a byte moves, once or twice.
    ASSERT_FALSE(SaveConfig(path, *cfg));
    EXPECT_EQ(zv::testing::ReadFile(path), file);
    c.change(*cfg);
    ASSERT_FALSE(SaveConfig(path, *cfg));
    std::string want = file;
    const size_t at = want.find(c.old_line + "\n");
    ASSERT_NE(at, std::string::npos);
    want.replace(at, c.old_line.size(), c.new_line);
    EXPECT_EQ(zv::testing::ReadFile(path), want);
    ASSERT_FALSE(SaveConfig(path, *cfg));
    EXPECT_EQ(zv::testing::ReadFile(path), want);
  }
}

}  // namespace
}  // namespace zv::config

// The line-preserving editor of Codex config.toml.
//
// Every writer of config.toml reads the file into a document, changes a copy
// of it (cloneAnyMap) into the target document, and asks EditCodexConfigText
// for the new text. The editor reaches the target with a few line edits of
// the current text, so the user's comments, blank lines, key order, quoting,
// line endings, byte-order mark and the managed-block fences survive; then it
// proves the result by reading it back. When the edits cannot be placed, or
// the text does not read back as exactly the target, it writes the target in
// the canonical form instead (every setting kept; comments, fences and the
// mark lost) and says so, so that callers can warn the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "install/harnessconfig/codex_toml.h"

namespace zv::harnessconfig {

// One requested change of the text.
struct CodexTextEdit {
  TOMLKeyPath Path;                // key path of the value to set or remove; not empty
  std::optional<TOMLValue> Value;  // the new value (ignored when Remove)
  bool Remove = false;             // remove the key or the table at Path
  bool Inline = false;             // write Value, a table of texts, as one inline table
};

struct CodexEditResult {
  std::string text;
  // True when the line-edited text is returned, false for the canonical
  // rewrite.
  bool preserved = false;
};

// The new text for the target document. Only a target that cannot be
// written fails ("encode intended config: ..."); the caller's text is never
// touched, since only bytes are returned.
Result<CodexEditResult> EditCodexConfigText(std::string_view current, const TOMLTable& target,
                                            const std::vector<CodexTextEdit>& edits);

// Whether the text reads back as the document (empty tables aside).
bool CodexTextSemanticallyEqual(std::string_view text, const TOMLTable& doc);

struct CodexRawConfig {
  std::string text;
  TOMLTable doc;
  bool exists = false;
};
// A missing file reads as an empty text and document with exists false.
// Failures: "read <path>: <cause>" and "parse <path>: TOML syntax error at
// line L, column C (after key "k")".
Result<CodexRawConfig> ReadCodexRawConfigText(const std::string& path);
// The document alone, read the same way (a missing file is an empty one).
Result<TOMLTable> LoadRawConfig(const std::string& path);

// The canonical form of a document (two-space indentation per level).
Result<std::string> EncodeCodexRawConfig(const TOMLTable& doc);

// A copy of the document from which writers build their target documents.
TOMLTable CloneAnyMap(const TOMLTable& doc);

// Removes, depth first, every table entry that is empty once its own empty
// tables are gone; tables inside arrays are left alone.
void PruneEmptyCodexTables(TOMLTable& doc);

}  // namespace zv::harnessconfig

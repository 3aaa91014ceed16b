// The line-preserving editor of Codex config.toml: targeted line edits of
// the current text, proved by reading the result back as the target
// document, with the canonical rewrite as the fallback.

#include "install/harnessconfig/codex_edit.h"

#include <algorithm>

#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "install/harnessconfig/codex_toml_internal.h"

namespace zv::harnessconfig {
namespace {

struct LineRange {
  size_t start = 0;
  size_t end = 0;  // exclusive
};

// Renders a value for a key path: one assignment line, or the block of a
// table (or an array of tables) with its headers under the path.
struct RenderedValue {
  // Chooses the edit that takes the lines: SetTable for a block, SetKey for a single assignment,
  // in which case lines holds exactly one entry. The lines carry no line endings; the editor adds
  // them on insertion.
  bool block = false;
  std::vector<std::string> lines;
};

std::string_view TrimTrailingLF(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Lets the encoder decide the form by storing the value under the placeholder key v. Text that
// starts with "v = " is an assignment, anything else a table block whose headers are moved under
// path. With path mcp_servers.a, the header [v.env] becomes [mcp_servers.a.env]. A nullopt makes
// apply fail, which leads to the canonical rewrite.
std::optional<RenderedValue> RenderCodexValue(const TOMLKeyPath& path, const TOMLValue& value) {
  TOMLTable wrapper;
  wrapper.emplace("v", value);
  std::string text = EncodeTOMLDocument(wrapper, "  ");
  std::string_view body = TrimTrailingLF(text);
  RenderedValue out;
  if (strutil::HasPrefix(body, "v = ")) {
    // SetKey places one single line, so an assignment spread over several lines is refused here.
    if (body.find('\n') != std::string_view::npos) return std::nullopt;
    // Encoded a second time under the real last key part, so the encoder also takes care of
    // quoting the key. The parent parts are left out because SetKey writes the line inside the
    // parent table.
    TOMLTable single;
    single.emplace(path.back(), value);
    std::string line = EncodeTOMLDocument(single, "  ");
    out.lines.emplace_back(TrimTrailingLF(line));
    return out;
  }
  out.block = true;
  for (const std::string& raw : strutil::Split(body, "\n")) {
    std::string_view line = strutil::TrimSpace(raw);
    if (line.empty()) continue;
    CodexTOMLLine c = ClassifyCodexTOMLHeader(line);
    if (c.Header()) {
      // Drops the placeholder and keeps the rest of the key. A header that does not lie under v
      // cannot be mapped to path.
      if (c.Key.empty() || c.Key[0] != "v") return std::nullopt;
      TOMLKeyPath full = path;
      full.insert(full.end(), c.Key.begin() + 1, c.Key.end());
      std::string key = RenderCodexTOMLKey(full);
      out.lines.push_back(c.Array ? "[[" + key + "]]" : "[" + key + "]");
      continue;
    }
    out.lines.emplace_back(line);
  }
  if (out.lines.empty()) return std::nullopt;
  return out;
}

bool StartsWith(const TOMLKeyPath& key, const TOMLKeyPath& prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// Whether two assignment texts read as the same document.
bool SameCodexAssignment(std::string_view a, std::string_view b) {
  // Comparing decoded values makes a = 'x' and a = "x" equal, so a user's choice of quoting is no
  // reason to touch the line. Text that does not decode counts as different.
  Result<TOMLTable> x = DecodeCodexTOML(strutil::TrimSpace(a));
  if (!x.ok()) return false;
  Result<TOMLTable> y = DecodeCodexTOML(strutil::TrimSpace(b));
  if (!y.ok()) return false;
  return TOMLTablesEqual(*x, *y);
}

// Holds the text as lines split at \n, each keeping its own \r, so untouched lines come back byte
// for byte even in a file with mixed endings. Callers run apply once per edit and then take Body.
// Each edit classifies the current lines afresh and so sees the result of the earlier ones. A
// false from apply means the text should be given up, not that the document was restored.
class codexTextDoc {
 public:
  explicit codexTextDoc(std::string_view text) {
    if (strutil::HasPrefix(text, kUTF8BOM)) {
      bom_ = std::string(kUTF8BOM);
      text.remove_prefix(kUTF8BOM.size());
    }
    // A single CRLF anywhere makes CRLF the ending of every inserted line; existing lines are not
    // converted.
    newline_ = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    if (text.empty()) {
      trailing_newline_ = true;
      return;
    }
    trailing_newline_ = text.back() == '\n';
    std::string_view body = text;
    if (trailing_newline_) body.remove_suffix(1);
    lines_ = strutil::Split(body, "\n");
    if (!trailing_newline_ && newline_ == "\r\n") {
      // Every line of a CRLF file carries the ending, the last one too; the
      // body takes it off again. A file whose last line really ends with a
      // lone carriage return keeps it.
      if (!lines_.back().empty() && lines_.back().back() == '\r') {
        kept_final_cr_line_ = lines_.back();
      } else {
        // For "a\r\nb" the lines become "a\r" and "b\r", so a line inserted after b still leaves b
        // with a full CRLF. Body strips the added \r if the text still ends without a newline.
        lines_.back().push_back('\r');
      }
    }
  }

  std::string Body() const {
    if (lines_.empty()) return bom_;
    std::string out = bom_;
    out += strutil::Join(lines_, "\n");
    if (trailing_newline_) {
      out.push_back('\n');
    } else {
      std::string s = Suffix();
      // Compared by content, since edits may have moved or replaced the last line; a new last line
      // gets the usual stripping.
      bool keep = kept_final_cr_line_ && lines_.back() == *kept_final_cr_line_;
      if (!keep && !s.empty() && strutil::HasSuffix(out, s)) out.resize(out.size() - s.size());
    }
    return out;
  }

  // Applies one edit; false when it cannot be placed.
  bool apply(const CodexTextEdit& edit) {
    // The helpers use path.back() and path.end() - 1, which need at least one key part.
    if (edit.Path.empty()) return false;
    if (edit.Remove) {
      // Removing a path that is not found changes nothing and still succeeds. If the value is in
      // fact set in a form remove does not find, such as a dotted key, the read-back in
      // EditCodexConfigText notices it and the file is rewritten.
      remove(edit.Path);
      return true;
    }
    if (!edit.Value) return false;
    if (edit.Inline) {
      const TOMLTable* t = edit.Value->AsTable();
      if (!t) return false;
      std::map<std::string, std::string> texts;
      for (const auto& [k, v] : *t) {
        const std::string* s = v.AsString();
        // Only text values fit the inline form; any other type refuses the edit.
        if (!s) return false;
        texts.emplace(k, *s);
      }
      std::string line = RenderCodexTOMLKey({edit.Path.back()}) + " = " + CodexInlineTable(texts);
      return SetKey(edit.Path, line);
    }
    std::optional<RenderedValue> rendered = RenderCodexValue(edit.Path, *edit.Value);
    if (!rendered) return false;
    if (rendered->block) return SetTable(edit.Path, rendered->lines);
    return SetKey(edit.Path, rendered->lines[0]);
  }

 private:
  std::string Suffix() const { return newline_ == "\r\n" ? "\r" : ""; }

  std::vector<CodexTOMLLine> Classify() const { return ClassifyCodexTOMLLines(lines_); }

  static bool KeyedHeader(const CodexTOMLLine& c) { return c.Header() && !c.Key.empty(); }

  // The end of a range shortened over trailing blank, comment and fence
  // lines that are not continuations.
  size_t TrimTrailingComments(const std::vector<CodexTOMLLine>& classes, LineRange r) const {
    size_t end = r.end;
    while (end > r.start) {
      const CodexTOMLLine& c = classes[end - 1];
      // A blank line or one starting with # inside a multi-line value is part of that value, so
      // trimming has to stop there.
      if (c.Continuation) break;
      if (!c.Fence && !IsCodexBlankOrComment(lines_[end - 1])) break;
      end--;
    }
    return end;
  }

  // Headers with an empty key do not end a range. Without a further header, the result is the
  // number of lines.
  size_t NextHeader(const std::vector<CodexTOMLLine>& classes, size_t from) const {
    for (size_t i = from; i < classes.size(); i++)
      if (KeyedHeader(classes[i])) return i;
    return classes.size();
  }

  // The lines where keys set directly in the table at path live, without its subtables. The empty
  // path means the top level, which ends at the first keyed header and always has a region, even
  // an empty one. Only a plain table header matches, not an array of tables.
  std::optional<LineRange> DirectRegion(const std::vector<CodexTOMLLine>& classes,
                                        const TOMLKeyPath& path) const {
    if (path.empty()) return LineRange{0, NextHeader(classes, 0)};
    for (size_t i = 0; i < classes.size(); i++) {
      const CodexTOMLLine& c = classes[i];
      if (c.Table && !c.Key.empty() && c.Key == path) {
        return LineRange{i + 1, NextHeader(classes, i + 1)};
      }
    }
    return std::nullopt;
  }

  // One range per header at or below path, in file order and disjoint. For mcp_servers.a both
  // [mcp_servers.a] and [mcp_servers.a.env] match, even with other tables between them, while
  // [mcp_servers.ab] does not, because whole key parts are compared.
  std::vector<LineRange> TableRanges(const std::vector<CodexTOMLLine>& classes,
                                     const TOMLKeyPath& path) const {
    std::vector<LineRange> out;
    for (size_t i = 0; i < classes.size(); i++) {
      const CodexTOMLLine& c = classes[i];
      if (!KeyedHeader(c) || !StartsWith(c.Key, path)) continue;
      LineRange r{i, NextHeader(classes, i + 1)};
      r.end = TrimTrailingComments(classes, r);
      if (r.end <= r.start) r.end = r.start + 1;  // the header itself always counts
      out.push_back(r);
    }
    return out;
  }

  // Matches undotted keys only and includes the continuation lines of a multi-line value, so that
  // replacing or erasing the range leaves no remains of it.
  std::optional<LineRange> FindAssignment(const std::vector<CodexTOMLLine>& classes,
                                          LineRange region, const std::string& key) const {
    for (size_t i = region.start; i < region.end; i++) {
      if (classes[i].Continuation) continue;
      std::optional<TOMLKeyPath> k = CodexTOMLAssignmentKey(lines_[i]);
      if (!k || k->size() != 1 || (*k)[0] != key) continue;
      size_t end = i + 1;
      while (end < classes.size() && classes[end].Continuation) end++;
      return LineRange{i, end};
    }
    return std::nullopt;
  }

  // Guards against appending a header for a table that an assignment already sets up, which TOML
  // forbids for inline tables. For path mcp_servers.a, the line a = {...} under [mcp_servers]
  // matches. So does a top-level mcp_servers.b.command = "x", since only the first part of the
  // assigned key is compared; this errs towards refusing the edit.
  bool DefinedByAssignment(const std::vector<CodexTOMLLine>& classes,
                           const TOMLKeyPath& path) const {
    TOMLKeyPath current;
    for (size_t i = 0; i < classes.size(); i++) {
      const CodexTOMLLine& c = classes[i];
      if (c.Header()) {
        current = c.Key;
        continue;
      }
      if (c.Continuation || c.Fence) continue;
      std::optional<TOMLKeyPath> key = CodexTOMLAssignmentKey(lines_[i]);
      if (!key) continue;
      // The assignment defines current + key; the path lies on it when they
      // share the first part below the current table (and so everything up
      // to there).
      size_t j = current.size() + 1;
      if (path.size() < j) continue;
      if (!std::equal(current.begin(), current.end(), path.begin())) continue;
      if (path[j - 1] == (*key)[0]) return true;
    }
    return false;
  }

  // Whether nothing but blank lines follows the line before end.
  bool OnlyBlankFrom(size_t end) const {
    for (size_t i = end; i < lines_.size(); i++)
      if (!IsCodexBlankLine(lines_[i])) return false;
    return true;
  }

  // Deletes ranges (ascending, disjoint). A range followed by nothing but
  // blank lines counts as reaching the end: the last table of a file takes
  // the blank lines after it along.
  void DeleteRanges(std::vector<LineRange> ranges) {
    if (ranges.empty()) return;
    // Taken before anything is erased, because the indexes in ranges refer to the unchanged lines.
    bool last_reaches_end = OnlyBlankFrom(ranges.back().end);
    // Goes from back to front so that the ranges still to be deleted keep valid indexes.
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
      size_t start = it->start;
      size_t end = std::min(it->end, lines_.size());
      bool reaches_end = OnlyBlankFrom(end);
      if (start > 0 && IsCodexBlankLine(lines_[start - 1]) &&
          (reaches_end || IsCodexBlankLine(lines_[end]))) {
        // With blank lines on both sides, the one before goes too, so that the gap does not grow.
        // Deleting the middle table of three separated by single blank lines leaves one blank line
        // between the others.
        start--;
      }
      lines_.erase(lines_.begin() + static_cast<long>(start),
                   lines_.begin() + static_cast<long>(end));
    }
    if (last_reaches_end) {
      while (!lines_.empty() && IsCodexBlankLine(lines_.back())) lines_.pop_back();
    }
  }

  // Adds the block at the end of the file, set off by one blank line unless the file is empty or
  // already ends in one. The text ends with a newline afterwards, even if it did not before.
  void AppendBlock(const std::vector<std::string>& block) {
    if (!lines_.empty() && !IsCodexBlankLine(lines_.back())) lines_.push_back(Suffix());
    for (const std::string& l : block) lines_.push_back(l + Suffix());
    trailing_newline_ = true;
  }

  // Tries the table form first, taking all subtables along, and otherwise looks for a plain
  // assignment in the parent table.
  void remove(const TOMLKeyPath& path) {
    std::vector<CodexTOMLLine> classes = Classify();
    std::vector<LineRange> ranges = TableRanges(classes, path);
    if (!ranges.empty()) {
      DeleteRanges(std::move(ranges));
      return;
    }
    TOMLKeyPath parent(path.begin(), path.end() - 1);
    std::optional<LineRange> region = DirectRegion(classes, parent);
    if (!region) return;
    std::optional<LineRange> found = FindAssignment(classes, *region, path.back());
    if (!found) return;
    lines_.erase(lines_.begin() + static_cast<long>(found->start),
                 lines_.begin() + static_cast<long>(found->end));
  }

  bool SetKey(const TOMLKeyPath& path, const std::string& line) {
    std::vector<CodexTOMLLine> classes = Classify();
    TOMLKeyPath parent(path.begin(), path.end() - 1);
    std::optional<LineRange> region = DirectRegion(classes, parent);
    if (!region) {
      // An empty parent never gets here, since the top level always has a region, so the header
      // written below has a key.
      if (DefinedByAssignment(classes, parent)) return false;
      AppendBlock({"[" + RenderCodexTOMLKey(parent) + "]", line});
      return true;
    }
    std::optional<LineRange> found = FindAssignment(classes, *region, path.back());
    if (found) {
      std::vector<std::string> old(lines_.begin() + static_cast<long>(found->start),
                                   lines_.begin() + static_cast<long>(found->end));
      // Leaves the old lines as they are when the value is already right, including its quoting,
      // spacing and inner comments.
      if (SameCodexAssignment(strutil::Join(old, "\n"), line)) return true;
      std::string_view first = DropFinalCR(lines_[found->start]);
      size_t indent = 0;
      while (indent < first.size() && IsTOMLBlank(first[indent])) indent++;
      std::string replaced(first.substr(0, indent));
      replaced += line;
      // The trailing comment is carried over only from a one-line assignment. Indentation is kept
      // in both cases.
      if (found->end - found->start == 1)
        replaced += CodexTOMLTrailingComment(lines_[found->start]);
      replaced += Suffix();
      lines_.erase(lines_.begin() + static_cast<long>(found->start),
                   lines_.begin() + static_cast<long>(found->end));
      lines_.insert(lines_.begin() + static_cast<long>(found->start), std::move(replaced));
      return true;
    }
    bool was_empty = lines_.empty();
    // Places the key after the last real line of the region. With [a], x = 1, a blank line, a
    // comment and [b], the region is {1, 4}, trimmed to {1, 2}, so the key goes in at index 2,
    // right below x = 1.
    size_t at = TrimTrailingComments(classes, *region);
    lines_.insert(lines_.begin() + static_cast<long>(at), line + Suffix());
    if (was_empty) trailing_newline_ = true;
    return true;
  }

  // Writes the new block where the first matching header stood and deletes the other matching
  // ranges, so scattered subtables are gathered in one place. Comments inside the replaced ranges
  // go with them; those trailing a range stay.
  bool SetTable(const TOMLKeyPath& path, const std::vector<std::string>& block) {
    std::vector<CodexTOMLLine> classes = Classify();
    std::vector<LineRange> ranges = TableRanges(classes, path);
    if (ranges.empty()) {
      if (DefinedByAssignment(classes, path)) return false;
      AppendBlock(block);
      return true;
    }
    LineRange first = ranges[0];
    // The later ranges go first: they all lie after the first one, so its indexes remain valid for
    // the erase and insert that follow.
    DeleteRanges(std::vector<LineRange>(ranges.begin() + 1, ranges.end()));
    lines_.erase(lines_.begin() + static_cast<long>(first.start),
                 lines_.begin() + static_cast<long>(first.end));
    std::vector<std::string> with_endings;
    with_endings.reserve(block.size());
    for (const std::string& l : block) with_endings.push_back(l + Suffix());
    lines_.insert(lines_.begin() + static_cast<long>(first.start), with_endings.begin(),
                  with_endings.end());
    return true;
  }

  std::string bom_;
  std::vector<std::string> lines_;
  std::string newline_;
  // Whether Body ends the text with \n. It starts out as in the input, and turns true when a block
  // is appended or a key is put into an empty document.
  bool trailing_newline_ = true;
  std::optional<std::string> kept_final_cr_line_;
};

// All or nothing: one edit that cannot be placed discards the whole edited text. The order of the
// edits matters, as each works on the lines the previous one left.
std::optional<std::string> ApplyCodexTextEdits(std::string_view text,
                                               const std::vector<CodexTextEdit>& edits) {
  codexTextDoc doc(text);
  for (const CodexTextEdit& edit : edits)
    if (!doc.apply(edit)) return std::nullopt;
  return doc.Body();
}

// Sends the target through the encoder and decoder so that it is compared in the same shape as a
// text read back from disk. Empty tables are pruned because a line edit may leave a bare header
// behind, or remove one that the target still holds as an empty table.
Result<TOMLTable> CanonicalCodexMap(const TOMLTable& target) {
  Result<std::string> encoded = EncodeCodexRawConfig(target);
  if (!encoded.ok()) return Errorf("encode intended config: {}", encoded.error());
  Result<TOMLTable> decoded = DecodeCodexTOML(*encoded);
  if (!decoded.ok()) return Errorf("encode intended config: {}", decoded.error());
  TOMLTable doc = std::move(decoded).value();
  PruneEmptyCodexTables(doc);
  return doc;
}

// Expects canonical to be pruned already, as CanonicalCodexMap returns it; only the decoded text
// is pruned here.
bool CodexTextMatches(std::string_view text, const TOMLTable& canonical) {
  Result<TOMLTable> decoded = DecodeCodexTOML(text);
  if (!decoded.ok()) return false;
  PruneEmptyCodexTables(*decoded);
  return TOMLTablesEqual(*decoded, canonical);
}

}  // namespace

void PruneEmptyCodexTables(TOMLTable& doc) {
  for (auto it = doc.begin(); it != doc.end();) {
    if (TOMLTable* child = it->second.AsTable()) {
      // Children first, so emptiness moves upwards: in {a: {b: {}}} b is erased, which leaves a
      // empty, and a is erased as well.
      PruneEmptyCodexTables(*child);
      if (child->empty()) {
        // erase returns the next entry, so the loop must skip its own increment.
        it = doc.erase(it);
        continue;
      }
    }
    ++it;
  }
}

TOMLTable CloneAnyMap(const TOMLTable& doc) { return doc; }

Result<std::string> EncodeCodexRawConfig(const TOMLTable& doc) {
  return EncodeTOMLDocument(doc, "  ");
}

Result<CodexEditResult> EditCodexConfigText(std::string_view current, const TOMLTable& target,
                                            const std::vector<CodexTextEdit>& edits) {
  // Done before the edits, so a target that cannot be encoded fails even when the line edits would
  // have worked.
  ZV_ASSIGN_OR_RETURN(TOMLTable canonical, CanonicalCodexMap(target));
  std::optional<std::string> edited = ApplyCodexTextEdits(current, edits);
  if (edited && CodexTextMatches(*edited, canonical)) {
    return CodexEditResult{std::move(*edited), true};
  }
  // Encodes the target itself rather than the pruned canonical form, so the rewrite does not drop
  // its empty tables.
  ZV_ASSIGN_OR_RETURN(std::string rewritten, EncodeCodexRawConfig(target));
  return CodexEditResult{std::move(rewritten), false};
}

// A document that cannot be encoded gives false, just like a text that cannot be decoded, so false
// does not prove that the two differ.
bool CodexTextSemanticallyEqual(std::string_view text, const TOMLTable& doc) {
  Result<TOMLTable> canonical = CanonicalCodexMap(doc);
  if (!canonical.ok()) return false;
  return CodexTextMatches(text, *canonical);
}

Result<CodexRawConfig> ReadCodexRawConfigText(const std::string& path) {
  Result<std::string> bytes = fsutil::ReadFile(path);
  if (!bytes.ok()) {
    // Only a missing file counts as empty. Any other read failure is returned, so that a caller
    // does not take an unreadable config for an empty one and build a new file from it.
    if (fsutil::IsNotExist(bytes.error())) return CodexRawConfig{};
    return Errorf("read {}: {}", path, bytes.error());
  }
  Result<TOMLTable> doc = DecodeCodexTOML(*bytes);
  if (!doc.ok()) return Errorf("parse {}: {}", path, CodexTOMLSyntaxError(doc.error()));
  return CodexRawConfig{std::move(bytes).value(), std::move(doc).value(), true};
}

// Drops the text and the exists flag, so callers cannot tell a missing file from an empty one;
// those that need to know use ReadCodexRawConfigText.
Result<TOMLTable> LoadRawConfig(const std::string& path) {
  ZV_ASSIGN_OR_RETURN(CodexRawConfig raw, ReadCodexRawConfigText(path));
  return std::move(raw.doc);
}

}  // namespace zv::harnessconfig

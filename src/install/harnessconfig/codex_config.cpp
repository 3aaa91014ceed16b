// The Codex side of Read, Preview and Apply: the file's text and document,
// MCP server edits planned line by line, the warning when the file loses
// its layout, and the guarded write.

#include <fmt/format.h>

#include "install/harnessconfig/codex_internal.h"
#include "install/harnessconfig/internal.h"

namespace zv::harnessconfig {

std::string CodexRewriteWarning(std::string_view path) {
  return fmt::format(
      "{} is rewritten in canonical TOML form because the line editor cannot change its layout "
      "exactly (for example servers written as inline tables or dotted keys), so its comments and "
      "Zolvane fences are not kept in it; the backup taken before the write keeps the original. "
      "To keep them in place on later edits, write each server as its own [mcp_servers.<name>] "
      "table.",
      path);
}

Result<ReadResult> ReadCodex(const Source& source) {
  ZV_ASSIGN_OR_RETURN(Source src, Normalized(source));
  ZV_TRY_STATUS(ValidatePath(src));
  ZV_ASSIGN_OR_RETURN(FingerprintedBytes file, ReadFingerprint(src.Path));
  // The document is decoded from the very bytes that were fingerprinted, so
  // text, document and fingerprint always describe the same file.
  Result<TOMLTable> doc = DecodeCodexTOML(file.bytes);
  if (!doc.ok()) {
    Error parse = Errorf("parse {}: {}", src.Path, CodexTOMLSyntaxError(doc.error()));
    return Errorf("{}: {}", ErrReadOrWrite(), parse);
  }
  ReadResult out;
  out.Source = std::move(src);
  out.Fingerprint = std::move(file.fingerprint);
  out.Codex = CodexDoc{std::move(file.bytes), std::move(doc).value()};
  return out;
}

Result<PreviewResult> PreviewCodex(const MCPEdit& edit, const ReadResult& read) {
  if (!read.Codex) return NewValidationError("document is not Codex TOML");
  ZV_ASSIGN_OR_RETURN(CodexPlan plan, PlanCodexMCPEdit(read.Codex->Text, edit, &read.Codex->Doc));
  return CodexPreviewOf(read, std::move(plan));
}

PreviewResult CodexPreviewOf(const ReadResult& read, CodexPlan plan) {
  PreviewResult out;
  out.Path = read.Source.Path;
  out.Changed = plan.changed;
  out.Before = read.Codex->Text;
  out.After = std::move(plan.text);
  if (plan.rewritten) out.Warnings.push_back(CodexRewriteWarning(read.Source.Path));
  return out;
}

Result<ApplyOutcome> ApplyCodex(const Source& source, const Fingerprint& expected,
                                const MCPEdit& edit) {
  ZV_ASSIGN_OR_RETURN(ReadResult read, ReadCodex(source));
  ZV_TRY_STATUS(CheckExpected(read, expected));
  ZV_ASSIGN_OR_RETURN(PreviewResult preview, PreviewCodex(edit, read));
  ZV_ASSIGN_OR_RETURN(std::string backup, CommitPreview(read, preview));
  ApplyOutcome out;
  out.Path = read.Source.Path;
  out.Changed = preview.Changed;
  out.BackupPath = std::move(backup);
  out.Warnings = std::move(preview.Warnings);
  return out;
}

}  // namespace zv::harnessconfig

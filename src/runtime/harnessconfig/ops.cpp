// The public operations: normalize the source and hand the work to the side
// of its format.

#include "runtime/harnessconfig/internal.h"

namespace zv::harnessconfig {
namespace {

// A side this build does not have. It refuses before anything is read or
// written, so a caller can offer the edit again once it exists.
Error notAvailable(std::string_view what) {
  return Error::New(std::string("harnessconfig: ") + std::string(what) +
                    " are not available in this build; nothing was written");
}

}  // namespace

Result<PreviewResult> previewSettings(const Source&, std::string_view, const json::Value&, bool) {
  return notAvailable("single-field setting edits");
}
Result<SettingOutcome> applySettings(const Source&, const Fingerprint&, std::string_view,
                                     const json::Value&, bool) {
  return notAvailable("single-field setting edits");
}

// Works on the normalized copy, so a source that cannot be normalized fails before either side
// touches a file.
Result<ReadResult> Read(const Source& source) {
  ZV_ASSIGN_OR_RETURN(Source src, normalized(source));
  switch (src.Format) {
    case FormatClaudeJSON:
      return readClaude(src);
    case FormatCodexTOML:
      return readCodex(src);
  }
  // Reached when Format holds a value that matches neither case.
  return NewValidationError("unsupported format");
}

// Takes the format from the source stored in the read result, so nothing is normalized again here.
Result<PreviewResult> Preview(const MCPEdit& edit, const ReadResult& read) {
  switch (read.Source.Format) {
    case FormatClaudeJSON:
      return previewClaude(edit, read);
    case FormatCodexTOML:
      return previewCodex(edit, read);
  }
  return NewValidationError("unsupported format");
}

// The expected fingerprint is passed through unexamined; comparing it with the file is left to the
// side that applies the edit.
Result<ApplyOutcome> Apply(const Source& source, const Fingerprint& expected, const MCPEdit& edit) {
  ZV_ASSIGN_OR_RETURN(Source src, normalized(source));
  switch (src.Format) {
    case FormatClaudeJSON:
      return applyClaude(src, expected, edit);
    case FormatCodexTOML:
      return applyCodex(src, expected, edit);
  }
  return NewValidationError("unsupported format");
}

// Reads first only to learn the current fingerprint, then applies against it, so the caller needs
// no earlier read of its own. The source goes on as given because Read and Apply each normalize
// it, and its format still picks the side.
Result<ApplyOutcome> UpsertClaudeMCPServer(const Source& source, const MCPServerWrite& write) {
  ZV_ASSIGN_OR_RETURN(ReadResult read, Read(source));
  MCPEdit edit;
  edit.Write = write;
  return Apply(source, read.Fingerprint, edit);
}

// Same read-then-apply sequence as the upsert, with Remove set in place of Write.
Result<ApplyOutcome> RemoveClaudeMCPServer(const Source& source, std::string_view name) {
  ZV_ASSIGN_OR_RETURN(ReadResult read, Read(source));
  MCPEdit edit;
  edit.Remove = std::string(name);
  return Apply(source, read.Fingerprint, edit);
}

Result<PreviewResult> PreviewSetting(const Source& source, std::string_view field,
                                     const json::Value& value, bool clear) {
  ZV_ASSIGN_OR_RETURN(Source src, normalized(source));
  // Both formats share one path here. A source that fails to normalize, or an unknown format, is
  // reported before previewSettings gets to refuse the edit.
  switch (src.Format) {
    case FormatClaudeJSON:
    case FormatCodexTOML:
      return previewSettings(src, field, value, clear);
  }
  return NewValidationError("unsupported format for settings edit");
}

// Checks in the same order as PreviewSetting, so both calls reject a bad source with the same
// errors.
Result<SettingOutcome> ApplySetting(const Source& source, const Fingerprint& expected,
                                    std::string_view field, const json::Value& value, bool clear) {
  ZV_ASSIGN_OR_RETURN(Source src, normalized(source));
  switch (src.Format) {
    case FormatClaudeJSON:
    case FormatCodexTOML:
      return applySettings(src, expected, field, value, clear);
  }
  return NewValidationError("unsupported format for settings edit");
}

}  // namespace zv::harnessconfig

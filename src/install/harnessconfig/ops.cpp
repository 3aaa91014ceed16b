// The public operations: normalize the source and hand the work to the side
// of its format.

#include "install/harnessconfig/codex_internal.h"
#include "install/harnessconfig/internal.h"

namespace zv::harnessconfig {
// Works on the normalized copy of the source; a format outside the two cases drops out of the
// switch to the validation error.
Result<ReadResult> Read(const Source& source) {
  ZV_ASSIGN_OR_RETURN(Source src, Normalized(source));
  switch (src.Format) {
    case FormatClaudeJSON:
      return ReadClaude(src);
    case FormatCodexTOML:
      return ReadCodex(src);
  }
  return NewValidationError("unsupported format");
}

// Takes the format from the source stored in the read, so a preview goes to the side that produced
// that read.
Result<PreviewResult> Preview(const MCPEdit& edit, const ReadResult& read) {
  switch (read.Source.Format) {
    case FormatClaudeJSON:
      return PreviewClaude(edit, read);
    case FormatCodexTOML:
      return PreviewCodex(edit, read);
  }
  return NewValidationError("unsupported format");
}

// expected is the fingerprint of the read the edit was based on; it is handed on unchanged to the
// side of the format.
Result<ApplyOutcome> Apply(const Source& source, const Fingerprint& expected, const MCPEdit& edit) {
  ZV_ASSIGN_OR_RETURN(Source src, Normalized(source));
  switch (src.Format) {
    case FormatClaudeJSON:
      return ApplyClaude(src, expected, edit);
    case FormatCodexTOML:
      return ApplyCodex(src, expected, edit);
  }
  return NewValidationError("unsupported format");
}

// Reads first to obtain the fingerprint that Apply wants, so the caller needs no earlier read.
// Despite the name, the format of the source decides which side does the work.
Result<ApplyOutcome> UpsertClaudeMCPServer(const Source& source, const MCPServerWrite& write) {
  ZV_ASSIGN_OR_RETURN(ReadResult read, Read(source));
  MCPEdit edit;
  edit.Write = write;
  return Apply(source, read.Fingerprint, edit);
}

// Same read and apply sequence as the upsert, with Remove set in place of Write.
Result<ApplyOutcome> RemoveClaudeMCPServer(const Source& source, std::string_view name) {
  ZV_ASSIGN_OR_RETURN(ReadResult read, Read(source));
  MCPEdit edit;
  edit.Remove = std::string(name);
  return Apply(source, read.Fingerprint, edit);
}

// Claude settings have a read of their own, ReadSettingsClaude, whereas Codex uses the same
// ReadCodex as Read does.
Result<PreviewResult> PreviewSetting(const Source& source, std::string_view field,
                                     const json::Value& value, bool clear) {
  ZV_ASSIGN_OR_RETURN(Source src, Normalized(source));
  switch (src.Format) {
    case FormatClaudeJSON: {
      ZV_ASSIGN_OR_RETURN(ReadResult read, ReadSettingsClaude(src));
      return PreviewSettingsClaude(field, value, clear, read);
    }
    case FormatCodexTOML: {
      ZV_ASSIGN_OR_RETURN(ReadResult read, ReadCodex(src));
      return PreviewSettingsCodex(field, value, clear, read);
    }
  }
  return NewValidationError("unsupported format for settings edit");
}

// Does no read here, unlike PreviewSetting; the caller brings the fingerprint.
Result<SettingOutcome> ApplySetting(const Source& source, const Fingerprint& expected,
                                    std::string_view field, const json::Value& value, bool clear,
                                    const SettingApplyOptions& opts) {
  ZV_ASSIGN_OR_RETURN(Source src, Normalized(source));
  switch (src.Format) {
    case FormatClaudeJSON:
      return ApplySettingsClaude(src, expected, field, value, clear, opts);
    case FormatCodexTOML:
      return ApplySettingsCodex(src, expected, field, value, clear, opts);
  }
  return NewValidationError("unsupported format for settings edit");
}

}  // namespace zv::harnessconfig

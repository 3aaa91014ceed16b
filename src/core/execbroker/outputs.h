// What leaves a sandboxed run: the captured text, the audit of its package
// and the files it wrote. Text is redacted (released secret values,
// secret-looking tokens, forwarded environment values) and then
// neutralized, so no control sequence or bidirectional trick a script wrote
// reaches a terminal or log unescaped. Output files are copied from the
// run's own output folder through a staging folder beside the user's, within
// hard limits, refusing links and hard-linked files, hashing every byte
// copied, and published with one rename: the user's folder is untouched on
// any failure or holds exactly the copied files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/result.h"
#include "core/execbroker/runrecord.h"
#include "core/execbroker/secretforms.h"
#include "state/scriptaudit/scan.h"

namespace zv::execbroker {

using OutputFile = FileDigest;  // Name holds the path relative to the output folder

inline constexpr size_t kMaxOutputEntries = 1024;
inline constexpr size_t kMaxOutputFiles = 256;
inline constexpr int64_t kOutputBudget = 67108864;

// The home's output redactor: the frame's secret redaction with the values
// this home released. None when a released-value manifest cannot be read.
std::optional<Redactor> NewRedactor(const std::string& home);
// Forwarded environment values of 8 bytes or more replaced by
// "[redacted:env:<name>]" (longest first), then inner.
Redactor WithEnvValues(Redactor inner, const std::map<std::string, std::string>& env);
// Valid UTF-8, redacted, neutralized.
std::string RedactOutput(std::string_view bytes, const Redactor& redactor);
// Control, C1 and bidirectional characters written as \uXXXX.
std::string Neutralize(std::string_view text);
std::vector<std::string> NeutralizeAll(const std::vector<std::string>& list);
std::vector<OutputFile> NeutralizeOutputs(const std::vector<OutputFile>& list);
scriptaudit::Report NeutralizeAudit(const scriptaudit::Report& report);

// Empty, or absolute and either absent under a directory or an empty
// directory that is no link.
Status CheckOutputDir(const std::string& path);

struct CopiedOutputs {
  std::vector<OutputFile> files;
  std::vector<std::string> skipped;
  zv::Error err;
};
// Copies the regular files of runOut into userDir within the limits.
CopiedOutputs CopyOutputs(const std::string& runOut, const std::string& userDir, int64_t budget);

}  // namespace zv::execbroker

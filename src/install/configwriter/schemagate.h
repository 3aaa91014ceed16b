// The config schema's judgement of a config.yaml: findings with their line
// (errors against the schema, with secret values redacted; warnings for
// legacy key spellings this build still reads), and the gate every
// preference write passes, which refuses a candidate with an error finding.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "install/configwriter/configwriter.h"

namespace zv::configwriter {

struct Finding {
  std::string Severity;
  int Line = 0;
  std::string Path;
  std::string Message;
  json::Value ToJSON() const {
    json::Object o;
    o.Set("severity", Severity);
    o.Set("line", Line);
    o.Set("path", Path);
    o.Set("message", Message);
    return json::Value(std::move(o));
  }
};

struct FileReport {
  std::string Path;
  std::vector<Finding> Findings;
  bool Valid() const {
    return std::none_of(Findings.begin(), Findings.end(),
                        [](const Finding& f) { return f.Severity == "error"; });
  }
};

// The findings of content read from path, in line order. A document that
// does not parse, or whose top level is not a mapping, is one error finding.
Result<FileReport> ValidateConfigBytes(std::string_view content, const std::string& path);
// The same for the file at path. Failure: "config prefs: read <path>: %w".
Result<FileReport> ValidateConfigFile(const std::string& path);

// The error findings of a candidate content, joined into one error.
Error GateCheck(std::string_view content, const std::string& path);

// The gate every preference write passes: the candidate content must have
// no error finding against the config schema. Failure: "config prefs: result
// fails the config schema: <messages joined by "; ">".
Validation SchemaGate(const std::string& path);

}  // namespace zv::configwriter

// The advisory script audit: the hook scripts and skill scripts under one
// or more roots, each described (kind, language, shebang, entrypoint, size,
// module dependencies) and graded by heuristic risk findings. It reads
// files only, never more than its limit per file, and never runs anything.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::scriptaudit {

inline constexpr int64_t kDefaultMaxFileBytes = 524288;

struct Finding {
  std::string Code;
  std::string Level;  // "risky", "caution", or "executable-only" (oversize)
  std::string Message;
  int Line = 0;
  std::string Evidence;
  bool operator==(const Finding&) const = default;
};

struct Script {
  std::string RelPath;
  std::string AbsPath;
  std::string Kind;      // "hook", "skill-script" or "script"
  std::string Language;  // "shell", "python", "javascript", "typescript", "batch",
                         // "powershell" or "unknown"
  std::string Shebang;
  bool Executable = false;
  int64_t SizeBytes = 0;
  std::string RiskLevel;  // "safe", "caution", "risky" or "executable-only"
  std::string Entrypoint;
  std::vector<std::string> Dependencies;
  std::vector<Finding> Findings;
};

struct Summary {
  int Total = 0;
  std::map<std::string, int> ByRisk;
  std::map<std::string, int> ByLanguage;
  int Findings = 0;
  int ExecutableOnly = 0;
};

struct Report {
  int SchemaVersion = 1;
  std::vector<std::string> Roots;
  scriptaudit::Summary Summary;
  std::vector<Script> Scripts;

  json::Value ToJSON() const;
};

// Scans the roots (files or folders) in order. A max_file_bytes of 0 or less
// means kDefaultMaxFileBytes. Every failure ends the scan: no partial report.
Result<Report> Scan(const ctx::Context& ctx, const std::vector<std::string>& roots,
                    int64_t max_file_bytes);

// The rule findings of one script text: at most one per code, each at the
// first line its code matched. allow_jsx: the text may hold JSX, so a
// JavaScript or TypeScript text is also masked with JSX recognition.
// Formerly findRiskPatternsIn.
std::vector<Finding> FindRiskPatternsIn(std::string_view language, bool allow_jsx,
                                        std::string_view text);

// JSX is possible in JavaScript and in a ".tsx" file of any letter case.
// Formerly allowsJSX.
bool AllowsJSX(std::string_view path, std::string_view language);

// Formerly languageFromExtension.
std::string LanguageFromExtension(std::string_view path);
// Formerly detectLanguage.
std::string DetectLanguage(std::string_view path, std::string_view shebang);
// Formerly extractDependencies.
std::vector<std::string> ExtractDependencies(std::string_view language, std::string_view content);

}  // namespace zv::scriptaudit

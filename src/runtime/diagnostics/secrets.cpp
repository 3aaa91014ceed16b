// Credential redaction: the dynamic pass, protected markers, the fixed rules,
// e-mail addresses and the hand-over to the known-path replacement.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/diagnostics/internal.h"
#include "runtime/diagnostics/redact.h"

namespace zv::diagnostics {
namespace {

using internal::Offset;

// The key words of secret assignments, after an optional run of
// "word_" or "word-" qualifiers (so "client_secret" and "x-api-key" count).
constexpr std::string_view kSecretKey =
    R"((?:(?:[A-Za-z0-9]+[_-])*)(?:api[_-]?key|access[_-]?token|refresh[_-]?token|session[_-]?token|device[_-]?token|license[_-]?key|secret|password|passwd|pwd|token))";

enum class Kind {
  kTemplate,    // replaced by the expanded template
  kStandalone,  // replaced only when not glued to a longer word
  // Like kTemplate, but a value that an earlier rule already turned into
  // "[redacted]" is left alone: the value class of the query rule admits
  // "[", so "?token=[redacted]" would otherwise become "[redacted]]".
  kTemplateUnlessRedacted,
};

struct Rule {
  const char* counter;
  Kind kind;
  std::string replacement;
  std::unique_ptr<RE2> re;
  // A literal every match contains; the rule is skipped when the text lacks
  // it (empty: always run). Case-insensitive literals are not used here.
  std::string needle;
};

struct SecretPatterns {
  std::unique_ptr<RE2> marker;
  std::vector<Rule> rules;
  std::unique_ptr<RE2> email;

  SecretPatterns() {
    auto opts = internal::PatternOptions();
    marker = std::make_unique<RE2>(R"(\[redacted:secret:[^\]\s]*\])", opts);
    auto add = [&](const char* counter, Kind kind, std::string re, std::string replacement,
                   std::string needle = "") {
      rules.push_back(Rule{counter, kind, std::move(replacement),
                           std::make_unique<RE2>(re, opts), std::move(needle)});
    };
    const std::string key(kSecretKey);
    const std::string api(kAPIKeyPrefix), cli(kCLITokenPrefix), refresh(kRefreshTokenPrefix),
        device(kDeviceSessionTokenPrefix);
    add("bearer_token", Kind::kTemplate, R"((?i)(authorization:\s*bearer\s+)[^\s"',}\]]+)",
        "${1}[redacted]");
    add("zolvane_api_key", Kind::kTemplate, api + "[A-Za-z0-9_-]+", api + "[redacted]", api);
    add("secret_assignment", Kind::kTemplate,
        R"((?i)(^|[^A-Za-z0-9_])(["']?)" + key + R"(["']?\s*[:=]\s*)["'][^"']{8,}["'])",
        "${1}${2}\"[redacted]\"");
    add("secret_assignment", Kind::kTemplate,
        R"((?i)\b()" + key + R"(\s*[:=]\s*)[^\s,;}"'\[\]]{8,})", "${1}[redacted]");
    add("zolvane_credential", Kind::kStandalone,
        cli + R"(eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)",
        "[redacted-zolvane-credential]", cli + "eyJ");
    add("zolvane_credential", Kind::kStandalone, refresh + "[A-Za-z0-9_-]{43}",
        "[redacted-zolvane-credential]", refresh);
    add("zolvane_credential", Kind::kStandalone, device + "[A-Za-z0-9_-]{48}",
        "[redacted-zolvane-credential]", device);
    add("jwt", Kind::kTemplate, R"(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)",
        "[redacted-jwt]", "eyJ");
    add("url_token", Kind::kTemplateUnlessRedacted,
        R"((?i)([?&](?:token|artifact_token|download_token)=)[^&\s"',}\]]+)", "${1}[redacted]");
    add("github_token", Kind::kTemplate,
        R"(\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,})\b)",
        "[redacted-github-token]");
    add("llm_api_key", Kind::kTemplate, R"(\bsk-(?:ant-|proj-|live-|test-)?[A-Za-z0-9_-]{16,}\b)",
        "sk-[redacted]", "sk-");
    add("slack_token", Kind::kTemplate, R"(\bxox[baprs]-[A-Za-z0-9-]{20,}\b)", "xox[redacted]",
        "xox");
    add("aws_access_key", Kind::kTemplate, R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)",
        "[redacted-aws-access-key]");
    add("google_api_key", Kind::kTemplate, R"(\bAIza[0-9A-Za-z_-]{20,}\b)", "AIza[redacted]",
        "AIza");
    add("private_key", Kind::kTemplate,
        R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?s:.*?)-----END [A-Z0-9 ]*PRIVATE KEY-----)",
        "[redacted-private-key]", "-----BEGIN ");
    add("basic_auth_url", Kind::kTemplate, R"((?i)([a-z][a-z0-9+.-]*://)[^/\s:@]+:[^/\s@]+@)",
        "${1}[redacted]@", "@");
    email = std::make_unique<RE2>(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})", opts);
  }
};

// Compiled on first use, once per process (thread-safe static), and kept for
// the life of the process.
const SecretPatterns& Patterns() {
  static const SecretPatterns* const p = new SecretPatterns();
  return *p;
}

bool IsAlnumOrUnderscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Runs one rule over *text and adds what it replaced to its counter.
void ApplyRule(const Rule& rule, std::string* text, Counts* counts) {
  if (!rule.needle.empty() && text->find(rule.needle) == std::string::npos) return;
  const std::string_view in(*text);
  int n = internal::ReplaceMatches(*rule.re, text, [&](const re2::StringPiece* m,
                                                        std::string* out) -> size_t {
    size_t s = Offset(in, m[0]);
    size_t e = s + m[0].size();
    if (rule.kind == Kind::kStandalone) {
      // A token glued to a longer word is some other word: it stays.
      if (s > 0 && IsAlnumOrUnderscore(in[s - 1])) return internal::kKeep;
      if (e < in.size() && (IsAlnumOrUnderscore(in[e]) || in[e] == '-')) return internal::kKeep;
      out->append(rule.replacement);
      return e;
    }
    if (rule.kind == Kind::kTemplateUnlessRedacted &&
        in.substr(Offset(in, m[1]) + m[1].size()).starts_with("[redacted")) {
      return internal::kKeep;
    }
    internal::AppendExpanded(out, rule.replacement, m);
    return e;
  });
  if (n > 0) (*counts)[rule.counter] += n;
}

// Steps 3 to 5 on one stretch of text between protected markers.
std::string RedactPiece(std::string piece, const RedactionOptions& options,
                        const std::vector<internal::PathEntry>& entries,
                        const internal::ByteMap& bytes, Counts* counts) {
  const SecretPatterns& p = Patterns();
  for (const Rule& rule : p.rules) ApplyRule(rule, &piece, counts);
  if (options.RedactEmails && piece.find('@') != std::string::npos) {
    int n = internal::ReplaceMatches(*p.email, &piece, [&](const re2::StringPiece* m,
                                                            std::string* out) -> size_t {
      out->append("[redacted-email]");
      return static_cast<size_t>(m[0].data() + m[0].size() - piece.data());
    });
    if (n > 0) (*counts)["email"] += n;
  }
  if (options.RedactPaths) piece = internal::ReplaceKnownPaths(piece, entries, bytes, counts);
  return piece;
}

}  // namespace

RedactionResult RedactSecretsWithCounts(std::string_view text, const RedactionOptions& options) {
  RedactionResult result;
  std::string current(text);
  if (options.Dynamic) {
    CountedText d = options.Dynamic->RedactCounted(current);
    if (d.count > 0) result.counts["resolved_secret"] += d.count;
    current = std::move(d.text);
  }

  std::vector<internal::PathEntry> entries;
  if (options.RedactPaths) entries = internal::CollectPathEntries(options.PathReplacements);
  std::vector<std::string_view> all{current};
  for (const auto& e : entries) {
    all.push_back(e.path);
    all.push_back(e.marker);
  }
  const internal::ByteMap bytes(all);
  if (bytes.active()) {
    current = bytes.Map(current);
    for (auto& e : entries) {
      e.path = bytes.Map(e.path);
      e.marker = bytes.Map(e.marker);
    }
  }

  // The value redactor's markers are copied through untouched; the rules run
  // on the text before, between and after them.
  const SecretPatterns& p = Patterns();
  std::string out;
  if (current.find("[redacted:secret:") == std::string::npos) {
    out = RedactPiece(std::move(current), options, entries, bytes, &result.counts);
  } else {
    const std::string_view in(current);
    size_t last = 0;
    internal::ForEachMatch(*p.marker, in, [&](const re2::StringPiece* m) {
      size_t s = Offset(in, m[0]);
      out += RedactPiece(std::string(in.substr(last, s - last)), options, entries, bytes,
                         &result.counts);
      out.append(m[0].data(), m[0].size());
      last = s + m[0].size();
    });
    out += RedactPiece(std::string(in.substr(last)), options, entries, bytes, &result.counts);
  }
  if (options.RedactPaths) result.counts.try_emplace("local_path", 0);
  result.text = bytes.active() ? bytes.Unmap(out) : std::move(out);
  return result;
}

std::string RedactSecrets(std::string_view text, const RedactionOptions& options) {
  return RedactSecretsWithCounts(text, options).text;
}

namespace internal {
std::vector<std::string> SecretPatternErrors() {
  std::vector<std::string> errs;
  const SecretPatterns& p = Patterns();
  if (!p.marker->ok()) errs.push_back("marker: " + p.marker->error());
  for (const Rule& r : p.rules) {
    if (!r.re->ok()) errs.push_back(std::string(r.counter) + ": " + r.re->error());
  }
  if (!p.email->ok()) errs.push_back("email: " + p.email->error());
  return errs;
}
}  // namespace internal

}  // namespace zv::diagnostics

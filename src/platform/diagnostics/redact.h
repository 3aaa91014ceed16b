// Redaction of diagnostic text before it leaves the process.
//
// Error summaries, error envelopes, reports, exports, feedback drafts and the
// captured output of child processes pass through RedactSecrets first. It
// masks credentials with a fixed, ordered list of rules, masks e-mail
// addresses and local paths when the caller asks, lets the caller plug in a
// redactor that knows actual secret values, and counts what each rule
// replaced. The absolute-path redactor removes every absolute path and file:
// URL; its JSON form does so inside the strings of a JSON document and keeps
// the document valid.
//
// Every operation works on text only (the file system is never consulted),
// runs in time linear in the text, cannot fail, and is safe for concurrent
// calls. Text that is not valid UTF-8 is handled as if each invalid byte were
// U+FFFD, so a token or a path holding a bad byte is still masked whole; the
// bytes outside what is masked come back as they were.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace zv::diagnostics {

// The fixed prefixes of zv's own credential formats, lower-case words ending
// in "_": the API key, the command-line token (followed by a JSON Web Token),
// the refresh token (43 further characters) and the device-session token (48).
inline constexpr std::string_view kAPIKeyPrefix = "zvk_";
inline constexpr std::string_view kCLITokenPrefix = "zvcli_";
inline constexpr std::string_view kRefreshTokenPrefix = "zvrt_";
inline constexpr std::string_view kDeviceSessionTokenPrefix = "zvds_";

// A text and how many replacements produced it.
struct CountedText {
  std::string text;
  int count = 0;
};

// Replacement counts by rule name ("bearer_token", "jwt", "local_path", ...).
using Counts = std::map<std::string, int>;

// A redactor of known secret values. It sees the whole input before any other
// rule and writes "[redacted:secret:NAME]" (or "[redacted:secret:NAME:partial]")
// markers, which the later rules leave alone. Shared between threads, it must
// be safe for concurrent use.
class DynamicRedactor {
 public:
  virtual ~DynamicRedactor() = default;
  virtual CountedText RedactCounted(std::string_view text) const = 0;
};

// The options of one redaction. The zero value means "credentials only".
struct RedactionOptions {
  // Also mask e-mail addresses ("[redacted-email]").
  bool RedactEmails = false;
  // Also replace known local roots by markers such as "$HOME", fold any
  // user's home folder, and strike marker paths that climb above their root.
  bool RedactPaths = false;
  // Optional redactor of known secret values, run first.
  std::shared_ptr<const DynamicRedactor> Dynamic;
  // Extra local paths and the markers that replace them (for example a
  // project folder and "<project>"); used only with RedactPaths.
  std::map<std::string, std::string> PathReplacements;
};

struct RedactionResult {
  std::string text;
  // A fresh map: a rule's counter is present only when it replaced something,
  // except "local_path", present (possibly 0) whenever RedactPaths is set.
  Counts counts;
};

RedactionResult RedactSecretsWithCounts(std::string_view text,
                                        const RedactionOptions& options = {});
std::string RedactSecrets(std::string_view text, const RedactionOptions& options = {});

// Every absolute path (POSIX, drive, UNC, rooted backslash) and file: URL
// becomes "[redacted-path]" ("file://[redacted-path]" for URLs); marker paths
// that climb above their root, such as "$HOME/../other", are struck first.
CountedText RedactAbsolutePathsCounted(std::string_view text);
std::string RedactAbsolutePaths(std::string_view text);

// The same inside every string literal of a JSON document (member names
// included); everything outside the literals is copied unchanged, so the
// document stays valid. Text that is not valid JSON is redacted as plain text.
CountedText RedactAbsolutePathsInJSONCounted(std::string_view text);
std::string RedactAbsolutePathsInJSON(std::string_view text);

// What a person may be shown of a text: RedactSecrets, then every "?query"
// that follows an http:// or https:// address becomes "?[redacted]" (the
// address itself stays; MaskURLQueries alone does only that).
std::string RedactDisclosed(std::string_view text);
std::string MaskURLQueries(std::string_view text);

}  // namespace zv::diagnostics

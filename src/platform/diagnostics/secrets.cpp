// Credential redaction: the dynamic pass, protected markers, the fixed rules,
// e-mail addresses and the hand-over to the known-path replacement.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/diagnostics/internal.h"
#include "platform/diagnostics/redact.h"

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
  internal::Template replacement;
  internal::Matcher matcher;
};

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

size_t FindByte(std::string_view text, size_t from, char c) {
  if (from >= text.size()) return std::string_view::npos;
  const void* p = std::memchr(text.data() + from, c, text.size() - from);
  return p ? static_cast<size_t>(static_cast<const char*>(p) - text.data())
           : std::string_view::npos;
}

// Triggers: positions every match of a rule holds.
size_t NextAuthorization(std::string_view t, size_t from) {
  return internal::FindLiteralFold(t, from, "authorization:");
}
size_t NextAPIKey(std::string_view t, size_t from) {
  return internal::FindLiteral(t, from, kAPIKeyPrefix);
}
size_t NextCLIToken(std::string_view t, size_t from) {
  return internal::FindLiteral(t, from, kCLITokenPrefix);
}
size_t NextRefreshToken(std::string_view t, size_t from) {
  return internal::FindLiteral(t, from, kRefreshTokenPrefix);
}
size_t NextDeviceToken(std::string_view t, size_t from) {
  return internal::FindLiteral(t, from, kDeviceSessionTokenPrefix);
}
size_t NextJWT(std::string_view t, size_t from) { return internal::FindLiteral(t, from, "eyJ"); }
// "token=" right after "?" or "&", or after "?artifact_", "&download_", ...
size_t NextTokenParameter(std::string_view t, size_t from) {
  for (size_t p = internal::FindLiteralFold(t, from, "token="); p != std::string_view::npos;
       p = internal::FindLiteralFold(t, p + 1, "token=")) {
    if (p >= 1 && (t[p - 1] == '?' || t[p - 1] == '&')) return p;
    if (p >= 10 && (t[p - 10] == '?' || t[p - 10] == '&') &&
        (internal::EqualFoldASCII(t.substr(p - 9, 9), "artifact_") ||
         internal::EqualFoldASCII(t.substr(p - 9, 9), "download_"))) {
      return p;
    }
  }
  return std::string_view::npos;
}
// The "_" of a classic prefix ("ghp_") or of "github_pat_".
size_t NextGitHub(std::string_view t, size_t from) {
  for (size_t u = FindByte(t, from + 3, '_'); u != std::string_view::npos;
       u = FindByte(t, u + 1, '_')) {
    if (t[u - 3] == 'g' && t[u - 2] == 'h' &&
        std::string_view("pousr").find(t[u - 1]) != std::string_view::npos) {
      return u - 3;
    }
    if (u >= from + 6 && t.substr(u - 6, 11) == "github_pat_") return u - 6;
  }
  return std::string_view::npos;
}
size_t NextProviderKey(std::string_view t, size_t from) {
  return internal::FindLiteral(t, from, "sk-");
}
size_t NextSlack(std::string_view t, size_t from) { return internal::FindLiteral(t, from, "xox"); }
size_t NextAWS(std::string_view t, size_t from) {
  for (size_t p = FindByte(t, from, 'A'); p != std::string_view::npos;
       p = FindByte(t, p + 1, 'A')) {
    if (p + 4 <= t.size() && (t[p + 1] == 'K' || t[p + 1] == 'S') && t[p + 2] == 'I' &&
        t[p + 3] == 'A') {
      return p;
    }
  }
  return std::string_view::npos;
}
size_t NextGoogle(std::string_view t, size_t from) {
  return internal::FindLiteral(t, from, "AIza");
}
// The earliest of several literals.
size_t NextOf(std::string_view t, size_t from, std::initializer_list<std::string_view> literals) {
  size_t best = std::string_view::npos;
  for (std::string_view l : literals) best = std::min(best, internal::FindLiteral(t, from, l));
  return best;
}
size_t NextStripe(std::string_view t, size_t from) {
  return NextOf(t, from, {"k_live_", "k_test_", "whsec_"});
}
size_t NextNpm(std::string_view t, size_t from) { return internal::FindLiteral(t, from, "npm_"); }
size_t NextPyPI(std::string_view t, size_t from) {
  return internal::FindLiteral(t, from, "pypi-AgEIcHlwaS5vcmc");
}
size_t NextDocker(std::string_view t, size_t from) {
  return NextOf(t, from, {"dckr_pat_", "dckr_oat_"});
}
size_t NextGitLab(std::string_view t, size_t from) { return internal::FindLiteral(t, from, "glpat-"); }
size_t NextHuggingFace(std::string_view t, size_t from) { return internal::FindLiteral(t, from, "hf_"); }
size_t NextSendGrid(std::string_view t, size_t from) { return internal::FindLiteral(t, from, "SG."); }
size_t NextScheme(std::string_view t, size_t from) { return internal::FindLiteral(t, from, "://"); }
size_t NextAt(std::string_view t, size_t from) { return FindByte(t, from, '@'); }
size_t NextMarker(std::string_view t, size_t from) {
  return internal::FindLiteral(t, from, "[redacted:secret:");
}

// Capture groups derived from the whole match m[0].
size_t MatchStart(std::string_view t, const re2::StringPiece* m) {
  return internal::Offset(t, m[0]);
}
size_t MatchEnd(std::string_view t, const re2::StringPiece* m) {
  return internal::Offset(t, m[0]) + m[0].size();
}
re2::StringPiece Piece(std::string_view t, size_t b, size_t e) {
  return re2::StringPiece(t.data() + b, e - b);
}
// "authorization:", white space, "bearer", white space.
void DeriveBearer(std::string_view t, re2::StringPiece* m) {
  const size_t s = MatchStart(t, m);
  size_t i = s + 14;
  while (IsSpaceByte(t[i])) ++i;
  i += 6;
  while (IsSpaceByte(t[i])) ++i;
  m[1] = Piece(t, s, i);
}
// Groups 1 and 2 are only ever written together: everything before the
// value's opening quote. The value holds no quote.
void DeriveQuotedAssignment(std::string_view t, re2::StringPiece* m) {
  const size_t s = MatchStart(t, m);
  size_t q = MatchEnd(t, m) - 2;
  while (t[q] != '"' && t[q] != '\'') --q;
  m[1] = Piece(t, s, q);
  m[2] = Piece(t, q, q);
}
// The key holds no ":" or "=", so the first one ends it.
void DeriveAssignment(std::string_view t, re2::StringPiece* m) {
  const size_t s = MatchStart(t, m);
  size_t i = s;
  while (t[i] != ':' && t[i] != '=') ++i;
  ++i;
  while (IsSpaceByte(t[i])) ++i;
  m[1] = Piece(t, s, i);
}
void DeriveTokenParameter(std::string_view t, re2::StringPiece* m) {
  const size_t s = MatchStart(t, m);
  m[1] = Piece(t, s, t.find('=', s) + 1);
}
void DeriveScheme(std::string_view t, re2::StringPiece* m) {
  const size_t s = MatchStart(t, m);
  m[1] = Piece(t, s, t.find("://", s) + 3);
}

struct SecretPatterns {
  internal::Matcher marker;
  std::vector<Rule> rules;
  internal::Matcher email;

  static internal::Matcher Windowed(const std::string& re, internal::NextTrigger next,
                                    internal::Groups groups = internal::Groups::kNone,
                                    void (*derive)(std::string_view, re2::StringPiece*) = nullptr) {
    internal::Matcher m;
    m.re = internal::LazyRE2(re);
    m.strategy = internal::Strategy::kWindows;
    m.next = next;
    m.barrier = internal::Barrier::kSpace;
    m.groups = groups;
    m.derive = derive;
    return m;
  }

  SecretPatterns() {
    using internal::Groups;
    using internal::Matcher;
    using internal::Strategy;
    marker = Windowed(R"(\[redacted:secret:[^\]\s]*\])", NextMarker);
    auto add = [&](const char* counter, Kind kind, Matcher m, std::string replacement) {
      rules.push_back(Rule{counter, kind, internal::Template(replacement), std::move(m)});
    };
    const std::string key(kSecretKey);
    const std::string api(kAPIKeyPrefix), cli(kCLITokenPrefix), refresh(kRefreshTokenPrefix),
        device(kDeviceSessionTokenPrefix);

    Matcher bearer;
    bearer.re = internal::LazyRE2(R"((?i)(authorization:\s*bearer\s+)[^\s"',}\]]+)");
    bearer.strategy = Strategy::kAtTrigger;
    bearer.next = NextAuthorization;
    bearer.groups = Groups::kDerive;
    bearer.derive = DeriveBearer;
    add("bearer_token", Kind::kTemplate, std::move(bearer), "${1}[redacted]");

    add("zolvane_api_key", Kind::kTemplate, Windowed(api + "[A-Za-z0-9_-]+", NextAPIKey),
        api + "[redacted]");

    Matcher quoted;
    quoted.re = internal::LazyRE2(R"((?i)(^|[^A-Za-z0-9_])(["']?)" + key +
                                  R"(["']?\s*[:=]\s*)["'][^"']{8,}["'])");
    quoted.strategy = Strategy::kAssignments;
    quoted.quoted_values = true;
    quoted.min_value = 8;
    quoted.groups = Groups::kDerive;
    quoted.derive = DeriveQuotedAssignment;
    add("secret_assignment", Kind::kTemplate, std::move(quoted), "${1}${2}\"[redacted]\"");

    Matcher bare;
    bare.re = internal::LazyRE2(R"((?i)\b()" + key + R"(\s*[:=]\s*)[^\s,;}"'\[\]]{8,})");
    bare.strategy = Strategy::kAssignments;
    bare.min_value = 8;
    bare.groups = Groups::kDerive;
    bare.derive = DeriveAssignment;
    add("secret_assignment", Kind::kTemplate, std::move(bare), "${1}[redacted]");

    add("zolvane_credential", Kind::kStandalone,
        Windowed(cli + R"(eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)", NextCLIToken),
        "[redacted-zolvane-credential]");
    add("zolvane_credential", Kind::kStandalone,
        Windowed(refresh + "[A-Za-z0-9_-]{43}", NextRefreshToken), "[redacted-zolvane-credential]");
    add("zolvane_credential", Kind::kStandalone,
        Windowed(device + "[A-Za-z0-9_-]{48}", NextDeviceToken), "[redacted-zolvane-credential]");
    add("jwt", Kind::kTemplate,
        Windowed(R"(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)", NextJWT),
        "[redacted-jwt]");
    add("url_token", Kind::kTemplateUnlessRedacted,
        Windowed(R"((?i)([?&](?:token|artifact_token|download_token)=)[^&\s"',}\]]+)",
                 NextTokenParameter, Groups::kDerive, DeriveTokenParameter),
        "${1}[redacted]");
    add("github_token", Kind::kTemplate,
        Windowed(R"(\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,})\b)", NextGitHub),
        "[redacted-github-token]");
    add("llm_api_key", Kind::kTemplate,
        Windowed(R"(\bsk-(?:ant-|proj-|live-|test-)?[A-Za-z0-9_-]{16,}\b)", NextProviderKey),
        "sk-[redacted]");
    add("slack_token", Kind::kTemplate, Windowed(R"(\bxox[baprs]-[A-Za-z0-9-]{20,}\b)", NextSlack),
        "xox[redacted]");
    add("aws_access_key", Kind::kTemplate, Windowed(R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", NextAWS),
        "[redacted-aws-access-key]");
    add("google_api_key", Kind::kTemplate, Windowed(R"(\bAIza[0-9A-Za-z_-]{20,}\b)", NextGoogle),
        "AIza[redacted]");
    // Payment, package-registry and hosting services, each in the shape its
    // vendor publishes: Stripe secret, restricted and webhook-signing keys,
    // npm, PyPI, Docker Hub, GitLab, Hugging Face and SendGrid tokens.
    add("stripe_key", Kind::kTemplate,
        Windowed(R"(\b(?:[rs]k_(?:live|test)_[0-9A-Za-z]{16,}|whsec_[0-9A-Za-z]{24,})\b)", NextStripe),
        "[redacted-stripe-key]");
    add("npm_token", Kind::kTemplate, Windowed(R"(\bnpm_[A-Za-z0-9]{36}\b)", NextNpm),
        "[redacted-npm-token]");
    add("pypi_token", Kind::kTemplate, Windowed(R"(\bpypi-AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50,})", NextPyPI),
        "[redacted-pypi-token]");
    add("docker_token", Kind::kTemplate,
        Windowed(R"(\bdckr_(?:pat|oat)_[A-Za-z0-9_-]{27,})", NextDocker), "[redacted-docker-token]");
    add("gitlab_token", Kind::kTemplate, Windowed(R"(\bglpat-[A-Za-z0-9_-]{20,})", NextGitLab),
        "[redacted-gitlab-token]");
    add("huggingface_token", Kind::kTemplate, Windowed(R"(\bhf_[A-Za-z0-9]{34,}\b)", NextHuggingFace),
        "[redacted-huggingface-token]");
    add("sendgrid_key", Kind::kTemplate,
        Windowed(R"(\bSG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43}\b)", NextSendGrid),
        "[redacted-sendgrid-key]");

    Matcher pem;
    pem.re = internal::LazyRE2(
        R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?s:.*?)-----END [A-Z0-9 ]*PRIVATE KEY-----)");
    pem.strategy = Strategy::kWhole;
    pem.needle = "-----BEGIN ";
    add("private_key", Kind::kTemplate, std::move(pem), "[redacted-private-key]");

    add("basic_auth_url", Kind::kTemplate,
        Windowed(R"((?i)([a-z][a-z0-9+.-]*://)[^/\s:@]+:[^/\s@]+@)", NextScheme, Groups::kDerive,
                 DeriveScheme),
        "${1}[redacted]@");
    email = Windowed(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})", NextAt);
  }
};

// Built on first use, once per process (a thread-safe static), and kept for
// the life of the process; each pattern compiles when a text first needs it.
const SecretPatterns& Patterns() {
  static const SecretPatterns* const p = new SecretPatterns();
  return *p;
}

bool IsAlnumOrUnderscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Runs one rule over *text and adds what it replaced to its counter.
void ApplyRule(const Rule& rule, std::string* text, std::string* scratch, Counts* counts) {
  const std::string_view in(*text);
  int n = internal::ReplaceMatches(
      rule.matcher, text, scratch, [&](const re2::StringPiece* m, std::string* out) -> size_t {
        size_t s = Offset(in, m[0]);
        size_t e = s + m[0].size();
        if (rule.kind == Kind::kStandalone) {
          // A token glued to a longer word is some other word: it stays.
          if (s > 0 && IsAlnumOrUnderscore(in[s - 1])) return internal::kKeep;
          if (e < in.size() && (IsAlnumOrUnderscore(in[e]) || in[e] == '-')) return internal::kKeep;
          rule.replacement.Append(out, m);
          return e;
        }
        if (rule.kind == Kind::kTemplateUnlessRedacted &&
            in.substr(Offset(in, m[1]) + m[1].size()).starts_with("[redacted")) {
          return internal::kKeep;
        }
        rule.replacement.Append(out, m);
        return e;
      });
  if (n > 0) (*counts)[rule.counter] += n;
}

// Steps 3 to 5 on one stretch of text between protected markers.
// `active` (when given) tells which rules can match at all; see below.
void RedactPiece(std::string* piece, const RedactionOptions& options,
                 const std::vector<internal::PathEntry>& entries, const internal::ByteMap& bytes,
                 Counts* counts, std::string* scratch, bool ascii,
                 const std::vector<bool>* active = nullptr) {
  const SecretPatterns& p = Patterns();
  for (size_t i = 0; i < p.rules.size(); ++i) {
    if (!active || (*active)[i]) ApplyRule(p.rules[i], piece, scratch, counts);
  }
  if (options.RedactEmails && (!active || active->back())) {
    const char* base = piece->data();
    int n = internal::ReplaceMatches(p.email, piece, scratch,
                                     [&](const re2::StringPiece* m, std::string* out) -> size_t {
                                       out->append("[redacted-email]");
                                       return static_cast<size_t>(m[0].data() + m[0].size() - base);
                                     });
    if (n > 0) (*counts)["email"] += n;
  }
  if (options.RedactPaths) {
    internal::ReplaceKnownPaths(piece, entries, bytes, counts, scratch, ascii);
  }
}

}  // namespace

RedactionResult RedactSecretsWithCounts(std::string_view text, const RedactionOptions& options) {
  RedactionResult result;
  std::string current(text);
  if (options.Dynamic) {
    // Redaction cannot fail: a value redactor that throws is passed over and
    // the fixed rules still run.
    try {
      CountedText d = options.Dynamic->RedactCounted(current);
      if (d.count > 0) result.counts["resolved_secret"] += d.count;
      current = std::move(d.text);
    } catch (...) {
    }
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
  // Replacements are ASCII, so ASCII text (with ASCII roots and markers)
  // stays ASCII throughout.
  bool ascii = internal::IsASCII(current);
  for (const auto& e : entries)
    ascii = ascii && internal::IsASCII(e.path) && internal::IsASCII(e.marker);
  std::string out, scratch;
  if (current.find("[redacted:secret:") == std::string::npos) {
    RedactPiece(&current, options, entries, bytes, &result.counts, &scratch, ascii);
    out = std::move(current);
  } else {
    const std::string_view in(current);
    // Many markers make many short pieces. A rule whose trigger is nowhere in
    // the whole text is skipped for all of them: no rule's replacement can
    // create another rule's trigger (replacements are fixed bracketed texts
    // around kept parts of the match), so it stays absent.
    std::vector<bool> active;
    const bool reference = internal::ReferenceMatching();
    for (const Rule& r : p.rules) active.push_back(reference || internal::MayMatch(r.matcher, in));
    active.push_back(reference || internal::MayMatch(p.email, in));
    size_t last = 0;
    std::string piece;
    auto piece_to = [&](size_t end) {
      piece.assign(in.substr(last, end - last));
      RedactPiece(&piece, options, entries, bytes, &result.counts, &scratch, ascii, &active);
      out += piece;
    };
    auto on_marker = [&](size_t s, size_t e) {
      piece_to(s);
      out.append(in.substr(s, e - s));
      last = e;
    };
    if (internal::ReferenceMatching()) {
      internal::ForEachMatch(p.marker, in, [&](const re2::StringPiece* m) {
        on_marker(Offset(in, m[0]), Offset(in, m[0]) + m[0].size());
      });
    } else {
      // The marker pattern is a literal, a run of bytes other than "]" and
      // white space, and "]": found by hand, without an automaton per marker.
      constexpr std::string_view kOpen = "[redacted:secret:";
      for (size_t s = internal::FindLiteral(in, 0, kOpen); s != std::string_view::npos;) {
        size_t e = s + kOpen.size();
        while (e < in.size() && in[e] != ']' && !IsSpaceByte(in[e])) ++e;
        if (e < in.size() && in[e] == ']') {
          on_marker(s, e + 1);
          s = internal::FindLiteral(in, e + 1, kOpen);
        } else {
          s = internal::FindLiteral(in, s + 1, kOpen);
        }
      }
    }
    piece_to(in.size());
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
  if (!p.marker.re->ok()) errs.push_back("marker: " + p.marker.re->error());
  for (const Rule& r : p.rules) {
    if (!r.matcher.re->ok()) errs.push_back(std::string(r.counter) + ": " + r.matcher.re->error());
  }
  if (!p.email.re->ok()) errs.push_back("email: " + p.email.re->error());
  return errs;
}
}  // namespace internal

}  // namespace zv::diagnostics

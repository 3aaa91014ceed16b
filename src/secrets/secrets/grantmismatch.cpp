// The nearest allow on a secret that misses a request, and in which fields
// it differs: usually the user meant to allow the call and their grant
// differs in one detail (another agent build, worktree, purpose or program).
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "secrets/secrets/grants.h"
#include "secrets/secrets/index.h"
#include "secrets/secrets/trust.h"

namespace zv::secrets {

namespace {

std::string ShortFingerprint(std::string_view fp);

// Pure ASCII, so a hidden character cannot pass for a visible one.
std::string QuoteScopeText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Printable ASCII passes through, apart from the quote and the backslash, which are escaped so
    // that the closing quote stays unambiguous.
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\x{:02x}", c);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = strutil::DecodeRune(s.substr(i), &cp);
    // A byte that does not decode is shown as its hex value and skipped alone, so invalid input
    // stays visible and the loop moves on.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      i += 1;
      continue;
    }
    out += cp > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<unsigned>(cp)) : fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    i += n;
  }
  return out + "\"";
}

// Text that is not a valid fingerprint is quoted in full instead of shortened, so odd or empty
// content still shows in the message.
std::string ShortFingerprint(std::string_view fp) {
  return FingerprintValid(fp) ? FingerprintShort(fp) : QuoteScopeText(fp);
}

// Details and Fields grow together, so one index names the same difference in both;
// WithWorktreeHint depends on that.
void Add(GrantMismatch& m, std::string field, const std::string& grant, const std::string& call) {
  m.Details.push_back(fmt::format("{} (grant {}, this call {})", field, grant, call));
  m.Fields.push_back(std::move(field));
}

// g is the grant's scope and s the request's. Ref is not compared, because NearestAllowMismatch
// has already matched it.
GrantMismatch DiffScope(const GrantScope& g, const GrantScope& s) {
  GrantMismatch m;
  if (g.Fingerprint != s.Fingerprint) Add(m, "agent", ShortFingerprint(g.Fingerprint), ShortFingerprint(s.Fingerprint));
  if (g.Project != s.Project) Add(m, "project", QuoteScopeText(g.Project), QuoteScopeText(s.Project));
  if (g.Purpose != s.Purpose) Add(m, "purpose", QuoteScopeText(g.Purpose), QuoteScopeText(s.Purpose));
  // When just one side is an exec scope, that counts as a single difference. The exec fields are
  // compared only if both sides have them; otherwise one cause would add up to three more and make
  // the grant look further away than it is.
  if (g.Exec.IsZero() != s.Exec.IsZero()) {
    Add(m, "scope", g.Exec.IsZero() ? "ordinary" : "exec", s.Exec.IsZero() ? "ordinary" : "exec");
  } else if (!g.Exec.IsZero()) {
    if (g.Exec.Env != s.Exec.Env) Add(m, "exec env", QuoteScopeText(g.Exec.Env), QuoteScopeText(s.Exec.Env));
    if (g.Exec.Path != s.Exec.Path) Add(m, "exec program", QuoteScopeText(g.Exec.Path), QuoteScopeText(s.Exec.Path));
    if (g.Exec.Hash != s.Exec.Hash) Add(m, "exec hash", ShortFingerprint(g.Exec.Hash), ShortFingerprint(s.Exec.Hash));
  }
  return m;
}

// Extends the project difference when both projects resolve to the same repository slot. It needs
// the project as stored in the grant, since the caller may have replaced the one in the compared
// scope. A grant stored with a "repo:" project gets no hint.
GrantMismatch WithWorktreeHint(GrantMismatch m, const std::string& stored_project, const std::string& slot) {
  if (slot.empty() || strutil::HasPrefix(stored_project, "repo:")) return m;
  auto at = std::find(m.Fields.begin(), m.Fields.end(), "project");
  if (at == m.Fields.end() || RepoSlotOrEmpty(stored_project) != slot) return m;
  m.Details[static_cast<size_t>(at - m.Fields.begin())] +=
      " \u2014 another worktree of this repository; a grant recorded with --repo (`zv secrets grant --repo` or "
      "`zv secrets approve --repo`) covers every worktree";
  return m;
}

// Explains why limits refused an allow whose scope fits, as exactly one field. The order of the
// tests matters: without a usable creation time no age can be computed, and an age under the cap
// means that something other than age was the reason. With a cap of 3600 seconds, an allow aged
// 900 is reported under "policy fresh allow-once", one aged 4000 under "policy max ttl".
GrantMismatch PolicyMismatch(const PolicyLimits& limits, Time now, const Grant& g) {
  GrantMismatch m;
  auto one = [&](std::string field, std::string reason) {
    m.Details.push_back(field + " (" + reason + ")");
    m.Fields.push_back(std::move(field));
  };
  if (g.CreatedAt == Time{} || g.CreatedAt > now) {
    one("policy max ttl", "a synced policy counts an allow's age, and this allow has no usable creation time");
    return m;
  }
  int64_t age = std::chrono::duration_cast<std::chrono::seconds>(now - g.CreatedAt).count();
  if (age < limits.max_age_s) {
    if (g.UsesRemaining == 1)
      one("policy fresh allow-once",
          "a synced policy accepts an allow-once only within 10m0s of its approval, and this one is older");
    else
      one("policy fresh allow-once", "a synced policy accepts only an allow-once; this allow is standing or has several uses");
    return m;
  }
  one("policy max ttl", "a synced policy caps how long an allow answers, and this allow is older than that");
  return m;
}

}  // namespace

std::string GrantMismatch::Summary() const {
  if (IsZero()) return "";
  return "the nearest allow on this secret differs in " + strutil::Join(Details, "; ");
}

std::string GrantMismatch::AuditContext() const {
  if (IsZero()) return "";
  std::vector<std::string> names;
  // Spaces inside a field name become dashes, giving for example mismatch:agent,exec-env.
  for (const std::string& f : Fields) names.push_back(strutil::ReplaceAll(f, " ", "-"));
  return "mismatch:" + strutil::Join(names, ",");
}

// With no mismatch the refusal comes back unchanged. Otherwise the new error carries the mismatch
// as its typed payload, which AsNearMissError looks up, and the refusal itself as its cause.
Error NewNearMissError(const Error& refusal, const GrantMismatch& mismatch) {
  if (mismatch.IsZero()) return refusal;
  return Error::Typed(refusal.Message() + ": " + mismatch.Summary(), mismatch, {refusal});
}

const GrantMismatch* AsNearMissError(const Error& err) { return errors::As<GrantMismatch>(err); }

Result<GrantMismatch> GrantsStore::NearestAllowMismatch(const ctx::Context& ctx, const PolicyLimits& limits, Time now,
                                                        const GrantScope& scope) const {
  // The request is normalized once here, and each grant's Ref is put through NFC before comparing,
  // so different Unicode spellings of one name still match.
  GrantScope s = scope.Normalized();
  ZV_ASSIGN_OR_RETURN(std::vector<Grant> rows, Live(ctx));
  std::string slot = RepoSlotOrEmpty(s.Project);
  GrantMismatch best;
  for (const Grant& g : rows) {
    if (g.State != "allow" || NFC(g.Scope.Ref) != s.Ref) continue;
    GrantScope gs = g.Scope;
    // A grant recorded for the whole repository covers this worktree, so its project is treated as
    // equal; otherwise it would be reported as a difference that does not exist.
    if (!slot.empty() && gs.Project == slot) gs.Project = s.Project;
    GrantMismatch c = WithWorktreeHint(DiffScope(gs, s), g.Scope.Project, slot);
    bool from_policy = false;
    if (c.IsZero()) {
      // An allow that fits the scope and the limits leaves nothing to explain, so the result is
      // empty whatever the earlier rows differed in.
      if (limits.Accepts(g, now)) return GrantMismatch{};
      c = PolicyMismatch(limits, now, g);
      from_policy = true;
    }
    // Fewest differing fields wins, and on a tie the earlier row stays. A policy refusal is the
    // exception and replaces an equal: after a row differing only in purpose, an allow with a
    // fitting scope but refused by policy, also one field, is the one reported.
    if (best.IsZero() || c.Fields.size() < best.Fields.size() || (from_policy && c.Fields.size() == best.Fields.size()))
      best = std::move(c);
  }
  return best;
}

}  // namespace zv::secrets

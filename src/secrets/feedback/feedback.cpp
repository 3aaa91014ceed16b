/*
 * Turns a feedback draft into the masked Markdown text and JSON payload of an issue. Render drives
 * the rest: it fills in defaults, normalizes the type and validates, then trims, masks and cuts
 * the title and the filled-in fields, which feed both the field map and the Markdown. Mask counts
 * and the names of cut texts gather in one Rendered on the way. The payload is measured last, once
 * its texts are final.
 */
#include "secrets/feedback/feedback.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>

#include "base/strutil/strutil.h"
#include "platform/diagnostics/redact.h"
#include "secrets/secrets/manifest.h"
#include "state/binaryupdate/target.h"

namespace zv::feedback {

namespace {

constexpr size_t kTitleLimit = 160;
constexpr size_t kSummaryLimit = 40000;
constexpr size_t kBodyLimit = 60000;

// One row per field Render copies, in the order of the sections. Key names the text in the payload
// and in Truncated; Limit counts code points, not bytes.
struct FieldSpec {
  const char* Key;
  const char* Label;
  std::string Draft::*Value;
  size_t Limit;
};

const FieldSpec kFields[] = {
    {"area", "Area", &Draft::Area, 80},
    {"body", "Details", &Draft::Body, 24000},
    {"repro", "Reproduction", &Draft::Repro, 12000},
    {"expected", "Expected", &Draft::Expected, 12000},
    {"actual", "Actual", &Draft::Actual, 12000},
    {"outcome", "Desired outcome", &Draft::Outcome, 12000},
    {"motivation", "Motivation", &Draft::Motivation, 12000},
};

bool Blank(std::string_view s) { return strutil::TrimSpace(s).empty(); }

// Masks s with the diagnostic redactor (e-mails and paths on, the released
// values first) and adds what it masked to counts.
std::string RedactInto(std::string_view s, const std::shared_ptr<const diagnostics::DynamicRedactor>& dynamic,
                       std::map<std::string, int>& counts) {
  diagnostics::RedactionOptions opts;
  opts.RedactEmails = true;
  opts.RedactPaths = true;
  opts.Dynamic = dynamic;
  diagnostics::RedactionResult r = diagnostics::RedactSecretsWithCounts(s, opts);
  // Adds to running totals, so one map serves the title, the fields and the summary. Kinds without
  // a hit get no entry.
  for (const auto& [kind, n] : r.counts)
    if (n > 0) counts[kind] += n;
  return r.text;
}

}  // namespace

Result<std::string> NormalizeType(std::string_view s) {
  const std::string t = strutil::ToLower(strutil::TrimSpace(s));
  if (t == "bug" || t == "feature" || t == "enhancement") return t;
  return Error::New("feedback type must be one of bug, feature, enhancement");
}

Draft Draft::WithDefaults() const {
  Draft d = *this;
  if (Blank(d.Platform)) d.Platform = binaryupdate::PlatformOS() + "/" + binaryupdate::PlatformArch();
  if (Blank(d.ClientVersion)) d.ClientVersion = "dev";
  return d;
}

Error Draft::Validate() const {
  if (auto t = NormalizeType(Type); !t.ok()) return t.error();
  if (Blank(Title)) return Error::New("feedback title is required");
  // One filled-in text is enough; an area or a diagnostics summary alone ends in the error below.
  for (const std::string* v : {&Body, &Repro, &Expected, &Actual, &Outcome, &Motivation})
    if (!Blank(*v)) return {};
  return Error::New("feedback details are required");
}

json::Value Payload::ToJSON() const {
  json::Object fields;
  for (const auto& [k, v] : Fields) fields.Set(k, v);  // ascending key order
  json::Object o;
  o.Set("schemaVersion", SchemaVersion);
  o.Set("type", Type);
  o.Set("title", Title);
  o.Set("renderedBody", RenderedBody);
  o.Set("fields", json::Value(std::move(fields)));
  o.Set("clientVersion", ClientVersion);
  o.Set("platform", Platform);
  if (!DiagnosticsSummary.empty()) o.Set("diagnosticsSummary", DiagnosticsSummary);
  return json::Value(std::move(o));
}

Result<size_t> ValidatePayloadSize(const Payload& p) {
  // Counts bytes after JSON encoding, while the text limits count code points. A body of 60,000
  // and a summary of 40,000 three-byte characters keep their own limits, yet make 300,000 bytes
  // and are refused.
  const size_t n = json::Encode(p.ToJSON()).size();
  if (n > kMaxPayloadBytes) return Errorf("feedback payload exceeds {} bytes", kMaxPayloadBytes);
  return n;
}

std::pair<std::string, bool> TruncateRunes(std::string_view s, size_t limit) {
  size_t at = 0, count = 0;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  // Walks whole code points, so a cut cannot split one. With limit 2, "aéb" (4 bytes) stops at
  // byte 3 and gives "aé" plus the marker; with limit 3 it reaches the end and comes back
  // unchanged.
  while (at < s.size() && count < limit) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(s.size() - at), &cp);
    at += n > 0 ? static_cast<size_t>(n) : 1;  // a bad byte counts as one code point
    ++count;
  }
  if (at >= s.size()) return {std::string(s), false};
  // The marker comes on top of the limit: a cut title has 160 code points plus 13.
  return {std::string(s.substr(0, at)) + "\n\n[truncated]", true};
}

std::string MarkdownInline(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return std::string(strutil::TrimSpace(out));
}

Result<Rendered> Render(const Draft& draft) {
  Draft d = draft.WithDefaults();
  ZV_ASSIGN_OR_RETURN(d.Type, NormalizeType(d.Type));
  if (Error err = d.Validate()) return err;

  Rendered out;
  secrets::LoadedRedactor released = secrets::LoadHomeReleasedValueRedactor();
  // An unreadable manifest does not stop the report: masking goes on, and the note says so in the
  // result and in the Markdown.
  if (released.err) out.DynamicRedactionNote = kReleaseManifestsNote;
  std::vector<std::string> truncated;

  // Masking comes before cutting, here and for the fields and the summary. The other way round, a
  // cut could leave the first half of a credential that the patterns no longer match.
  auto [title, title_cut] =
      TruncateRunes(RedactInto(strutil::TrimSpace(d.Title), released.redactor, out.Redactions), kTitleLimit);
  if (title_cut) truncated.emplace_back("title");

  std::map<std::string, std::string> fields;
  std::vector<std::pair<std::string, std::string>> sections;
  for (const FieldSpec& f : kFields) {
    const std::string_view value = strutil::TrimSpace(d.*(f.Value));
    if (value.empty()) continue;
    auto [text, cut] = TruncateRunes(RedactInto(value, released.redactor, out.Redactions), f.Limit);
    if (cut) truncated.emplace_back(f.Key);
    fields[f.Key] = text;
    if (std::string_view(f.Key) != "area") sections.emplace_back(f.Label, text);
  }

  std::string md = "## Feedback\n\n";
  md += fmt::format("- Type: `{}`\n", d.Type);
  if (auto a = fields.find("area"); a != fields.end()) md += fmt::format("- Area: {}\n", MarkdownInline(a->second));
  md += fmt::format("- Client version: `{}`\n", MarkdownInline(d.ClientVersion));
  md += fmt::format("- Platform: `{}`\n", MarkdownInline(d.Platform));
  if (!out.DynamicRedactionNote.empty()) md += fmt::format("- Note: {}\n", out.DynamicRedactionNote);
  md += "\n";
  for (const auto& [label, text] : sections) md += fmt::format("### {}\n\n{}\n\n", label, text);
  std::string summary;
  if (d.AttachDiagnostics && !Blank(d.DiagnosticsSummary)) {
    std::string masked = RedactInto(strutil::TrimSpace(d.DiagnosticsSummary), released.redactor, out.Redactions);
    // A second pass for absolute paths inside the JSON text; its hits add to what RedactInto may
    // already have counted as local_path.
    diagnostics::CountedText paths = diagnostics::RedactAbsolutePathsInJSONCounted(masked);
    if (paths.count > 0) out.Redactions["local_path"] += paths.count;
    bool cut = false;
    std::tie(summary, cut) = TruncateRunes(paths.text, kSummaryLimit);
    if (cut) truncated.emplace_back("diagnosticsSummary");
    md += fmt::format("### Diagnostics summary\n\n```json\n{}\n```\n", summary);
    out.DiagnosticsAttached = true;
  }
  // Needed although the parts were cut: the detail fields alone may hold 24,000 + 5 × 12,000 =
  // 84,000 code points. The field map keeps them at their own limits.
  auto [body, body_cut] = TruncateRunes(strutil::TrimSpace(md), kBodyLimit);
  if (body_cut) truncated.emplace_back("renderedBody");

  Payload& p = out.Payload;
  p.Type = d.Type;
  p.Title = title;
  p.RenderedBody = body;
  p.Fields = std::move(fields);
  p.ClientVersion = std::string(strutil::TrimSpace(d.ClientVersion));
  p.Platform = std::string(strutil::TrimSpace(d.Platform));
  p.DiagnosticsSummary = summary;
  auto size = ValidatePayloadSize(p);
  if (!size.ok()) return size.error();

  std::sort(truncated.begin(), truncated.end());
  out.RenderedBody = body;
  out.PayloadBytes = *size;
  out.Truncated = std::move(truncated);
  return out;
}

}  // namespace zv::feedback

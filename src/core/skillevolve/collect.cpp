/*
 * Builds an evidence report from the sessions a user selected and converts such reports to and
 * from JSON. Collect resolves the skill and scope, prepares one sanitizer, passes it through each
 * session read, and then derives holdout marks, conflicts, status, warnings and digest, in an
 * order where later values can read earlier ones. The digest is taken over sorted copies in a JSON
 * form written out here, fed by the same ToJSON methods that store the report. ReportFromJSON
 * restores the members the digest covers, so a stored report can be digested again.
 */
#include "core/skillevolve/evidence.h"

#include <algorithm>
#include <map>

#include "base/strutil/strutil.h"
#include "core/skillevolve/errors.h"
#include "core/skillevolve/scope.h"
#include "core/skillevolve/transcript.h"
#include "insight/sessionredact/sessionredact.h"
#include "platform/digest/sha256.h"

namespace zv::skillevolve {

namespace {

json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

// The digest's own string form: JSON escapes with \b, \f and lower-case
// \u00xx, HTML characters and the line separators escaped, invalid UTF-8
// as \ufffd. It is written out here rather than borrowed from an encoder
// whose escaping could change, because stored reports must keep their
// digest.
void DigestQuote(std::string* out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        case '<': out->append("\\u003c"); break;
        case '>': out->append("\\u003e"); break;
        case '&': out->append("\\u0026"); break;
        default:
          if (c < 0x20) {
            out->append("\\u00");
            out->push_back(hex[c >> 4]);
            out->push_back(hex[c & 15]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence, checked strictly.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    // Keeps the payload bits of the lead byte; the loop below adds six bits for each further byte.
    // E2 80 A8 starts with 2 and ends as 0x2028, one of the two separators escaped further down.
    uint32_t cp = len == 4 ? c & 7 : len == 3 ? c & 15 : c & 31;
    // The length is checked before the loop reads s[i + k], so a sequence cut off by the end of
    // the string is refused without reading past it.
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 63);
    }
    // Well-formed bits can still give a value that is not allowed: ED A0 80 builds 0xD800, a
    // surrogate, and E0 80 80 builds 0, which is an overlong form.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    // Only one byte is skipped, whatever length the lead byte announced, so the next byte is
    // judged afresh. ED A0 80 therefore gives three replacement escapes, and a plain character
    // after a broken lead byte is kept.
    if (!ok) {
      out->append("\\ufffd");
      ++i;
      continue;
    }
    if (cp == 0x2028) out->append("\\u2028");
    else if (cp == 0x2029) out->append("\\u2029");
    else out->append(s.substr(i, len));
    i += len;
  }
  out->push_back('"');
}

// Compact JSON of a value with the digest's string form; object members
// keep their order.
void DigestEncode(std::string* out, const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null: out->append("null"); break;
    case json::Type::Bool: out->append(v.as_bool() ? "true" : "false"); break;
    case json::Type::Number: out->append(v.number_text()); break;
    case json::Type::String: DigestQuote(out, v.as_string()); break;
    case json::Type::Array: {
      out->push_back('[');
      bool first = true;
      for (const json::Value& e : v.as_array()) {
        if (!first) out->push_back(',');
        first = false;
        DigestEncode(out, e);
      }
      out->push_back(']');
      break;
    }
    case json::Type::Object: {
      out->push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out->push_back(',');
        first = false;
        DigestQuote(out, k);
        out->push_back(':');
        DigestEncode(out, e);
      }
      out->push_back('}');
      break;
    }
  }
}

// Reads the sessions, the truncation flag and the redaction counts, so it has to run after all
// three are final. Each condition adds at most one line, however many sessions caused it.
std::vector<std::string> Warnings(const Report& r) {
  std::vector<std::string> w;
  // One session that invoked the skill is enough to drop the warning. An empty session list gives
  // false here and so does warn.
  bool observed = std::any_of(r.Sessions.begin(), r.Sessions.end(), [](const SessionScope& s) { return s.SkillObserved; });
  if (!observed)
    w.push_back("skill.not_observed: no selected session invoked " + r.SkillNormalized +
                "; its evidence may not concern this skill");
  if (r.Bounds.Truncated) w.push_back("bounds.truncated: a session exceeded a bound; later lines or items were not read");
  if (r.Redaction.InjectionWithheld > 0)
    w.push_back("content.injection_withheld: " + std::to_string(r.Redaction.InjectionWithheld) +
                " excerpt(s) read as instructions and were withheld; transcript content never changes what this "
                "command does");
  return w;
}

// Returns false and leaves out untouched when the key is missing, so a caller that ignores the
// result keeps the value its field already had.
bool GetInt(const json::Value& o, const char* k, int64_t* out) {
  const json::Value* v = o.Get(k);
  return v && v->GetInt64(out);
}

// A missing key and a value of another type both read as false, which matches members that are
// written only when true, such as holdout.
bool GetBool(const json::Value& o, const char* k) {
  const json::Value* v = o.Get(k);
  return v && v->is_bool() && v->as_bool();
}

// Elements that are not strings are dropped without an error, so the result can be shorter than
// the stored array.
std::vector<std::string> GetStrings(const json::Value& o, const char* k) {
  std::vector<std::string> out;
  if (const json::Value* v = o.Get(k))
    for (const json::Value& e : v->as_array())
      if (e.is_string()) out.push_back(e.as_string());
  return out;
}

}  // namespace

json::Value Item::ToJSON() const {
  json::Object o;
  o.Append("id", ID);
  o.Append("kind", Kind);
  o.Append("basis", Basis);
  o.Append("summary", Summary);
  o.Append("citation", json::Value(json::Object{{"session", Citation.Session}, {"from", Citation.From}, {"to", Citation.To}}));
  o.Append("untrusted", Untrusted);
  o.Append("flags", Strings(Flags));
  // Written only when set, so an item outside the holdout has no such member. Since the digest
  // encodes this object, marking an item changes the digest.
  if (Holdout) o.Append("holdout", true);
  return json::Value(std::move(o));
}

// This object is part of the digest input, where member order counts. Adding, renaming or
// reordering a member gives a different digest for the same session.
json::Value SessionScope::ToJSON() const {
  return json::Value(json::Object{{"session", Session},
                                  {"source", Source},
                                  {"lines", Lines},
                                  {"malformedLines", MalformedLines},
                                  {"truncated", Truncated},
                                  {"skillObserved", SkillObserved},
                                  {"taskCategory", TaskCategory},
                                  {"outcome", Outcome},
                                  {"workspace", Workspace}});
}

// The limits come from constants and only the truncated flag from the report. The digest includes
// this object, so changing a limit changes the digest even when the evidence is the same.
json::Value Bounds::ToJSON() const {
  return json::Value(json::Object{{"maxSessions", kMaxSessions},
                                  {"maxItemsPerKind", kMaxItemsPerKind},
                                  {"maxExcerptRunes", static_cast<int>(kMaxExcerptRunes)},
                                  {"maxSessionBytes", kMaxSessionBytes},
                                  {"truncated", Truncated}});
}

json::Value SideEffects::ToJSON() const {
  return json::Value(json::Object{{"filesWritten", FilesWritten},
                                  {"skillChanged", SkillChanged},
                                  {"modelCalls", ModelCalls},
                                  {"network", Network},
                                  {"scriptsRun", ScriptsRun},
                                  {"uploads", Uploads}});
}

json::Value Stages::ToJSON() const {
  return json::Value(json::Object{{"evidence", Evidence},
                                  {"candidate", Candidate},
                                  {"evaluation", Evaluation},
                                  {"apply", Apply},
                                  {"publish", Publish}});
}

json::Value Report::ToJSON() const {
  json::Object o;
  o.Append("schema", std::string(kEvidenceSchema));
  o.Append("mode", Mode);
  o.Append("status", Status);
  o.Append("skill", json::Value(json::Object{{"ref", SkillRef}, {"normalized", SkillNormalized}, {"change", "personal-overlay-only"}}));
  // Selection, project, projectSource and modelAnalysis come from the report; the other members
  // are fixed text, which is why ReportFromJSON reads back just those four.
  o.Append("consent", json::Value(json::Object{{"selection", Selection},
                                               {"project", Project},
                                               {"projectSource", ProjectSource},
                                               {"scope", "project"},
                                               {"owner", "current-user"},
                                               {"location", "claude-home"},
                                               {"localRead", "granted-by-selection"},
                                               {"modelAnalysis", ModelAnalysis},
                                               {"sharing", "not-requested"},
                                               {"publish", "not-requested"}}));
  o.Append("sideEffects", SideEffects.ToJSON());
  json::Array sessions, evidence, conflicts;
  // The lists are written in the report's own order; only EvidenceDigest sorts, and it does so on
  // copies.
  for (const SessionScope& s : Sessions) sessions.push_back(s.ToJSON());
  for (const Item& i : Evidence) evidence.push_back(i.ToJSON());
  for (const Conflict& c : Conflicts)
    conflicts.push_back(json::Value(json::Object{
        {"kind", c.Kind}, {"taskCategory", c.TaskCategory}, {"sessions", Strings(c.Sessions)}, {"detail", c.Detail}}));
  o.Append("sessions", json::Value(std::move(sessions)));
  o.Append("evidence", json::Value(std::move(evidence)));
  o.Append("conflicts", json::Value(std::move(conflicts)));
  o.Append("redaction", Redaction.ToJSON());
  o.Append("bounds", Bounds.ToJSON());
  o.Append("stages", Stages.ToJSON());
  o.Append("warnings", Strings(Warnings));
  o.Append("evidenceDigest", EvidenceDigest);
  o.Append("notice", Notice);
  // These last members appear only when they hold something, so a reader must treat a missing one
  // as not set.
  if (Brief) o.Append("brief", *Brief);
  if (Candidate) o.Append("candidate", *Candidate);
  if (!CandidateStatus.empty()) o.Append("candidateStatus", CandidateStatus);
  return json::Value(std::move(o));
}

Result<Report> ReportFromJSON(const json::Value& v) {
  // The object test comes first so that GetString is reached only on an object. A wrong schema is
  // the one content check that refuses the report; the parts below are optional.
  if (!v.is_object() || v.GetString("schema") != kEvidenceSchema)
    return MakeError(kCodeStoreCorrupt, "the evidence is not a report");
  Report r;
  // Assigned only from a string, so that a report without it keeps the default of Report instead
  // of losing it. The model analysis and the notice are handled the same way.
  if (const json::Value* m = v.Get("mode"); m && m->is_string()) r.Mode = m->as_string();
  r.Status = v.GetString("status");
  if (const json::Value* s = v.Get("skill")) {
    r.SkillRef = s->GetString("ref");
    r.SkillNormalized = s->GetString("normalized");
  }
  if (const json::Value* c = v.Get("consent")) {
    r.Selection = c->GetString("selection");
    r.Project = c->GetString("project");
    r.ProjectSource = c->GetString("projectSource");
    if (const json::Value* m = c->Get("modelAnalysis"); m && m->is_string()) r.ModelAnalysis = m->as_string();
  }
  if (const json::Value* st = v.Get("stages"); st && st->is_object()) {
    r.Stages.Evidence = st->GetString("evidence");
    r.Stages.Candidate = st->GetString("candidate");
    r.Stages.Evaluation = st->GetString("evaluation");
    r.Stages.Apply = st->GetString("apply");
    r.Stages.Publish = st->GetString("publish");
  }
  if (const json::Value* n = v.Get("notice"); n && n->is_string()) r.Notice = n->as_string();
  // Only the flag is taken from the stored bounds. The stored limits are ignored, and ToJSON
  // writes the current constants again.
  if (const json::Value* b = v.Get("bounds")) r.Bounds.Truncated = GetBool(*b, "truncated");
  if (const json::Value* ss = v.Get("sessions"))
    for (const json::Value& s : ss->as_array()) {
      SessionScope sc;
      sc.Session = s.GetString("session");
      sc.Source = s.GetString("source");
      GetInt(s, "lines", &sc.Lines);
      GetInt(s, "malformedLines", &sc.MalformedLines);
      sc.Truncated = GetBool(s, "truncated");
      sc.SkillObserved = GetBool(s, "skillObserved");
      sc.TaskCategory = s.GetString("taskCategory");
      sc.Outcome = s.GetString("outcome");
      sc.Workspace = s.GetString("workspace");
      r.Sessions.push_back(std::move(sc));
    }
  if (const json::Value* es = v.Get("evidence"))
    for (const json::Value& e : es->as_array()) {
      Item it;
      it.ID = e.GetString("id");
      it.Kind = e.GetString("kind");
      it.Basis = e.GetString("basis");
      it.Summary = e.GetString("summary");
      if (const json::Value* c = e.Get("citation")) {
        it.Citation.Session = c->GetString("session");
        GetInt(*c, "from", &it.Citation.From);
        GetInt(*c, "to", &it.Citation.To);
      }
      it.Untrusted = GetBool(e, "untrusted");
      it.Flags = GetStrings(e, "flags");
      it.Holdout = GetBool(e, "holdout");
      r.Evidence.push_back(std::move(it));
    }
  r.Warnings = GetStrings(v, "warnings");
  // The digest is copied as stored, not computed again. To learn whether the content still matches
  // it, a caller has to compare it with the result of EvidenceDigest.
  r.EvidenceDigest = v.GetString("evidenceDigest");
  return r;
}

// Sets aside a third of the evidence by hashing item ids, so the choice depends on the ids and not
// on where items stand in the list. It keeps pointers into the vector, which must not grow
// meanwhile, and it sets marks but never clears one.
void MarkHoldout(std::vector<Item>& items) {
  std::vector<std::pair<std::string, Item*>> routing, coverage;
  for (Item& it : items) {
    // An item with a blank summary is left out before the groups are counted, so it is neither
    // marked nor does it raise the number of items that are.
    if (strutil::TrimSpace(it.Summary).empty()) continue;
    std::string key = digest::Sha256Hex(it.ID);  // hex order equals byte order
    if (it.Kind == "intended_outcome" || it.Kind == "verified_success") routing.emplace_back(key, &it);
    else if (it.Kind == "failure" || it.Kind == "correction") coverage.emplace_back(key, &it);
  }
  // The two groups are drawn separately, so that a large number of failures cannot use up the
  // share of the routing items. Items with equal ids have equal keys and keep their order in the
  // list.
  for (auto* group : {&routing, &coverage}) {
    std::stable_sort(group->begin(), group->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Integer division rounds down: 7 items give 2 holdouts, 3 give 1, and a group of 1 or 2 gives
    // none.
    size_t n = group->size() / 3;
    for (size_t i = 0; i < n; ++i) (*group)[i].second->Holdout = true;
  }
}

// Groups sessions by task category, with verified successes in the first list and failures in the
// second. Sessions with any other outcome take no part.
std::vector<Conflict> Conflicts(const std::vector<SessionScope>& sessions) {
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> groups;
  for (const SessionScope& s : sessions) {
    if (s.Outcome == "verified_success") groups[s.TaskCategory].first.push_back(s.Session);
    else if (s.Outcome == "failed") groups[s.TaskCategory].second.push_back(s.Session);
  }
  std::vector<Conflict> out;
  for (const auto& [cat, g] : groups) {  // std::map: ascending category
    // One side alone is no conflict: three failures in a category report nothing, while three
    // failures and one success give one entry naming all four sessions.
    if (g.first.empty() || g.second.empty()) continue;
    Conflict c;
    c.TaskCategory = cat;
    c.Sessions = g.first;
    c.Sessions.insert(c.Sessions.end(), g.second.begin(), g.second.end());
    // Sorting mixes both sides, so the list no longer tells which session succeeded; only the
    // counts in the detail do.
    std::sort(c.Sessions.begin(), c.Sessions.end());
    c.Detail = std::to_string(g.first.size()) + " session(s) ended in verified success and " +
               std::to_string(g.second.size()) + " in failure or correction for " + cat +
               " tasks; review before any candidate is drafted";
    out.push_back(std::move(c));
  }
  return out;
}

// Covers the schema, the normalized skill, the bounds, the sessions and the items. Status,
// warnings, conflicts and redaction counts stay outside, so changing those leaves the digest as it
// was.
Result<std::string> EvidenceDigest(const Report& report) {
  std::vector<SessionScope> sessions = report.Sessions;
  // Sorting a copy makes the digest independent of the order in which sessions with distinct names
  // were selected, and leaves the report's own order alone.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const SessionScope& a, const SessionScope& b) { return a.Session < b.Session; });
  std::vector<Item> items = report.Evidence;
  // Ties on session, line and id (one line giving two items of one kind)
  // fall back to the rest of the item, so a stored report always sorts
  // the same way.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.Citation.Session != b.Citation.Session) return a.Citation.Session < b.Citation.Session;
    if (a.Citation.From != b.Citation.From) return a.Citation.From < b.Citation.From;
    if (a.ID != b.ID) return a.ID < b.ID;
    if (a.Basis != b.Basis) return a.Basis < b.Basis;
    return a.Summary < b.Summary;
  });
  json::Array ss, ev;
  for (const SessionScope& s : sessions) ss.push_back(s.ToJSON());
  for (const Item& i : items) ev.push_back(i.ToJSON());
  json::Object rec;
  rec.Append("schema", std::string(kEvidenceSchema));
  rec.Append("skill", report.SkillNormalized);
  rec.Append("bounds", report.Bounds.ToJSON());
  rec.Append("sessions", json::Value(std::move(ss)));
  rec.Append("evidence", json::Value(std::move(ev)));
  std::string text;
  DigestEncode(&text, json::Value(std::move(rec)));
  return "sha256:" + digest::Sha256Hex(text);
}

// Reduces an error to one segment of its message: "session redaction failed: load rules: bad
// entry" first loses its prefix and then everything after "load rules". A message without ": "
// comes back whole.
std::string RedactorReason(const zv::Error& err) {
  std::string text = err.Message();
  if (text.rfind("session redaction", 0) == 0) {
    size_t p = text.find(": ");
    if (p != std::string::npos) text = text.substr(p + 2);
  }
  size_t p = text.find(": ");
  if (p != std::string::npos) text = text.substr(0, p);
  return text;
}

// Returns a reference to one static factory, so assigning through it replaces the redactor that
// later Collect calls use in the whole process.
RedactorFactory& NewTextRedactorFn() {
  static RedactorFactory fn = [](const std::string& home) -> Result<TextRedactFn> {
    auto r = sessionredact::NewTextRedactor(home);
    if (!r.ok()) return r.error();
    // The redactor is held through a shared pointer so that copies of the returned function use
    // the same one, and it lives as long as the last copy.
    auto shared = std::make_shared<sessionredact::TextRedactor>(std::move(*r));
    return TextRedactFn([shared](std::string_view text) { return shared->Redact(text); });
  };
  return fn;
}

Result<Report> Collect(const ctx::Context& ctx, const CollectRequest& req) {
  ZV_ASSIGN_OR_RETURN(SkillName skill, ParseSkill(req.Skill));
  ZV_ASSIGN_OR_RETURN(Scope scope, ResolveScope(ctx, req));
  std::vector<RootMarker> markers = {{scope.Project.Dir, "<project>"}};
  if (!req.ClaudeHome.empty()) markers.push_back({req.ClaudeHome, "<claude-home>"});
  if (!req.Home.empty()) markers.push_back({req.Home, "<zolvane-home>"});
  // Two roots of the same text take the later one's marker.
  std::vector<RootMarker> table;
  for (const RootMarker& m : markers) {
    // The later marker replaces the earlier one in place: when the zolvane home is also the
    // project directory, the table holds that root once, as <zolvane-home>.
    auto it = std::find_if(table.begin(), table.end(), [&](const RootMarker& t) { return t.Root == m.Root; });
    if (it != table.end()) it->Marker = m.Marker;
    else table.push_back(m);
  }
  // Prepared before the reading loop, so a redactor that cannot be built ends the call before any
  // transcript is opened.
  auto redactor = NewTextRedactorFn()(req.Home);
  if (!redactor.ok())
    return MakeError(kCodeRedactionFailed,
                     "the redactor could not be prepared, so no session was read: " + RedactorReason(redactor.error()));
  Sanitizer sanitizer(*redactor, table);
  Report r;
  r.SkillRef = skill.Ref;
  r.SkillNormalized = skill.Normalized;
  r.Selection = scope.Selection;
  r.Project = scope.Project.Name;
  r.ProjectSource = scope.ProjectSource;
  for (const ConfirmedSession& s : scope.Sessions) {
    // One sanitizer serves every session, so its counts add up over the run. A session that cannot
    // be read ends the whole collection; no partial report is returned.
    ZV_ASSIGN_OR_RETURN(SessionEvidence ev, ReadSession(ctx, scope.Project.Dir, sanitizer, s, skill));
    // The flag has to be read before the scope is moved into the report on the next line. One
    // truncated session marks the whole report.
    if (ev.Scope.Truncated) r.Bounds.Truncated = true;
    r.Sessions.push_back(std::move(ev.Scope));
    for (Item& it : ev.Items) r.Evidence.push_back(std::move(it));
  }
  // A cancellation that arrives during the last read is caught here, before a report is put
  // together.
  if (ctx.Done()) return ctx.Err();
  // Taken after the loop because the counts are complete only once the last session has been read.
  r.Redaction = sanitizer.Stats();
  r.Redaction.Verified = true;
  // Has to come before the digest, since the holdout mark is part of each encoded item.
  MarkHoldout(r.Evidence);
  r.Conflicts = Conflicts(r.Sessions);
  // A conflict outranks everything else, even when there is plenty of evidence. Without one, a
  // single item of a kind other than intended_outcome makes the report ready; intended outcomes
  // alone, or no items, leave it insufficient.
  if (!r.Conflicts.empty()) r.Status = "conflicting";
  else if (std::any_of(r.Evidence.begin(), r.Evidence.end(), [](const Item& i) { return i.Kind != "intended_outcome"; }))
    r.Status = "ready";
  else r.Status = "insufficient";
  r.Warnings = Warnings(r);
  auto d = EvidenceDigest(r);
  if (!d.ok()) return MakeError(kCodeReadFailed, "encode evidence digest");
  r.EvidenceDigest = *d;
  return r;
}

}  // namespace zv::skillevolve

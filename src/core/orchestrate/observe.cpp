/*
 * Serves pages of a run's event journal and of a job's output. Both readers load the run record
 * through Store, then open the file with OpenNoLink. ReadEvents decodes the journal line by line
 * until the page is full. ReadOutput pages a capture with a non-zero version straight from its
 * file, while version 0 is first redacted and rebuilt in memory; both end in PageOutput, which
 * gets its bytes through a ReadAtFn and shifts the page end when it would cut a released value.
 */
#include "core/orchestrate/observe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/strutil/strutil.h"
#include "core/orchestrate/runstore.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "secrets/secrets/fingerprint.h"
#include "secrets/secrets/manifest.h"

namespace zv::orchestrate {

namespace {

constexpr const char* kOmitted = "[omitted]";

Error EventError(std::string_view detail) {
  return Errorf("orchestrate: invalid event journal: {}", detail);
}

// One journal line as an event, members in the event's own order; a member
// of the wrong type makes the line undecodable.
Result<json::Value> DecodeEvent(std::string_view line) {
  auto v = json::Decode(line);
  if (!v.ok()) return EventError(v.error().Message());
  if (!v->is_object()) {
    return EventError(fmt::format("json: cannot unmarshal {} into event", json::TypeName(*v)));
  }
  json::Object out;
  // With always set, a missing or null member is written as an empty string; otherwise missing,
  // null and empty members are dropped alike.
  auto str = [&](const char* k, bool always) -> Error {
    const json::Value* m = v->Get(k);
    if (m == nullptr || m->is_null()) {
      if (always) out.Append(k, "");
      return {};
    }
    if (!m->is_string()) {
      return EventError(fmt::format("json: cannot unmarshal {} into event member {} of type string",
                                    json::TypeName(*m), k));
    }
    if (always || !m->as_string().empty()) out.Append(k, *m);
    return {};
  };
  // kind picks the accepted type: 'i' signed, 'u' unsigned, otherwise double. The parsed number
  // serves only as a check; the original JSON value is appended.
  auto num = [&](const char* k, char kind) -> Error {
    const json::Value* m = v->Get(k);
    if (m == nullptr || m->is_null()) return {};
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    bool ok = m->is_number() && (kind == 'i'   ? m->GetInt64(&i)
                                 : kind == 'u' ? m->GetUint64(&u)
                                               : m->GetDouble(&d));
    if (!ok) {
      return EventError(fmt::format("json: cannot unmarshal {} into event member {}",
                                    json::TypeName(*m), k));
    }
    out.Append(k, *m);
    return {};
  };
  if (Error e_ = str("tool_call_id", false)) return e_;
  if (Error e_ = str("outcome", false)) return e_;
  if (Error e_ = num("exit_code", 'i')) return e_;
  // ReadEvents uses this member without a null check, so it must exist. An event given 0 here is
  // never paged, since 0 is not above any cursor.
  if (const json::Value* sq = v->Get("sequence"); sq == nullptr || sq->is_null()) {
    out.Append("sequence", 0);
  }
  if (Error e_ = num("sequence", 'u')) return e_;
  if (Error e_ = str("run_id", true)) return e_;
  if (Error e_ = str("job_id", false)) return e_;
  if (Error e_ = str("attempt_id", false)) return e_;
  if (Error e_ = str("timestamp", true)) return e_;
  if (Error e_ = str("type", true)) return e_;
  if (Error e_ = str("parent_id", false)) return e_;
  if (Error e_ = str("tool_name", false)) return e_;
  if (Error e_ = str("artifact", false)) return e_;
  if (Error e_ = str("error_class", false)) return e_;
  if (Error e_ = num("progress", 'd')) return e_;
  return json::Value(std::move(out));
}

Result<fsutil::File> OpenNoLink(const std::string& path) {
  auto info = fsutil::LstatIfPresent(path);
  if (!info.ok()) return info.error();
  if (*info && (*info)->IsSymlink()) return Error::New("orchestrate: symlink refused");
  auto f = fsutil::OpenRead(path, true);
  if (!f.ok() && !fsutil::IsNotExist(f.error())) {
    // A link swapped in after the look is refused by the no-follow open.
    auto again = fsutil::LstatIfPresent(path);
    if (again.ok() && *again && (*again)->IsSymlink()) {
      return Error::New("orchestrate: symlink refused");
    }
  }
  return f;
}

// The returned function borrows fd, so the file must stay open while it is in use. pread may
// return less than asked, hence the loop; a result shorter than size then means the end of the
// file, which ReadWindow relies on.
ReadAtFn FileSource(int fd) {
  return [fd](int64_t offset, size_t size) -> Result<std::string> {
    std::string buf(size, '\0');
    size_t got = 0;
    while (got < size) {
      ssize_t n = ::pread(fd, buf.data() + got, size - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fsutil::Errno(errno);
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    buf.resize(got);
    return buf;
  };
}

// Matches whole names regardless of case: "Prompt" matches, "prompt_id" does not.
bool HasKey(std::string_view k) {
  std::string l = strutil::ToLower(k);
  for (const char* w : {"env", "args", "argv", "input", "prompt", "command", "thinking", "arguments",
                        "reasoning", "system_prompt"}) {
    if (l == w) return true;
  }
  return false;
}

// Builds a new value by recursing through arrays and objects; other values pass unchanged. An
// object whose type contains thinking or reasoning keeps only that type and a placeholder.
json::Value Scrub(const json::Value& v) {
  if (v.is_array()) {
    json::Array out;
    for (const auto& e : v.as_array()) out.push_back(Scrub(e));
    return json::Value(std::move(out));
  }
  if (!v.is_object()) return v;
  std::string t;
  if (const json::Value* ty = v.Get("type"); ty != nullptr && ty->is_string()) t = ty->as_string();
  if (t.find("thinking") != std::string::npos || t.find("reasoning") != std::string::npos) {
    return json::Value(json::Object{{"type", t}, {"content", kOmitted}});
  }
  json::Object o = v.as_object();
  if (const json::Value* role = o.Find("role");
      role != nullptr && role->is_string() &&
      (role->as_string() == "user" || role->as_string() == "system")) {
    o.Set("content", kOmitted);
  }
  for (auto& [k, val] : o) {
    val = HasKey(k) ? json::Value(kOmitted) : Scrub(val);
  }
  return json::Value(std::move(o));
}

diagnostics::RedactionOptions DiagnosticOptions(
    std::shared_ptr<const diagnostics::DynamicRedactor> dynamic) {
  diagnostics::RedactionOptions o;
  o.RedactEmails = true;
  o.RedactPaths = true;
  o.Dynamic = std::move(dynamic);
  return o;
}

bool ContainsAll(std::string_view line, std::string_view marker) {
  return line.find(marker) != std::string_view::npos &&
         line.find("PRIVATE KEY") != std::string_view::npos;
}

ReleasedRedactor LoadHome() {
  auto loaded = secrets::LoadHomeReleasedValueRedactor();
  return ReleasedRedactor{loaded.redactor, loaded.err};
}

}  // namespace

json::Value EventPage::ToJSON() const {
  json::Object o;
  o.Append("events", json::Value(json::Array(Events)));
  o.Append("next_cursor", static_cast<unsigned long long>(NextCursor));
  o.Append("has_more", HasMore);
  o.Append("truncated", Truncated);
  return json::Value(std::move(o));
}

json::Value OutputPage::ToJSON() const {
  json::Object o;
  o.Append("output", Output);
  o.Append("next_offset", static_cast<long long>(NextOffset));
  o.Append("has_more", HasMore);
  o.Append("truncated", Truncated);
  if (!DynamicRedactionNote.empty()) o.Append("dynamic_redaction_note", DynamicRedactionNote);
  return json::Value(std::move(o));
}

EventRead ReadEvents(const std::string& home, std::string_view run_id, uint64_t after, int limit) {
  EventRead r;
  r.Page.NextCursor = after;
  Store store{home};
  auto rec = store.Load(run_id);
  if (!rec.ok()) {
    r.Err = rec.error();
    return r;
  }
  r.Page.Truncated = rec->EventsTruncated;
  auto root = store.RunRoot(run_id);
  if (!root.ok()) {
    r.Err = root.error();
    return r;
  }
  auto f = OpenNoLink(*root + "/events.jsonl");
  if (!f.ok()) {
    // A run without a journal is no failure: the page stays empty and its cursor stays at after.
    if (!fsutil::IsNotExist(f.error())) r.Err = f.error();
    return r;
  }
  if (limit <= 0) limit = 100;
  if (limit > 1000) limit = 1000;
  // Read in chunks, never past the journal limit; lines are cut at their
  // line feed, and what is left at the end is a last line without one.
  std::string buf;
  size_t total = 0;
  size_t pos = 0;
  bool eof = false;
  // Drops the consumed bytes before pos and appends the next chunk, so positions found earlier, nl
  // included, are stale afterwards. eof is also set once total reaches the journal limit.
  auto fill = [&]() -> Error {
    if (eof) return {};
    size_t want = std::min<size_t>(65536, kJournalReadLimit - total);
    if (want == 0) {
      eof = true;
      return {};
    }
    std::string chunk(want, '\0');
    ssize_t n;
    do {
      n = ::read(f->fd(), chunk.data(), want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fsutil::Errno(errno);
    if (n == 0) {
      eof = true;
      return {};
    }
    chunk.resize(static_cast<size_t>(n));
    total += chunk.size();
    buf.erase(0, pos);
    pos = 0;
    buf += chunk;
    return {};
  };
  while (true) {
    size_t nl = buf.find('\n', pos);
    while (nl == std::string::npos && !eof) {
      // Stops reading once the unfinished line is already too long, which keeps buf bounded; the
      // check below reports it. len counts the line feed, so a line holds at most 16383 bytes
      // besides it.
      if (buf.size() - pos > kJournalLineLimit) break;
      if (Error e = fill()) {
        r.Err = e;
        return r;
      }
      nl = buf.find('\n', pos);
    }
    size_t len = nl == std::string::npos ? buf.size() - pos : nl - pos + 1;
    if (len > kJournalLineLimit) {
      r.Err = Errorf("orchestrate: event journal line exceeds {} bytes", kJournalLineLimit);
      return r;
    }
    if (len == 0) break;
    std::string_view line(buf.data() + pos, len);
    pos += len;
    // The remainder may be an append still in progress, so it is not decoded and the cursor stays
    // before it.
    if (line.back() != '\n') {
      r.Page.Truncated = true;
      break;
    }
    line.remove_suffix(1);
    auto ev = DecodeEvent(line);
    if (!ev.ok()) {
      r.Err = ev.error();
      return r;
    }
    uint64_t seq = 0;
    ev->Get("sequence")->GetUint64(&seq);
    // Events before the cursor are decoded first, so a malformed line among them still fails the
    // read. Paging needs sequences that rise along the file.
    if (seq <= after) continue;
    // HasMore needs one further matching event after the page is full: with limit 2, cursor 4 and
    // events 5, 6, 7, the page holds 5 and 6, NextCursor is 6 and HasMore is true.
    if (r.Page.Events.size() >= static_cast<size_t>(limit)) {
      r.Page.HasMore = true;
      break;
    }
    r.Page.Events.push_back(std::move(*ev));
    r.Page.NextCursor = seq;
  }
  return r;
}

// Passes no dynamic redactor, because ReadOutput has already run it over the full text. A line
// starting with '{' that does not decode is replaced whole, since Scrub cannot find members in it.
// Valid JSON is re-encoded, so spacing may change.
std::string RedactOutput(std::string_view line) {
  std::string text(line);
  std::string_view trimmed = strutil::TrimSpace(line);
  auto v = json::Decode(line);
  if (!trimmed.empty() && trimmed.front() == '{' && !v.ok()) {
    return "[malformed structured output omitted]";
  }
  if (v.ok()) {
    json::EncodeOptions o;
    o.canonical = true;
    text = json::Encode(Scrub(*v), o);
  }
  return diagnostics::RedactSecretsWithCounts(text, DiagnosticOptions(nullptr)).text;
}

// Offset 100, limit 50 and overlap 10 give Start 90 and a size of 10 + 50 + 10 + 1 = 71. Fewer
// bytes than that prove the end was reached; the extra byte settles the case of a source ending
// exactly at 160.
Result<Window> ReadWindow(const ReadAtFn& src, int64_t offset, int64_t limit, int64_t overlap) {
  Window w;
  w.Start = std::max<int64_t>(0, offset - overlap);
  size_t size = static_cast<size_t>((offset - w.Start) + limit + overlap + 1);
  auto bytes = src(w.Start, size);
  if (!bytes.ok()) return bytes.error();
  w.Bytes = std::move(*bytes);
  w.AtStart = offset - overlap <= 0;
  w.AtEnd = w.Bytes.size() < size;
  return w;
}

Result<OutputPage> PageOutput(const ReadAtFn& src,
                              const std::shared_ptr<const diagnostics::DynamicRedactor>& redactor,
                              std::string note, int64_t offset, int64_t limit, OutputPage page) {
  // The cast gives null for a null redactor or one of another kind, and overlap is then 0. A note
  // from the caller wins over the page-boundary note.
  const auto* pager = dynamic_cast<const secrets::FingerprintRedactor*>(redactor.get());
  if (redactor && pager == nullptr && note.empty()) note = std::string(kNoPagerNote);
  int64_t overlap = pager ? pager->MaxLen() : 0;
  Window w;
  std::vector<secrets::Cluster> clusters;
  while (true) {
    auto win = ReadWindow(src, offset, limit, overlap);
    if (!win.ok()) return win.error();
    w = std::move(*win);
    if (!pager) break;
    clusters = pager->Clusters(w.Bytes);
    bool edge = false;
    for (const auto& c : clusters) {
      // A value touching a window edge may continue outside it, unless that edge is the start or
      // end of the source. The window is then read again with the overlap doubled, up to
      // kMaxOverlap, where the clusters are taken as found.
      if ((c.Start == 0 && !w.AtStart) || (c.End == w.Bytes.size() && !w.AtEnd)) edge = true;
    }
    if (!edge || overlap >= static_cast<int64_t>(kMaxOverlap)) break;
    overlap = std::min<int64_t>(std::max<int64_t>(overlap * 2, 1), kMaxOverlap);
  }
  size_t rel = static_cast<size_t>(offset - w.Start);
  size_t end = std::min<size_t>(rel + static_cast<size_t>(limit), w.Bytes.size());
  page.DynamicRedactionNote = note;
  // An offset at or past the end comes back as NextOffset, so a reader following a growing file
  // can ask again from the same place.
  if (rel >= w.Bytes.size()) {
    page.Output.clear();
    page.NextOffset = offset;
    page.HasMore = false;
    return page;
  }
  for (const auto& c : clusters) {
    // With rel 0, limit 50 and a value at 45 to 60, the page stops at 45. The next page starts on
    // the value, so an end falling inside it moves out to 60, even beyond limit. Pulling back only
    // when rel lies before the value keeps the page from being empty.
    if (c.Start < end && end < c.End) {
      end = rel < c.Start ? c.Start : c.End;
      break;
    }
  }
  std::string out;
  if (pager) {
    // at is the first byte not yet written. The loop needs clusters in rising order without
    // overlap, or from - at would wrap. If rel lies inside a value, the marker stands for the rest
    // of it.
    size_t at = rel;
    for (const auto& c : clusters) {
      if (c.End <= rel || c.Start >= end) continue;
      size_t from = std::max(c.Start, rel);
      size_t to = std::min(c.End, end);
      out.append(w.Bytes, at, from - at);
      out += "[redacted:secret:" + c.Name + "]";
      at = to;
    }
    out.append(w.Bytes, at, end - at);
  } else if (redactor) {
    out = redactor->RedactCounted(std::string_view(w.Bytes).substr(rel, end - rel)).text;
  } else {
    out = w.Bytes.substr(rel, end - rel);
  }
  page.Output = std::move(out);
  // Counts source bytes, not the length of Output, which the markers change.
  page.NextOffset = w.Start + static_cast<int64_t>(end);
  page.HasMore = end < w.Bytes.size();
  return page;
}

Result<OutputPage> ReadOutput(const std::string& home, std::string_view run_id,
                              std::string_view job_id, int64_t offset, int limit,
                              const RedactorLoader& load) {
  if (offset < 0) return Error::New("orchestrate: negative output offset");
  auto rec = Store{home}.Load(run_id);
  if (!rec.ok()) return rec.error();
  auto it = rec->Jobs.find(std::string(job_id));
  if (it == rec->Jobs.end() || !it->second) return ErrRunNotFound();
  const JobRunState& job = *it->second;
  OutputPage page;
  page.NextOffset = offset;
  page.Truncated = job.OutputTruncated;
  if (job.OutputRelPath.empty()) return page;
  auto path = OutputAbsPath(home, run_id, job.OutputRelPath);
  if (!path.ok()) return path.error();
  auto f = OpenNoLink(*path);
  if (!f.ok()) return f.error();
  ReleasedRedactor rr = load ? load() : LoadHome();
  std::string note;
  // A failed load does not stop the read: the page uses whatever redactor came back and carries
  // this note.
  if (rr.Err) note = std::string(kManifestsUnreadableNote);
  if (limit < 1) limit = 16384;
  if (limit > 65536) limit = 65536;
  if (job.CaptureVersion != 0) {
    return PageOutput(FileSource(f->fd()), rr.Redactor, note, offset, limit, page);
  }
  // One byte over the limit is requested, so a file of exactly the limit is accepted and a longer
  // one is noticed.
  auto whole = f->ReadAll(static_cast<size_t>(kLegacyOutputLimit) + 1);
  if (!whole.ok()) return whole.error();
  if (whole->size() > static_cast<size_t>(kLegacyOutputLimit)) {
    return Error::New("orchestrate: legacy output exceeds safe retrieval limit");
  }
  // Runs before the text is split, so the redactor sees a value that spans lines in one piece.
  std::string text = diagnostics::RedactSecretsWithCounts(*whole, DiagnosticOptions(rr.Redactor)).text;
  whole->clear();
  std::string rebuilt;
  bool in_key = false;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line(text.data() + start,
                          (nl == std::string::npos ? text.size() : nl) - start);
    // in_key carries over from line to line, and the END line is struck too. A block on a single
    // line opens and closes in the same pass; one that never ends hides the rest of the output.
    if (!in_key && ContainsAll(line, "-----BEGIN ")) in_key = true;
    if (in_key) {
      rebuilt += "[redacted-private-key]\n";
      if (ContainsAll(line, "-----END ")) in_key = false;
    } else if (line.size() <= kLegacyLineLimit) {
      rebuilt += RedactOutput(line);
      rebuilt += '\n';
    } else {
      // An over-long line is left out with no marker in the text; only this flag tells.
      page.Truncated = true;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // For this capture version, offset and NextOffset count bytes of rebuilt, not of the captured
  // file. The bounds test is needed because substr throws when the start lies past the end.
  ReadAtFn mem = [&rebuilt](int64_t off, size_t size) -> Result<std::string> {
    if (off >= static_cast<int64_t>(rebuilt.size())) return std::string();
    return rebuilt.substr(static_cast<size_t>(off), size);
  };
  return PageOutput(mem, nullptr, note, offset, limit, page);
}

}  // namespace zv::orchestrate

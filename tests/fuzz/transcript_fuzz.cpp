// The transcript readers: Claude Code and Codex JSON Lines files, written by
// other programs and read on every session listing. The fast scanner must
// accept exactly what the JSON module accepts and give the same members,
// strings and integers; the line reader must hand back every byte once, in
// order; the line parser, the workspace probe, the cwd search and the
// summary over a whole file must stay within their bounds whatever a line
// holds, with token counts that never wrap; the summary readers' one-pass
// scan must read every line it takes as the member walk does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_entry.h"
#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/file.h"
#include "insight/sessions/jsonscan.h"
#include "insight/sessions/locations.h"
#include "insight/sessions/model.h"
#include "insight/sessions/sessions.h"
#include "insight/sessions/summaryline.h"

namespace json = zv::json;
namespace scan = zv::sessions::jsonscan;
namespace sessions = zv::sessions;

namespace {

// A lone surrogate escape is held by the JSON module (keeping invalid UTF-8)
// as its three-byte form and by the scanner as U+FFFD; the same three bytes
// written raw are kept as they are by both. Both sides are compared with
// every such form as U+FFFD.
ZV_FUZZ_UNTRACED std::string Folded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    if (b(i) == 0xED && i + 2 < s.size() && b(i + 1) >= 0xA0 && b(i + 1) <= 0xBF &&
        (b(i + 2) & 0xC0) == 0x80) {
      out += "\xEF\xBF\xBD";
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A key whose bytes the two readers may hold differently (see Folded):
// objects with one are not compared member by member, since folding could
// merge keys the JSON module keeps apart.
ZV_FUZZ_UNTRACED bool AmbiguousKey(std::string_view k) {
  return k.find('\xED') != std::string_view::npos ||
         k.find("\xEF\xBF\xBD") != std::string_view::npos;
}

// What a comparison met: a repeated key (which the JSON module folds) or an
// object it could not compare member by member.
struct Seen {
  bool repeated_key = false;
  bool skipped = false;
};

// The scanner's view of a value equals the JSON module's decoding of it.
ZV_FUZZ_UNTRACED void Same(const scan::Raw& raw, const json::Value& v, Seen* seen) {
  switch (raw.kind) {
    case scan::Kind::Null:
      ZV_FUZZ_CHECK(v.is_null());
      return;
    case scan::Kind::Bool:
      ZV_FUZZ_CHECK(v.is_bool() && scan::Bool(raw) == v.as_bool());
      return;
    case scan::Kind::Number: {
      ZV_FUZZ_CHECK(v.is_number() && raw.text == v.number_text());
      int64_t a = 0, b = 0;
      if (scan::Int64(raw, &a)) ZV_FUZZ_CHECK(v.GetInt64(&b) && a == b);
      return;
    }
    case scan::Kind::String:
      ZV_FUZZ_CHECK(v.is_string());
      ZV_FUZZ_CHECK(Folded(scan::String(raw)) == Folded(v.as_string()));
      return;
    case scan::Kind::Array: {
      ZV_FUZZ_CHECK(v.is_array());
      const json::Array& arr = v.as_array();
      size_t n = 0;
      scan::Elements(raw, [&](const scan::Raw& e) {
        ZV_FUZZ_CHECK(n < arr.size());
        Same(e, arr[n++], seen);
        return true;
      });
      ZV_FUZZ_CHECK(n == arr.size());
      return;
    }
    case scan::Kind::Object: {
      ZV_FUZZ_CHECK(v.is_object());
      // The JSON module keeps a repeated key's last value in the first one's
      // place; fold the scanner's members the same way.
      std::vector<std::pair<std::string, scan::Raw>> members;
      bool ambiguous = false;
      scan::Members(raw, [&](std::string_view key, const scan::Raw& m) {
        if (AmbiguousKey(key)) ambiguous = true;
        for (auto& [k, old] : members) {
          if (k == key) {
            seen->repeated_key = true;
            old = m;
            return true;
          }
        }
        members.emplace_back(std::string(key), m);
        return true;
      });
      if (ambiguous) {
        seen->skipped = true;
        return;
      }
      const auto& want = v.as_object().members();
      ZV_FUZZ_CHECK(members.size() == want.size());
      for (size_t i = 0; i < members.size(); ++i) {
        ZV_FUZZ_CHECK(members[i].first == want[i].first);
        Same(members[i].second, want[i].second, seen);
      }
      return;
    }
  }
}

// Every non-blank "cwd" string of a document, in document order, repeats
// included: what the Codex cwd search must find.
ZV_FUZZ_UNTRACED void Cwds(const json::Value& v, std::vector<std::string>* out) {
  if (v.is_object()) {
    for (const auto& [k, m] : v.as_object()) {
      if (k == "cwd" && m.is_string()) {
        std::string_view s = m.as_string();
        if (!zv::strutil::TrimSpace(s).empty()) out->push_back(Folded(s));
      }
      Cwds(m, out);
    }
  } else if (v.is_array()) {
    for (const json::Value& e : v.as_array()) Cwds(e, out);
  }
}

bool ExceededDepth(const zv::Error& err) {
  return err.Message().find("max depth") != std::string::npos;
}

void CheckDocument(std::string_view text) {
  auto raw = scan::Whole(text);
  json::DecodeOptions keep;
  keep.keep_invalid_utf8 = true;
  auto v = json::Decode(text, keep);
  Seen seen;
  if (v.ok()) {
    ZV_FUZZ_CHECK(raw.ok());
    Same(*raw, *v, &seen);
  } else if (raw.ok()) {
    // The scanner nests deeper than the JSON module's default bound; any
    // other refusal must be the scanner's too.
    ZV_FUZZ_CHECK(ExceededDepth(v.error()));
    return;
  }
  if (!raw.ok()) return;

  // The search visits every member, repeats included, where the decoded
  // value holds a repeated key once: only documents without one (and
  // compared throughout) have their cwds checked.
  std::vector<std::string> got;
  for (const std::string& c : sessions::CodexLineCwds(text)) got.push_back(Folded(c));
  if (seen.repeated_key || seen.skipped) return;
  std::vector<std::string> want;
  Cwds(*v, &want);
  ZV_FUZZ_CHECK(got == want);
}

ZV_FUZZ_UNTRACED bool Base64Text(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || (c == '=' && i + 2 >= s.size());
    if (!ok) return false;
  }
  return true;
}

ZV_FUZZ_UNTRACED void CheckUsage(const sessions::Usage& u) {
  ZV_FUZZ_CHECK(u.InputTokens >= 0 && u.OutputTokens >= 0 && u.CacheCreationTokens >= 0 &&
                u.CacheReadTokens >= 0 && u.ReasoningOutputTokens >= 0);
}

void CheckMessage(std::string_view line, const sessions::Message& m) {
  ZV_FUZZ_CHECK(scan::Whole(line).ok());
  json::EncodeOptions keep_out;
  keep_out.keep_invalid_utf8 = true;
  json::DecodeOptions keep_in;
  keep_in.keep_invalid_utf8 = true;
  for (const sessions::ContentBlock& b : m.Content) {
    ZV_FUZZ_CHECK(b.Text.size() <= sessions::kMaxTextBytes);
    // What a block carries is written out in session details: it must read
    // back as itself.
    for (const auto* val : {&b.Input, &b.Output}) {
      if (!val->has_value()) continue;
      auto back = json::Decode(json::Encode(**val, keep_out), keep_in);
      ZV_FUZZ_CHECK(back.ok() && *back == **val);
    }
    if (b.Encoding == "base64") {
      ZV_FUZZ_CHECK(b.Output.has_value() && b.Output->is_string());
      ZV_FUZZ_CHECK(Base64Text(b.Output->as_string()));
    }
  }
}

// The summary readers' parse of a line reads what the full parse gives for
// every member they read, and refuses what it refuses.
void CheckSummaryLine(std::string_view line, const zv::Result<sessions::Message>& full,
                      sessions::Message* lean) {
  zv::Error err = sessions::ParseSummaryLine(line, sessions::SummaryTexts{}, lean);
  ZV_FUZZ_CHECK(!err == full.ok());
  if (!full.ok()) {
    ZV_FUZZ_CHECK(err.Message() == full.error().Message());
    return;
  }
  const sessions::Message& m = *full;
  ZV_FUZZ_CHECK(lean->Type == m.Type && lean->Timestamp == m.Timestamp && lean->Role == m.Role);
  ZV_FUZZ_CHECK(lean->ToolName == m.ToolName && lean->ToolUseID == m.ToolUseID);
  ZV_FUZZ_CHECK(lean->IsSidechain == m.IsSidechain && lean->Usage == m.Usage);
  ZV_FUZZ_CHECK(lean->Model == m.Model && lean->MessageID == m.MessageID &&
                lean->RequestID == m.RequestID && lean->ForkedFromID == m.ForkedFromID);
  ZV_FUZZ_CHECK(lean->Content.size() == m.Content.size());
  const bool user = m.Role == "user" || m.Type == "user";
  bool texts = true;
  for (size_t i = 0; i < m.Content.size(); ++i) {
    const sessions::ContentBlock& a = lean->Content[i];
    const sessions::ContentBlock& b = m.Content[i];
    ZV_FUZZ_CHECK(a.Type == b.Type && a.Name == b.Name && a.ID == b.ID &&
                  a.ToolUseID == b.ToolUseID && a.IsError == b.IsError &&
                  a.SubagentType == b.SubagentType);
    // Of the texts (a thinking block's is never read), every one up to the
    // first that is not empty (titles, previews); after it those of a
    // user's line that can name a command.
    if (b.Type != "text") continue;
    const bool command = user && b.Text.find("<command-name>") != std::string::npos;
    if (texts || command || !a.Text.empty()) ZV_FUZZ_CHECK(a.Text == b.Text);
    if (!b.Text.empty()) texts = false;
  }
}

// Two readings of a line that must agree on every member and every block.
void CheckSameMessage(const sessions::Message& scanned, const sessions::Message& walked) {
  ZV_FUZZ_CHECK(scanned.UUID == walked.UUID && scanned.Type == walked.Type &&
                scanned.Timestamp == walked.Timestamp && scanned.Role == walked.Role);
  ZV_FUZZ_CHECK(scanned.ToolName == walked.ToolName && scanned.ToolUseID == walked.ToolUseID &&
                scanned.ParentToolUseID == walked.ParentToolUseID &&
                scanned.ParentUUID == walked.ParentUUID && scanned.CallID == walked.CallID);
  ZV_FUZZ_CHECK(scanned.IsSidechain == walked.IsSidechain && scanned.IsMeta == walked.IsMeta &&
                scanned.IsCompactSummary == walked.IsCompactSummary);
  ZV_FUZZ_CHECK(scanned.Usage == walked.Usage && scanned.TurnUsage == walked.TurnUsage);
  ZV_FUZZ_CHECK(scanned.Model == walked.Model && scanned.MessageID == walked.MessageID &&
                scanned.RequestID == walked.RequestID &&
                scanned.ForkedFromID == walked.ForkedFromID);
  ZV_FUZZ_CHECK(scanned.Content.size() == walked.Content.size());
  for (size_t i = 0; i < scanned.Content.size(); ++i) {
    const sessions::ContentBlock& a = scanned.Content[i];
    const sessions::ContentBlock& b = walked.Content[i];
    ZV_FUZZ_CHECK(a.Type == b.Type && a.ID == b.ID && a.ToolUseID == b.ToolUseID &&
                  a.CallID == b.CallID && a.Text == b.Text && a.Name == b.Name &&
                  a.SubagentType == b.SubagentType && a.Input == b.Input &&
                  a.Output == b.Output && a.IsError == b.IsError &&
                  a.Truncated == b.Truncated && a.Encoding == b.Encoding);
  }
}

// The one-pass scan, when it takes a line, reads it exactly as the member
// walk does: every member and every block whole.
void CheckScan(std::string_view line) {
  for (const sessions::SummaryTexts texts :
       {sessions::SummaryTexts{}, sessions::SummaryTexts{false, true}}) {
    sessions::Message scanned;
    if (!sessions::ScanSummaryLine(line, texts, &scanned)) continue;
    sessions::Message walked;
    ZV_FUZZ_CHECK(!sessions::WalkSummaryLine(line, texts, &walked));
    CheckSameMessage(scanned, walked);
  }
}

// Lines read one after another where they lie, the structural pass's bits
// kept from line to line as a listing keeps them (and let go after a line
// read another way), take and read each line as a pass of its own over the
// same bytes does, whatever the lines before it held.
void CheckAheadKept(std::string_view text) {
  const sessions::SummaryTexts texts;
  sessions::AheadBits kept;
  size_t at = 0;
  while (at < text.size()) {
    const std::string_view ahead = text.substr(at);
    sessions::Message fresh, m;
    size_t fresh_used = 0, used = 0;
    const bool fresh_took = sessions::ParseSummaryLineAhead(ahead, true, texts, &fresh, &fresh_used);
    const bool took = sessions::ParseSummaryLineAhead(ahead, true, texts, &m, &used, &kept);
    ZV_FUZZ_CHECK(took == fresh_took);
    if (took) {
      ZV_FUZZ_CHECK(used == fresh_used && used > 0);
      CheckSameMessage(m, fresh);
    } else {
      kept.Reset();
      const size_t nl = ahead.find('\n');
      used = nl == std::string_view::npos ? ahead.size() : nl + 1;
    }
    at += used;
  }
}

// The scan finds where strings stop block by block (64 bytes counted from
// the line's start): the same line moved by spaces before and after it,
// by an amount its last byte picks, puts each of its bytes in another lane
// and its end in another block, and must be read as the walk reads it.
void CheckScanShifted(std::string_view line) {
  if (line.empty()) return;
  const size_t shift = 1 + static_cast<unsigned char>(line.back()) % 63;
  std::string moved(shift, ' ');
  moved += line;
  moved.append(64 - shift, ' ');
  CheckScan(moved);
}

// Feeds text through a pipe to the bounded line reader, with a total
// budget; the lines must be the first `budget` bytes, split after each LF.
void CheckLineReader(std::string_view text, size_t budget) {
  if (text.size() > 60000) return;  // one pipe's buffer, written up front
  int fds[2];
  if (::pipe(fds) != 0) return;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fds[1], text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fds[1]);
  sessions::LineReader reader(fds[0], budget);
  std::string joined;
  while (true) {
    auto line = reader.Next();
    ZV_FUZZ_CHECK(line.ok());
    ZV_FUZZ_CHECK(!line->too_long);
    size_t nl = line->text.find('\n');
    ZV_FUZZ_CHECK(nl == std::string::npos || nl + 1 == line->text.size());
    joined += line->text;
    if (line->eof) break;
    ZV_FUZZ_CHECK(nl != std::string::npos);
  }
  ::close(fds[0]);
  ZV_FUZZ_CHECK(joined == text.substr(0, budget < text.size() ? budget : text.size()));
}

// The whole input as one transcript file, summarised the way a listing
// does.
void CheckSummary(std::string_view text) {
  // Never destroyed: the exit handler that removes the file runs after the
  // static destructors registered later than it, so it cannot read a
  // static string.
  static const std::string& path = *[] {
    const char* tmp = std::getenv("TMPDIR");
    auto* p = new std::string(std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/zv-transcript-fuzz-XXXXXX");
    int fd = ::mkstemp(p->data());
    if (fd < 0) {
      p->clear();
      return p;
    }
    ::close(fd);
    static const std::string* made = p;
    std::atexit([] { ::unlink(made->c_str()); });
    return p;
  }();
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  zv::fsutil::FileInfo info;
  info.size = static_cast<int64_t>(text.size());
  sessions::BuildOptions opts;
  opts.ScanSubagents = false;
  sessions::BuiltSummary built = sessions::BuildSummary(path, "s", "p", info, opts);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  if (!text.empty() && text.back() != '\n') ++lines;
  ZV_FUZZ_CHECK(built.S.MessageCount >= 0 && static_cast<size_t>(built.S.MessageCount) <= lines);
  ZV_FUZZ_CHECK(built.S.Title.size() <= 128 && built.S.LastMessagePreview.size() <= 128);
  std::vector<sessions::BuiltSummary> all;
  all.push_back(std::move(built));
  sessions::CountResponsesOnce(all);
}

}  // namespace

ZV_FUZZ_TARGET(transcript) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A file of several lines is checked line by line below, and then either
  // as one document (a value spread over lines) or as a transcript file
  // summarised whole, as its first byte is even or odd ('{' is odd): one
  // of the two costly passes per input keeps the fixed-seed pass within its
  // time, and the fuzzer reaches both.
  const bool lines = text.find('\n') != std::string_view::npos;
  const bool as_document = !lines || data[0] % 2 == 0;
  if (as_document) CheckDocument(text);
  // The whole input, or a budget that ends inside it (its last byte picks).
  CheckLineReader(text, size > 0 && data[size - 1] % 2 == 1 ? size / 2 : SIZE_MAX);

  sessions::CodexTotals codex;
  sessions::ResponseOnce once;
  sessions::Message lean;  // reused from line to line, as the readers do
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = sessions::TrimNewline(text.substr(start, end - start));
    start = end;
    if (lines) CheckDocument(line);
    (void)sessions::ExtractWorkspaceContext(line);
    auto m = sessions::ParseLine(line);
    CheckSummaryLine(line, m, &lean);
    CheckScan(line);
    CheckScanShifted(line);
    if (!m.ok()) continue;
    CheckMessage(line, *m);
    codex.Apply(*m);
    if (m->Type == "token_count") CheckUsage(m->Usage);
    once.Fold(*m);
  }
  if (lines) CheckAheadKept(text);
  if (!as_document) CheckSummary(text);
  return 0;
}

/*
 * Turns one recorded agent session into evidence about a skill: what the user asked for, what
 * failed, what was corrected and what was verified. ReadSession splits the opened file into
 * numbered lines and hands them in order to a Reader, which links tool results to earlier calls,
 * classifies user text by regular expressions and emits sanitized items that cite their line. The
 * Reader also remembers the latest signal, and Finish, called once after the last line, derives
 * the outcome from it. A working directory outside the project, or none seen at all, refuses the
 * whole session. The remaining functions match skill names and sort text into categories.
 */
#include "core/skillevolve/transcript.h"

#include <map>
#include <optional>

#include "base/strutil/strutil.h"
#include "core/skillevolve/errors.h"
#include "core/skillevolve/internal.h"
#include "insight/sessions/model.h"
#include "platform/digest/sha256.h"

namespace zv::skillevolve {

namespace {

// Defines a function that compiles its pattern on first call and returns the same object
// afterwards. The local static makes that first compilation thread-safe and free of start-up order
// problems.
#define ZV_RE(name, pattern)      \
  const RE2& name() {             \
    static const RE2 re(pattern); \
    return re;                    \
  }

// Of the patterns below, the user-text ones depend on position. Openers such as "no" or "stop"
// mark a correction only at the start of the text, while phrases such as "still fails" count
// anywhere, so "there is no test" is not a correction. Confirmations are split the same way.
ZV_RE(HarnessStartRE, R"((?is)^\s*(<[a-z][a-z0-9_-]*(\s[^>]*)?>|caveat:))")
ZV_RE(HarnessBlockRE,
      R"((?i)<(system-reminder|bash-input|bash-stdout|bash-stderr|task-notification|user-memory-input|local-command-stdout|local-command-stderr|local-command-caveat|command-name|command-message|command-args|command-contents|user-prompt-submit-hook|ide_[a-z0-9_]+)\b[^>]*>)")
ZV_RE(SlashNameRE, R"(<command-name>\s*/?([^<\s]+)\s*</command-name>)")
ZV_RE(InterruptRE, R"((?i)^\s*\[request interrupted by user)")
ZV_RE(CorrectionRE,
      R"((?i)^\s*(no\b|nope\b|wrong\b|incorrect\b|not\s+(quite|what|that)\b|that'?s\s+(not|wrong|incorrect)\b|that\s+is\s+(not|wrong)\b|don'?t\b|do\s+not\b|stop\b|undo\b|revert\b|actually\b|instead\b|you\s+(forgot|missed|broke|didn'?t|did\s+not)\b)|\b(still\s+(fails|failing|broken|wrong)|doesn'?t\s+work|didn'?t\s+work|not\s+what\s+i\s+(asked|wanted|meant)|you\s+broke)\b)")
ZV_RE(ConfirmationRE,
      R"((?i)^\s*(thanks|thank\s+you|perfect|great|works|it\s+works|lgtm|looks\s+good|nice|excellent)\b|\b(works\s+now|that\s+fixed\s+it|all\s+green|tests?\s+pass(es|ed)?\s+now)\b)")
ZV_RE(VerifyRE,
      R"((?i)\b(go\s+(test|vet)|golangci-lint|(npm|pnpm|yarn|bun)\s+(run\s+)?(test|lint|typecheck|check)|pytest|cargo\s+(test|check|clippy)|make\s+(test|check)|tsc\b|eslint|vitest|jest|dotnet\s+test|mvn\s+test|gradle\s+test))")
ZV_RE(FailureMarkerRE, R"((?m)(^|\s)(FAIL|FAILED|--- FAIL|panic:)|\b(\d+\s+failed|error\s*:|errors?\s+found|exit\s+(status|code)\s+[1-9]))")
ZV_RE(SkillRefRE, R"(^(@?[a-z0-9][a-z0-9._-]{0,63}/)?[a-z0-9][a-z0-9._-]{0,63}(:[a-z0-9][a-z0-9._-]{0,63})?$)")
ZV_RE(WhiteRunRE, R"(\s+)")

#undef ZV_RE

struct Category {
  const char* Name;
  const char* Pattern;
};

// The table is allocated once by each caller's local static and never freed, so the returned
// reference stays valid until the process ends.
const std::vector<std::pair<std::string, std::unique_ptr<RE2>>>& Compile(const std::vector<Category>& table) {
  auto* out = new std::vector<std::pair<std::string, std::unique_ptr<RE2>>>();
  for (const Category& c : table) out->emplace_back(c.Name, std::make_unique<RE2>(c.Pattern));
  return *out;
}

// Order decides, because TaskCategory takes the first entry that matches: "add tests for the
// crash" is "bugfix" through "crash", although the testing and feature patterns match too.
const std::vector<std::pair<std::string, std::unique_ptr<RE2>>>& TaskTable() {
  static const auto& t = Compile({
      {"bugfix", R"((?i)\b(fix|bug|broken|crash|error|fails?|failing|regression|debug)\b)"},
      {"testing", R"((?i)\b(tests?|coverage|spec)\b)"},
      {"review", R"((?i)\b(review|audit)\b)"},
      {"documentation", R"((?i)\b(docs?|documentation|readme|changelog)\b)"},
      {"refactor", R"((?i)\b(refactor|clean\s*up|simplify|rename)\b)"},
      {"planning", R"((?i)\b(plan|design|brainstorm|roadmap)\b)"},
      {"feature", R"((?i)\b(add|implement|build|create|feature|support)\b)"},
  });
  return t;
}

// Order matters here as well: output holding both "--- FAIL" and "timed out" is reported as
// "test_failure".
const std::vector<std::pair<std::string, std::unique_ptr<RE2>>>& FailureTable() {
  static const auto& t = Compile({
      {"test_failure", R"((?m)(^|\s)(FAIL|--- FAIL)|\b\d+\s+failed\b)"},
      {"build_error", R"((?i)\b(undefined|cannot find|syntax error|compil(e|ation)\s+(error|failed)|type\s*error)\b)"},
      {"permission_denied", R"((?i)\b(permission denied|access is denied|not permitted|EACCES)\b)"},
      {"not_found", R"((?i)\b(no such file|not found|ENOENT|does not exist)\b)"},
      {"timeout", R"((?i)\b(timed? ?out|deadline exceeded)\b)"},
      {"rejected", R"((?i)\b(user (rejected|denied|declined)|doesn't want to proceed)\b)"},
  });
  return t;
}

bool Partial(std::string_view text, const RE2& re) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

std::string Lower(std::string_view s) { return strutil::ToLower(s); }

// Collects the strings of a nested tool output depth first. Objects contribute only the listed
// keys, in that fixed order; numbers, booleans and nulls add nothing. The size is checked between
// pieces, not within one, so a long string can overshoot the limit and OutputText makes the final
// cut.
void OutputWalk(const json::Value& v, std::string* out) {
  if (out->size() >= 65536) return;
  if (v.is_string()) {
    out->append(v.as_string());
    // The line feed keeps neighbouring pieces from running together into one word before the
    // patterns see them.
    out->push_back('\n');
  } else if (v.is_array()) {
    for (const json::Value& e : v.as_array()) {
      if (out->size() >= 65536) return;
      OutputWalk(e, out);
    }
  } else if (v.is_object()) {
    for (const char* k : {"text", "output", "stdout", "stderr", "content"})
      if (const json::Value* m = v.Get(k)) {
        if (out->size() >= 65536) return;
        OutputWalk(*m, out);
      }
  }
}

struct ToolCall {
  std::string Name;
  // The normalized verification command, such as "go test", or empty when the call was not one.
  std::string Verify;
};

// The state of one session while it is read.
class Reader {
 public:
  // Keeps references to the project directory, the sanitizer and the skill, so all three must
  // outlive the reader.
  Reader(const std::string& project_dir, Sanitizer& san, const ConfirmedSession& s, const SkillName& skill)
      : projectDir_(project_dir), san_(san), skill_(skill) {
    ev_.Scope.Session = s.ID;
  }

  // Processes one line. An error means the session must be abandoned, whereas a line that does not
  // parse is merely counted. The working directory is checked before parsing and filtering, so
  // malformed, sidechain and meta lines can also put the session out of scope.
  Error ScanLine(std::string_view line, int64_t no) {
    std::string cwd = sessions::ExtractWorkspaceContext(line).Cwd;
    if (!cwd.empty()) {
      auto it = verdicts_.find(cwd);
      // A path repeated on many lines is resolved against the project once; later lines reuse the
      // cached verdict.
      bool inside = it != verdicts_.end() ? it->second : (verdicts_[cwd] = WithinProject(projectDir_, cwd));
      if (!inside)
        return MakeError(kCodeScopeDenied,
                         "session " + ev_.Scope.Session + " was recorded outside the selected project; it is out of scope");
      ev_.Scope.Workspace = "matches";
    }
    auto msg = sessions::ParseLine(line);
    if (!msg.ok()) {
      ev_.Scope.MalformedLines++;
      return {};
    }
    // Sidechain, meta and summary messages yield no evidence and do not change the outcome.
    if (msg->IsSidechain || msg->IsMeta || msg->IsCompactSummary) return {};
    for (const sessions::ContentBlock& b : msg->Content) {
      if (b.Type == "tool_use") {
        std::string name = !b.Name.empty() ? b.Name : msg->ToolName;
        if (skill_.MatchesToolUse(name, b.Input)) ev_.Scope.SkillObserved = true;
        // The call and its result must arrive at the same key, so both sides try the block's own
        // ID first, then CallID, then the message's ID.
        std::string key = !b.ID.empty() ? b.ID : !b.CallID.empty() ? b.CallID : msg->ToolUseID;
        calls_[key] = {name, VerifyKind(b.Input)};
      } else if (b.Type == "tool_result") {
        std::string key = !b.ToolUseID.empty() ? b.ToolUseID : !b.CallID.empty() ? b.CallID : msg->ToolUseID;
        // A result whose call was never seen keeps an empty ToolCall. Without a Verify value it
        // can count as a failure through its error flag, but never as a success.
        ToolCall call;
        if (auto it = calls_.find(key); it != calls_.end()) call = it->second;
        ZV_TRY_STATUS(ToolResult(call, b.IsError, OutputText(b.Output), no));
      } else if (b.Type == "text" && (msg->Type == "user" || msg->Role == "user")) {
        ZV_TRY_STATUS(UserText(b.Text, no));
      }
    }
    return {};
  }

  // Moves the evidence out, so the reader must not be used afterwards.
  Result<SessionEvidence> Finish() {
    // ScanLine sets "matches" only after a directory passed the project check, so this refuses
    // sessions that recorded none.
    if (ev_.Scope.Workspace != "matches")
      return MakeError(kCodeScopeDenied, "session " + ev_.Scope.Session +
                                             " records no working directory, so it cannot be confirmed as the "
                                             "selected project's; it is out of scope");
    ev_.Scope.TaskCategory = hasFirst_ ? TaskCategory(first_) : "unknown";
    // The last signal wins: a failed test run followed by a passing one ends as
    // "verified_success". With no signal, Outcome keeps its initial value.
    if (last_ == "verified_success") ev_.Scope.Outcome = "verified_success";
    else if (last_ == "correction" || last_ == "failure") ev_.Scope.Outcome = "failed";
    return std::move(ev_);
  }

  SessionScope& Scope() { return ev_.Scope; }

 private:
  Error ToolResult(const ToolCall& call, bool is_error, const std::string& output, int64_t no) {
    // Output text is searched for failure markers only for verification commands. A file listing
    // that contains "FAIL" is no failure, but a "go test" run printing "--- FAIL" is one even
    // without the error flag.
    bool failed = is_error || (!call.Verify.empty() && Partial(output, FailureMarkerRE()));
    std::string tool = call.Name.empty() ? "a tool" : call.Name;
    if (failed) {
      last_ = "failure";
      return Emit("failure", call.Verify.empty() ? "tool_error" : "verification_command",
                  tool + " reported an error (" + FailureCategory(output) + ")", no);
    }
    // Success of an ordinary tool proves nothing about the task, so it emits no item and leaves
    // the last signal alone.
    if (!call.Verify.empty()) {
      last_ = "verified_success";
      return Emit("verified_success", "verification_command", tool + " passed (" + call.Verify + ")", no);
    }
    return {};
  }

  // Classifies one user text, and the order of tests matters. Harness text is removed first, an
  // interrupt never becomes the first request, and the first real request is never read as a
  // correction, so an opening "Don't touch the API" is the intended outcome.
  Error UserText(std::string_view raw, int64_t no) {
    std::string text = StripControl(raw).first;
    std::string cmd;
    // Must run before the harness test below, which drops text that starts with a tag and would
    // take the command name with it.
    if (RE2::PartialMatch(text, SlashNameRE(), &cmd) && skill_.Matches(cmd)) ev_.Scope.SkillObserved = true;
    if (Partial(text, HarnessStartRE())) return {};
    text = CutHarnessBlocks(text);
    if (strutil::TrimSpace(text).empty()) return {};
    if (skill_.MentionedIn(text)) ev_.Scope.SkillObserved = true;
    if (Partial(text, InterruptRE())) {
      last_ = "correction";
      return Emit("correction", "user_interrupt", "The user interrupted the run.", no);
    }
    if (!hasFirst_) {
      hasFirst_ = true;
      first_ = text;
      return Emit("intended_outcome", "first_user_request", text, no);
    }
    // Corrections are tested before confirmations, so "no, that works now" counts as a correction.
    if (Partial(text, CorrectionRE())) {
      last_ = "correction";
      return Emit("correction", "user_correction", text, no);
    }
    if (Partial(text, ConfirmationRE())) {
      last_ = "verified_success";
      return Emit("verified_success", "user_confirmation", text, no);
    }
    return {};
  }

  // Adds one sanitized item unless its kind is already full; then it only marks the scope
  // truncated. Callers set the last signal beforehand, so the outcome still follows signals whose
  // items are dropped here.
  Error Emit(const std::string& kind, const std::string& basis, std::string_view raw, int64_t no) {
    int& n = perKind_[kind];
    if (n >= kMaxItemsPerKind) {
      ev_.Scope.Truncated = true;
      return {};
    }
    // The count rises only after sanitizing succeeded; a sanitizer error propagates and ends the
    // session.
    ZV_ASSIGN_OR_RETURN(Excerpt ex, san_.Sanitize(raw));
    ++n;
    Item it;
    it.ID = ItemID(ev_.Scope.Session, kind, no);
    it.Kind = kind;
    it.Basis = basis;
    it.Summary = std::move(ex.Summary);
    // An item comes from a single line, so the cited range starts and ends on it.
    it.Citation = {ev_.Scope.Session, no, no};
    it.Flags = std::move(ex.Flags);
    ev_.Items.push_back(std::move(it));
    return {};
  }

  const std::string& projectDir_;
  Sanitizer& san_;
  const SkillName& skill_;
  SessionEvidence ev_;
  // Calls seen so far by ID; a later call with the same key replaces the earlier one.
  std::map<std::string, ToolCall> calls_;
  std::map<std::string, int> perKind_;
  std::map<std::string, bool> verdicts_;
  bool hasFirst_ = false;
  std::string first_;
  // The latest "failure", "correction" or "verified_success", empty until one occurs.
  std::string last_;
};

}  // namespace

// Brings the spellings of a skill name to one form: "/Kit:Review" becomes "kit-review". Only one
// leading slash is removed.
std::string NormalizeSkill(std::string_view text) {
  std::string s = Lower(strutil::TrimSpace(text));
  if (!s.empty() && s[0] == '/') s.erase(0, 1);
  std::replace(s.begin(), s.end(), ':', '-');
  return s;
}

// Validates the lower-cased text but keeps the typed letter case in Ref. For "@pub/Lint:fast",
// Normalized is "@pub/lint-fast" and Alias is "lint-fast". A leading slash is rejected, although
// NormalizeSkill would strip it.
Result<SkillName> ParseSkill(std::string_view text) {
  std::string trimmed(strutil::TrimSpace(text));
  std::string lower = Lower(trimmed);
  if (!RE2::FullMatch(lower, SkillRefRE()))
    return MakeError(kCodeInvalidRequest, "skill " + Q(ShortenID(trimmed)) +
                                              " is not a skill reference (alias, kit/alias, @publisher/slug or "
                                              "local/name)");
  SkillName s;
  s.Ref = trimmed;
  s.Normalized = NormalizeSkill(lower);
  size_t slash = s.Normalized.rfind('/');
  s.Alias = slash == std::string::npos ? s.Normalized : s.Normalized.substr(slash + 1);
  return s;
}

// Accepts the full reference, the bare alias, or the alias behind another prefix: for
// "@pub/review" both "review" and "kit/review" match.
bool SkillName::Matches(std::string_view name) const {
  std::string n = NormalizeSkill(name);
  if (n.empty()) return false;
  if (n == Normalized || n == Alias) return true;
  size_t slash = n.rfind('/');
  return slash != std::string::npos && n.substr(slash + 1) == Alias;
}

// The first of the three keys that holds a string decides; later keys are not consulted even if it
// does not match.
bool SkillName::MatchesToolUse(std::string_view tool, const std::optional<json::Value>& input) const {
  if (tool != "Skill" || !input || !input->is_object()) return false;
  for (const char* k : {"skill", "name", "command"}) {
    const json::Value* v = input->Get(k);
    if (v && v->is_string()) return Matches(v->as_string());
  }
  return false;
}

// Counts only words written as slash commands. In "run /review, please" the word "/review," loses
// its comma and then matches "review"; a plain "review" is no mention.
bool SkillName::MentionedIn(std::string_view text) const {
  for (const std::string& word : strutil::Fields(text)) {
    if (word.empty() || word[0] != '/') continue;
    std::string w = word;
    while (!w.empty() && std::string_view(".,;:!?)").find(w.back()) != std::string_view::npos) w.pop_back();
    if (Matches(w)) return true;
  }
  return false;
}

std::string FailureCategory(std::string_view output) {
  for (const auto& [name, re] : FailureTable())
    if (Partial(output, *re)) return name;
  return "unclassified";
}

std::string TaskCategory(std::string_view request) {
  for (const auto& [name, re] : TaskTable())
    if (Partial(request, *re)) return name;
  return "other";
}

// Finds the verification command inside a tool input, given as a string or as an argument list
// joined with spaces. "cd x && npm  run test" gives "npm run test"; no match gives an empty
// string.
std::string VerifyKind(const std::optional<json::Value>& input) {
  if (!input || !input->is_object()) return "";
  std::string cmd;
  if (const json::Value* c = input->Get("command")) {
    if (c->is_array()) {
      for (const json::Value& e : c->as_array())
        if (e.is_string()) cmd += (cmd.empty() ? "" : " ") + e.as_string();
    } else if (c->is_string()) {
      cmd = c->as_string();
    }
  }
  // "cmd" is read only when "command" yielded no text.
  if (cmd.empty()) {
    if (const json::Value* c = input->Get("cmd"); c && c->is_string()) cmd = c->as_string();
  }
  auto m = FindFirst(VerifyRE(), cmd);
  if (!m) return "";
  std::string collapsed;
  ReplaceEach(WhiteRunRE(), m->Groups[0], &collapsed,
              [](const Match&) -> std::optional<std::string> { return std::string(" "); });
  return Lower(collapsed);
}

std::string OutputText(const std::optional<json::Value>& output) {
  std::string out;
  if (output) OutputWalk(*output, &out);
  if (out.size() > 65536) out.resize(65536);
  return out;
}

// Replaces each harness block with one space, so the words around it do not join. An opening tag
// without its closing tag drops everything after it, since the end of the harness text is unknown.
std::string CutHarnessBlocks(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  for (;;) {
    auto open = FindFirst(HarnessBlockRE(), rest);
    if (!open) break;
    out.append(rest.substr(0, open->Start));
    out.push_back(' ');
    std::string_view after = rest.substr(open->Start + open->Groups[0].size());
    // Built anew for each block because the closing tag must carry the name just opened.
    RE2 close("(?i)</" + QuoteMeta(open->Groups[1]) + R"(\s*>)");
    auto c = FindFirst(close, after);
    if (!c) return out;
    rest = after.substr(c->Start + c->Groups[0].size());
  }
  out.append(rest);
  return out;
}

// Depends on session, kind and line alone, so rereading a session yields the same IDs. The NUL
// separators keep different splits of the same characters apart, such as "ab" with "c" and "a"
// with "bc".
std::string ItemID(std::string_view session, std::string_view kind, int64_t line) {
  std::string data(session);
  data.push_back('\0');
  data.append(kind);
  data.push_back('\0');
  data.append(std::to_string(line));
  return "ev-" + digest::Sha256Hex(data).substr(0, 12);
}

Result<SessionEvidence> ReadSession(const ctx::Context& ctx, const std::string& project_dir, Sanitizer& sanitizer,
                                    const ConfirmedSession& session, const SkillName& skill) {
  ZV_ASSIGN_OR_RETURN(SessionFile file, OpenConfirmed(session));
  Reader reader(project_dir, sanitizer, session, skill);
  // One byte above the maximum, so a file of exactly the maximum size reaches its end normally
  // while a longer one hits the limit.
  constexpr size_t kLimit = static_cast<size_t>(kMaxSessionBytes) + 1;
  std::vector<char> buf(65536);
  std::string pending;
  size_t total = 0;
  int64_t no = 0;
  bool eof = false;
  size_t start = 0;
  std::string data;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    // Assemble the next line, up to and including its line feed.
    size_t nl;
    while ((nl = data.find('\n', start)) == std::string::npos && !eof && total < kLimit) {
      auto n = file.Read(buf.data(), std::min(buf.size(), kLimit - total));
      if (!n.ok())
        return MakeError(kCodeReadFailed, "read session " + session.ID + ": " + ErrKind(n.error()));
      if (*n == 0) {
        eof = true;
        break;
      }
      total += *n;
      // Drops the lines already consumed before appending, so the buffer holds little more than
      // the unfinished line and the newest chunk.
      if (start > 0) {
        data.erase(0, start);
        start = 0;
      }
      data.append(buf.data(), *n);
    }
    if (start >= data.size() && (eof || total >= kLimit)) {
      if (total >= kLimit) reader.Scope().Truncated = true;
      break;
    }
    std::string_view line;
    if (nl != std::string::npos) {
      line = std::string_view(data).substr(start, nl + 1 - start);
      start = nl + 1;
    } else {
      line = std::string_view(data).substr(start);
      start = data.size();
    }
    // Blank lines are counted too, so cited numbers match the lines of the file.
    ++no;
    // The line that used the limit up is not scanned.
    if (total >= kLimit && start >= data.size()) {
      reader.Scope().Truncated = true;
      break;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty()) {
      // Set before scanning, and only for lines with content, so trailing blank lines do not raise
      // it.
      reader.Scope().Lines = no;
      std::string owned(line);
      ZV_TRY_STATUS(reader.ScanLine(owned, no));
    }
  }
  return reader.Finish();
}

}  // namespace zv::skillevolve

/*
 * Turns the transcript of an agent session into self-improve events. Record checks the request,
 * has ScanTranscript feed the file line by line to a Scan, takes the findings, hashes the skill
 * files and passes a build function to Append, which stores the events. The scan depends on line
 * order: an invocation makes a skill the active one, and later errors, denials, retries and
 * interrupts are charged to it until another skill is invoked. Results and Excluded are meaningful
 * only after the last line has been fed.
 */
#include "core/selfimprove/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/skillevolve/transcript.h"
#include "insight/sessions/model.h"
#include "platform/digest/sha256.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"

namespace zv::selfimprove {

namespace {

// Bytes of a transcript that are read (64 MiB); ScanTranscript treats this point as the end of the
// file.
constexpr size_t kTranscriptLimit = 67108864;
// Equals the evidence limit in Event::Valid. Raising it here alone would make events with more
// references invalid, and Append would drop them.
constexpr size_t kMaxRefs = 8;
constexpr std::string_view kReviewSkill = "zv-dogfood";

// Defines a function whose static RE2 is compiled on the first call and reused afterwards.
#define ZV_RE(name, pattern)      \
  const RE2& name() {             \
    static const RE2 re(pattern); \
    return re;                    \
  }
// Anchored at the start of the text, so a message that quotes the phrase further on does not count
// as an interrupt.
ZV_RE(InterruptRE, R"((?i)^\s*\[request interrupted by user)")
ZV_RE(UserDenialRE, R"((?i)(user (rejected|denied|declined)|doesn'?t want to proceed|tool use was rejected))")
ZV_RE(PolicyDenialRE,
      R"((?i)(permission to use \S+ (has been|was) denied|blocked by (a |the )?\S*\s*hook|hook \S* *(blocked|denied)|denied by (a |the )?(policy|permission rule)))")
ZV_RE(SlashRE, R"(<command-name>\s*/?([^<\s]+)\s*</command-name>)")
ZV_RE(ArgsRE, R"((?s)<command-args>(.*?)</command-args>)")
ZV_RE(CodexMentionRE, R"((?:^|\s)\$([a-z0-9][a-z0-9._:-]{0,127})\b)")
ZV_RE(PlainNameRE, R"(^[a-z0-9][a-z0-9._-]{0,127}$)")
ZV_RE(SkillIDRE, R"(^[a-z0-9][a-z0-9._:-]{0,127}$)")
#undef ZV_RE

bool Partial(std::string_view s, const RE2& re) { return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re); }

// The part after the last colon: "tools:deploy" gives "deploy", and an id without a colon is
// returned whole.
std::string BaseOf(const std::string& id) {
  size_t c = id.rfind(':');
  return c == std::string::npos ? id : id.substr(c + 1);
}

// A name that does not fit becomes "", which Event::Valid accepts, so an odd tool name does not
// cost the whole event.
std::string ToolNameOf(std::string_view name) { return IsToolName(name) ? std::string(name) : std::string(); }

// Takes a plain string, the "text" of an object, or the "text" of each object in an array, one per
// line. Other shapes give "", which matches no denial pattern.
std::string OutputTextOf(const std::optional<json::Value>& out) {
  if (!out) return "";
  if (out->is_string()) return out->as_string();
  if (out->is_object()) {
    const json::Value* t = out->Get("text");
    return t && t->is_string() ? t->as_string() : "";
  }
  if (out->is_array()) {
    std::string s;
    for (const json::Value& e : out->as_array())
      if (const json::Value* t = e.Get("text"); e.is_object() && t && t->is_string()) s += t->as_string() + "\n";
    return s;
  }
  return "";
}

std::string ClassOf(const std::string& category) { return IsErrorClass(category) ? category : "unclassified"; }

// What a later result needs to know about its call. Skill is set only when the call itself invoked
// a skill, and that is how ToolResult tells a failed skill from a failed tool.
struct ToolCall {
  std::string Name;
  std::string Skill;
  int64_t Line = 0;
};

struct Finding {
  std::string Skill, Signal, Class;
  std::vector<EvidenceRef> Refs;
};

// The state of one transcript scan.
class Scan {
 public:
  // Both arguments are kept by reference and must outlive the scan.
  Scan(const TranscriptDialect& dialect, const std::vector<std::string>& roots) : dialect_(dialect), roots_(roots) {}

  // Tool blocks count whoever sent the message, but text counts only when it comes from the user
  // and is neither a meta message nor a compaction summary.
  void Message(int64_t line, const sessions::Message& m) {
    bool user = (m.Type == "user" || m.Role == "user") && !m.IsMeta && !m.IsCompactSummary;
    for (const sessions::ContentBlock& b : m.Content) {
      if (b.Type == "tool_use") ToolUse(line, m, b);
      else if (b.Type == "tool_result") ToolResult(line, m, b);
      else if (b.Type == "text" && user) UserText(b.Text, line);
    }
  }

  // Handles the line of a finished command. True means the line is used up and must not go on to
  // the message parser, even when nothing was recorded; false hands it on.
  bool CodexCommandEnd(std::string_view raw, int64_t line) {
    // A cheap substring test that spares most lines a JSON decode; the decoded fields decide
    // below.
    if (raw.find("\"exec_command_end\"") == std::string_view::npos &&
        raw.find("\"CommandExecution\"") == std::string_view::npos)
      return false;
    auto v = json::Decode(raw);
    if (!v.ok() || !v->is_object() || v->GetString("type") != "event_msg") return false;
    const json::Value* p = v->Get("payload");
    if (!p || !p->is_object()) return false;
    const json::Value* outcome = nullptr;
    std::string tool;
    std::string ptype = p->GetString("type");
    if (ptype == "exec_command_end") {
      outcome = p;
      auto it = calls_.find(p->GetString("call_id"));
      // An exec_command_end without a known call is used up silently, while an item_completed with
      // an unknown id is still counted, under the name "exec_command".
      if (it == calls_.end()) return true;
      tool = it->second.Name;
    } else if (ptype == "item_completed") {
      const json::Value* item = p->Get("item");
      if (!item || !item->is_object() || item->GetString("type") != "CommandExecution" || item->GetString("id").empty())
        return false;
      outcome = item;
      auto it = calls_.find(item->GetString("id"));
      tool = it != calls_.end() ? it->second.Name : "exec_command";
    } else {
      return false;
    }
    if (active_.empty()) return true;
    EvidenceRef ref{"tool_result", line, ToolNameOf(tool)};
    std::string status = outcome->GetString("status");
    std::string output = outcome->GetString("aggregated_output");
    int64_t code = 0;
    const json::Value* ec = outcome->Get("exit_code");
    bool has_code = ec && ec->GetInt64(&code);
    // Tested before the exit code, so a declined command is counted as a denial and not also as a
    // tool error.
    if (status == "declined") {
      std::string cls = Partial(output, UserDenialRE()) ? "user_denied"
                        : Partial(output, PolicyDenialRE()) ? "policy_denied"
                                                             : "unclassified";
      // Either sign is enough: status "completed" with exit code 2 is an error. Without a readable
      // exit code, only the status "failed" counts.
      Add(active_, "denied_tool_call", cls, ref);
    } else if (status == "failed" || (has_code && code != 0)) {
      Add(active_, "tool_error", ClassOf(skillevolve::FailureCategory(output)), ref);
    }
    return true;
  }

  // Gives the findings in the order first seen, then adds a "none" finding for each invoked skill
  // that had no trouble, so that uneventful uses are recorded too. The stable sort groups them by
  // skill and keeps that order within a skill.
  std::vector<Finding> Results() {
    std::vector<Finding> out;
    for (const std::string& k : order_) out.push_back(findings_[k]);
    for (const std::string& s : invoked_) {
      bool has = std::any_of(out.begin(), out.end(), [&](const Finding& f) { return f.Skill == s; });
      if (!has) out.push_back({s, "none", "none", {{"tool_use", firstLine_[s], "Skill"}}});
    }
    std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) { return a.Skill < b.Skill; });
    return out;
  }

  bool Excluded() const { return excluded_; }

 private:
  // Merges repeats: twelve tool errors of one class under one skill make a single finding that
  // holds the first eight references.
  void Add(const std::string& skill, const std::string& signal, const std::string& cls, const EvidenceRef& ref) {
    std::string key = skill + '\0' + signal + '\0' + cls;
    auto [it, fresh] = findings_.try_emplace(key, Finding{skill, signal, cls, {}});
    if (fresh) order_.push_back(key);
    if (it->second.Refs.size() < kMaxRefs) it->second.Refs.push_back(ref);
  }

  void ToolUse(int64_t line, const sessions::Message& m, const sessions::ContentBlock& b) {
    std::string id = !b.ID.empty() ? b.ID : !b.CallID.empty() ? b.CallID : !m.ToolUseID.empty() ? m.ToolUseID : m.CallID;
    std::string invoked;
    if (b.Name == "Skill" && dialect_.SkillTool) {
      if (b.Input && b.Input->is_object()) {
        const json::Value* s = b.Input->Get("skill");
        const json::Value* a = b.Input->Get("args");
        invoked = Invoke(s && s->is_string() ? s->as_string() : "", a && a->is_string() ? a->as_string() : "", line);
      }
    } else if (!active_.empty()) {
      std::string input = b.Input ? json::Encode(*b.Input, {.canonical = true}) : "null";
      std::string hash = digest::Sha256Hex(b.Name + '\0' + input);
      // Fires on the second identical call only, so a third or fourth adds nothing. Calls are
      // compared by name and canonical input, and those made before any skill was active are not
      // counted.
      if (++callCount_[hash] == 2) Add(active_, "retry", "duplicate_call", {"tool_use", line, ToolNameOf(b.Name)});
    }
    // Stored even while no skill is active, because the result may arrive after one has been
    // invoked and still needs the tool's name.
    if (!id.empty()) calls_[id] = {b.Name, invoked, line};
  }

  void ToolResult(int64_t line, const sessions::Message& m, const sessions::ContentBlock& b) {
    if (!b.IsError) return;
    std::string id =
        !b.ToolUseID.empty() ? b.ToolUseID : !b.CallID.empty() ? b.CallID : !m.ToolUseID.empty() ? m.ToolUseID : m.CallID;
    ToolCall call;
    if (auto it = calls_.find(id); it != calls_.end()) call = it->second;
    std::string text = OutputTextOf(b.Output);
    EvidenceRef ref{"tool_result", line, ToolNameOf(call.Name)};
    // A failed skill call is charged to the skill it invoked, whichever one is active by now.
    // Other errors go to the active skill, or nowhere when there is none.
    if (!call.Skill.empty()) {
      Add(call.Skill, "task_failure", ClassOf(skillevolve::FailureCategory(text)), ref);
    } else if (!active_.empty()) {
      if (Partial(text, UserDenialRE())) Add(active_, "denied_tool_call", "user_denied", ref);
      else if (Partial(text, PolicyDenialRE())) Add(active_, "denied_tool_call", "policy_denied", ref);
      else Add(active_, "tool_error", ClassOf(skillevolve::FailureCategory(text)), ref);
    }
  }

  // An interrupt notice is handled first and is not searched for skills. Otherwise the dialect
  // decides: one slash command per text, or any number of $name mentions.
  void UserText(const std::string& text, int64_t line) {
    if (Partial(text, InterruptRE())) {
      if (!active_.empty()) Add(active_, "user_interrupt", "user_interrupt", {"user_turn", line, ""});
      return;
    }
    if (dialect_.SlashCommands) {
      std::string name, args;
      if (RE2::PartialMatch(text, SlashRE(), &name)) {
        RE2::PartialMatch(text, ArgsRE(), &args);
        Invoke(name, args, line);
      }
      return;
    }
    if (!dialect_.DollarMentions) return;
    re2::StringPiece input(text);
    std::string name;
    // The closing word boundary drops trailing punctuation: "$deploy." yields "deploy".
    while (RE2::FindAndConsume(&input, CodexMentionRE(), &name)) {
      // A mention counts only if a root holds a SKILL.md of that name, so a shell variable such as
      // $home is not taken for a skill. The answer is cached to avoid reading the file at each
      // mention.
      auto it = resolved_.find(name);
      if (it == resolved_.end())
        it = resolved_.emplace(name, RE2::FullMatch(name, PlainNameRE()) && SkillDigest(roots_, name) != "unresolved").first;
      if (it->second) Invoke(name, name == kReviewSkill ? text : "", line);
    }
  }

  // Normalises the name (" /Deploy " becomes "deploy") and makes it the active skill. Returns ""
  // for a malformed name and for kReviewSkill, which does not become active or get a finding of
  // its own.
  std::string Invoke(const std::string& raw, const std::string& args, int64_t line) {
    std::string name(strutil::TrimSpace(raw));
    size_t lead = name.find_first_not_of("/$");
    name = lead == std::string::npos ? "" : strutil::ToLower(name.substr(lead));
    if (!RE2::FullMatch(name, SkillIDRE())) return "";
    if (BaseOf(name) != kReviewSkill) {
      if (!firstLine_.count(name)) {
        invoked_.push_back(name);
        firstLine_[name] = line;
      }
      active_ = name;
      return name;
    }
    // With --evidence the whole transcript is excluded. Without it, the request is noted against
    // the skills invoked so far; those invoked later are not touched.
    if (args.find("--evidence") != std::string::npos) {
      excluded_ = true;
    } else {
      for (const std::string& s : invoked_) Add(s, "explicit_dogfood", "explicit_request", {"user_turn", line, ""});
    }
    return "";
  }

  const TranscriptDialect& dialect_;
  const std::vector<std::string>& roots_;
  std::map<std::string, bool> resolved_;
  bool excluded_ = false;
  // The skill that trouble is charged to; empty until the first invocation.
  std::string active_;
  std::vector<std::string> invoked_;
  std::map<std::string, int64_t> firstLine_;
  std::map<std::string, ToolCall> calls_;
  std::map<std::string, int> callCount_;
  std::map<std::string, Finding> findings_;
  // Keys of findings_ in the order first added, since the map itself sorts by key.
  std::vector<std::string> order_;
};

// Wraps ErrTranscriptRefused, so callers can tell a refused transcript from other errors with
// errors::Is.
Error Refused(std::string_view step, const std::string& why) {
  return Error::Wrapping(fmt::format("self-improve: {} transcript: {}", step, why), {ErrTranscriptRefused()});
}

Result<std::unique_ptr<Scan>> ScanTranscript(const ctx::Context& ctx, const TranscriptDialect& dialect, const std::string& path,
                                             const std::vector<std::string>& roots) {
  // The path comes from the hook's payload: a FIFO or a device there must
  // not hang the session end, and a link is not followed. The open never
  // waits, and only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    // Saved at once, because building the message may change errno.
    const int code = errno;
    if (code == ELOOP) return Refused("open", path + " is a symbolic link, which is not followed");
    return Refused("open", fsutil::NewPathError("open", path, fsutil::Errno(code)).Message());
  }
  struct Closer {
    int Fd;
    ~Closer() { ::close(Fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return errors::Errorf("self-improve: open transcript: {}", fsutil::NewPathError("stat", path, fsutil::Errno(errno)));
  // Checks the open descriptor rather than the path, so the file examined is the one that is read.
  if (!S_ISREG(st.st_mode))
    return Refused("open", path + " is " +
                               (S_ISFIFO(st.st_mode)   ? "a FIFO"
                                : S_ISDIR(st.st_mode)  ? "a folder"
                                : S_ISSOCK(st.st_mode) ? "a socket"
                                                       : "a device") +
                               ", not a regular file");
  // Non-blocking mode was needed for the open alone; the reads below expect ordinary blocking
  // behaviour.
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  auto scan = std::make_unique<Scan>(dialect, roots);
  std::vector<char> buf(1 << 20);
  std::string pending;
  size_t total = 0;
  int64_t line = 0;
  auto handle = [&](std::string_view raw) -> Error {
    // Counted before any line is skipped, so evidence line numbers agree with the file, blank and
    // unparsable lines included.
    ++line;
    if (ctx.Done()) return ctx.Err();
    if (raw.empty()) return {};
    if (dialect.CommandEvents && scan->CodexCommandEnd(raw, line)) return {};
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
    if (raw.empty()) return {};
    auto msg = sessions::ParseLine(raw);
    // Unparsable lines and sidechain messages are passed over, so a sidechain cannot change the
    // active skill.
    if (msg.ok() && !msg->IsSidechain) scan->Message(line, *msg);
    return {};
  };
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    // At the limit this becomes 0, which ends the loop like the end of the file. The subtraction
    // cannot wrap, since no read asks for more than what is left.
    size_t want = std::min(buf.size(), kTranscriptLimit - total);
    ssize_t n = want == 0 ? 0 : ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Refused("read", fsutil::NewPathError("read", path, fsutil::Errno(errno)).Message());
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    // Whole lines are handled straight from the buffer, and only a line split between reads is
    // gathered in pending. Reads of "ab\ncd" and "ef\n" give "ab", then "cdef".
    for (size_t nl; (nl = chunk.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      Error err;
      if (pending.empty()) {
        err = handle(chunk.substr(start, nl - start));
      } else {
        pending.append(chunk.substr(start, nl - start));
        err = handle(pending);
        pending.clear();
      }
      if (err) return err;
    }
    pending.append(chunk.substr(start));
  }
  // The last line may lack its newline, or be cut by the limit.
  if (!pending.empty())
    if (Error err = handle(pending)) return err;
  return scan;
}

}  // namespace

// Hashes the first readable SKILL.md in root order, at most its first 1 MiB. A root where the open
// or a read fails is passed over. The name pattern admits no slash and no leading dot, so the path
// stays directly under the root.
std::string SkillDigest(const std::vector<std::string>& roots, const std::string& skill_id) {
  std::string base = BaseOf(skill_id);
  if (!RE2::FullMatch(base, PlainNameRE())) return "unresolved";
  for (const std::string& root : roots) {
    if (root.empty()) continue;
    int fd = ::open(pathx::Join({root, base, "SKILL.md"}).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string data;
    char buf[65536];
    bool ok = true;
    while (data.size() < 1048576) {
      ssize_t n = ::read(fd, buf, std::min(sizeof buf, 1048576 - data.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (ok) return "sha256:" + digest::Sha256Hex(data);
  }
  return "unresolved";
}

const Error& ErrTranscriptRefused() {
  static const Error e = Error::Sentinel("self-improve: the transcript was refused");
  return e;
}

// A request that does not apply returns a reason and no error; errors are kept for a failed scan
// or store. Both ways of marking a self-improve run, the environment variable and the scan's
// exclusion, give the same reason.
RecordResult Record(const ctx::Context& ctx, const RecordRequest& req) {
  if (env::Get("ZOLVANE_SELF_IMPROVE_RUN") == "1") return {0, 0, "self_improve_run", {}};
  const TranscriptDialect* dialect = DialectOf(req.Runtime);
  if (!dialect) return {0, 0, "unsupported_runtime", {}};
  if (req.HookEvent != "Stop" && req.HookEvent != "SessionEnd") return {0, 0, "unsupported_hook_event", {}};
  if (req.SessionID.empty() || req.TranscriptPath.empty()) return {0, 0, "no_transcript", {}};
  auto scan = ScanTranscript(ctx, *dialect, req.TranscriptPath, req.SkillRoots);
  if (!scan.ok()) return {0, 0, "", scan.error()};
  if ((*scan)->Excluded()) return {0, 0, "self_improve_run", {}};
  std::vector<Finding> findings = (*scan)->Results();
  if (findings.empty()) return {0, 0, "no_skill_invoked", {}};
  // One digest per skill, so all findings of a skill agree on it. The files are read before Append
  // takes the store lock, which keeps the lock time short.
  std::map<std::string, std::string> digests;
  for (const Finding& f : findings)
    if (!digests.count(f.Skill)) digests[f.Skill] = SkillDigest(req.SkillRoots, f.Skill);
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(req.Now);
  std::string at = FormatTime(now);
  AppendResult res = Append(ctx, req.Home, now, [&](const RefKey& key) {
    // The runtime is part of the hashed value, so equal session ids from two runtimes get
    // different references.
    std::string session = OpaqueRef(key, "ses", req.Runtime + '\0' + req.SessionID);
    std::string project = OpaqueRef(key, "prj", pathx::Clean(req.WorkingDir));
    std::vector<Event> events;
    for (const Finding& f : findings) {
      Event e;
      e.RecordedAt = at;
      e.Runtime = req.Runtime;
      e.HookEvent = req.HookEvent;
      e.SessionRef = session;
      e.ProjectRef = project;
      e.Skill = {f.Skill, digests[f.Skill]};
      e.Signal = {f.Signal, StrengthOf(f.Signal), f.Class};
      e.EvidenceRefs = f.Refs;
      // Both hashes must come after the session, skill and signal are set; Valid computes them
      // again and drops the event if they differ.
      e.EventID = EventIDOf(e);
      e.Fingerprint = FingerprintOf(e);
      events.push_back(std::move(e));
    }
    return events;
  });
  // Reports the number of findings beside the events added; the latter is lower when an earlier
  // Stop of the session already stored some.
  return {res.Added, static_cast<int>(findings.size()), "", res.Err};
}

}  // namespace zv::selfimprove

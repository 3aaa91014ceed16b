/*
 * Holds the parts that agent runners share, from finding the program to handing over its events. A
 * runner resolves its program, prepares the environment and perhaps a prompt file, then calls one
 * of the Start functions. Each of these makes an event queue, gives the sending end to a
 * supervising thread through QueueSink, and lets the receiver adopt that thread. JSONLineDecoder
 * sits between output and queue: it checks each line with a cheap scan and decodes in full just
 * those lines that might report an error.
 */
#include "adapters/framework/agentrun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "adapters/framework/registry.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/procx/procx.h"

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable.
extern char** environ;

namespace zv::framework {

namespace {

// An entry without '=' is taken as a name in full.
std::string EntryName(const std::string& entry) {
  size_t eq = entry.find('=');
  return eq == std::string::npos ? entry : entry.substr(0, eq);
}

// Compares case as given; SanitizeTrimmedEntries raises the name to upper case first.
bool LoaderName(std::string_view name) {
  return strutil::HasPrefix(name, "LD_") || strutil::HasPrefix(name, "DYLD_");
}

// A validating scan of one JSON document that builds nothing: the decoder
// of every output line of a chatty agent must keep up with the pipe. It
// accepts what json::Decode accepts (invalid UTF-8 included, which Decode
// replaces) up to the same nesting depth, and notes whether a member of
// the top object could be {"type": "error"} (its name folding to "type"),
// in which case the line is decoded in full.
class Scanner {
 public:
  // Keeps a view, so the text must outlive the scanner.
  explicit Scanner(std::string_view s) : s_(s) {}

  // True when the text is one JSON object, white space around it allowed.
  bool Object(bool* maybe_error) {
    Space();
    if (i_ >= s_.size() || s_[i_] != '{') return false;
    if (!ObjectBody(0, maybe_error)) return false;
    Space();
    // Anything left after the object and its white space makes the line invalid, such as a second
    // object.
    return i_ == s_.size();
  }

 private:
  static constexpr int kMaxDepth = 512;

  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }

  // At '{'. maybe_error is set only for the top object (depth 0).
  bool ObjectBody(int depth, bool* maybe_error) {
    // The top object has depth 0, so 512 nested levels pass and the next one is refused. The limit
    // also bounds the recursion between Value, ObjectBody and Array.
    if (depth >= kMaxDepth) return false;
    ++i_;
    Space();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      Space();
      std::string_view key;
      bool key_escaped = false;
      if (!String(&key, &key_escaped)) return false;
      Space();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      Space();
      // A key with escapes is not undone here, so it counts as a possible "type"; a wrong guess
      // costs one full decode, while a missed one would hide an error.
      const bool type_key = maybe_error != nullptr && (key_escaped || strutil::ToLower(key) == "type");
      if (type_key && i_ < s_.size() && s_[i_] == '"') {
        std::string_view value;
        bool value_escaped = false;
        if (!String(&value, &value_escaped)) return false;
        // Set on a match and not cleared again, so with duplicate "type" members one "error" is
        // enough.
        if (value_escaped || value == "error") *maybe_error = true;
      } else if (!Value(depth + 1)) {
        return false;
      }
      Space();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
        // Goes back to reading a key, so a comma before the closing brace is refused.
        continue;
      }
      if (s_[i_] != '}') return false;
      ++i_;
      return true;
    }
  }

  bool Value(int depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      // Nested objects get a null maybe_error: a "type" inside them says nothing about the line
      // itself.
      case '{': return ObjectBody(depth, nullptr);
      case '[': return Array(depth);
      case '"': return String(nullptr, nullptr);
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      // Also takes whatever cannot start a value; Number then fails on it.
      default: return Number();
    }
  }

  bool Array(int depth) {
    if (depth >= kMaxDepth) return false;
    ++i_;
    Space();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      Space();
      // After a comma this needs another value, so [1,] fails here at the bracket.
      if (!Value(depth + 1)) return false;
      Space();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] != ']') return false;
      ++i_;
      return true;
    }
  }

  bool Word(std::string_view w) {
    // substr shortens at the end of the text, so a cut word like "tru" compares unequal. In
    // "truex" the word passes and the caller stops at the x.
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }
  static bool Hex(char c) {
    return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // Needs at least one digit, which is what refuses "1." and "1e".
  bool Digits() {
    size_t start = i_;
    while (i_ < s_.size() && Digit(s_[i_])) ++i_;
    return i_ > start;
  }

  bool Number() {
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return false;
    // A leading zero stands alone: for 01 the scan stops after the 0, and the caller refuses the 1
    // as neither comma nor closing character.
    if (s_[i_] == '0') {
      ++i_;
    } else if (!Digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!Digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!Digits()) return false;
    }
    return true;
  }

  // At '"': the raw contents (escapes undone only by the full decode).
  bool String(std::string_view* raw, bool* escaped) {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    const size_t start = ++i_;
    for (;;) {
      // Eight bytes at a time while none of them ends the plain run (a
      // quote, a backslash or a control character): strings are most of an
      // agent's output.
      constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
      while (i_ + 8 <= s_.size()) {
        uint64_t v;
        // Copied rather than read through a cast pointer, since the position need not be aligned
        // for eight bytes.
        std::memcpy(&v, s_.data() + i_, 8);
        const uint64_t quote = v ^ (kOnes * '"'), slash = v ^ (kOnes * '\\');
        // A byte that ends the run gets its high bit set. For a quote, 0x22 ^ 0x22 is 0, and 0 - 1
        // borrows to 0xFF; for 'A', 0x41 ^ 0x22 is 0x63, and 0x62 & ~0x63 is 0. Bytes from 0x80 up
        // are masked out, so UTF-8 text runs on. A borrow can also mark a neighbour, so the result
        // tells that there is a hit, not where.
        const uint64_t hit = ((v - kOnes * 0x20) & ~v) | ((quote - kOnes) & ~quote) |
                             ((slash - kOnes) & ~slash);
        if (hit & kHigh) break;
        i_ += 8;
      }
      // Finds the exact byte after a hit and handles the last bytes, fewer than eight.
      while (i_ < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      // The text ended before the closing quote.
      if (i_ >= s_.size()) return false;
      const char c = s_[i_];
      if (c == '"') break;
      if (c != '\\') return false;  // a control character
      if (escaped) *escaped = true;
      if (++i_ >= s_.size()) return false;
      const char e = s_[i_];
      if (e == 'u') {
        for (int k = 1; k <= 4; ++k)
          if (i_ + k >= s_.size() || !Hex(s_[i_ + k])) return false;
        // Steps over the u and its four hex digits.
        i_ += 5;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                 e == 'r' || e == 't') {
        ++i_;
      } else {
        return false;
      }
    }
    // i_ is at the closing quote here, so the view holds neither quote; it points into the scanned
    // text.
    if (raw) *raw = s_.substr(start, i_ - start);
    ++i_;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Lets procx deliver events without knowing the framework's queue: each event is moved field by
// field into the framework's type, and the queue's answer is passed back.
class QueueSink : public procx::AgentEventSink {
 public:
  explicit QueueSink(EventSender sender) : sender_(std::move(sender)) {}
  bool Send(procx::AgentEvent e, const ctx::Context& until) override {
    return sender_.Send(Event{std::move(e.kind), std::move(e.stream), std::move(e.data), e.exit_code},
                        until);
  }
  void Close() override { sender_.Close(); }

 private:
  EventSender sender_;
};

}  // namespace

// "tool" and "/opt/tool" pass, "bin/tool" does not. The two dots are looked for anywhere in the
// value, so "a..b" is refused as well.
Status ValidateProgramOverride(std::string_view value) {
  if (value.empty()) return Error::New("empty");
  if (value.find("..") != std::string_view::npos) return Error::New("traversal sequence not allowed");
  if (value.find_first_of("/\\") == std::string_view::npos || pathx::IsAbs(value)) return {};
  return Error::New("must be an absolute path or a bare command name");
}

// The variable wins over the default name. Once it is set, a rejected or missing program is an
// error and the default is not tried, so a mistyped setting shows up instead of starting another
// program.
Result<std::string> ResolveAgentProgram(const AgentProgram& program, const ProgramLookup& lookup,
                                        const EnvReader& env) {
  std::optional<std::string> raw;
  if (env) {
    raw = env(program.variable);
  } else {
    raw = env::Lookup(program.variable);
  }
  // A value of white space alone counts as unset.
  const std::string value(strutil::TrimSpace(raw.value_or("")));
  if (!value.empty()) {
    if (Error why = ValidateProgramOverride(value))
      return Errorf("{}: {} rejected: {}", program.missing, program.variable, why.Message());
  }
  const std::string name = value.empty() ? program.default_name : value;
  Result<std::string> found = lookup ? lookup(name) : procx::LookPath(name);
  if (found.ok()) return found;
  if (!value.empty())
    return Errorf("{}: {} executable {} not found: {}", program.missing, program.variable,
                  strutil::Quote(name), found.error().Message());
  return Errorf("{}: backend binary {} not found on PATH and {} is unset: {}", program.missing,
                strutil::Quote(name), program.variable, found.error().Message());
}

// Entries are kept as they are, in order, including those without '='.
std::vector<std::string> DropLoaderEntries(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& e : entries)
    if (!LoaderName(EntryName(e))) out.push_back(e);
  return out;
}

// Stricter than DropLoaderEntries: entries are trimmed, and those without a name or '=' are left
// out. " ld_preload=x " is dropped too, because the name is compared in upper case.
std::vector<std::string> SanitizeTrimmedEntries(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& raw : entries) {
    std::string e(strutil::TrimSpace(raw));
    size_t eq = e.find('=');
    if (e.empty() || eq == std::string::npos || eq == 0) continue;
    if (LoaderName(strutil::ToUpper(e.substr(0, eq)))) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> base;
  // The outer null test covers an environment that has been cleared, where environ itself can be
  // null.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) base.emplace_back(*e);
  return MergeEnvironment(base, extra);
}

// For a repeated name the last entry wins and keeps its place: A=1, B=2 with extra A=3 gives B=2,
// A=3. As extra comes after base, it overrides it.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> all(base);
  all.insert(all.end(), extra.begin(), extra.end());
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < all.size(); ++i) last[EntryName(all[i])] = i;
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < all.size(); ++i)
    if (last[EntryName(all[i])] == i) out.push_back(std::move(all[i]));
  return out;
}

Result<std::string> WorkingFolder(const std::string& runner) {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer was too small. It doubles from 4096 bytes, and the last size tried
    // is 2 MiB; any other error ends the loop at once.
    if (errno != ERANGE || buf.size() > (1u << 20))
      return Errorf("{}: resolve working directory: {}", runner, std::strerror(errno));
    buf.resize(buf.size() * 2);
  }
  // Cuts the buffer to the path, dropping the unused zero bytes.
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// An exact key is preferred; failing that, the first member equal without regard to case is
// returned. The pointer leads into object and is valid as long as that is.
const json::Value* FoldMember(const json::Value& object, std::string_view key) {
  if (const json::Value* v = object.Get(key)) return v;
  const std::string want = strutil::ToLower(key);
  for (const json::Member& m : object.as_object())
    if (strutil::ToLower(m.first) == want) return &m.second;
  return nullptr;
}

// Turns one line into at most one event. Malformed lines go to st.Protocol and yield none; an
// error reported by the agent becomes an "error" event, and other objects pass through as
// "stdout".
void JSONLineDecoder::Decode(std::string_view line, std::vector<procx::AgentEvent>& out,
                             procx::DecodeState& st) {
  if (line.empty()) return;
  bool maybe_error = false;
  if (!Scanner(line).Object(&maybe_error)) {
    st.Protocol(malformed_);
    return;
  }
  // The scan only suspects an error. If provider_error_ finds none, the line falls through and is
  // passed on unchanged.
  if (maybe_error) {
    Result<json::Value> v = json::Decode(line);
    if (!v.ok() || !v->is_object()) {
      st.Protocol(malformed_);
      return;
    }
    if (std::optional<std::string> msg = provider_error_(*v)) {
      st.provider_failure = true;
      out.push_back({"error", "", std::move(*msg), 0});
      return;
    }
  }
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line);
  // Ends the event with a line feed, so joined events remain separate lines.
  data.push_back('\n');
  out.push_back({"stdout", "stdout", std::move(data), 0});
}

std::optional<std::string> TypeMessageError(const json::Value& object) {
  const json::Value* type = FoldMember(object, "type");
  const json::Value* message = FoldMember(object, "message");
  // The value must be exactly "error", although the key may differ in case. Without a non-empty
  // string message the object is not treated as an error.
  if (type == nullptr || !type->is_string() || type->as_string() != "error") return std::nullopt;
  if (message == nullptr || !message->is_string() || message->as_string().empty())
    return std::nullopt;
  return message->as_string();
}

Result<std::shared_ptr<PromptFile>> PromptFile::Write(const std::string& runner,
                                                      std::string_view prompt) {
  std::string dir = env::TempDir();
  std::string path = pathx::Join({dir, "zolvane-" + runner + "-prompt-XXXXXX.md"});
  // The 3 is the length of ".md", which mkstemps must leave alone when it fills in the six X's
  // before it. path then holds the real name.
  int fd = ::mkstemps(path.data(), 3);
  if (fd < 0) return Errorf("{}: create prompt file: {}", runner, std::strerror(errno));
  // Removes the half-made file on each failure after creation. The error number comes in as an
  // argument because close and unlink may change errno.
  auto fail = [&](const char* step, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    return Errorf("{}: {} prompt file: {}", runner, step, std::strerror(e));
  };
  if (::fchmod(fd, 0600) != 0) return fail("secure", errno);
  size_t off = 0;
  while (off < prompt.size()) {
    ssize_t w = ::write(fd, prompt.data() + off, prompt.size() - off);
    // A signal arrived before anything was written, so the same bytes are tried again; a short
    // write just moves off forward.
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail("write", errno);
    off += static_cast<size_t>(w);
  }
  int rc = ::close(fd);
  // Marks the descriptor as given up, so fail does not close it a second time, when the number
  // might belong to another file.
  fd = -1;
  if (rc != 0) return fail("close", errno);
  return std::shared_ptr<PromptFile>(new PromptFile(std::move(path)));
}

// The file goes with its last owner if nobody has called Remove before.
PromptFile::~PromptFile() { Remove(); }

void PromptFile::Remove() {
  // Makes later calls do nothing, so a new file that has taken the same name is left alone.
  if (removed_) return;
  removed_ = true;
  ::unlink(path_.c_str());
}

bool IsProgramMissing(const Error& cause) {
  return errors::Is(cause, procx::ErrProgramMissing());
}

// If the supervisor cannot start, its error returns at once and the queue is dropped. Otherwise
// the receiver takes over the thread, which must not be destroyed while still joinable.
Result<EventReceiver> StartAgentRun(const ctx::Context& ctx, procx::SuperviseSpec spec,
                                    size_t capacity) {
  auto [sender, receiver] = NewEventQueue(capacity, kAgentRunQueueBytes);
  ZV_ASSIGN_OR_RETURN(std::thread coordinator,
                      procx::Supervise(ctx, std::move(spec), std::make_shared<QueueSink>(sender)));
  receiver.AdoptProducer(std::move(coordinator));
  return receiver;
}

Result<EventReceiver> StartCollectedRun(const ctx::Context& ctx, procx::CollectSpec spec,
                                        size_t capacity) {
  auto [sender, receiver] = NewEventQueue(capacity, kAgentRunQueueBytes);
  ZV_ASSIGN_OR_RETURN(std::thread run, procx::SuperviseCollect(ctx, std::move(spec),
                                                               std::make_shared<QueueSink>(sender)));
  receiver.AdoptProducer(std::move(run));
  return receiver;
}

Result<EventReceiver> StartLineStream(const ctx::Context& ctx, procx::LineStreamSpec spec,
                                      size_t capacity) {
  // Sets no byte limit of its own, unlike the two starts above, which pass kAgentRunQueueBytes.
  auto [sender, receiver] = NewEventQueue(capacity);
  ZV_ASSIGN_OR_RETURN(std::thread run, procx::StreamLines(ctx, std::move(spec),
                                                          std::make_shared<QueueSink>(sender)));
  receiver.AdoptProducer(std::move(run));
  return receiver;
}

std::function<Error(const Error& cause)> StartFailure(StartWording wording, const Error& missing,
                                                      std::string runner, std::string program) {
  // Captures copies, so the function can be called after StartFailure's arguments are gone.
  return [wording, missing, runner = std::move(runner), program = std::move(program)](
             const Error& cause) {
    const bool quoted = wording == StartWording::kQuoted;
    const std::string shown = quoted ? strutil::Quote(program) : program;
    // A program that is missing now is reported under the missing error rather than as a plain
    // start failure.
    if (IsProgramMissing(cause)) {
      if (quoted)
        return Errorf("{}: resolved executable {} disappeared before start: {}", missing, shown,
                      cause.Message());
      return Errorf("{}: {} ({})", missing, shown, cause.Message());
    }
    return Errorf("{}: start {}: {}", runner, shown, cause);
  };
}

Result<EventReceiver> StartWithPromptFile(const ctx::Context& ctx,
                                          std::shared_ptr<PromptFile> prompt,
                                          procx::SuperviseSpec spec) {
  // The callback shares ownership, so the prompt file lasts for the run even if the caller lets go
  // of it.
  spec.before_close = [prompt] { prompt->Remove(); };
  Result<EventReceiver> run = StartAgentRun(ctx, std::move(spec));
  // Removes the file now instead of waiting for the last owner, as no run will use it.
  if (!run.ok()) prompt->Remove();
  return run;
}

// The default for streaming agents: a one-shot call is refused, and callers use Stream.
Result<InvokeResponse> StreamingAgent::Invoke(const ctx::Context&, const InvokeRequest&) {
  return ErrInvokeNotSupported();
}

}  // namespace zv::framework

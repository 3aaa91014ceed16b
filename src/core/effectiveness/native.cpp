// The projection of transcripts into native executions, and the collecting
// operations of the Service over files and transcript roots.
#include "core/effectiveness/native.h"

#include <fmt/format.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/timefmt/timefmt.h"
#include "core/effectiveness/overhead.h"
#include "core/effectiveness/service.h"
#include "insight/sessions/model.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/walk.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::effectiveness {

namespace em = effectivenessmodel;

namespace {

// The length limit excludes the line ending. The limits are also spelled out in the error texts
// below, so a changed number needs its text changed too.
constexpr size_t kMaxLine = 8388608;
constexpr int64_t kMaxLines = 100000;
constexpr size_t kMaxObservations = 10000;
constexpr int64_t kMaxSources = 1000;
constexpr size_t kFirstBuffer = 65536;

// Requires the table's own id and not merely a match by Find, because the runtime name goes into
// digests and stored records, where a second spelling would split one runtime into two.
bool Collectable(std::string_view runtime) {
  const runtimeinfo::Descriptor* row = runtimeinfo::Find(runtime);
  return row != nullptr && !row->transcript_folder.empty() && row->id == runtime;
}

// The members of a raw line the projection reads itself; false when the
// line does not decode into them.
struct RawLine {
  std::string Type, PayloadModel, MessageID;
  // Empty means the line reports no usage, which differs from a usage whose counts are 0: only the
  // latter yields an observation.
  std::optional<em::Usage> Usage;
};

// Absent and null both succeed and leave *out as it was. Only a member of another type makes the
// line undecodable.
bool StringMember(const json::Value& obj, std::string_view key, std::string* out) {
  const json::Value* m = obj.Get(key);
  if (m == nullptr || m->is_null()) return true;
  if (!m->is_string()) return false;
  *out = m->as_string();
  return true;
}

// Follows the rule of StringMember: a missing count is accepted and keeps its default, while a
// value GetInt64 refuses fails the line.
bool IntMember(const json::Value& obj, std::string_view key, int64_t* out) {
  const json::Value* m = obj.Get(key);
  if (m == nullptr || m->is_null()) return true;
  return m->GetInt64(out);
}

// Fills raw step by step, so after false it may hold part of the line and must not be used; Line
// drops the line in that case.
bool DecodeRaw(std::string_view line, RawLine* raw) {
  auto v = json::Decode(line);
  if (!v.ok() || !v->is_object()) return false;
  if (!StringMember(*v, "type", &raw->Type)) return false;
  if (const json::Value* p = v->Get("payload"); p != nullptr && !p->is_null()) {
    // A payload that is no object carries no model; Codex writes objects.
    if (p->is_object() && !StringMember(*p, "model", &raw->PayloadModel)) return false;
  }
  const json::Value* m = v->Get("message");
  if (m == nullptr || m->is_null()) return true;
  if (!m->is_object()) return true;  // a text message: no id, no usage
  if (!StringMember(*m, "id", &raw->MessageID)) return false;
  const json::Value* u = m->Get("usage");
  if (u == nullptr || u->is_null()) return true;
  if (!u->is_object()) return false;
  em::Usage usage;
  if (!IntMember(*u, "input_tokens", &usage.Input) ||
      !IntMember(*u, "output_tokens", &usage.Output) ||
      !IntMember(*u, "cache_read_input_tokens", &usage.CacheRead) ||
      !IntMember(*u, "cache_creation_input_tokens", &usage.CacheWrite)) {
    return false;
  }
  // Set only once all four counts were read, so a usage with one bad count is not kept in part.
  raw->Usage = usage;
  return true;
}

// Both prefixes are three bytes long, so "zv:plan" and "zv-plan" both become "zv-plan" and count
// as one skill. Other names pass unchanged.
std::string NormalizeName(std::string_view name) {
  if (name.starts_with("zv:") || name.starts_with("zv-")) {
    return "zv-" + std::string(name.substr(3));
  }
  return std::string(name);
}

// Turns the lines of one transcript into executions. Lines must come in file order, since the
// current model, task, skills and running totals carry over from one line to the next. Tool calls
// wait in open_ for their result, and Finish hands everything over once the stream has ended.
class Projector {
 public:
  // The Find result is used without a check, so the caller must have passed the runtime through
  // Collectable, as ProjectNative does.
  Projector(std::string runtime, std::string source)
      : runtime_(std::move(runtime)),
        source_(std::move(source)),
        cumulative_(runtimeinfo::Find(runtime_)->transcript_cumulative_usage) {
    // Until the first user message the task is the session itself, so earlier observations still
    // have a task id.
    task_ = Digest(runtime_ + ":" + source_);
    session_ = task_;
  }

  // One line; an error stops the stream.
  Error Line(std::string_view line) {
    if (index_ >= kMaxLines) {
      return Error::New("native source exceeds 100000 records; split the import");
    }
    // Counts every line, including those skipped below, because the number stands in for a missing
    // UUID. Counting only good lines would shift the ids of later records.
    int64_t at = index_++;
    auto parsed = sessions::ParseLine(line);
    if (!parsed.ok()) {
      ++cov_.Skipped;
      return {};
    }
    sessions::Message msg = std::move(parsed).value();
    // Runs before any of the returns below, so the totals see every line that parsed.
    totals_.Apply(msg);
    // A line can count as both parsed and skipped: one that parses but has an unusable timestamp
    // adds 1 to each. The two do not add up to the number of lines.
    ++cov_.Parsed;
    RawLine raw;
    // A line naming none of the members read here holds none of them; its
    // type the parser has read already. Decoding it again would only cost.
    bool has_raw = line.find("\"usage\"") != std::string_view::npos ||
                   line.find("\"model\"") != std::string_view::npos ||
                   line.find("\"id\"") != std::string_view::npos ||
                   line.find("turn_context") != std::string_view::npos;
    if (has_raw && !DecodeRaw(line, &raw)) {
      ++cov_.Skipped;
      return {};
    }
    // Such a line only sets the model for what follows. A missing or unsuitable model name clears
    // the previous one, so later records have no model instead of a stale one.
    if (raw.Type == "turn_context") {
      model_ = SafeToken(raw.PayloadModel);
      return {};
    }
    // A message that names no model leaves the last one in force.
    if (!msg.Model.empty()) model_ = SafeToken(msg.Model);
    auto when = timefmt::ParseRFC3339Fields(msg.Timestamp);
    if (!when.ok()) {
      ++cov_.Skipped;
      return {};
    }
    // Fractions below a millisecond are cut off: 12 seconds and 345,678,901 nanoseconds give
    // 12345.
    int64_t ms = when->UnixSeconds() * 1000 + when->nanos / 1000000;
    std::string line_id = msg.UUID.empty() ? std::to_string(at) : msg.UUID;
    // A user message opens a new task, unless it carries a tool result, which belongs to the task
    // already under way.
    if (msg.Type == "user" || msg.Type == "user_message") {
      bool answers = std::any_of(msg.Content.begin(), msg.Content.end(),
                                 [](const sessions::ContentBlock& b) { return b.Type == "tool_result"; });
      if (!answers) {
        task_ = Digest(runtime_ + ":" + source_ + ":" + line_id);
        // Without this, usage in the new task would be credited to skills loaded for the previous
        // one.
        taskSkills_.clear();
      }
    }
    // Blocks go before usage, so a skill loaded by this very message is already in taskSkills_
    // when its usage is recorded.
    for (const sessions::ContentBlock& b : msg.Content) Block(b, ms);
    if (std::optional<em::Usage> u = NativeUsage(raw, msg)) {
      // Lines sharing a message id share one key, so a response spread over several lines is one
      // observation. Without a message id, each line stands for itself.
      std::string key = "usage:" + (raw.MessageID.empty() ? line_id : raw.MessageID);
      em::Execution e = Observation(key, ms);
      e.Skills = taskSkills_;
      e.Usage = *u;
      // The last usage replaces the earlier one and is not added: lines of one message with 5 and
      // then 40 output tokens give 40, not 45. Start time, task and skills stay those of the first
      // line.
      auto it = observations_.find(e.ID);
      if (it != observations_.end()) it->second.Usage = *u;
      else observations_.emplace(e.ID, std::move(e));
    }
    if (observations_.size() > kMaxObservations) {
      return Error::New("native projection exceeds 10000 observations");
    }
    return {};
  }

  // Calls still waiting for a result count as unresolved and go out in state "running". The
  // records are moved out, so this may be called only once.
  NativeProjection Finish() {
    cov_.Unresolved += static_cast<int64_t>(open_.size());
    NativeProjection out;
    out.Coverage = cov_;
    out.Executions.reserve(observations_.size());
    for (auto& [id, e] : observations_) out.Executions.push_back(std::move(e));
    // The batch rule, record by record: the bound on the count holds
    // already (at most 10,000 observations), and no copy of the batch.
    for (const em::Execution& e : out.Executions) {
      // Stops at the first invalid record but leaves the executions in place, so a caller must
      // look at Err before using them.
      if (Error err = e.Validate()) {
        out.Err = err;
        break;
      }
    }
    return out;
  }

  const NativeCoverage& Coverage() const { return cov_; }

 private:
  // Builds the fields shared by all native records from the current state. The id depends on
  // runtime, source and key alone, so reading the same transcript again gives the same ids; the
  // "usage:" and "tool:" key prefixes keep the two kinds apart.
  em::Execution Observation(const std::string& key, int64_t ms) const {
    em::Execution e;
    e.ID = Digest(runtime_ + ":" + source_ + ":" + key);
    e.TaskID = task_;
    e.AttemptID = task_;
    e.SessionID = session_;
    e.TaskType = "unclassified";
    e.Cohort = "native";
    e.Agent.ID = "main";
    e.Skills = std::vector<em::Identity>{};
    e.Exposure = "observed";
    e.Runtime = runtime_;
    e.Model = model_;
    e.Source = "native";
    e.ParserVersion = "effectiveness-1";
    e.Provenance = "partial";
    e.State = "completed";
    e.StartedAt = ms;
    return e;
  }

  // Opens an observation for a Skill, Agent or Task call and closes it when the matching result
  // arrives. Calls of other tools are ignored, and so are their results, since open_ does not know
  // them.
  void Block(const sessions::ContentBlock& b, int64_t ms) {
    if (b.Type == "tool_use" && (b.Name == "Skill" || b.Name == "Agent" || b.Name == "Task")) {
      // The call needs an id, as that is the only link to its result; without one it is counted as
      // unresolved and not recorded.
      std::string tool = b.ID.empty() ? b.CallID : b.ID;
      if (tool.empty()) {
        ++cov_.Unresolved;
        return;
      }
      em::Execution e = Observation("tool:" + tool, ms);
      e.State = "running";
      e.Exposure = "loaded";
      if (b.Name == "Skill") {
        std::string name;
        if (b.Input && b.Input->is_object()) {
          const json::Value* s = b.Input->Get("skill");
          if (s != nullptr && s->is_string()) name = s->as_string();
        }
        name = NormalizeName(name);
        // A missing name or one that is no token ends here, before the call enters open_, so its
        // later result is ignored too.
        if (!em::IsToken(name)) {
          ++cov_.Skipped;
          return;
        }
        e.Skills = std::vector<em::Identity>{em::Identity{.ID = name}};
        bool known = std::any_of(taskSkills_.begin(), taskSkills_.end(),
                                 [&](const em::Identity& i) { return i.ID == name; });
        // Each skill is listed once per task however often it is loaded, and later usage of the
        // task carries the whole list.
        if (!known) taskSkills_.push_back(em::Identity{.ID = name});
      } else {
        e.Agent = em::Identity{.ID = SafeToken(b.SubagentType)};
        // The current model is that of the calling session, so it is not claimed for the agent
        // being started.
        e.Model.clear();
        e.Exposure = "invoked";
      }
      // Must come before the next line, which moves e away. A repeated tool id replaces the
      // earlier observation.
      open_[tool] = e.ID;
      observations_[e.ID] = std::move(e);
      return;
    }
    if (b.Type == "tool_result") {
      std::string tool = b.ToolUseID.empty() ? b.CallID : b.ToolUseID;
      auto it = open_.find(tool);
      if (it == open_.end()) return;
      auto obs = observations_.find(it->second);
      if (obs == observations_.end()) return;
      // A result stamped before its call would give a negative duration. The call stays open, so
      // besides the skip it counts as unresolved in Finish unless a later result closes it.
      if (ms < obs->second.StartedAt) {
        ++cov_.Skipped;
        return;
      }
      obs->second.EndedAt = ms;
      obs->second.State = b.IsError ? "failed" : "completed";
      // Once closed, a second result for the same call finds nothing and changes nothing.
      open_.erase(it);
    }
  }

  // Gives the usage to record for one line. Runtimes with running totals need the difference from
  // the last accepted total; for the others the line's own counts are used as they are.
  std::optional<em::Usage> NativeUsage(const RawLine& raw, const sessions::Message& msg) {
    if (!cumulative_) return raw.Usage;
    if (msg.Type != "token_count") return std::nullopt;
    em::Usage now{msg.Usage.InputTokens, msg.Usage.OutputTokens, msg.Usage.CacheReadTokens, 0,
                  msg.Usage.ReasoningOutputTokens};
    // If any counter fell, the line yields nothing and previous_ stays. After an input total of
    // 100, a line with 80 gives none, and a next one with 130 gives 30, provided the other
    // counters did not fall.
    if (now.Input < 0 || now.Output < 0 || now.Input < previous_.Input ||
        now.Output < previous_.Output || now.CacheRead < previous_.CacheRead ||
        now.Reasoning < previous_.Reasoning) {
      return std::nullopt;
    }
    em::Usage delta{now.Input - previous_.Input, now.Output - previous_.Output,
                    now.CacheRead - previous_.CacheRead, 0, now.Reasoning - previous_.Reasoning};
    previous_ = now;
    return delta;
  }

  // runtime_ must stay declared before cumulative_: members are initialised in declaration order,
  // and cumulative_ is looked up through runtime_.
  std::string runtime_, source_;
  bool cumulative_;  // usage lines carry running totals, not per-response counts
  std::map<std::string, em::Execution> observations_;  // by id: sorted on the way out
  // Tool call id to observation id, for calls whose result has not been seen yet.
  std::map<std::string, std::string> open_;
  // task_ changes with user messages, while session_ keeps its first value for the whole
  // transcript.
  std::string task_, session_, model_;
  std::vector<em::Identity> taskSkills_;
  em::Usage previous_;
  sessions::CodexTotals totals_;
  NativeCoverage cov_;
  int64_t index_ = 0;
};

// The byte total of the batch as compact JSON, what the collection
// writes, without building it: the record bodies and the frame around them.
int64_t BatchBytes(const std::vector<em::Execution>& executions) {
  // The frame is 15 and 19 bytes, so an empty batch counts 34. Three records of 100 bytes give 34
  // + 300 + 2 commas = 336.
  static constexpr std::string_view kOpen = "{\"executions\":[", kClose = "],\"evaluations\":[]}";
  int64_t n = static_cast<int64_t>(kOpen.size() + kClose.size());
  for (const em::Execution& e : executions) n += static_cast<int64_t>(em::Encode(e).size());
  // The test keeps an empty batch from taking 1 from an unsigned zero.
  if (executions.size() > 1) n += static_cast<int64_t>(executions.size() - 1);
  return n;
}

// The measurement is put into an otherwise empty execution, encoded with it and picked out again,
// so it has the same JSON form as in stored records. If any step fails the result is a default
// value.
json::Value MeasurementJSON(const em::ResourceMeasurement& m) {
  em::Execution carrier;
  carrier.Instrumentation = em::Instrumentation{.Start = m};
  auto v = json::Decode(em::Encode(carrier));
  if (!v.ok()) return json::Value();
  const json::Value* ins = v->Get("instrumentation");
  const json::Value* start = ins ? ins->Get("start") : nullptr;
  return start ? *start : json::Value();
}

Error Disabled() { return Error::New("local measurement is disabled"); }

}  // namespace

// An unsuitable text is dropped whole and not repaired, so callers must be ready for an empty
// string.
std::string SafeToken(std::string_view text) {
  return em::IsToken(text) ? std::string(text) : std::string();
}

// Splits the byte stream into lines and feeds them to a Projector. The checks on runtime and
// source id come first because the Projector's constructor relies on a known runtime.
NativeProjection ProjectNative(const ByteReader& read, std::string_view runtime,
                               std::string_view source_id) {
  NativeProjection out;
  if (runtime.empty() || !Collectable(runtime)) {
    out.Err = Error::New(fmt::format("native collector unavailable for {}", runtime));
    return out;
  }
  if (!em::IsToken(source_id)) {
    out.Err = Error::New("invalid native session identity");
    return out;
  }
  Projector p{std::string(runtime), std::string(source_id)};
  // A stream that stops early returns its coverage and the error but no executions, so a half-read
  // transcript is not recorded.
  auto stop = [&](Error err) {
    NativeProjection failed;
    failed.Coverage = p.Coverage();
    failed.Err = std::move(err);
    return failed;
  };
  std::string line;
  line.reserve(kFirstBuffer);
  std::string buf(kFirstBuffer, '\0');
  // Tells a last line without a line break from a clean end: "a\nb" gives two lines and "a\n"
  // gives one.
  bool pending = false;  // bytes of a line not yet ended
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n.ok()) return stop(Error::New("native source unreadable or line exceeds 8 MiB"));
    if (*n == 0) break;
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // The extra byte leaves room for a carriage return, which is removed before the exact check
      // below. Testing before the append also keeps an endless line from filling memory.
      if (line.size() + part.size() > kMaxLine + 1) {
        return stop(Error::New("native source unreadable or line exceeds 8 MiB"));
      }
      line.append(part);
      pending = true;
      // The rest of the chunk is the start of a line; it stays in the buffer until a later read
      // brings its end.
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > kMaxLine) {
        return stop(Error::New("native source unreadable or line exceeds 8 MiB"));
      }
      if (Error err = p.Line(line)) return stop(std::move(err));
      line.clear();
      pending = false;
    }
  }
  if (pending) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLine) {
      return stop(Error::New("native source unreadable or line exceeds 8 MiB"));
    }
    if (Error err = p.Line(line)) return stop(std::move(err));
  }
  return p.Finish();
}

// The overhead member is left out when no measurement was taken, for instance when collection was
// off.
json::Value ToJSON(const NativeCoverage& c) {
  json::Object o;
  o.Set("parsed", json::Value(static_cast<long long>(c.Parsed)));
  o.Set("skipped", json::Value(static_cast<long long>(c.Skipped)));
  o.Set("unresolved", json::Value(static_cast<long long>(c.Unresolved)));
  if (c.Overhead) o.Set("overhead", MeasurementJSON(*c.Overhead));
  return json::Value(std::move(o));
}

json::Value ToJSON(const CollectionResult& r) {
  json::Object o;
  o.Set("sources", json::Value(static_cast<long long>(r.Sources)));
  o.Set("skipped", json::Value(static_cast<long long>(r.Skipped)));
  o.Set("records", json::Value(static_cast<long long>(r.Records)));
  json::Array w;
  for (const std::string& s : r.Warnings) w.push_back(json::Value(s));
  o.Set("warnings", json::Value(std::move(w)));
  if (r.Overhead) o.Set("overhead", MeasurementJSON(*r.Overhead));
  return json::Value(std::move(o));
}

// An empty runtime selects every runtime with a transcript folder. The environment variable, if
// set, replaces the runtime's home: user folder /home/u, folder .x and transcript folder t give
// /home/u/.x/t. Nothing is checked on disk; CollectRoots passes over roots that do not exist.
Result<std::vector<TranscriptRoot>> ConfiguredTranscriptRoots(std::string_view runtime) {
  if (!runtime.empty() && !Collectable(runtime)) {
    return Error::New(fmt::format("native collector unavailable for {}", runtime));
  }
  std::string user = env::UserHome();
  if (user.empty()) return Error::New("cannot determine the user's home folder");
  std::vector<TranscriptRoot> roots;
  for (const runtimeinfo::Descriptor& row : runtimeinfo::Table()) {
    if (row.transcript_folder.empty()) continue;
    if (!runtime.empty() && row.id != runtime) continue;
    std::string home = row.transcript_home_env.empty() ? "" : env::Get(row.transcript_home_env);
    if (home.empty()) home = user + "/" + std::string(row.checkpoint.folder);
    roots.push_back({std::string(row.id), home + "/" + std::string(row.transcript_folder)});
  }
  return roots;
}

// Checks consent, projects the file, optionally ties its records to a managed execution, then
// stores them in one Record call. An error before that call means nothing from the file was
// stored.
CollectedFile Service::CollectLinkedFile(const ctx::Context& ctx, const std::string& path,
                                         std::string_view runtime, std::string_view source_id,
                                         std::string_view execution_id) const {
  NativeCoverage cov;
  auto consent = Consent(ctx);
  if (!consent.ok()) return {cov, consent.error()};
  if (!consent->Collection) return {cov, Disabled()};
  OverheadWindow window = OverheadWindow::Begin(Home, "native-file-collection");
  int64_t read_bytes = 0, written = 0;
  // Every exit after the window opened goes through here, so failed files report their cost as
  // well. It reads the counters by reference, so they must be set before the call.
  auto done = [&](Error e) {
    cov.Overhead = window.Finish(read_bytes, written, "primary-operation");
    return CollectedFile{cov, std::move(e)};
  };
  auto info = fsutil::Lstat(path);
  if (!info.ok()) return done(info.error());
  if (!info->IsRegular()) return done(Error::New("native source must be a regular file"));
  // Lstat reports a link as a link, so the check above refuses it; no_follow applies the same rule
  // if the path changes between the check and the open.
  auto file = fsutil::OpenRead(path, /*no_follow=*/true);
  if (!file.ok()) return done(file.error());
  int fd = file->fd();
  CountingReader counting([fd](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t got = ::read(fd, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      // A read interrupted by a signal is simply repeated; other errors end the projection.
      if (errno != EINTR) return Errorf("read: {}", std::strerror(errno));
    }
  });
  NativeProjection p = ProjectNative(
      [&counting](char* buf, size_t n) { return counting.Read(buf, n); }, runtime, source_id);
  // Taken over before the error check, so a projection that failed midway still reports the bytes
  // it read.
  read_bytes = counting.Count();
  cov.Parsed = p.Coverage.Parsed;
  cov.Skipped = p.Coverage.Skipped;
  cov.Unresolved = p.Coverage.Unresolved;
  if (p.Err) return done(p.Err);
  if (!execution_id.empty()) {
    auto managed = Evidence(ctx, execution_id);
    if (!managed.ok()) return done(managed.error());
    const em::Execution& m = managed->Execution;
    if (m.Runtime != runtime || m.Source != "managed") {
      return done(Error::New("native correlation requires a matching managed runtime execution"));
    }
    // The records join the managed run's task and attempt, replacing the tasks derived from user
    // messages. Their own ids and session id stay, so importing the file with or without a link
    // yields the same ids.
    for (em::Execution& e : p.Executions) {
      e.ParentID = m.ID;
      e.TaskID = m.TaskID;
      e.AttemptID = m.AttemptID;
      e.TaskType = m.TaskType;
    }
  }
  // Has to follow the loop above, which changes the length of the records, and precede the call to
  // done, which reports it.
  written = BatchBytes(p.Executions);
  return done(Record(ctx, p.Executions, {}));
}

// Collects the transcripts below each root one file at a time. A bad root or file is counted and
// passed over, so it does not stop the others; only missing consent or a cancelled context fails
// the whole call.
Result<CollectionResult> Service::CollectRoots(const ctx::Context& ctx,
                                               const std::vector<TranscriptRoot>& roots) const {
  ZV_ASSIGN_OR_RETURN(em::Consent consent, Consent(ctx));
  if (!consent.Collection) return Disabled();
  CollectionResult out;
  OverheadWindow window = OverheadWindow::Begin(Home, "native-root-collection");
  int64_t read_bytes = 0, written = 0, files = 0;
  for (const TranscriptRoot& root : roots) {
    if (root.Root.empty()) continue;
    auto info = fsutil::LstatIfPresent(root.Root);
    // A root that does not exist is not counted as skipped, so a runtime that was never used
    // causes no warning.
    if (info.ok() && !info->has_value()) continue;
    if (!info.ok() || !(*info)->IsDir()) {
      ++out.Skipped;
      continue;
    }
    fsutil::WalkOptions opts;
    opts.by_name = true;
    opts.keep_partial = true;
    auto entries = fsutil::Walk(root.Root, opts);
    if (!entries.ok()) {
      ++out.Skipped;
      continue;
    }
    bool bounded = false;
    for (const fsutil::WalkEntry& entry : *entries) {
      // Tested before each entry. Files stored before a cancellation stay stored, although the
      // caller receives only the error.
      if (ctx.Err()) {
        out.Overhead = window.Finish(read_bytes, written, "primary-operation");
        return ctx.Err();
      }
      if (entry.type == DT_LNK) {
        ++out.Skipped;
        continue;
      }
      if (!entry.IsRegular() || !entry.rel.ends_with(".jsonl")) continue;
      // The count runs across all roots, so 1000 transcripts in the first leave none for the
      // second. A file counts even if collecting it fails.
      if (++files > kMaxSources) {
        bounded = true;
        break;
      }
      // The source id comes from the file name alone, so record ids survive a move of the
      // transcript to another folder. Without a slash, rfind gives npos, and adding 1 wraps to 0,
      // which takes the whole name.
      std::string base = entry.rel.substr(entry.rel.rfind('/') + 1);
      CollectedFile one = CollectLinkedFile(ctx, entry.path, root.Runtime, Digest(base), "");
      const NativeCoverage& cov = one.Coverage;
      const Error& err = one.Err;
      // Added before the error check, so the totals include the bytes of failed files.
      if (cov.Overhead) {
        read_bytes += cov.Overhead->LogicalReadBytes.value_or(0);
        written += cov.Overhead->LogicalWriteBytes.value_or(0);
      }
      // A failed file counts as one skip, and its line counts are left out of the result.
      if (err) {
        ++out.Skipped;
        continue;
      }
      ++out.Sources;
      // Records counts parsed lines, not stored executions, of which there may be fewer or more.
      out.Records += cov.Parsed;
      out.Skipped += cov.Skipped;
    }
    if (bounded) {
      out.Warnings.push_back("Collection stopped at its source bound; use a selected file to continue.");
    }
  }
  if (out.Skipped > 0) {
    out.Warnings.push_back(
        "Some sources or records could not be collected; missing data is not zero usage.");
  }
  out.Overhead = window.Finish(read_bytes, written, "primary-operation");
  return out;
}

// The roots are worked out before CollectRoots looks at consent, so an unknown runtime is reported
// even when collection is off.
Result<CollectionResult> Service::CollectConfigured(const ctx::Context& ctx,
                                                    std::string_view runtime) const {
  ZV_ASSIGN_OR_RETURN(std::vector<TranscriptRoot> roots, ConfiguredTranscriptRoots(runtime));
  return CollectRoots(ctx, roots);
}

}  // namespace zv::effectiveness

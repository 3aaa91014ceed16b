/*
 * Builds the watch command tree, which answers matching GitHub issues once or from a polling
 * daemon, and can preview, report on or stop that work. The Run functions start with Begin, load
 * the repository state, and finish by rendering a view model; start and dry-run also wire an
 * Engine, poll, and pass each issue to its responder. The daemon and the other commands meet only
 * through files in the watch folder: the saved state, whose Active flag asks a daemon to stop, and
 * a meta file with details for display.
 */
#include "commands/watchcmd/watchcmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/errors/error.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/cliui/widgets.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/diagnostic.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "platform/env/env.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/listing.h"
#include "platform/lockhome/lockhome.h"
#include "state/watch/watch.h"

namespace zv::watchcmd {
namespace {

using cmdtree::Command;
using json::Value;
using TimePoint = std::chrono::system_clock::time_point;

// ---- the common frame ---------------------------------------------------------------

struct Frame {
  flags::UniversalFlags UF;
  // Owned here and lent to EmitError as a raw pointer, so the Frame must live until the command
  // has reported its result.
  std::unique_ptr<render::Renderer> R;
  std::string Home;
  // The common failure form: exit 1, the error envelope first in JSON mode.
  Error Fail(const Error& err) const { return render::EmitError(R.get(), UF.JSON, err.WithExitCode(1)); }
};

Result<Frame> Begin(Command& c) {
  Frame f;
  f.UF = flags::FromCmd(c).Normalize();
  f.R = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), f.UF);
  // Looked up last because Fail needs the flags and the renderer, both set by now, to report an
  // empty home in the right format.
  f.Home = env::ProductHome();
  if (f.Home.empty()) {
    return f.Fail(Error::New("watch: resolve home dir: the user's home folder is not known ($HOME is empty)"));
  }
  return f;
}

// ---- the meta file -------------------------------------------------------------------

struct WatchMeta {
  // Zero means that no daemon process is recorded. SaveMeta then leaves the key out, and LoadMeta
  // gives 0 back.
  int64_t PID = 0;
  std::vector<std::string> Labels;
  std::string Agent;
  std::string LogPath;
};

std::string MetaPath(const std::string& home, const std::string& repo) { return watch::WatchDir(home, repo) + "/cli-meta.json"; }

// Replaces the whole file and omits unset fields, so a caller that changes one field must load the
// rest first, as ClearMetaPID does.
Error SaveMeta(const std::string& home, const std::string& repo, const WatchMeta& m) {
  if (Error err = fsutil::MkdirAll(watch::WatchDir(home, repo), 0750)) return err;
  json::Object o;
  if (m.PID != 0) o.Set("pid", static_cast<long long>(m.PID));
  if (!m.Labels.empty()) {
    json::Array a;
    for (const auto& l : m.Labels) a.push_back(Value(l));
    o.Set("labels", Value(std::move(a)));
  }
  if (!m.Agent.empty()) o.Set("agent", m.Agent);
  if (!m.LogPath.empty()) o.Set("log_path", m.LogPath);
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = false;
  // The file is replaced in one step because status or stop may read it while a daemon starts, and
  // they should not meet half a document.
  return fsutil::WriteFileAtomic(MetaPath(home, repo), json::Encode(Value(std::move(o)), opts), 0600);
}

// Best effort: a missing, unreadable or malformed file gives an empty WatchMeta rather than an
// error. Callers see PID 0 and blank text, which they must treat as "not known".
WatchMeta LoadMeta(const std::string& home, const std::string& repo) {
  WatchMeta m;
  auto data = fsutil::ReadFileSharingReplace(MetaPath(home, repo));
  if (!data.ok()) return m;
  auto doc = json::Decode(*data);
  if (!doc.ok() || !doc->is_object()) return m;
  if (const Value* p = doc->Get("pid"); p != nullptr) (void)p->GetInt64(&m.PID);
  if (const Value* ls = doc->Get("labels"); ls != nullptr && ls->is_array()) {
    for (const Value& l : ls->as_array()) {
      // Entries that are not strings are dropped without losing the other labels.
      if (l.is_string()) m.Labels.push_back(l.as_string());
    }
  }
  m.Agent = doc->GetString("agent");
  m.LogPath = doc->GetString("log_path");
  return m;
}

// Loads before saving so that the labels, agent and log path survive and status can still show
// them for a stopped watch. Both RunStop and the ending daemon call this; the second call finds 0
// already and changes nothing.
void ClearMetaPID(const std::string& home, const std::string& repo) {
  WatchMeta m = LoadMeta(home, repo);
  m.PID = 0;
  (void)SaveMeta(home, repo, m);
}

// ---- views ---------------------------------------------------------------------------------

Value IntList(const std::vector<int64_t>& v) {
  // An empty list gives a default Value, not an empty array, so readers of the JSON must accept
  // both forms.
  if (v.empty()) return Value();
  json::Array a;
  for (int64_t n : v) a.push_back(Value(static_cast<long long>(n)));
  return Value(std::move(a));
}

// The outcome of one pass over the polled issues. A single start renders it once, while the daemon
// makes a new one each tick and prints it only in JSON mode.
struct StartVM : render::ViewModel {
  std::string Repo;
  std::vector<int64_t> Responded, Skipped;
  int Remaining = 0;
  json::Value Data() const {
    json::Object o;
    o.Set("repo", Repo);
    o.Set("responded_issues", IntList(Responded));
    o.Set("skipped_issues", IntList(Skipped));
    o.Set("rate_limit_remaining", Remaining);
    return Value(std::move(o));
  }
  // Two responded issues, one skipped and 7 left give "responded 2, skipped 1, 7 remaining this
  // hour".
  std::string Counts() const {
    return fmt::format("responded {}, skipped {}, {} remaining this hour", Responded.size(), Skipped.size(), Remaining);
  }
  Result<Value> ToJSON() const override { return render::WrapJSON("watch.start", Data()).ToValue(); }
  Error ToPlain(io::Writer& out) const override { return out.Write(fmt::format("[OK] watch: {} -- {}\n", Repo, Counts())); }
  Error ToPretty(io::Writer& out, const term::Theme& t) const override {
    return out.Write(fmt::format("{} watch: {} -- {}\n", t.Marker("ok"), Repo, t.Faint.Render(Counts())));
  }
};

// Joins two sources for display: the saved watch state and the meta file. EntryFor fills it, and a
// default one stands for "no watch at all".
struct StatusEntry {
  std::string Repo;
  bool Active = false;
  // A default TimePoint means "not set", and RenderStatusBlock tests for exactly that value.
  TimePoint StartedAt, LastPolledAt;
  int64_t Responded = 0;
  int MaxPerHour = 0;
  int64_t PID = 0;
  std::string Label, Agent, LogPath;
};

// The layout must expand to fewer than 64 bytes including the terminator, since the strftime
// result is not checked. The two layouts in use give 5 and 19 characters.
std::string UTC(TimePoint t, const char* layout) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm = timefmt::CalendarUTC(secs);
  char buf[64];
  std::strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

std::string RenderStatusBlock(const StatusEntry& e, const term::Theme& t) {
  const std::string state = e.Active ? "active" : "stopped";
  // The long form needs both a pid and a start time, as in " (active, pid 812, since 09:30)".
  // After a stop has cleared the pid, only " (stopped)" remains.
  std::string since = e.PID > 0 && e.StartedAt != TimePoint{}
                          ? fmt::format(" ({}, pid {}, since {})", state, e.PID, UTC(e.StartedAt, "%H:%M"))
                          : fmt::format(" ({})", state);
  std::string running = (e.Active ? t.OK.Render("yes") : t.Muted.Render("no")) + t.Faint.Render(since);
  // Keeps the label and agent rows in place with a "-" when the meta file had nothing for them.
  auto dash = [](const std::string& s) { return strutil::TrimSpace(s).empty() ? std::string("-") : s; };
  std::vector<cliui::KV> rows = {
      {"Running:", running, cliui::ValuePlain},
      {"Repo:", e.Repo, cliui::ValuePath},
      {"Label:", dash(e.Label), cliui::ValuePlain},
      {"Agent:", dash(e.Agent), cliui::ValuePlain},
      {"Posts:", fmt::format("{} sent", e.Responded), cliui::ValuePlain},
      {"Rate limit:", fmt::format("{} / hour", e.MaxPerHour), cliui::ValuePlain},
      {"Last poll:", e.LastPolledAt == TimePoint{} ? "never" : UTC(e.LastPolledAt, "%Y-%m-%d %H:%M:%S"), cliui::ValueTimestamp},
  };
  if (e.PID > 0) rows.push_back({"PID:", std::to_string(e.PID), cliui::ValuePlain});
  if (!e.LogPath.empty()) rows.push_back({"Log path:", e.LogPath, cliui::ValuePath});
  return cliui::Header("Watch Status", t) + cliui::KeyValueBlock(rows, t) + "\n";
}

// JSON carries the entries as data, while both text forms share Text and differ only in the theme
// passed in.
struct StatusVM : render::ViewModel {
  std::vector<StatusEntry> Entries;
  Result<Value> ToJSON() const override {
    // Stays a default Value when there are no entries, so the "watches" key is present but holds
    // no array.
    Value list;
    if (!Entries.empty()) {
      json::Array a;
      for (const auto& e : Entries) {
        json::Object o;
        o.Set("repo", e.Repo);
        o.Set("active", e.Active);
        // Both times are written even when unset, unlike pid, label, agent and log_path, which are
        // left out when empty.
        o.Set("started_at", timefmt::FormatRFC3339Nano(e.StartedAt));
        o.Set("last_polled_at", timefmt::FormatRFC3339Nano(e.LastPolledAt));
        o.Set("responded_count", static_cast<long long>(e.Responded));
        o.Set("max_per_hour", e.MaxPerHour);
        if (e.PID != 0) o.Set("pid", static_cast<long long>(e.PID));
        if (!e.Label.empty()) o.Set("label", e.Label);
        if (!e.Agent.empty()) o.Set("agent", e.Agent);
        if (!e.LogPath.empty()) o.Set("log_path", e.LogPath);
        a.push_back(Value(std::move(o)));
      }
      list = Value(std::move(a));
    }
    json::Object data;
    data.Set("watches", std::move(list));
    return render::WrapJSON("watch.status", Value(std::move(data))).ToValue();
  }
  std::string Text(const term::Theme& t) const {
    // With nothing to list, a default entry still prints one full block: stopped, dashes for label
    // and agent, and "never" for the last poll.
    if (Entries.empty()) return RenderStatusBlock(StatusEntry{}, t);
    std::string out;
    for (size_t i = 0; i < Entries.size(); ++i) {
      if (i > 0) out += "\n";
      out += RenderStatusBlock(Entries[i], t);
    }
    return out;
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Text(term::NoColorTheme())); }
  Error ToPretty(io::Writer& out, const term::Theme& t) const override { return out.Write(Text(t)); }
};

// PID is the value read before RunStop cleared it. At 0, no daemon was recorded, and both the JSON
// and the text leave it out.
struct StopVM : render::ViewModel {
  std::string Repo;
  int64_t PID = 0;
  Result<Value> ToJSON() const override {
    json::Object o;
    o.Set("repo", Repo);
    if (PID != 0) o.Set("pid", static_cast<long long>(PID));
    return render::WrapJSON("watch.stop", Value(std::move(o))).ToValue();
  }
  std::string Text(const term::Theme& t) const {
    return cliui::StatusLine("ok", "watch stopped", PID > 0 ? fmt::format("(pid {})", PID) : "", cliui::ValueMuted, t) + "\n";
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Text(term::NoColorTheme())); }
  Error ToPretty(io::Writer& out, const term::Theme& t) const override { return out.Write(Text(t)); }
};

struct DryRunPost {
  std::string Target, Label, Preview;
};

// MatchCount can exceed the two lists together, because an issue whose preview failed joins
// neither: 5 matches may split into 3 posts, 1 skip and 1 reported error.
struct DryRunVM : render::ViewModel {
  std::string Repo;
  int64_t MatchCount = 0;
  std::vector<int64_t> WouldPost, WouldSkip;
  int RateAllowed = 0;
  std::vector<DryRunPost> Posts;
  Result<Value> ToJSON() const override {
    json::Object o;
    o.Set("repo", Repo);
    o.Set("match_count", static_cast<long long>(MatchCount));
    o.Set("would_post_issues", IntList(WouldPost));
    o.Set("would_skip_issues", IntList(WouldSkip));
    o.Set("rate_limit_remaining", RateAllowed);
    return render::WrapJSON("watch.dry_run", Value(std::move(o))).ToValue();
  }
  std::string Text(const term::Theme& t) const {
    // Without posts the text form drops the counts as well; the JSON form still has them.
    if (Posts.empty()) {
      return cliui::RenderEmptyState("No posts would be sent.", {"Adjust the watch filters and try again."}, t) + "\n";
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& p : Posts) rows.push_back({p.Target, p.Label, p.Preview});
    return fmt::format("Repo: {}\nMatches: {}  Would post: {}  Would skip: {}  Rate remaining: {}\n\n", Repo, MatchCount,
                       WouldPost.size(), WouldSkip.size(), RateAllowed) +
           cliui::Header("Watch Dry Run", t) +
           cliui::Table({{"TARGET", cliui::ValueAccent, false}, {"LABEL", cliui::ValuePlain, false}, {"PAYLOAD", cliui::ValueMuted, true}},
                        rows, t) +
           "\n";
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Text(term::NoColorTheme())); }
  Error ToPretty(io::Writer& out, const term::Theme& t) const override { return out.Write(Text(t)); }
};

// Reduces a reply to one line so that it fits a table cell. Trimming comes first, so
// "\nThanks!\nDetails" gives "Thanks!" and not an empty first line.
std::string PreviewText(const std::string& reply) {
  std::string_view s = strutil::TrimSpace(reply);
  size_t nl = s.find('\n');
  return std::string(nl == std::string_view::npos ? s : s.substr(0, nl));
}

// ---- the engine objects ---------------------------------------------------------------------

struct StartFlags {
  std::vector<std::string> Labels, Authors, Keywords;
  std::string Agent;
  int MaxPerHour = 10;
  int PollInterval = 60;
  bool Daemon = false;
  std::string KitsDir;
};

// Serves both start and dry-run. The fallback values repeat the defaults registered in
// FilterFlags, so a change to one place needs the same change in the other.
StartFlags ReadFlags(Command& c) {
  auto& f = c.Flags();
  StartFlags s;
  s.Labels = f.GetStringSlice("label").value_or(std::vector<std::string>{});
  s.Authors = f.GetStringSlice("author").value_or(std::vector<std::string>{});
  s.Keywords = f.GetStringSlice("keyword").value_or(std::vector<std::string>{});
  s.Agent = f.GetString("agent").value_or("torvik/lookout");
  s.MaxPerHour = f.GetInt("max-per-hour").value_or(10);
  // Dry-run does not register this flag or "daemon", so each is looked up before it is read;
  // without them the struct defaults of 60 and false stand.
  if (f.Lookup("poll-interval") != nullptr) s.PollInterval = f.GetInt("poll-interval").value_or(60);
  if (f.Lookup("daemon") != nullptr) s.Daemon = f.GetBool("daemon").value_or(false);
  s.KitsDir = f.GetString("kits-dir").value_or("");
  return s;
}

// Build stores pointers from some members to others, such as the limiter's pointer to St. After
// Build, an Engine must therefore stay where it is: copying or moving it would leave those
// pointers aimed at the old object.
struct Engine {
  watch::State St;
  watch::RealGHRunner GH;
  watch::CLIAgentRunner Runner;
  watch::GHCommentPoster Poster;
  std::unique_ptr<watch::Limiter> Limit;
  watch::Poller Poll;
  watch::Responder Resp;
};

// Connects the parts of an Engine whose St the caller has already loaded. The dry_run argument
// reaches only the responder; polling and limiting are wired the same way for a preview as for a
// real run.
void Build(Engine& e, const std::string& home, const std::string& repo, const StartFlags& f, bool dry_run, io::Writer* out) {
  e.Poll.Repo = repo;
  e.Poll.Labels = f.Labels;
  e.Poll.Authors = f.Authors;
  e.Poll.Keywords = f.Keywords;
  e.Poll.GH = &e.GH;
  // The limiter and the responder get the same State, so both work on one set of counters and
  // answered issues. The clock is passed in as a function.
  e.Limit = std::make_unique<watch::Limiter>(&e.St, [] { return std::chrono::system_clock::now(); });
  e.Runner.KitsDir = f.KitsDir;
  e.Resp.Repo = repo;
  e.Resp.Agent = f.Agent;
  e.Resp.St = &e.St;
  e.Resp.Limit = e.Limit.get();
  e.Resp.Runner = &e.Runner;
  e.Resp.Poster = &e.Poster;
  e.Resp.Home = home;
  e.Resp.DryRun = dry_run;
  // Borrowed, not owned. RunDaemon later swaps in a writer that also feeds its log.
  e.Resp.Out = out;
}

// Hands the issues to the responder one by one, in the order polled. A skip is tested before the
// error, so a result with both counts as skipped; an error alone puts the issue in neither list,
// and the loop goes on to the next.
StartVM ProcessIssues(const ctx::Context& ctx, const std::vector<watch::Issue>& issues, Engine& e, const std::string& repo) {
  StartVM vm;
  vm.Repo = repo;
  for (const auto& is : issues) {
    // Cancellation is looked at between issues, so an interrupt ends the pass with the results
    // gathered so far.
    if (ctx.Done()) return vm;
    auto [res, err] = e.Resp.Respond(ctx, is);
    if (res.Skipped) {
      vm.Skipped.push_back(is.Number);
    } else if (!err) {
      vm.Responded.push_back(is.Number);
    }
  }
  vm.Remaining = e.Limit->Remaining();
  return vm;
}

// Writes every line to standard error and, when open, to the daemon log.
class Tee : public io::Writer {
 public:
  Tee(io::Writer& a, int fd) : a_(a), fd_(fd) {}
  Error Write(std::string_view s) override {
    Error err = a_.Write(s);
    // The log is secondary: its write result is dropped, and callers see only the error of the
    // first writer.
    if (fd_ >= 0) (void)io::FdWriter(fd_).Write(s);
    return err;
  }

 private:
  io::Writer& a_;
  // Borrowed: RunDaemon opens and closes it. A value of -1 turns the log copy off.
  int fd_;
};

// Gives the saved state, or a new one if the repository has none. Any other load failure ends the
// command, since starting from an empty state would forget which issues were already answered.
Result<watch::State> StateFor(const Frame& fr, const std::string& repo, int max_per_hour) {
  auto st = watch::LoadState(fr.Home, repo);
  if (st.ok()) {
    // The limit of this run replaces the saved one: a state saved with 10 and started with
    // --max-per-hour 5 allows 5.
    st->MaxPerHour = max_per_hour;
    return st;
  }
  if (errors::Is(st.error(), watch::ErrStateNotFound())) return watch::NewState(repo, max_per_hour);
  return fr.Fail(Errorf("load state: {}", st.error()));
}

// ---- watch start ----------------------------------------------------------------------------

Error RunDaemon(Command& c, const Frame& fr, Engine& e, const std::string& repo, const StartFlags& f) {
  const std::string home = fr.Home;
  // Taken before the meta file is written, so that a second start cannot overwrite the pid of the
  // running daemon. The lock is never given back explicitly; it lasts as long as this variable,
  // through the whole loop.
  auto daemon_lock = watch::LockDaemon(home, repo);
  if (!daemon_lock.ok()) {
    if (errors::Is(daemon_lock.error(), lockhome::ErrLocked())) {
      // The pid only helps the message. It may be 0 while the lock is still held, for example when
      // a stop has cleared it and the daemon has yet to reach its next tick, and is then left out.
      const WatchMeta m = LoadMeta(home, repo);
      return fr.Fail(Error::New(fmt::format("watch: a watch daemon for {} is already running{}; stop it with `zv watch stop {}`",
                                            repo, m.PID > 0 ? fmt::format(" (pid {})", m.PID) : "", repo)));
    }
    return fr.Fail(Errorf("watch: lock the daemon of {}: {}", repo, daemon_lock.error()));
  }
  const std::string log_path = watch::WatchDir(home, repo) + "/daemon.log";
  int log_fd = -1;
  // An Error tests true on failure, so the log is opened only once the folder exists. If either
  // step fails, log_fd stays -1 and the daemon runs with standard error alone.
  if (!fsutil::MkdirAll(watch::WatchDir(home, repo), 0750)) {
    // O_APPEND keeps the lines of earlier runs, and O_NOFOLLOW makes the open fail if daemon.log
    // is a symbolic link.
    log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  Tee out(c.ErrOrStderr(), log_fd);
  // Takes the place of the plain standard error writer set by Build. The Tee is a local of this
  // function, which also contains every tick that uses it.
  e.Resp.Out = &out;
  // The values follow the field order of WatchMeta: pid, labels, agent, log path. A failed save is
  // ignored because the file only feeds messages and status.
  WatchMeta meta{::getpid(), f.Labels, f.Agent, log_path};
  (void)SaveMeta(home, repo, meta);
  // The start is recorded at once, so a stop from before it does not end this daemon.
  e.St.Active = true;
  (void)watch::MergeSaveState(home, &e.St, /*keep_file_active=*/false);
  term::Theme theme = term::DefaultTheme();
  (void)c.OutOrStdout().Write(cliui::StatusLine("ok", "watch started", fmt::format("(pid {})", ::getpid()), cliui::ValueMuted, theme) +
                              fmt::format("\n  Tail logs at {}\n", theme.Path.Render(log_path)));
  const ctx::Context ctx = c.Context();
  // Zero or a negative number falls back to 60. A zero interval would also keep the catch-up loop
  // below from ever ending.
  const int secs = f.PollInterval > 0 ? f.PollInterval : 60;
  const std::chrono::nanoseconds interval = std::chrono::seconds(secs);
  bool stop_requested = false;
  // One round: read the stop flag, poll, save the poll time, then answer. Only a failed poll
  // returns an error; a stop is reported through stop_requested with no error, so the caller can
  // tell the two apart.
  auto tick = [&]() -> Error {
    // `watch stop` writes active=false; answers recorded by another run join ours.
    if (auto disk = watch::LoadState(home, repo); disk.ok()) {
      // If the file cannot be loaded, this check is passed over and the round goes on with the
      // state in memory.
      if (!disk->Active) {
        stop_requested = true;
        return {};
      }
      for (const auto& [n, yes] : disk->RespondedIDs) {
        if (yes) e.St.RespondedIDs[n] = true;
      }
    }
    auto issues = e.Poll.Poll(ctx);
    if (!issues.ok()) return Errorf("poll: {}", issues.error());
    // Set only after a successful poll, so status keeps showing the last one that worked.
    e.St.LastPolledAt = std::chrono::system_clock::now();
    (void)watch::MergeSaveState(home, &e.St, /*keep_file_active=*/true);
    // The save above kept the file's Active value, so a stop written while the poll was running
    // shows up here, before any issue is answered.
    if (!e.St.Active) {
      stop_requested = true;
      return {};
    }
    StartVM vm = ProcessIssues(ctx, *issues, e, repo);
    // Each round prints its own compact envelope on one line, so a reader can take the output line
    // by line.
    if (fr.UF.JSON) {
      auto env = vm.ToJSON();
      if (env.ok()) (void)c.OutOrStdout().Write(json::Compact(*env) + "\n");
    }
    return {};
  };
  // Closes the log, so nothing may be written through the Tee afterwards; the stopping message
  // below is sent first for that reason.
  auto finish = [&]() -> Error {
    if (log_fd >= 0) ::close(log_fd);
    return {};
  };
  // The first round runs outside the loop because its failure is fatal: a poll that fails at the
  // start ends the command, while later failures are reported and tried again.
  if (Error err = tick()) {
    // The daemon never got going: take back the start it recorded, so that
    // status does not show a dead process as running.
    e.St.Active = false;
    (void)watch::MergeSaveState(home, &e.St, /*keep_file_active=*/false);
    ClearMetaPID(home, repo);
    finish();
    return err;
  }
  // The steady clock keeps the schedule even if the system time is changed.
  auto next = std::chrono::steady_clock::now() + interval;
  while (!stop_requested && !ctx.Done()) {
    auto now = std::chrono::steady_clock::now();
    // A true result from SleepFor ends the loop without another poll.
    if (now < next && ctx.SleepFor(next - now)) break;
    // Slots missed during a long round are skipped, not made up. With a 60 second interval, a slot
    // due at 60 and the time now 200, next moves through 120 and 180 to 240, so one poll runs now
    // and the next at 240.
    now = std::chrono::steady_clock::now();
    while (next <= now) next += interval;
    if (Error err = tick()) {
      // An error that arrives after cancellation belongs to the shutdown and is not reported as a
      // failed poll.
      if (ctx.Done()) break;
      render::WriteDiagnostic(c.ErrOrStderr(), fr.UF, "A watch daemon poll failed; it will retry on the next interval.",
                              fmt::format("watch daemon tick error: {}", err.Message()), "");
    }
  }
  (void)out.Write(fmt::format("[i] watch daemon stopping ({})\n", repo));
  // Reached after a stop as well as after an interrupt. The save lets our false win over the
  // file's value, so status does not show a finished daemon as active.
  e.St.Active = false;
  (void)watch::MergeSaveState(home, &e.St, /*keep_file_active=*/false);
  ClearMetaPID(home, repo);
  return finish();
}

// Daemon mode branches off before the first poll. A single run takes no daemon lock and may work
// beside a daemon, which picks up the issues recorded as answered at its next tick.
Error RunStart(Command& c, const std::vector<std::string>& args) {
  ZV_ASSIGN_OR_RETURN(Frame fr, Begin(c));
  const std::string repo = args[0];
  // The name becomes part of a folder path, so it is checked before any state is read or written.
  if (Error err = watch::ValidateRepo(repo)) return fr.Fail(err);
  const StartFlags f = ReadFlags(c);
  Engine e;
  ZV_ASSIGN_OR_RETURN(e.St, StateFor(fr, repo, f.MaxPerHour));
  e.St.Active = true;
  Build(e, fr.Home, repo, f, false, &c.ErrOrStderr());
  if (f.Daemon) return RunDaemon(c, fr, e, repo, f);
  const ctx::Context ctx = c.Context();
  auto issues = e.Poll.Poll(ctx);
  if (!issues.ok()) return fr.Fail(Errorf("poll: {}", issues.error()));
  StartVM vm = ProcessIssues(ctx, *issues, e, repo);
  if (Error err = fr.R->Render(vm)) return err.WithExitCode(1);
  return {};
}

// ---- status, stop, dry-run ---------------------------------------------------------------------

StatusEntry EntryFor(const std::string& home, const watch::State& s) {
  StatusEntry e;
  e.Repo = s.Repo;
  e.Active = s.Active;
  e.StartedAt = s.StartedAt;
  e.LastPolledAt = s.LastPolledAt;
  e.Responded = static_cast<int64_t>(s.RespondedIDs.size());
  e.MaxPerHour = s.MaxPerHour;
  // An absent meta file still leaves a usable entry, with pid 0 and blank text. Labels are joined
  // for display, so bug and docs become "bug,docs".
  WatchMeta m = LoadMeta(home, s.Repo);
  e.PID = m.PID;
  e.Label = strutil::Join(m.Labels, ",");
  e.Agent = m.Agent;
  e.LogPath = m.LogPath;
  return e;
}

// A named repository must load, or the command fails. The listing is lenient: a folder whose state
// cannot be read is passed over, so one bad file does not hide the others.
Error RunStatus(Command& c, const std::vector<std::string>& args) {
  ZV_ASSIGN_OR_RETURN(Frame fr, Begin(c));
  StatusVM vm;
  if (!args.empty()) {
    const std::string& repo = args[0];
    Error bad = watch::ValidateRepo(repo);
    // A rejected name is turned into a failed result, so LoadState is not called with it and both
    // failures share the message below.
    auto st = bad ? Result<watch::State>(bad) : watch::LoadState(fr.Home, repo);
    if (!st.ok()) return fr.Fail(Errorf("watch status {}: {}", repo, st.error()));
    vm.Entries.push_back(EntryFor(fr.Home, *st));
  } else {
    const std::string dir = fr.Home + "/watch";
    // A missing watch folder means that nothing has been watched yet and gives an empty listing;
    // only a failure to look is an error.
    auto present = fsutil::LstatIfPresent(dir);
    if (present.ok() && present->has_value()) {
      auto folders = fsutil::ListDirFolders(dir);
      if (!folders.ok()) return fr.Fail(Errorf("watch status: read watch dir: {}", folders.error()));
      std::vector<std::string> names = *folders;
      // Sorting makes the order of the blocks the same from run to run.
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) {
        // The folder name is not used as the repository name; the state file itself says which
        // repository it belongs to, and LoadState needs that name.
        auto data = fsutil::ReadFileSharingReplace(dir + "/" + name + "/state.json");
        if (!data.ok()) continue;
        auto doc = json::Decode(*data);
        if (!doc.ok() || !doc->is_object() || doc->GetString("repo").empty()) continue;
        // Read again through the repository's own folder name.
        auto st = watch::LoadState(fr.Home, doc->GetString("repo"));
        if (!st.ok()) continue;
        vm.Entries.push_back(EntryFor(fr.Home, *st));
      }
    } else if (!present.ok()) {
      return fr.Fail(Errorf("watch status: read watch dir: {}", present.error()));
    }
  }
  if (Error err = fr.R->Render(vm)) return err.WithExitCode(1);
  return {};
}

// Sends no signal and does not wait. It writes the flag and returns, and a running daemon notices
// at its next tick, so with the default interval it may live on for about a minute.
Error RunStop(Command& c, const std::vector<std::string>& args) {
  ZV_ASSIGN_OR_RETURN(Frame fr, Begin(c));
  const std::string repo = args[0];
  if (Error err = watch::ValidateRepo(repo)) return fr.Fail(err);
  auto st = watch::LoadState(fr.Home, repo);
  if (!st.ok()) {
    // A repository that was never watched is not a failure: the user gets a message and the exit
    // code stays 0.
    if (errors::Is(st.error(), watch::ErrStateNotFound())) {
      render::WriteDiagnostic(c.ErrOrStderr(), fr.UF, "There is no active watch for this repository.",
                              fmt::format("watch: no active watch for {}", repo), "");
      return {};
    }
    return fr.Fail(Errorf("load state: {}", st.error()));
  }
  st->Active = false;
  // The file normally says true while a daemon runs, so our false must win here. Unlike the
  // daemon's own saves, this one is checked, because without it nothing would stop.
  if (Error err = watch::MergeSaveState(fr.Home, &*st, /*keep_file_active=*/false)) return fr.Fail(Errorf("save state: {}", err));
  // Read before the next line clears it, or the result could not name the process.
  const int64_t pid = LoadMeta(fr.Home, repo).PID;
  ClearMetaPID(fr.Home, repo);
  StopVM vm;
  vm.Repo = repo;
  vm.PID = pid;
  if (Error err = fr.R->Render(vm)) return err.WithExitCode(1);
  return {};
}

// Runs the same engine as start with the responder in dry-run mode, and saves no state itself. It
// has its own loop instead of ProcessIssues because it needs the reply text and reports each
// failure.
Error RunDryRun(Command& c, const std::vector<std::string>& args) {
  ZV_ASSIGN_OR_RETURN(Frame fr, Begin(c));
  const std::string repo = args[0];
  if (Error err = watch::ValidateRepo(repo)) return fr.Fail(err);
  const StartFlags f = ReadFlags(c);
  Engine e;
  ZV_ASSIGN_OR_RETURN(e.St, StateFor(fr, repo, f.MaxPerHour));
  Build(e, fr.Home, repo, f, true, &c.ErrOrStderr());
  const ctx::Context ctx = c.Context();
  auto issues = e.Poll.Poll(ctx);
  if (!issues.ok()) return fr.Fail(Errorf("poll: {}", issues.error()));
  DryRunVM vm;
  vm.Repo = repo;
  vm.MatchCount = static_cast<int64_t>(issues->size());
  for (const auto& is : *issues) {
    auto [res, err] = e.Resp.Respond(ctx, is);
    // Tested before the error, as in ProcessIssues, so the preview sorts issues the way a real run
    // does.
    if (res.Skipped) {
      vm.WouldSkip.push_back(is.Number);
    } else if (err) {
      // One failed preview goes to standard error and leaves the report and the remaining issues
      // untouched.
      render::WriteDiagnostic(c.ErrOrStderr(), fr.UF,
                              fmt::format("A response preview could not be generated for issue #{}.", is.Number),
                              fmt::format("issue #{}: {}", is.Number, err.Message()), "");
    } else {
      vm.WouldPost.push_back(is.Number);
      // The target reads like "owner/repo#12", and the payload column gets only the first line of
      // the reply.
      vm.Posts.push_back({fmt::format("{}#{}", repo, is.Number), strutil::Join(is.Labels, ","), PreviewText(res.Response)});
    }
  }
  // Read after the loop, so that whatever the responder counted during the preview is included.
  vm.RateAllowed = e.Limit->Remaining();
  if (Error err = fr.R->Render(vm)) return err.WithExitCode(1);
  return {};
}

// ---- the tree ------------------------------------------------------------------------------------

void Help(Command* cmd, std::string details, std::vector<std::string> examples, std::string effects) {
  help::HelpSpec spec;
  spec.Details = std::move(details);
  spec.Examples = std::move(examples);
  spec.Effects = std::move(effects);
  help::ConfigureHelp(cmd, std::move(spec));
}

// Keeps the filters of start and dry-run the same. Only start gets poll-interval and daemon, which
// is why ReadFlags looks those two up first.
void FilterFlags(Command& cmd, bool start) {
  auto& f = cmd.Flags();
  const char* rep = start ? " (repeatable)" : "";
  f.StringSlice("label", "", {}, fmt::format("Filter to issues with any of these labels{}", rep));
  f.StringSlice("author", "", {}, fmt::format("Filter to issues by these GitHub logins{}", rep));
  f.StringSlice("keyword", "", {}, fmt::format("Filter to issues containing any of these keywords{}", rep));
  f.String("agent", "", "torvik/lookout", "Agent skill to run for each matched issue");
  f.Int("max-per-hour", "", 10, start ? "Maximum responses per rolling hour (safety ceiling)" : "Rate limit ceiling (preview only)");
  if (start) {
    f.Int("poll-interval", "", 60, "Seconds between polls in daemon mode");
    f.Bool("daemon", "", false, "Run as a background daemon (continuous polling)");
  }
  f.String("kits-dir", "", "", start ? "Override kits directory (default: ./kits or $ZOLVANE_KITS_DIR)" : "Override kits directory");
}

std::unique_ptr<Command> NewStartCmd() {
  auto cmd = std::make_unique<Command>("start <owner/repo>", "Start watching a repository for new issues");
  // Exactly one argument is required here, which is what allows RunStart to read args[0] without a
  // test; stop and dry-run rely on the same rule.
  cmd->Args = cmdtree::UsageError(cmdtree::ExactArgs(1));
  cmd->Run = RunStart;
  flags::RegisterUniversal(*cmd);
  FilterFlags(*cmd, true);
  Help(cmd.get(),
       "Poll a GitHub repository for new issues matching the configured filters, then invoke the specified agent "
       "skill for each matched issue and post a reply comment. Runs once by default; use --daemon for continuous "
       "background polling.\n\n"
       "Issue text reaches the agent fenced as untrusted, and a reply that looks like it holds a secret is not "
       "posted. One daemon runs per repository; it stays in the foreground until interrupted or until `zv watch "
       "stop` marks the watch inactive.",
       {"zv watch start owner/repo", "zv watch start owner/repo --label bug", "zv watch start owner/repo --daemon",
        "zv watch start owner/repo --max-per-hour 10"},
       "Reads and writes ~/.zolvane/watch/<repo-slug>/state.json to track responded issues and rate-limit counters.");
  return cmd;
}

std::unique_ptr<Command> NewStopCmd() {
  auto cmd = std::make_unique<Command>("stop <owner/repo>", "Stop a running watch daemon for the given repository");
  cmd->Args = cmdtree::UsageError(cmdtree::ExactArgs(1));
  cmd->Run = RunStop;
  flags::RegisterUniversal(*cmd);
  Help(cmd.get(),
       "Mark a repository watch as inactive by updating the state file. A running daemon reads the flag before its "
       "next poll and then stops, clearing its process id. Safe to call even when no daemon is running - exits 0 "
       "with an informational message.",
       {"zv watch stop owner/repo", "zv watch stop owner/repo --json"},
       "Writes active=false to ~/.zolvane/watch/<repo-slug>/state.json.");
  return cmd;
}

std::unique_ptr<Command> NewStatusCmd() {
  auto cmd = std::make_unique<Command>("status [owner/repo]", "Show current watch state (all repos, or a specific one)");
  // The argument is optional, so RunStatus must handle an empty list, which it takes as a request
  // for all repositories.
  cmd->Args = cmdtree::UsageError(cmdtree::MaximumNArgs(1));
  cmd->Run = RunStatus;
  flags::RegisterUniversal(*cmd);
  Help(cmd.get(),
       "Report each watched repository: whether its watcher is active, when it last polled, how many issues it has "
       "responded to, and the rate-limit budget. Pass owner/repo to scope to one.",
       {"zv watch status", "zv watch status owner/repo", "zv watch status --json"},
       "Read-only. Reads ~/.zolvane/watch/<repo-slug>/state.json (ZOLVANE_HOME overrides the base dir). Unreadable or "
       "corrupt state files are skipped in the all-repos listing.");
  return cmd;
}

std::unique_ptr<Command> NewDryRunCmd() {
  auto cmd = std::make_unique<Command>("dry-run <owner/repo>", "Preview what `zv watch start` would post without actually posting");
  cmd->Args = cmdtree::UsageError(cmdtree::ExactArgs(1));
  cmd->Run = RunDryRun;
  flags::RegisterUniversal(*cmd);
  // Passing false leaves out the daemon flags and words the help texts for a preview.
  FilterFlags(*cmd, false);
  Help(cmd.get(),
       "Poll a GitHub repository for matching issues and simulate the full agent response pipeline - including "
       "rate-limit accounting - without posting any comment to GitHub. Reports how many issues would be responded "
       "to, skipped (already responded), or blocked by the rate ceiling.",
       {"zv watch dry-run owner/repo", "zv watch dry-run owner/repo --label bug", "zv watch dry-run owner/repo --max-per-hour 5",
        "zv watch dry-run owner/repo --json"},
       "Read-only. No comments are posted to GitHub; no state file is updated.");
  return cmd;
}

}  // namespace

// The parent has no Run of its own and only groups the four subcommands, whose ownership passes to
// it through AddCommand.
std::unique_ptr<Command> NewCmd() {
  auto cmd = std::make_unique<Command>("watch", "Watch a GitHub repository and auto-respond to issues");
  flags::RegisterUniversal(*cmd);
  cmd->AddCommand(NewStartCmd());
  cmd->AddCommand(NewStopCmd());
  cmd->AddCommand(NewStatusCmd());
  cmd->AddCommand(NewDryRunCmd());
  Help(cmd.get(),
       "Monitor a GitHub repository for new issues matching filter rules and automatically generate AI responses via "
       "`zv run`. State is persisted at ~/.zolvane/watch/<repo>/state.json so restarts never produce duplicate "
       "responses.",
       {"zv watch start owner/repo", "zv watch start owner/repo --daemon", "zv watch start owner/repo --label needs-response --max-per-hour 5",
        "zv watch dry-run owner/repo"},
       "");
  return cmd;
}

}  // namespace zv::watchcmd

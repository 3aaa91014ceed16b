/*
 * Builds the `zv content` command tree and carries out its leaf commands. A publish turns flags
 * into a body, has the channel's adapter validate it, and then ends in a queue entry, a preview or
 * a network post. The queue commands and the daemon share no memory with it: they meet in the
 * queue kept under the product home, which each handler loads or passes on by path. Adapters must
 * be registered before a channel is looked up or due posts are delivered, so those handlers call
 * EnsureAdapters first. Handlers that have something to show fill a view model and hand it to
 * RenderVM, which picks the output form.
 */
#include "commands/contentcmd/contentcmd.h"

#include <fmt/format.h>

#include <optional>

#include "base/errors/error.h"
#include "base/io/writer.h"
#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/cliui/widgets.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "cli/term/theme.h"
#include "platform/env/env.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/regular.h"
#include "state/contentadapters/adapter.h"
#include "state/contentadapters/discord/discord.h"
#include "state/contentscheduler/queue.h"
#include "state/contenttemplate/contenttemplate.h"

namespace zv::contentcmd {
namespace {

// A template or vars file is read only when it is a regular file (a FIFO
// there would hang the publish) and no larger than this.
constexpr size_t kMaxTemplateFile = 4u << 20;

using cmdtree::Command;
using json::Value;
using TimePoint = std::chrono::system_clock::time_point;

// Handlers return errors instead of exiting, so the exit status has to travel on the error itself.
// The number passed here should agree with the exit code table in NewPublishCmd.
Error Fail(int code, const Error& err) { return err.WithExitCode(code); }

// An empty home becomes an error here, so no handler goes on to load a queue from an empty path.
// The error already carries exit code 1, which is why callers pass it up with ZV_ASSIGN_OR_RETURN
// and do not wrap it in Fail.
Result<std::string> ResolveHome() {
  std::string home = env::ProductHome();
  if (home.empty()) return Fail(1, Error::New("content: resolve home dir: the user's home folder is not known ($HOME is empty)"));
  return home;
}

// Handlers call this as their last step, after the side effect. An exit code of 1 from a failed
// write can therefore follow a post that was already sent, queued or cancelled.
Error RenderVM(Command& c, const render::ViewModel& vm) {
  flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
  auto r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
  if (Error err = r->Render(vm)) return err.WithExitCode(1);
  return {};
}

// The adapters are in the registry before the first lookup.
Error EnsureAdapters() {
  // Publish, run-pending and the daemon come through here because they look up or deliver through
  // adapters. List and cancel work on queue entries alone and skip it.
  if (Error err = contentadapters::discord::RegisterDefault()) return Fail(1, err);
  return {};
}

std::string Bold(const term::Theme& t, std::string_view s) { return t.Bold.Render(s); }
std::string Faint(const term::Theme& t, std::string_view s) { return t.Faint.Render(s); }

// ---- view models ------------------------------------------------------------------

struct PublishVM : render::ViewModel {
  // Set for a preview, where nothing was sent and so PostID and URL stay empty.
  bool DryRun = false;
  std::string Channel, PostID, URL, Body;
  Result<Value> ToJSON() const override {
    json::Object o;
    o.Set("dry_run", DryRun);
    o.Set("channel", Channel);
    // An empty id or URL is left out of the object instead of being written as an empty string, so
    // a JSON reader tests for the key. The two text forms drop the same parts.
    if (!PostID.empty()) o.Set("post_id", PostID);
    if (!URL.empty()) o.Set("url", URL);
    o.Set("body", Body);
    return render::WrapJSON("content.publish", Value(std::move(o))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override {
    // The fences mark where the body starts and ends, since a body may itself span several lines.
    if (DryRun) return out.Write(fmt::format("[dry-run] would post to channel {}:\n---\n{}\n---\n", strutil::Quote(Channel), Body));
    std::string s = "[OK] published to " + Channel;
    if (!PostID.empty()) s += " (id: " + PostID + ")";
    if (!URL.empty()) s += " -- " + URL;
    return out.Write(s + "\n");
  }
  Error ToPretty(io::Writer& out, const term::Theme& t) const override {
    if (DryRun) {
      const std::string rule = t.Info.Render("---");
      return out.Write(fmt::format("{} would post to channel {}:\n{}\n{}\n{}\n", t.Marker("info"), Bold(t, Channel), rule, Body, rule));
    }
    std::string s = t.Marker("ok") + " published to " + Bold(t, Channel);
    if (!PostID.empty()) s += Faint(t, " (id: " + PostID + ")");
    if (!URL.empty()) s += Faint(t, " -- " + URL);
    return out.Write(s + "\n");
  }
};

// Confirms a queued post. At is the instant and Offset the minutes east of UTC that --at was
// written with, so the reply shows the time as the user typed it: 10:00:00+02:00 is held as
// 08:00:00Z with Offset 120 and printed as 10:00:00+02:00 again.
struct EnqueuedVM : render::ViewModel {
  std::string ID, Channel, Body;
  TimePoint At;
  int Offset = 0;
  Result<Value> ToJSON() const override {
    json::Object o;
    o.Set("id", ID);
    o.Set("channel", Channel);
    // JSON keeps the fraction of a second that the text forms drop through Seconds().
    o.Set("scheduled_at", FormatWithOffset(At, Offset));
    o.Set("body", Body);
    return render::WrapJSON("content.publish_enqueued", Value(std::move(o))).ToValue();
  }
  std::string Seconds() const {
    // The cast cuts the fraction off before formatting, so 10:00:00.75 reads 10:00:00. At itself
    // is untouched.
    return FormatWithOffset(std::chrono::time_point_cast<std::chrono::seconds>(At), Offset);
  }
  Error ToPlain(io::Writer& out) const override {
    return out.Write(fmt::format("[OK] queued post {} to {} at {}\n", ID, Channel, Seconds()));
  }
  Error ToPretty(io::Writer& out, const term::Theme& t) const override {
    return out.Write(fmt::format("{} queued post {} to {} at {}\n", t.Marker("ok"), Bold(t, ID), Bold(t, Channel), Seconds()));
  }
};

// Echoes the id given on the command line. RunQueueCancel builds it after Remove has succeeded, so
// it stands for an entry that is already gone.
struct CancelVM : render::ViewModel {
  std::string ID;
  Result<Value> ToJSON() const override {
    json::Object o;
    o.Set("id", ID);
    return render::WrapJSON("content.queue_cancel", Value(std::move(o))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(fmt::format("[OK] cancelled post {}\n", ID)); }
  Error ToPretty(io::Writer& out, const term::Theme& t) const override {
    return out.Write(fmt::format("{} cancelled post {}\n", t.Marker("ok"), Bold(t, ID)));
  }
};

// The stored UTC time as YYYY-MM-DDTHH:MM:SSZ.
std::string WithZ(TimePoint t) {
  // Casting to whole seconds first leaves the formatter no fraction to print, which gives the list
  // lines a time of constant width.
  return timefmt::FormatRFC3339NanoUTC(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// Entries holds the queue as loaded, with webhook URLs in clear text inside Metadata. ToJSON is
// the only form that prints Metadata and it masks that URL first; the text forms pick single
// fields. Code that prints more of an entry has to do the same masking.
struct ListVM : render::ViewModel {
  std::vector<contentscheduler::Entry> Entries;
  Result<Value> ToJSON() const override {
    // Masking works on a copy because the method is const and the entries held by the view model
    // should keep their stored values.
    std::vector<contentscheduler::Entry> shown = Entries;
    for (auto& e : shown) {
      // Only the Discord webhook key is masked. Entries without it, and other metadata keys, go
      // out as stored, so a new adapter with a secret of its own needs its key handled here too.
      auto it = e.Metadata.find(contentadapters::discord::kWebhookURLKey);
      if (it != e.Metadata.end()) it->second = contentadapters::MaskURL(it->second);
    }
    // The queue file's own shape for each entry, read back from its encoding.
    auto doc = json::Decode(contentscheduler::EncodeQueue(shown));
    // If the encoding does not decode or has no `entries` member, an empty array takes its place,
    // so the key is set in the envelope either way.
    Value entries = doc.ok() && doc->Get("entries") ? *doc->Get("entries") : Value::MakeArray();
    json::Object o;
    o.Set("entries", std::move(entries));
    return render::WrapJSON("content.queue_list", Value(std::move(o))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override {
    if (Entries.empty()) return out.Write("(no scheduled posts)\n");
    for (const auto& e : Entries) {
      // The plain form prints the whole id, so it can be copied into `queue cancel`; the pretty
      // form shortens it.
      std::string s = fmt::format("[i] {}  channel={}  at={}  status={}  attempts={}", e.ID, e.Channel, WithZ(e.ScheduledAt), e.Status, e.Attempts);
      if (!e.LastError.empty()) s += "  err=" + e.LastError;
      // The first failed write ends the listing and is returned, so a closed output does not lead
      // to further writes for the remaining entries.
      ZV_TRY_STATUS(out.Write(s + "\n"));
    }
    return {};
  }
  Error ToPretty(io::Writer& out, const term::Theme& t) const override {
    if (Entries.empty()) return out.Write(Faint(t, "(no scheduled posts)") + "\n");
    for (const auto& e : Entries) {
      // Ids are 32 digits; a hand-edited shorter one is shown whole.
      const std::string id = e.ID.size() > 8 ? e.ID.substr(0, 8) + "..." : e.ID;
      // The id is cut to its first 8 characters plus dots, so 0123456789ab shows as 01234567...
      // while one of 8 or fewer stays as it is. The channel is padded to ten columns: `discord`
      // gets three spaces, and a longer name is not cut but pushes the rest of its line to the
      // right.
      std::string s = fmt::format("{} {}  channel={:<10}  at={}  status={}  attempts={}", t.Marker("info"), Bold(t, id), e.Channel,
                                  WithZ(e.ScheduledAt), e.Status, e.Attempts);
      if (!e.LastError.empty()) s += Faint(t, "  err=" + e.LastError);
      ZV_TRY_STATUS(out.Write(s + "\n"));
    }
    return {};
  }
};

struct RunPendingVM : render::ViewModel {
  // The drop in pending entries across the run, as worked out by RunQueueRunPending. It is not a
  // count reported by the scheduler.
  int Fired = 0;
  Result<Value> ToJSON() const override {
    json::Object o;
    o.Set("fired", Fired);
    return render::WrapJSON("content.queue_run_pending", Value(std::move(o))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(fmt::format("[OK] run-pending: fired {} due post(s)\n", Fired)); }
  Error ToPretty(io::Writer& out, const term::Theme& t) const override {
    return out.Write(fmt::format("{} run-pending: fired {} due post(s)\n", t.Marker("ok"), Fired));
  }
};

// ---- publish -----------------------------------------------------------------------

Result<std::optional<Value>> ParseVars(const std::string& text) {
  // No --vars gives an empty optional, which stays distinct from an empty object `{}` when it
  // reaches the template renderer.
  if (text.empty()) return std::optional<Value>();
  std::string data = text;
  // A leading @ marks a file, so `@vars.json` reads `vars.json`. This cannot clash with inline
  // JSON, because no JSON text starts with that character.
  if (text[0] == '@') {
    const std::string path = text.substr(1);
    auto read = fsutil::ReadRegularNoFollow(path, kMaxTemplateFile);
    if (!read.ok()) return Errorf("read vars file {}: {}", strutil::Quote(path), read.error());
    data = std::move(read).value();
  }
  auto doc = json::Decode(data);
  if (!doc.ok()) return Errorf("invalid JSON in --vars: {}", doc.error());
  // Valid JSON such as `[1,2]` or `"x"` gets this far but has no named members to serve as
  // variables, so it is refused here with the same prefix as a syntax error.
  if (!doc->is_object()) {
    return Errorf("invalid JSON in --vars: {}",
                  Error::New(fmt::format("json: cannot unmarshal {} into an object of variables", json::TypeName(*doc))));
  }
  return std::optional<Value>(std::move(doc).value());
}

// The template file is read before --vars is parsed, so when both are bad the user hears about the
// template. The target adapter's capabilities go along to the renderer. Errors leave here without
// an exit code; RunPublish adds 3.
Result<std::string> RenderTemplate(const std::string& path, const std::string& vars,
                                   const contentadapters::Capabilities& caps) {
  auto text = fsutil::ReadRegularNoFollow(path, kMaxTemplateFile);
  if (!text.ok()) return Errorf("read template file {}: {}", strutil::Quote(path), text.error());
  auto parsed = ParseVars(vars);
  if (!parsed.ok()) return Errorf("parse --vars: {}", parsed.error());
  return contenttemplate::Render(*text, *parsed, caps);
}

// Runs the checks that need no I/O first, then settles the adapter, the body and the validation,
// in that order because each step needs the one before. After that exactly one ending is taken:
// queue, preview or send.
Error RunPublish(Command& c, const std::vector<std::string>&) {
  auto& f = c.Flags();
  const std::string channel = f.GetString("channel").value_or("");
  const std::string body_flag = f.GetString("body").value_or("");
  const std::string title = f.GetString("title").value_or("");
  const std::string webhook = f.GetString("webhook-url").value_or("");
  const std::string tmpl = f.GetString("template").value_or("");
  const std::string vars = f.GetString("vars").value_or("");
  const bool dry_run = f.GetBool("dry-run").value_or(false);
  const std::string at = f.GetString("at").value_or("");
  // The test is for empty text, not for whether the flag was given, so `--body ""` counts as no
  // body at all.
  if (body_flag.empty() && tmpl.empty()) return Fail(2, Error::New("content publish: one of --body or --template is required"));
  if (!body_flag.empty() && !tmpl.empty()) return Fail(2, Error::New("content publish: --body and --template are mutually exclusive"));
  ZV_TRY_STATUS(EnsureAdapters());
  // The lookup comes before the template is read because rendering needs this adapter's
  // capabilities. It also means an unknown channel exits with 2 even when the template is broken.
  auto adapter = contentadapters::DefaultRegistry().Get(channel);
  if (!adapter) {
    return Fail(2, Errorf("content publish: channel {} not found: {}", strutil::Quote(channel), contentadapters::ErrAdapterNotFound()));
  }
  std::string body = body_flag;
  if (!tmpl.empty()) {
    auto rendered = RenderTemplate(tmpl, vars, adapter->Capabilities());
    // Everything RenderTemplate can fail on ends with 3, including an unreadable file and
    // malformed --vars, not only errors in the template text.
    if (!rendered.ok()) return Fail(3, Errorf("content publish: template: {}", rendered.error()));
    body = std::move(rendered).value();
  }
  contentadapters::Post post;
  post.Body = body;
  post.Title = title;
  // The key is set only for a non-empty flag. Without it the adapter sees no webhook entry in the
  // post's metadata, rather than an empty one.
  if (!webhook.empty()) post.Metadata[contentadapters::discord::kWebhookURLKey] = webhook;
  // Validation sits ahead of the three endings, so a preview fails with 3 for a post the adapter
  // would refuse, and such a post does not get into the queue.
  if (Error err = adapter->Validate(c.Context(), post)) return Fail(3, Errorf("content publish: validate: {}", err));
  if (!at.empty()) {
    // The text is parsed twice because each parser yields something different: ParseRFC3339 the
    // instant to schedule, ParseRFC3339Fields the offset as written. For 2026-04-27T10:00:00+02:00
    // these are 08:00Z and 120 minutes. Both must succeed before either is used.
    auto fields = timefmt::ParseRFC3339Fields(at);
    auto when = timefmt::ParseRFC3339(at);
    if (!fields.ok() || !when.ok()) {
      return Fail(2, Errorf("content publish: --at: invalid RFC3339 {}: {}", strutil::Quote(at), fields.ok() ? when.error() : fields.error()));
    }
    ZV_ASSIGN_OR_RETURN(std::string home, ResolveHome());
    auto q = contentscheduler::LoadQueue(home);
    if (!q.ok()) return Fail(1, Errorf("content publish: load queue: {}", q.error()));
    contentscheduler::RealClock clock;
    // The queue receives the finished body, so a template edited after this point does not change
    // the queued post. The metadata goes along too, including a webhook URL from the command line,
    // which is why ListVM masks it.
    auto id = (*q)->Add(channel, body, *when, post.Metadata, clock);
    if (!id.ok()) return Fail(1, Errorf("content publish: enqueue: {}", id.error()));
    EnqueuedVM vm;
    vm.ID = *id;
    vm.Channel = channel;
    vm.Body = body;
    vm.At = *when;
    vm.Offset = fields->offset_minutes;
    return RenderVM(c, vm);
  }
  PublishVM vm;
  vm.Channel = channel;
  vm.Body = body;
  // The preview returns just before the network call, so it shows the same rendered and validated
  // body that a real run would send.
  if (dry_run) {
    vm.DryRun = true;
    return RenderVM(c, vm);
  }
  auto res = adapter->Publish(c.Context(), post);
  if (!res.ok()) return Fail(1, Errorf("content publish: {}", res.error()));
  // Either value may be empty, and PublishVM then leaves it out of the output.
  vm.PostID = res->PostID;
  vm.URL = res->URL;
  return RenderVM(c, vm);
}

// ---- the queue -----------------------------------------------------------------------

Error RunQueueList(Command& c, const std::vector<std::string>&) {
  ZV_ASSIGN_OR_RETURN(std::string home, ResolveHome());
  auto q = contentscheduler::LoadQueue(home);
  if (!q.ok()) return Fail(1, Errorf("queue list: {}", q.error()));
  ListVM vm;
  // The entries go to the view model unmasked; ListVM hides the webhook URL when it encodes them.
  vm.Entries = (*q)->List("");
  return RenderVM(c, vm);
}

Error RunQueueCancel(Command& c, const std::vector<std::string>& args) {
  ZV_ASSIGN_OR_RETURN(std::string home, ResolveHome());
  auto q = contentscheduler::LoadQueue(home);
  if (!q.ok()) return Fail(1, Errorf("queue cancel: {}", q.error()));
  // args[0] exists because NewQueueCmd gives this command ExactArgs(1). If Remove fails, the
  // handler ends with 1 and prints no confirmation.
  if (Error err = (*q)->Remove(args[0])) return Fail(1, Errorf("queue cancel: {}", err));
  CancelVM vm;
  vm.ID = args[0];
  return RenderVM(c, vm);
}

// Returns a signed int on purpose for the caller, which subtracts two of these counts: with size_t
// a negative difference would wrap to a huge number.
int CountPending(const contentscheduler::Queue& q) { return static_cast<int>(q.List(contentscheduler::kPending).size()); }

// RunPending reports only success or failure, so the number of fired posts is found by comparing
// the pending entries before and after it. The three steps must stay in this order.
Error RunQueueRunPending(Command& c, const std::vector<std::string>&) {
  ZV_TRY_STATUS(EnsureAdapters());
  ZV_ASSIGN_OR_RETURN(std::string home, ResolveHome());
  // This snapshot has to be taken before the run. RunPending gets the home directory, not this
  // object, so the count of the old state survives.
  auto before = contentscheduler::LoadQueue(home);
  if (!before.ok()) return Fail(1, Errorf("queue run-pending: {}", before.error()));
  contentscheduler::RealClock clock;
  if (Error err = contentscheduler::RunPending(c.Context(), home, clock, &c.ErrOrStderr())) {
    return Fail(1, Errorf("queue run-pending: {}", err));
  }
  // The first object does not see what the run changed, hence a second load.
  auto after = contentscheduler::LoadQueue(home);
  if (!after.ok()) return Fail(1, Errorf("queue run-pending: reload: {}", after.error()));
  RunPendingVM vm;
  // Five pending before and three after give 2. If posts were queued while the run was going, the
  // second count can be the higher one: 5 and then 6 would give -1, which is raised to 0.
  vm.Fired = std::max(0, CountPending(**before) - CountPending(**after));
  return RenderVM(c, vm);
}

// Blocks inside RunDaemon until the run context ends. There is no view model here; the error
// stream is passed in as the daemon's place for messages.
Error RunScheduleDaemon(Command& c, const std::vector<std::string>&) {
  ZV_TRY_STATUS(EnsureAdapters());
  ZV_ASSIGN_OR_RETURN(std::string home, ResolveHome());
  const int secs = c.Flags().GetInt("poll-interval").value_or(60);
  // Zero or a negative --poll-interval falls back to 60 seconds, so the loop is not handed an
  // empty or negative wait. A value of 30 becomes 30 seconds, held in nanoseconds.
  const std::chrono::nanoseconds interval = secs > 0 ? std::chrono::nanoseconds(std::chrono::seconds(secs)) : std::chrono::seconds(60);
  contentscheduler::RealClock clock;
  // The run context ends on SIGINT and SIGTERM (the frame's root context).
  (void)contentscheduler::RunDaemon(c.Context(), home, clock, interval, &c.ErrOrStderr());
  // The daemon's result is discarded, so the command ends with success once RunDaemon returns, a
  // stop by signal included.
  return {};
}

// ---- the tree ----------------------------------------------------------------------------

void Help(Command* cmd, std::string details, std::vector<std::string> examples, std::string effects = {},
          std::string output = {}) {
  // Serves the commands that need no exit code list. NewPublishCmd fills its own HelpSpec because
  // it also sets ExitCodes.
  help::HelpSpec spec;
  spec.Details = std::move(details);
  spec.Examples = std::move(examples);
  spec.Effects = std::move(effects);
  spec.Output = std::move(output);
  help::ConfigureHelp(cmd, std::move(spec));
}

// Declares the flags that RunPublish reads back by the same strings. RunPublish uses value_or on
// each, so a name changed on one side only would show up as a default value and not as an error.
std::unique_ptr<Command> NewPublishCmd() {
  auto cmd = std::make_unique<Command>("publish", "Publish a post to a channel");
  cmd->Args = cmdtree::ArbitraryArgs();
  cmd->Run = RunPublish;
  flags::RegisterUniversal(*cmd);
  auto& f = cmd->Flags();
  f.String("channel", "", "", "Channel adapter to use (e.g. \"discord\") [required]");
  f.String("body", "", "", "Post body text (required unless --template is set)");
  f.String("title", "", "", "Optional post title (rendered adapter-specific)");
  f.String("webhook-url", "", "",
           "Discord webhook URL (overrides config.yaml); other local users can read a command line, so "
           "prefer a private shell");
  f.String("template", "", "", "Template file for the post body");
  f.String("vars", "", "", "Template variables as inline JSON ('{\"key\":\"val\"}') or @filepath");
  f.Bool("dry-run", "", false, "Print the intended post and exit 0 without publishing");
  f.String("at", "", "",
           "Schedule the post for future delivery (RFC3339, e.g. 2026-04-27T10:00:00Z); enqueues instead of "
           "posting immediately");
  // A missing --channel is a flag error like any other: exit 2.
  cmd->PreRun = [](Command& c, const std::vector<std::string>&) -> Error {
    // With the required flag present the empty error is returned as it is; the exit code is
    // attached to a real error only.
    Error err = c.ValidateRequiredFlags();
    return err ? err.WithExitCode(2) : err;
  };
  // Must come after the flag is declared above. A failure here can only come from the way the tree
  // is built, not from user input, so the process stops at once instead of running with an
  // optional --channel.
  if (Error err = cmd->MarkFlagRequired("channel")) {
    fmt::print(stderr, "contentcmd: MarkFlagRequired channel: {}\n", err.Message());
    std::abort();
  }
  help::HelpSpec spec;
  spec.Details = "Render a post body and publish it to the specified channel adapter. Use --dry-run to preview.";
  spec.Examples = {"zv content publish --channel discord --body \"Hello from Zolvane\"",
                   "zv content publish --channel discord --body \"Update\" --dry-run",
                   "zv content publish --channel discord --template ./post.tmpl --vars '{\"version\":\"1.0\"}'"};
  spec.Effects = "Network write to external channel webhook or API; writes to queue when --at is specified.";
  // This table is help text only. The codes themselves are set by the Fail calls in RunPublish and
  // by PreRun, so a change there needs one here.
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, "success"},
      {1, "command failure"},
      {2, "invalid flags or arguments"},
      {3, "template rendering or channel validation rejected the post before any network write"}};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

// The parent has no Run of its own and only groups its three leaves. Each leaf is set up
// completely before AddCommand takes ownership of it.
std::unique_ptr<Command> NewQueueCmd() {
  auto cmd = std::make_unique<Command>("queue", "Manage the scheduled post queue");
  flags::RegisterUniversal(*cmd);
  auto list = std::make_unique<Command>("list", "List scheduled posts");
  list->Args = cmdtree::UsageError(cmdtree::NoArgs());
  list->Run = RunQueueList;
  flags::RegisterUniversal(*list);
  Help(list.get(), "List scheduled posts in the persistent queue.", {"zv content queue list", "zv content queue list --json"},
       "Read-only. Reads ~/.zolvane/content/queue.json.");
  auto cancel = std::make_unique<Command>("cancel <id>", "Cancel (remove) a scheduled post by ID");
  // RunQueueCancel indexes args[0] without a check and depends on this exact count.
  cancel->Args = cmdtree::UsageError(cmdtree::ExactArgs(1));
  cancel->Run = RunQueueCancel;
  flags::RegisterUniversal(*cancel);
  Help(cancel.get(), "Cancel and remove a pending scheduled post from the queue by its ID.",
       {"zv content queue cancel abc123def456", "zv content queue cancel <id> --json"},
       "Removes the specified entry from ~/.zolvane/content/queue.json.");
  auto run = std::make_unique<Command>("run-pending", "Fire all scheduled posts whose time has arrived");
  run->Args = cmdtree::UsageError(cmdtree::NoArgs());
  run->Run = RunQueueRunPending;
  flags::RegisterUniversal(*run);
  Help(run.get(), "Publish all queued posts whose scheduled time has arrived.",
       {"zv content queue run-pending", "zv content queue run-pending --json"},
       "Updates ~/.zolvane/content/queue.json and sends channel network requests.");
  // The local pointers are null after these moves, so any further setup of a leaf belongs above
  // this point.
  cmd->AddCommand(std::move(list));
  cmd->AddCommand(std::move(cancel));
  cmd->AddCommand(std::move(run));
  Help(cmd.get(), "Inspect and control the persistent scheduled-post queue.",
       {"zv content queue list", "zv content queue cancel <id>", "zv content queue run-pending"});
  return cmd;
}

std::unique_ptr<Command> NewScheduleCmd() {
  auto cmd = std::make_unique<Command>("schedule", "Manage the content scheduler");
  flags::RegisterUniversal(*cmd);
  auto daemon = std::make_unique<Command>("daemon", "Start the long-running scheduler daemon");
  daemon->Args = cmdtree::ArbitraryArgs();
  daemon->Run = RunScheduleDaemon;
  flags::RegisterUniversal(*daemon);
  // The same 60 stands twice more in RunScheduleDaemon, as the value for an unreadable flag and
  // for a non-positive one. Change the three together.
  daemon->Flags().Int("poll-interval", "", 60, "Seconds between queue polls");
  Help(daemon.get(),
       "Poll the scheduled-post queue every --poll-interval seconds and publish due posts. Runs until SIGINT/SIGTERM.",
       {"zv content schedule daemon", "zv content schedule daemon --poll-interval 30"},
       "Reads and writes ~/.zolvane/content/queue.json; sends channel network requests.", "Runs continuously until interrupted.");
  cmd->AddCommand(std::move(daemon));
  Help(cmd.get(), "Manage the content scheduler daemon and automated publishing.",
       {"zv content schedule daemon", "zv content schedule daemon --poll-interval 30"});
  return cmd;
}

}  // namespace

// The formatter writes UTC only, so the instant is shifted by the offset, formatted as though it
// were UTC, and its trailing Z is replaced by the offset. With 08:00:00Z and 120 the shifted text
// is 10:00:00Z and the result 10:00:00+02:00.
std::string FormatWithOffset(std::chrono::system_clock::time_point t, int offset_minutes) {
  const std::string utc = timefmt::FormatRFC3339NanoUTC(t + std::chrono::minutes(offset_minutes));
  if (offset_minutes == 0) return utc;
  // The sign is printed separately, so hours and minutes are taken from the absolute value; -210
  // gives `-`, 210 / 60 = 3 and 210 % 60 = 30, hence -03:30. Taking the sign from the offset and
  // not from the hours keeps it for -30, which gives -00:30.
  const int m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  // Dropping one character relies on the UTC text ending in a single Z.
  return utc.substr(0, utc.size() - 1) + fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
}

std::unique_ptr<Command> NewCmd() {
  auto cmd = std::make_unique<Command>("content", "Publish content to channels");
  flags::RegisterUniversal(*cmd);
  cmd->AddCommand(NewPublishCmd());
  cmd->AddCommand(NewQueueCmd());
  cmd->AddCommand(NewScheduleCmd());
  Help(cmd.get(), "Publish content and manage scheduled post delivery across configured channels.",
       {"zv content publish --channel discord --body \"Update\"", "zv content queue list", "zv content schedule daemon"});
  return cmd;
}

}  // namespace zv::contentcmd

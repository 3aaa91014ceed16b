// The observation commands: events, output and diagnose.
#include <charconv>
#include <fmt/format.h>

#include "base/io/writer.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "commands/orchestratecmd/internal.h"
#include "core/orchestrate/observe.h"
#include "core/orchestrate/runstore.h"

namespace zv::orchestratecmd {

namespace orch = orchestrate;
using cmdtree::Command;

namespace {

// Output bytes shared by all jobs of one diagnose bundle. With pages of 16384 bytes, four full
// pages use it up and a fifth job gets a note instead of output.
constexpr int64_t kBundleBudget = 65536;
constexpr int kBundleEvents = 1000;
constexpr int kOutputPage = 16384;

// An unsigned 64-bit flag value.
class Uint64Value : public cmdtree::FlagValue {
 public:
  // The target is borrowed, not owned, so whoever creates the flag must keep the integer alive as
  // long as the flag can be set, read or reset.
  explicit Uint64Value(uint64_t* target) : target_(target) {}
  Error Set(std::string_view text) override {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text has to be digits that fit in 64 bits: "12x" stops early, "-1" has no valid
    // start for an unsigned type, and a number that is too large sets ec. The target is written
    // only after this check, so a refused value leaves the old one in place.
    if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
      return Errorf("strconv.ParseUint: parsing {}: invalid syntax", json::Quote(text));
    }
    *target_ = v;
    return {};
  }
  std::string String() const override { return std::to_string(*target_); }
  std::string Type() const override { return "uint64"; }
  void Reset() override { *target_ = 0; }

 private:
  uint64_t* target_;
};

// Owns its kind and data, so it does not depend on anything the read callback held.
class ObservationView : public render::ViewModel {
 public:
  ObservationView(std::string kind, json::Value data) : kind_(std::move(kind)), data_(std::move(data)) {}
  Result<json::Value> ToJSON() const override { return render::WrapJSON(kind_, data_).ToValue(); }
  Error ToPlain(io::Writer& w) const override { return w.Write(IndentedJSON(data_)); }
  Error ToPretty(io::Writer& w, const term::Theme&) const override { return ToPlain(w); }

 private:
  std::string kind_;
  json::Value data_;
};

// Gathers the run record, its first events and the start of each job's output into one object.
// Only a failure to load the record ends the call; trouble with events or a single output is noted
// in errs and the rest of the bundle is still returned, since a partial bundle is still useful for
// diagnosis.
Result<json::Value> Diagnose(const std::string& home, const std::string& run_id) {
  auto rec = orch::Store{home}.Load(run_id);
  if (!rec.ok()) return rec.error();
  json::Value snapshot = RunView(*rec);
  json::Object errs;
  orch::EventRead events = orch::ReadEvents(home, run_id, 0, kBundleEvents);
  // The note replaces the underlying error text, and the page that came with the error still goes
  // into the bundle below.
  if (events.Err) errs.Set("events", "Event journal unavailable or corrupt; inspect local state.");
  json::Object outputs;
  int64_t budget = kBundleBudget;
  // The loop walks the array inside snapshot, so snapshot may be moved into the result only after
  // it. It also relies on each run view having a "jobs" array, as the pointer is used without a
  // check.
  for (const auto& j : snapshot.Get("jobs")->as_array()) {
    std::string id = j.GetString("job_id");
    // The loop goes on instead of stopping, so that each remaining job gets its own note. The test
    // includes negative values because a page may run past its requested size to keep a value
    // whole.
    if (budget <= 0) {
      errs.Set(id, "Bundle output budget exhausted; use output for this job.");
      continue;
    }
    // Asks for no more than what is left: with 10000 bytes of budget the page limit is 10000, not
    // 16384. Reading starts at offset 0, so a long output shows its beginning.
    auto page = orch::ReadOutput(home, run_id, id, 0,
                                 static_cast<int>(std::min<int64_t>(budget, kOutputPage)));
    if (!page.ok()) {
      errs.Set(id, "Output unavailable; inspect job lifecycle.");
      continue;
    }
    // Charges the bytes returned, not the bytes requested, so jobs with short output leave more
    // room for those after them.
    budget -= static_cast<int64_t>(page->Output.size());
    outputs.Set(id, page->ToJSON());
  }
  json::Object o;
  o.Append("snapshot", std::move(snapshot));
  o.Append("events", events.Page.ToJSON());
  o.Append("outputs", json::Value(std::move(outputs)));
  // The key is present only when something could not be read, so its absence means that no step
  // recorded a problem.
  if (!errs.empty()) o.Append("observation_errors", json::Value(std::move(errs)));
  o.Append("snapshot_source", "persisted");
  o.Append("notice",
           "Historical evidence; use status for live process identity. Invocation files and "
           "environment are excluded. Pagination flags disclose omitted data.");
  return json::Value(std::move(o));
}

}  // namespace

// Shared frame of the observation commands: it builds the renderer, resolves the home, calls read
// once and renders what it returns. The renderer comes first because failures of the later steps
// are reported through it, with exit code 1. Since read runs before this function returns,
// callbacks may capture the caller's locals by reference.
Error RenderObservation(Command& c, const std::string& kind, const ObservationRead& read) {
  flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
  auto r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
  auto home = ResolveZVHome();
  if (!home.ok()) return render::EmitError(r.get(), uf.JSON, CommandError(1, home.error()));
  auto data = read(*home);
  if (!data.ok()) return render::EmitError(r.get(), uf.JSON, CommandError(1, data.error()));
  return r->Render(ObservationView(kind, std::move(*data)));
}

void AddObservationCommands(Command& group) {
  auto events = std::make_unique<Command>("events <run-id>", "Read a bounded page of durable run events");
  events->Args = cmdtree::ExactArgs(1);
  // The flag writes through a raw pointer while the Run closure holds a shared owner. That copy
  // keeps the integer alive after this function returns, so it must stay in the capture list.
  auto after = std::make_shared<uint64_t>(0);
  events->Flags().Var(std::make_unique<Uint64Value>(after.get()), "after", "",
                      "Return events after this sequence cursor");
  events->Flags().Int("limit", "", 100, "Maximum events in this page (1-1000)");
  events->Run = [after](Command& c, const std::vector<std::string>& args) -> Error {
    return RenderObservation(c, "orchestrate.events", [&](const std::string& home) -> Result<json::Value> {
      // The range is checked inside the callback so that a bad limit is reported like any other
      // read failure, as JSON when --json is set.
      int limit = c.Flags().GetInt("limit").value_or(100);
      if (limit < 1 || limit > 1000) return Error::New("limit must be between 1 and 1000");
      orch::EventRead r = orch::ReadEvents(home, args[0], *after, limit);
      // Here an error discards the page, whereas Diagnose keeps it and adds a note.
      if (r.Err) return r.Err;
      return r.Page.ToJSON();
    });
  };
  help::HelpSpec es;
  es.Details = "Replay persisted observations without executing jobs. Missing or truncated "
               "observations are not proof of progress.";
  es.Examples = {"zv orchestrate events <run-id> --after 0 --json",
                 "zv orchestrate events <run-id> --after 100 --limit 50"};
  es.Effects = "Read-only; does not launch or signal processes.";
  ConfigureCommand(*events, std::move(es));
  group.AddCommand(std::move(events));

  auto output = std::make_unique<Command>("output <run-id> <job-id>",
                                          "Read bounded redacted job output by byte offset");
  output->Args = cmdtree::ExactArgs(2);
  output->Flags().Int64("offset", "", 0, "Start at this byte offset");
  output->Flags().Int("limit", "", 16384,
                      "Target bytes in this page (1-65536); a page may end early or run over by "
                      "one released value to keep it whole, so follow next_offset rather than "
                      "assume this exact size");
  output->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    return RenderObservation(c, "orchestrate.output", [&](const std::string& home) -> Result<json::Value> {
      int limit = c.Flags().GetInt("limit").value_or(16384);
      if (limit < 1 || limit > 65536) return Error::New("limit must be between 1 and 65536");
      // Only the limit is checked here; the offset is handed to ReadOutput as given.
      int64_t offset = c.Flags().GetInt64("offset").value_or(0);
      auto page = orch::ReadOutput(home, args[0], args[1], offset, limit);
      if (!page.ok()) return page.error();
      return page->ToJSON();
    });
  };
  help::HelpSpec os;
  os.Details =
      "Read captured output without opening private invocation files. Capture is bounded and "
      "reports truncation. --limit is a raw-byte target, not a hard cap: a page ends early or "
      "runs past it by one released value plus its marker to keep the value whole; follow "
      "next_offset for the next page.";
  os.Examples = {"zv orchestrate output <run-id> <job-id> --json",
                 "zv orchestrate output <run-id> <job-id> --offset 16384 --limit 4096"};
  os.Effects = "Read-only; does not launch or signal processes.";
  ConfigureCommand(*output, std::move(os));
  group.AddCommand(std::move(output));

  auto diagnose = std::make_unique<Command>("diagnose <run-id>",
                                            "Export a bounded observation bundle for diagnosis");
  diagnose->Args = cmdtree::ExactArgs(1);
  diagnose->Run = [](Command& c, const std::vector<std::string>& args) -> Error {
    // The command takes no paging flags: the sizes are fixed by the constants at the top, and a
    // reader who needs more has to use events or output.
    return RenderObservation(c, "orchestrate.diagnose", [&](const std::string& home) {
      return Diagnose(home, args[0]);
    });
  };
  help::HelpSpec ds;
  ds.Details = "Emit redacted observations and artifact/tool events for offline review. This "
               "replays evidence, not model execution, and never includes graph argv or "
               "environment.";
  ds.Examples = {"zv orchestrate diagnose <run-id> --json",
                 "zv orchestrate diagnose <run-id> --json > diagnostic.json"};
  ds.Effects = "Read-only. Redirect output to save a diagnostic bundle.";
  ConfigureCommand(*diagnose, std::move(ds));
  group.AddCommand(std::move(diagnose));
}

}  // namespace zv::orchestratecmd

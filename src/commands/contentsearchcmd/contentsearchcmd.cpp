/*
 * Builds the `zv content-search` commands from a table and runs their actions on one project's
 * search shard. An action opens a Session, makes its call on the access service, and prints the
 * outcome through a single generic view model. The session ties together the operational store,
 * the shard manager and the access service, which depend on each other and so need a fixed order
 * of opening and closing. Enable and rebuild refuse to run without --yes before anything is
 * opened, while delete without it prints a plan and ends with its own exit code.
 */
#include "commands/contentsearchcmd/contentsearchcmd.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/render/renderer.h"
#include "state/contentaccess/contentaccess.h"
#include "state/contentstore/contentstore.h"
#include "platform/env/env.h"
#include "state/operationalstore/store.h"

namespace zv::contentsearchcmd {
namespace {

using cmdtree::Command;

// One view model serves all the actions: the caller supplies the envelope kind, the JSON data and
// a ready line of text. The data and the line are built separately, so a field added to one does
// not appear in the other.
class ResultVM : public render::ViewModel {
 public:
  ResultVM(std::string kind, json::Value data, std::string plain)
      : kind_(std::move(kind)), data_(std::move(data)), plain_(std::move(plain)) {}
  Result<json::Value> ToJSON() const override { return render::WrapJSON(kind_, data_).ToValue(); }
  Error ToPlain(io::Writer& out) const override { return out.Write(plain_ + "\n"); }
  // Pretty output is the plain line again, so the theme has no effect on these commands.
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return ToPlain(out); }

 private:
  std::string kind_;
  json::Value data_;
  std::string plain_;
};

// Shares its name with the `render` namespace. That works because a name before `::` is looked up
// among namespaces and types, not functions, so `render::NewFromEnv` still finds the namespace.
Error render(Command& c, const ResultVM& vm) {
  flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
  auto r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
  return r->Render(vm);
}

// Code 3 is used by RunDelete for a preview, whose plan has already been printed; the error box is
// suppressed for that code only.
Error Fail(int code, Error err) {
  Error e = err.WithExitCode(code);
  return code == 3 ? e.WithSuppressBox() : e;
}

// What one action needs, closed in reverse order of opening: the manager
// first, then the operational store its owner lookup reads.
struct Session {
  // The members are declared in the order they are opened, each later one using an earlier one.
  std::unique_ptr<operationalstore::Service> store;
  std::unique_ptr<contentstore::Manager> manager;
  std::unique_ptr<contentaccess::Service> access;
  // Borrowed from the caller and needed again by the destructor to close the store, so the context
  // must outlive the session.
  const ctx::Context* ctx = nullptr;
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Needed to return a Session inside a Result. The moved-from object is left with null pointers,
  // so its destructor closes nothing.
  Session(Session&&) = default;
  ~Session() {
    // The access service holds a raw pointer to the manager and readers of the store, so it has to
    // go before either is closed. Errors from the two Close calls are dropped, as a destructor has
    // no way to return them.
    access.reset();
    if (manager) (void)manager->Close();
    if (store) (void)store->Close(*ctx);
  }
};

// Formerly openAuthorizedService.
Result<Session> OpenAuthorizedService(const ctx::Context& ctx) {
  const std::string home = env::Trimmed(env::kProductHomeVar);
  Session s;
  // Set before the store is taken over, so the destructor has a context to close with on each
  // early return below.
  s.ctx = &ctx;
  operationalstore::OpenResult o =
      operationalstore::OpenRead(ctx, home, std::chrono::nanoseconds(0));
  // The service is moved in before its health is looked at. If the checks below fail, the
  // session's destructor still closes whatever was opened.
  s.store = std::move(o.service);
  // Health is tested ahead of the error so that the message names the state of the store, with the
  // underlying error wrapped inside when there is one. A store that reports ready can still carry
  // an error, which the next check returns as it is.
  if (o.health != operationalstore::Health::kReady) {
    std::string msg = fmt::format("operational store health {}",
                                  strutil::Quote(operationalstore::HealthText(o.health)));
    return o.err ? Error::Wrapping(std::move(msg), {o.err}) : Error::New(std::move(msg));
  }
  if (o.err) return o.err;
  ZV_ASSIGN_OR_RETURN(s.manager, contentstore::Manager::New(home, 0));
  // The raw manager pointer stays valid when the session is moved out, because the manager lives
  // on the heap and only its unique_ptr changes place.
  ZV_ASSIGN_OR_RETURN(s.access, contentaccess::Service::New(
                                    s.manager.get(), contentaccess::NewOwnerLookup(s.store->Readers())));
  return s;
}

Result<std::string> Project(Command& c) { return c.Flags().GetString("project"); }

// Shared by status, enable and rebuild, whose calls each return a contentstore::Status; they
// differ only in envelope kind and text line.
Error StatusReply(Command& c, const std::string& kind, const contentstore::Status& st,
                  std::string plain) {
  return render(c, ResultVM(kind, st.ToJSON(), std::move(plain)));
}

Error RunStatus(Command& c) {
  ZV_ASSIGN_OR_RETURN(std::string pid, Project(c));
  auto s = OpenAuthorizedService(c.Context());
  if (!s.ok()) return Fail(1, s.error());
  // Status and error come back as a pair, so the error has to be checked before the status is
  // used. Enable and rebuild follow the same pattern.
  auto [st, err] = s->access->Status(c.Context(), pid);
  if (err) return Fail(1, err);
  return StatusReply(c, "content_search.status", st,
                     fmt::format("lifecycle={} health={} docs={}",
                                 contentstore::LifecycleText(st.lifecycle),
                                 contentstore::HealthText(st.health), st.DocumentCount));
}

Error RunEnable(Command& c) {
  // Checked before the project flag is read or a store opened, so a refusal leaves no trace on
  // disk.
  if (!flags::FromCmd(c).Normalize().Yes)
    return Fail(2, Error::New("refusing enable without --yes (accepts plaintext-at-rest disclosure)"));
  ZV_ASSIGN_OR_RETURN(std::string pid, Project(c));
  auto s = OpenAuthorizedService(c.Context());
  if (!s.ok()) return Fail(1, s.error());
  auto [st, err] = s->access->Enable(c.Context(), pid);
  if (err) return Fail(1, err);
  // The disclosure text is part of the plain reply, so the user who accepted it with --yes also
  // sees it.
  return StatusReply(c, "content_search.enable", st, "enabled: " + st.Disclosure);
}

Error RunDisable(Command& c) {
  ZV_ASSIGN_OR_RETURN(std::string pid, Project(c));
  auto s = OpenAuthorizedService(c.Context());
  if (!s.ok()) return Fail(1, s.error());
  // Disable returns only an error and no status, so the JSON reply is put together here by hand.
  // It asks for no --yes, unlike enable and rebuild.
  if (Error e = s->access->Disable(c.Context(), pid)) return Fail(1, e);
  json::Object data;
  data.Set("lifecycle", "disabled");
  data.Set("projectId", pid);
  return render(c, ResultVM("content_search.disable", json::Value(std::move(data)), "disabled"));
}

Error RunSearch(Command& c) {
  ZV_ASSIGN_OR_RETURN(std::string pid, Project(c));
  ZV_ASSIGN_OR_RETURN(std::string query, c.Flags().GetString("query"));
  ZV_ASSIGN_OR_RETURN(int limit, c.Flags().GetInt("limit"));
  auto s = OpenAuthorizedService(c.Context());
  if (!s.ok()) return Fail(1, s.error());
  // The service accepts a list of projects; this command passes exactly one.
  auto page = s->access->Search(c.Context(), {pid}, query, limit, "");
  if (!page.ok()) return Fail(1, page.error());
  // The text line gives only the number of hits on the returned page, so three hits print
  // `hits=3`. The hits themselves are in the JSON form.
  return render(c, ResultVM("content_search.search", page->ToJSON(),
                            fmt::format("hits={}", page->Hits.size())));
}

// A plan is made on each run, with or without --yes. With it the plan is applied at once; without
// it the plan is printed and the command ends with 3.
Error RunDelete(Command& c) {
  ZV_ASSIGN_OR_RETURN(std::string pid, Project(c));
  auto s = OpenAuthorizedService(c.Context());
  if (!s.ok()) return Fail(1, s.error());
  auto plan = s->access->PlanDelete(c.Context(), pid);
  if (!plan.ok()) return Fail(1, plan.error());
  if (flags::FromCmd(c).Normalize().Yes) {
    // The plan id comes from the plan made a moment ago in this same run, not from an earlier
    // preview the user may have read.
    if (Error e = s->access->ApplyDelete(c.Context(), pid, plan->PlanID)) return Fail(1, e);
    json::Object data;
    // "deleted" is the string "true": readers of this envelope compare text.
    data.Set("deleted", "true");
    data.Set("projectId", pid);
    return render(c, ResultVM("content_search.delete", json::Value(std::move(data)), "deleted"));
  }
  if (Error e = render(c, ResultVM("content_search.delete_plan", plan->ToJSON(),
                                   "preview only; re-run with --yes to apply")))
    return Fail(1, e);
  // Returning an error after a printed plan lets a script tell a preview (3) from a finished
  // delete (0).
  return Fail(3, Error::New("preview only; re-run with --yes to apply delete"));
}

Error RunRebuild(Command& c) {
  // As in RunEnable, the refusal comes before any store is opened.
  if (!flags::FromCmd(c).Normalize().Yes)
    return Fail(2, Error::New("refusing rebuild without --yes"));
  ZV_ASSIGN_OR_RETURN(std::string pid, Project(c));
  auto s = OpenAuthorizedService(c.Context());
  if (!s.ok()) return Fail(1, s.error());
  auto [st, err] = s->access->Rebuild(c.Context(), pid);
  if (err) return Fail(1, err);
  return StatusReply(c, "content_search.rebuild", st, "rebuilt");
}

// One row of the command table in NewCmd. The rows are brace-initialised by position, so the order
// of these fields must match the order used there.
struct Sub {
  const char* name;
  const char* short_text;
  const char* details;
  std::vector<std::string> examples;
  const char* effects;
  Error (*run)(Command&);
};

std::unique_ptr<Command> NewSub(const Sub& s) {
  auto cmd = std::make_unique<Command>(s.name, s.short_text);
  cmd->Args = cmdtree::NoArgs();
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  flags::RegisterUniversal(*cmd);
  cmd->Flags().String("project", "", "", "canonical project UUID");
  (void)cmd->MarkFlagRequired("project");
  // The function pointer is copied out so that the lambda does not hold a reference to `s`, which
  // lives in a local array of NewCmd and is gone by the time the command runs.
  auto run = s.run;
  cmd->Run = [run](Command& c, const std::vector<std::string>&) { return run(c); };
  help::HelpSpec spec;
  spec.Details = s.details;
  spec.Examples = s.examples;
  spec.Effects = s.effects;
  // Wrapping the name in a string_view compares the characters; a plain == on two const char
  // pointers would compare addresses.
  if (std::string_view(s.name) == "delete") {
    spec.Output =
        "With --json, a preview prints one content_search.delete_plan envelope and an applied "
        "delete prints one content_search.delete envelope.";
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "success"},
        {1, "command failure"},
        {2, "invalid flags or arguments"},
        {3, "preview only \u2014 the plan was printed and nothing was deleted; re-run with --yes "
            "to apply"},
    };
  }
  // RunSearch is the only action that reads --query and --limit, so they are declared for this row
  // alone.
  if (std::string_view(s.name) == "search") {
    cmd->Flags().String("query", "", "", "search tokens");
    (void)cmd->MarkFlagRequired("query");
    cmd->Flags().Int("limit", "", 20, "max hits");
  }
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace

std::unique_ptr<Command> NewCmd() {
  auto cmd = std::make_unique<Command>("content-search",
                                       "Opt-in local project content search (plaintext shards)");
  cmd->SilenceUsage = true;
  cmd->SilenceErrors = true;
  flags::RegisterUniversal(*cmd);
  // A new action needs a row here and a Run function; NewSub adds the common flags, with --project
  // required. Only the extras for `delete` and `search` are matched by name, so renaming either
  // row means changing NewSub as well.
  const Sub subs[] = {
      {"status", "Show opt-in content-search status for one project",
       "Shows whether a project has an opted-in local content-search shard and its redacted "
       "health.",
       {"zv content-search status --project <uuid>",
        "zv content-search status --project <uuid> --json"},
       "Read-only. Checks project shard status.", RunStatus},
      {"enable", "Opt a project into local plaintext content search",
       "Creates one FTS5 shard for a project after the owner accepts plaintext-at-rest "
       "disclosure.",
       {"zv content-search enable --project <uuid> --yes",
        "zv content-search enable --project <uuid> --yes --json"},
       "Creates ZOLVANE_HOME/operational/content/<project-id>.db and sidecars.", RunEnable},
      {"disable", "Stop indexing/search without deleting the shard",
       "Stops indexing and search for one project while leaving shard files on disk.",
       {"zv content-search disable --project <uuid>",
        "zv content-search disable --project <uuid> --json"},
       "Updates the lifecycle marker in operational store.", RunDisable},
      {"search", "Run a bounded FTS query against one opted-in project",
       "Runs a parsed, budgeted FTS5 MATCH against one opted-in project shard.",
       {"zv content-search search --project <uuid> --query 'token'",
        "zv content-search search --project <uuid> --query 'token' --json"},
       "Read-only against the project shard.", RunSearch},
      {"delete", "Preview and remove one project content shard",
       "Previews shard bytes/docs, then with --yes removes that project's content DB/WAL/SHM "
       "files.",
       {"zv content-search delete --project <uuid>",
        "zv content-search delete --project <uuid> --yes"},
       "Without --yes, prints the delete plan and changes nothing. With --yes, deletes project "
       "content shard files under operational/content/.",
       RunDelete},
      {"rebuild", "Delete and recreate one project content shard",
       "Removes one project shard and recreates an empty enabled shard.",
       {"zv content-search rebuild --project <uuid> --yes",
        "zv content-search rebuild --project <uuid> --yes --json"},
       "Deletes and recreates project shard database files.", RunRebuild},
  };
  for (const Sub& s : subs) cmd->AddCommand(NewSub(s));
  help::HelpSpec spec;
  spec.Details =
      "Manages opt-in per-project FTS5 content search shards under "
      "ZOLVANE_HOME/operational/content/. Searchable text is plaintext at rest.";
  spec.Examples = {"zv content-search status --project <uuid>",
                   "zv content-search search --project <uuid> --query 'token'",
                   "zv content-search enable --project <uuid> --yes"};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  return cmd;
}

}  // namespace zv::contentsearchcmd

/*
 * Builds the commands that link, unlink and report the Vendra account link, and turns their
 * results into plain text or JSON. Both link and unlink go through OpenLinker, which gathers home,
 * issuer, vault and HTTP function into a linker, then hand its result to a view model that the
 * run's renderer prints. The status subcommand skips that path and reads only the record under the
 * home. Dependencies come in as a VendraLinkDeps value that each handler copies, so a caller can
 * swap the vault, browser or HTTP exchange. Command objects outlive the functions that build them,
 * so handlers must own whatever they use later.
 */
#include "commands/skillscmd/link_cmd.h"

#include <fmt/format.h>

#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/skillscmd/children.h"
#include "commands/skillscmd/release_api.h"
#include "commands/skillscmd/vendra_ref.h"
#include "kits/skilltransition/skilltransition.h"
#include "secrets/secrets/home.h"

namespace zv::skillscmd {
namespace {

using cmdtree::Command;


// The link vault over an opened secrets store; keeps the store alive.
class StoreLinkVault : public vendrasource::Vault {
 public:
  // The pointer is taken from opened_ and not from the parameter, which has already been moved
  // from when vault_ is initialised.
  explicit StoreLinkVault(skilltransition::VendraStore opened)
      : opened_(std::move(opened)), vault_(opened_.store.get()) {}
  Error Delete(const ctx::Context& ctx, const std::string& name) override {
    return vault_.Delete(ctx, name);
  }
  Result<std::string> Get(const ctx::Context& ctx, const std::string& name) override {
    return vault_.Get(ctx, name);
  }
  Error Set(const ctx::Context& ctx, const std::string& name, std::string_view value) override {
    return vault_.Set(ctx, name, value);
  }

 private:
  // Must stay declared before vault_: members are initialised in declaration order, and vault_ is
  // built from the pointer held in opened_. Destruction runs the other way, so the store also
  // outlives the vault that points into it.
  skilltransition::VendraStore opened_;
  vendrasource::StoreVault vault_;
};

// Shared by link and link status, so both commands emit the same "skills.link.status" envelope and
// the same text. Pretty output ignores the theme and falls back to the plain form.
class LinkStatusVM : public render::ViewModel {
 public:
  explicit LinkStatusVM(vendrasource::LinkStatus st) : st_(std::move(st)) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("skills.link.status", st_.JSON()).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(LinkStatusPlain(st_)); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return ToPlain(out); }

 private:
  vendrasource::LinkStatus st_;
};

// JSON carries the result fields as they are, while the plain form words them through UnlinkPlain.
// Pretty output equals plain here too.
class UnlinkVM : public render::ViewModel {
 public:
  explicit UnlinkVM(vendrasource::UnlinkResult r) : r_(r) {}
  Result<json::Value> ToJSON() const override {
    return render::WrapJSON("skills.unlink", r_.JSON()).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(UnlinkPlain(r_)); }
  Error ToPretty(io::Writer& out, const term::Theme&) const override { return ToPlain(out); }

 private:
  vendrasource::UnlinkResult r_;
};

// The account link for a run: the home, the issuer (a bad
// ZOLVANE_OAUTH_ISSUER is a refusal of the input, exit 2, before anything is
// opened), then the vault.
// Formerly `linker`.
Result<std::shared_ptr<vendrasource::Linker>> OpenLinker(VendraRun& run, const VendraLinkDeps& deps) {
  ZV_ASSIGN_OR_RETURN(std::string home, secrets::ZolvaneHome());
  auto issuer = vendrasource::ResolveIssuer("");
  if (!issuer.ok()) return skilltransition::ValidationError(issuer.error());
  // Calling an empty std::function would throw, so a missing vault opener becomes an ordinary
  // error that the unlink handler can still examine.
  if (!deps.vault) return Error::New("vendra link: no secrets store is configured");
  // Either flag alone turns prompting off: with --json and no --no-interactive setting this is
  // already false. Prompts that are allowed go to standard error, which keeps them out of the
  // rendered result.
  const bool allowPrompt = !run.uFlags.JSON && !run.uFlags.NoInteractive;
  ZV_ASSIGN_OR_RETURN(std::shared_ptr<vendrasource::Vault> vault,
                      deps.vault(run.cmd->ErrOrStderr(), allowPrompt));
  vendrasource::LinkConfig cfg;
  cfg.Home = std::move(home);
  cfg.Issuer = std::move(issuer).value();
  cfg.Vault = std::move(vault);
  cfg.HTTP = deps.http;
  return vendrasource::NewLinker(std::move(cfg));
}

std::string LinkEffects() {
  return fmt::format(
      "Opens the {0} sign-in page in the default browser (the URL is also printed on standard "
      "error) and waits on "
      "a loopback port of 127.0.0.1 for the approval. Stores the credential as VENDRA_LINK in the "
      "secrets store and "
      "the non-secret record state/vendra-link.json under ZOLVANE_HOME; replaces an existing or "
      "revoked link and "
      "revokes the replaced one. Keeps VENDRA_TOKEN, which is used again after `zv skills unlink`.",
      skilltransition::AccountServiceName());
}

// Takes no VendraLinkDeps because the handler needs neither vault nor browser.
std::unique_ptr<Command> NewVendraLinkStatusCmd() {
  auto cmd = std::make_unique<Command>(
      "status",
      fmt::format("Show whether Vendra is linked to an {} account", skilltransition::AccountServiceName()));
  cmd->Args = cmdtree::NoArgs();
  help::HelpSpec spec;
  spec.Details =
      "Reports linked, not_linked or revoked, with the account, scope and times, and the command "
      "that moves a "
      "revoked or missing link on.";
  spec.Examples = {"zv skills link status", "zv skills link status --json"};
  spec.Effects =
      "Read-only: reads ZOLVANE_HOME/state/vendra-link.json. Never opens the secrets store or the "
      "network and never "
      "prompts.";
  spec.ExitCodes = std::vector<help::ExitCode>{
      {0, "reported"}, {1, "the link record is unreadable"}, {2, "invalid flags"}};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  flags::RegisterUniversal(*cmd);
  cmd->Run = [](Command& c, const std::vector<std::string>&) -> Error {
    VendraRun run = NewVendraRun(c);
    c.SilenceUsage = true;
    // Reads the record directly instead of calling OpenLinker, which would resolve the issuer and
    // open the vault. That keeps the read-only promise in the help text, and a bad
    // ZOLVANE_OAUTH_ISSUER cannot make this command fail.
    auto home = secrets::ZolvaneHome();
    if (!home.ok()) return run.Fail(home.error());
    auto st = vendrasource::ReadStatus(*home);
    if (!st.ok()) return run.Fail(st.error());
    return run.rdr->Render(LinkStatusVM(std::move(st).value()));
  };
  return cmd;
}

}  // namespace

std::string LinkStatusPlain(const vendrasource::LinkStatus& st) {
  // Values taken from the record go through NeutralizeLine before they reach the terminal; a newly
  // printed field should do the same. The time line is left out when empty, so a linked status
  // without LinkedAt prints two lines instead of three.
  if (st.State == vendrasource::kLinkLinked) {
    std::string out = fmt::format("Vendra is linked to {} account {} ({})\n", skilltransition::AccountServiceName(),
                                  skilltransition::NeutralizeLine(st.Subject),
                                  skilltransition::NeutralizeLine(st.Issuer));
    out += fmt::format("  scope: {}\n", skilltransition::NeutralizeLine(st.Scope));
    if (!st.LinkedAt.empty())
      out += fmt::format("  linked at {}\n", skilltransition::NeutralizeLine(st.LinkedAt));
    return out;
  }
  // A revoked link gets its own text because VENDRA_TOKEN is not used while it exists; the user
  // has to link again or unlink.
  if (st.State == vendrasource::kLinkRevoked)
    return fmt::format(
        "The Vendra link to {} account {} is revoked ({})\n  run `zv skills link` to link again, "
        "or `zv skills "
        "unlink` to use VENDRA_TOKEN instead\n",
        skilltransition::AccountServiceName(), skilltransition::NeutralizeLine(st.Subject),
        skilltransition::NeutralizeLine(st.Reason));
  // Reached for every state other than linked and revoked, so a state added later would be
  // reported as not linked until it gets its own branch.
  return fmt::format(
      "Vendra is not linked to an {} account; VENDRA_TOKEN is used when set\n  run `zv skills "
      "link` "
      "to link it\n",
      skilltransition::AccountServiceName());
}

std::string UnlinkPlain(const vendrasource::UnlinkResult& r) {
  // Removed is tested first, since Revoked only matters once something was removed. The pair gives
  // three outcomes: nothing removed, removed and revoked, or removed without a confirmed
  // revocation.
  if (!r.Removed) return "Vendra was not linked; nothing to remove\n";
  if (r.Revoked)
    return fmt::format(
        "Vendra unlinked and the grant revoked at {}; VENDRA_TOKEN is used when set\n",
        skilltransition::AccountServiceName());
  // An unconfirmed revocation is worded as advice, not raised as an error: the handler renders
  // this result like any other.
  return fmt::format(
      "Vendra unlinked locally; {} did not confirm the revocation, so remove Zolvane CLI under "
      "Connected apps there "
      "if it is still listed\n",
      skilltransition::AccountServiceName());
}

// Leaves deps.http unset, so the link service uses its own client.
VendraLinkDeps DefaultVendraLinkDeps() {
  VendraLinkDeps deps;
  deps.vault = [](io::Writer& prompts,
                  bool allowPrompt) -> Result<std::shared_ptr<vendrasource::Vault>> {
    ZV_ASSIGN_OR_RETURN(skilltransition::VendraStore opened,
                        skilltransition::VendraSecretsStore(prompts, allowPrompt, std::string(skilltransition::kPurposeLink)));
    // Ownership of the opened store moves into the returned vault, so the store stays open for as
    // long as the linker holds that vault.
    return std::shared_ptr<vendrasource::Vault>(
        std::make_shared<StoreLinkVault>(std::move(opened)));
  };
  deps.browser = [](const std::string& url) { return vendrasource::OpenBrowser(url); };
  return deps;
}

std::unique_ptr<Command> NewVendraLinkCmdWith(VendraLinkDeps deps) {
  auto cmd = std::make_unique<Command>(
      "link [--no-browser] [--timeout <duration>]",
      fmt::format("Link Vendra to your {} account", skilltransition::AccountServiceName()));
  cmd->Args = cmdtree::NoArgs();
  help::HelpSpec spec;
  spec.Details = fmt::format(
      "Signs in to {0} with OAuth (authorization code with PKCE) and stores a Vendra credential "
      "scoped to the API "
      "of {1}. While a link exists every request to {1} uses it and refreshes it, and VENDRA_TOKEN "
      "is used only "
      "when no link exists; a revoked link fails with a re-link message instead of falling back. "
      "Vendra must also "
      "be linked to the same {0} account on the Vendra side. ZOLVANE_OAUTH_ISSUER selects another "
      "deployment of "
      "{0}.",
      skilltransition::AccountServiceName(), vendrasource::DefaultHost());
  spec.Examples = {"zv skills link", "zv skills link --no-browser", "zv skills link status --json",
                   "zv skills unlink"};
  spec.Effects = LinkEffects();
  spec.ExitCodes =
      std::vector<help::ExitCode>{{0, "linked"},
                                  {1, fmt::format("command failure: approval declined or timed "
                                                  "out, {} unreachable or refused, or the secrets "
                                                  "store unavailable",
                                                  skilltransition::AccountServiceName())},
                                  {2, "invalid flags or ZOLVANE_OAUTH_ISSUER"}};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  // The flag is written through this address when arguments are parsed, after this function has
  // returned, so a local bool would dangle. The handler's copy of the shared pointer keeps the
  // storage alive with the command.
  auto noBrowser = std::make_shared<bool>(false);
  cmd->Flags().BoolVar(noBrowser.get(), "no-browser", "", false,
                       "print the sign-in URL without opening a browser");
  cmd->Flags().Duration("timeout", "", vendrasource::kDefaultLinkTimeout,
                        "how long to wait for the approval");
  flags::RegisterUniversal(*cmd);
  cmd->AddCommand(NewVendraLinkStatusCmd());
  cmd->Run = [deps, noBrowser](Command& c, const std::vector<std::string>&) -> Error {
    VendraRun run = NewVendraRun(c);
    c.SilenceUsage = true;
    auto timeout = c.Flags().GetDuration("timeout");
    if (!timeout.ok()) return run.Fail(skilltransition::ValidationError(timeout.error()));
    // Checked before OpenLinker, so a bad value is refused before any store is opened. For example
    // -5s is refused, while 0 passes and is handed to the link service as it is.
    if (timeout->count() < 0)
      return run.Fail(skilltransition::ValidationErrorf("--timeout must not be negative"));
    auto l = OpenLinker(run, deps);
    if (!l.ok()) return run.Fail(l.error());
    vendrasource::LinkOptions opts;
    opts.Timeout = *timeout;
    const bool open = !*noBrowser;
    // Captures the command and the handler's deps by reference, which holds only while this
    // handler runs. The callback must not be kept beyond the Link call below.
    opts.OpenURL = [&c, &deps, open](const std::string& url) {
      io::Writer& err = c.ErrOrStderr();
      (void)err.Write(fmt::format("[i] Approve the Vendra link in your browser:\n    {}\n", url));
      // The URL is already on standard error at this point, so --no-browser can stop here and the
      // user can still open it by hand.
      if (!open) return;
      // A missing opener is treated like one that failed. Neither ends the sign-in: the warning
      // points back to the printed URL, and nothing is returned to Link.
      Error failed = deps.browser ? deps.browser(url) : Error::New("no browser opener");
      if (failed)
        (void)err.Write(fmt::format("[!] could not open a browser ({}); open the URL above\n",
                                    failed.Message()));
    };
    auto st = (*l)->Link(c.Context(), opts);
    if (!st.ok()) return run.Fail(st.error());
    return run.rdr->Render(LinkStatusVM(std::move(st).value()));
  };
  return cmd;
}

std::unique_ptr<Command> NewVendraUnlinkCmdWith(VendraLinkDeps deps) {
  auto cmd = std::make_unique<Command>(
      "unlink", fmt::format("Remove the Vendra link to your {} account", skilltransition::AccountServiceName()));
  cmd->Args = cmdtree::NoArgs();
  help::HelpSpec spec;
  spec.Details = fmt::format(
      "Deletes the linked credential and record and revokes the grant at {}; afterwards Vendra "
      "requests use "
      "VENDRA_TOKEN again when it is set. With no link it does nothing.",
      skilltransition::AccountServiceName());
  spec.Examples = {"zv skills unlink", "zv skills unlink --json"};
  spec.Effects = fmt::format(
      "Removes VENDRA_LINK from the secrets store and the link record, then revokes the refresh "
      "token at {}, best "
      "effort. Leaves VENDRA_TOKEN untouched.",
      skilltransition::AccountServiceName());
  spec.ExitCodes =
      std::vector<help::ExitCode>{{0, "unlinked, or nothing was linked"},
                                  {1, "the secrets store or the link record could not be changed"},
                                  {2, "invalid flags"}};
  help::ConfigureHelp(cmd.get(), std::move(spec));
  flags::RegisterUniversal(*cmd);
  cmd->Run = [deps](Command& c, const std::vector<std::string>&) -> Error {
    VendraRun run = NewVendraRun(c);
    c.SilenceUsage = true;
    auto l = OpenLinker(run, deps);
    if (!l.ok()) {
      // Without a vault there is no credential to remove: with no record
      // either, nothing was linked and there is nothing to do.
      auto home = secrets::ZolvaneHome();
      // Both arms need the same Result type, so a failed home lookup is carried as a failed status
      // and falls through to the error return below.
      auto st = home.ok() ? vendrasource::ReadStatus(*home)
                          : Result<vendrasource::LinkStatus>(home.error());
      if (st.ok() && st->State == vendrasource::kLinkNotLinked)
        return run.rdr->Render(UnlinkVM({}));
      // Reports the linker's own error, not one from reading the record, because that is what
      // stopped the unlink. A linked or revoked record, or one that cannot be read, ends here.
      return run.Fail(l.error());
    }
    auto r = (*l)->Unlink(c.Context());
    if (!r.ok()) return run.Fail(r.error());
    return run.rdr->Render(UnlinkVM(*r));
  };
  return cmd;
}

// The plain constructors only bind the default dependencies; behaviour belongs in the With
// variants, so that both entry points share it.
std::unique_ptr<Command> NewVendraLinkCmd() {
  return NewVendraLinkCmdWith(DefaultVendraLinkDeps());
}
std::unique_ptr<Command> NewVendraUnlinkCmd() {
  return NewVendraUnlinkCmdWith(DefaultVendraLinkDeps());
}

}  // namespace zv::skillscmd

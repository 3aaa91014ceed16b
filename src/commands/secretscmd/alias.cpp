// `secrets alias set|list|unset`: environment-variable names pointed at
// stored refs, kept in the aliases file of this device. The commands hold
// names only; no value is ever read.
#include <fmt/format.h>

#include <set>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "commands/secretscmd/frame.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/remediation.h"

namespace zv::secretscmd {

// Registers the flag that NewAliasStore reads back by name, so each leaf that opens the alias
// store has to call this while it is prepared. The set, list and unset leaves all do. The two
// places must agree on the flag's name.
void RegisterAliasesPathFlag(Command& cmd) {
  cmd.Flags().String("aliases-path", "", "", "Override the on-disk aliases path (test/dev only)").Hidden = true;
}

// Opens the alias store at the path the flag gives. Callers report a failure from here with a
// fixed exit code 5 instead of going through ExitCodeForAlias, because no alias has been looked at
// yet.
Result<secrets::AliasStore> NewAliasStore(Command& cmd) {
  auto path = cmd.Flags().GetString("aliases-path");
  if (!path.ok()) return Errorf("secrets: read --aliases-path flag: {}", path.error());
  return secrets::AliasStore::Open(*path);
}

// Sorts an alias error into the exit codes the help texts list: 2 for an invalid name, ref or file
// row, 3 for an alias that does not exist, and 5 for everything else, such as a file that cannot
// be written. A new error kind falls into 5 until it gets its own line here and in the ExitCodes
// of the leaves.
int ExitCodeForAlias(const Error& err) {
  if (errors::Is(err, secrets::ErrInvalidAlias())) return 2;
  if (errors::Is(err, secrets::ErrAliasNotFound())) return 3;
  return 5;
}

namespace {

// An alias together with a mark worked out for display. The mark comes from comparing with the
// secret store during this run, so it can change without the alias itself changing.
struct AliasRow {
  secrets::Alias alias;
  bool shadowed = false;
};

// Pairs each alias with its shadowed mark, keeping the order of the input. The shadowed names are
// gathered once into a set, so each row needs only a lookup by name.
std::vector<AliasRow> AliasRows(const ctx::Context& ctx, secrets::Store* store,
                                const std::vector<secrets::Alias>& aliases) {
  std::set<std::string> shadowed;
  // A null store means the secret store could not be opened. The set then stays empty and no row
  // is marked, so a missing mark does not prove that the alias is followed.
  if (store)
    for (const secrets::Alias& a : secrets::ShadowedAliases(ctx, *store, aliases)) shadowed.insert(a.Name);
  std::vector<AliasRow> rows;
  for (const secrets::Alias& a : aliases) rows.push_back(AliasRow{a, shadowed.count(a.Name) > 0});
  return rows;
}

// The one view behind set, list and unset. The action string picks the text form and is also
// reported in the JSON. For unset, a row's ref is the target just removed, not a live one; the
// previous target is filled in only by set.
class AliasVM : public render::ViewModel {
 public:
  AliasVM(std::string action, std::vector<AliasRow> rows, std::string previous)
      : action_(std::move(action)), rows_(std::move(rows)), previous_(std::move(previous)) {}

  Result<json::Value> ToJSON() const override {
    json::Array list;
    for (const AliasRow& r : rows_) {
      json::Object row{{"name", r.alias.Name},
                       {"ref", r.alias.Ref},
                       {"updatedAt", timefmt::FormatRFC3339NanoUTC(r.alias.UpdatedAt)}};
      // The key is written only when true, so a JSON reader must take its absence as not shadowed.
      if (r.shadowed) row.Set("shadowed", true);
      list.emplace_back(std::move(row));
    }
    json::Object d;
    d.Set("action", action_);
    d.Set("aliases", json::Value(std::move(list)));
    // Unlike the text form, JSON reports the previous target even when it equals the new one.
    // Setting NAME to KEY_1 when it already points at KEY_1 gives previous: KEY_1 here, but no
    // "(was ...)" in the text.
    if (!previous_.empty()) d.Set("previous", previous_);
    return render::WrapJSON("secrets.alias", json::Value(std::move(d))).ToValue();
  }
  Error ToPlain(io::Writer& out) const override { return out.Write(Lines(nullptr)); }
  Error ToPretty(io::Writer& out, const term::Theme& theme) const override { return out.Write(Lines(&theme)); }

 private:
  // Builds the text for both the plain and the pretty form; a null theme means plain. Refs are
  // escaped before printing because they are free text that could otherwise carry control
  // characters to the terminal.
  std::string Lines(const term::Theme* t) const {
    if (rows_.empty()) return "(no aliases; set one with `zv secrets alias set NAME REF`)\n";
    std::string out;
    for (const AliasRow& r : rows_) {
      std::string name = Styled(t, &term::Theme::Value, r.alias.Name);
      std::string target = secrets::EscapeDisplayText(r.alias.Ref);
      // The removed line is complete as it stands, so the loop skips the arrow, previous and
      // shadowed parts, which describe an alias that still exists.
      if (action_ == "unset") {
        out += fmt::format("removed {} (was {})\n", name, target);
        continue;
      }
      out += fmt::format("{} -> {}", name, target);
      // Compares the raw refs and escapes only for output. Moving CLAUDE_API_KEY from
      // CLAUDE_API_KEY_1 to CLAUDE_API_KEY_2 prints "CLAUDE_API_KEY -> CLAUDE_API_KEY_2 (was
      // CLAUDE_API_KEY_1)".
      if (!previous_.empty() && previous_ != r.alias.Ref)
        out += fmt::format(" (was {})", secrets::EscapeDisplayText(previous_));
      if (r.shadowed) out += " (shadowed: a stored secret has this name and wins; not followed)";
      out += "\n";
    }
    return out;
  }
  std::string action_;
  std::vector<AliasRow> rows_;
  std::string previous_;
};

// The two warnings of `set`: the target has no stored value yet, and the
// alias's own name is a stored secret, which wins over it.
void WarnAliasTargets(Command& cmd, secrets::Store* store, const std::string& name, const std::string& ref,
                      bool quiet) {
  // Both warnings depend on a lookup in the store, so without one nothing is claimed about either
  // name.
  if (quiet || !store) return;
  const ctx::Context& ctx = cmd.Context();
  auto target = store->Describe(ctx, ref);
  // Only a definite not-found warns. Any other lookup error leaves it unknown whether the secret
  // exists, so it passes silently.
  if (!target.ok() && errors::Is(target.error(), secrets::ErrRefNotFound())) {
    std::string shown = secrets::EscapeDisplayText(ref);
    (void)cmd.ErrOrStderr().Write(fmt::format(
        "warning: no secret named {} is stored yet; store it with `zv secrets set {}` or sync it in\n",
        strutil::Quote(shown), shown));
  }
  // Here a successful lookup is the case to warn about. The write results are discarded in both
  // warnings because the alias is already saved and a failed warning must not turn that into an
  // error.
  if (store->Describe(ctx, name).ok())
    (void)cmd.ErrOrStderr().Write(fmt::format(
        "warning: a secret named {} is stored, and a stored secret wins over an alias; this alias is not "
        "followed while it exists\n",
        strutil::Quote(secrets::EscapeDisplayText(name))));
}

// The exit code is taken from the original error, while the message adds the verb in front of it.
Error AliasFailure(const std::string& verb, const Error& err) {
  return CommandError(Errorf("secrets alias {}: {}", verb, err), ExitCodeForAlias(err));
}

// Saves the alias first, then opens the secret store only to warn and to mark the row. That order
// lets an alias be set while the store cannot be opened.
Error RunAliasSet(Command& cmd, const std::string& name, const std::string& target) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return Emit(*r, uf, AliasFailure("set", e)); };
  auto aliases = NewAliasStore(cmd);
  if (!aliases.ok()) return Emit(*r, uf, CommandError(Errorf("secrets alias set: {}", aliases.error()), 5));
  const ctx::Context& ctx = cmd.Context();
  auto previous = aliases->Set(ctx, name, target);
  if (!previous.ok()) return fail(previous.error());
  // The file is written; from here on nothing fails the command.
  auto store = NewStore(cmd);
  // Borrowed from the local store result, which must stay in scope until the rows are built. It is
  // null when opening failed, which WarnAliasTargets and AliasRows both accept.
  secrets::Store* s = store.ok() ? store->store.get() : nullptr;
  // Surrounding blanks are dropped before the lookup, so " KEY_1 " is checked as KEY_1 and blanks
  // alone cannot cause a not-stored warning.
  std::string stored_target(strutil::TrimSpace(target));
  WarnAliasTargets(cmd, s, name, stored_target, uf.Quiet);
  std::vector<AliasRow> rows;
  // The row is read back from the file, so the ref and update time shown are those on disk, not
  // the arguments as typed.
  if (auto loaded = secrets::LoadAliases(aliases->Path()); loaded.ok())
    for (const secrets::Alias& a : *loaded)
      if (a.Name == name) rows = AliasRows(ctx, s, {a});
  return r->Render(AliasVM("set", std::move(rows), *previous));
}

Error RunAliasList(Command& cmd) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto aliases = NewAliasStore(cmd);
  if (!aliases.ok()) return Emit(*r, uf, CommandError(Errorf("secrets alias list: {}", aliases.error()), 5));
  auto loaded = secrets::LoadAliases(aliases->Path());
  if (!loaded.ok()) return Emit(*r, uf, AliasFailure("list", loaded.error()));
  // Listing never asks for the recovery unlock: a store that cannot be
  // opened only means no row is marked shadowed.
  secrets::PassphraseCache cache(PassphrasePrompt(cmd));
  // Declared after the passphrase cache, so it is destroyed before it. The store's configuration
  // was given the cache's address, and the cache must outlive the store.
  std::unique_ptr<secrets::Store> store;
  // Errors from the configuration and from opening are both dropped. The pointer then stays null
  // and the list is still rendered, with exit code 0 if rendering succeeds.
  if (auto cfg = StoreConfig(cmd, &cache); cfg.ok())
    if (auto opened = secrets::Store::Open(*cfg); opened.ok()) store = std::move(*opened);
  return r->Render(AliasVM("list", AliasRows(cmd.Context(), store.get(), *loaded), ""));
}

Error RunAliasUnset(Command& cmd, const std::string& name) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto aliases = NewAliasStore(cmd);
  if (!aliases.ok()) return Emit(*r, uf, CommandError(Errorf("secrets alias unset: {}", aliases.error()), 5));
  auto removed = aliases->Unset(cmd.Context(), name);
  if (!removed.ok()) return Emit(*r, uf, AliasFailure("unset", removed.error()));
  // The alias is gone from the file, so its row is built from the name given and the target that
  // Unset returned. No secret store is opened here, hence the fixed false for shadowed.
  return r->Render(AliasVM("unset", {AliasRow{secrets::Alias{name, *removed, {}}, false}}, ""));
}

}  // namespace

// Builds the group. The leaves are added inside the prepare callback, and each has a prepare
// callback of its own for its help and flags, so that work waits until a command is prepared.
std::unique_ptr<Command> NewAliasCmd() {
  auto group = NewLeaf("alias", "Point an env var name at one of several stored secrets");
  group->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "An alias points an environment-variable name at the ref of a stored secret, so one logical key "
        "(CLAUDE_API_KEY) can follow whichever of several stored secrets you pick. `zv secrets resolve`, "
        "`zv secrets run --env VAR=REF` and the inject hook's ${secret:NAME} follow an alias only when no "
        "secret of that name is stored (a stored ref always wins), and only one hop: a target that is itself "
        "an alias or has no stored value is refused as a missing secret.\n\nAn alias grants nothing: grants, "
        "approvals and audit apply to the target ref, and the audit row records the alias as \"alias:<NAME>\". "
        "Switching an alias to a secret the agent holds no grant on files a request for that secret.\n\n"
        "Aliases hold names only, never a value. They live in ~/.zolvane/secrets/aliases.json on this device "
        "and are not synced.";
    spec.Examples = {
        "zv secrets alias set CLAUDE_API_KEY CLAUDE_API_KEY_1   # pick account 1",
        "zv secrets alias set CLAUDE_API_KEY CLAUDE_API_KEY_2   # switch to account 2",
        "zv secrets alias list --json",
        "zv secrets alias unset CLAUDE_API_KEY",
    };
    flags::RegisterUniversal(c);
    c.AddCommand([] {
      auto set = NewLeaf("set <NAME> <REF>", "Point NAME at a stored ref, replacing any earlier target");
      // The exact count is what makes a[0] and a[1] in the Run callback below valid to index.
      set->Args = cmdtree::ExactArgs(2);
      set->Run = [](Command& s, const std::vector<std::string>& a) { return RunAliasSet(s, a[0], a[1]); };
      set->SetPrepare([](Command& s) {
        help::HelpSpec h;
        h.Details =
            "NAME must be an environment-variable name (letters, digits and _, not starting with a digit). "
            "REF need not be stored yet: a missing ref is a warning, not a refusal, so an alias can be set up "
            "before a sync brings the value in; until then a release through the alias is refused as a "
            "missing secret. Grants are matched against REF.";
        h.Examples = {"zv secrets alias set CLAUDE_API_KEY CLAUDE_API_KEY_1   # pick account 1",
                      "zv secrets alias set CLAUDE_API_KEY CLAUDE_API_KEY_2   # switch to account 2"};
        h.Effects =
            "Writes ~/.zolvane/secrets/aliases.json and reads the secrets index to warn about a target with "
            "no stored value; never reads or writes a value.";
        h.ExitCodes = std::vector<help::ExitCode>{
            {0, "success"}, {2, "invalid NAME or REF"}, {5, "aliases file failure"}};
        flags::RegisterUniversal(s);
        RegisterAliasesPathFlag(s);
        RegisterBackendFlag(s);
        help::ConfigureHelp(&s, h);
      });
      return set;
    }());
    c.AddCommand([] {
      auto list = NewLeaf("list", "List aliases and the refs they point at");
      list->Args = cmdtree::NoArgs();
      list->Run = [](Command& s, const std::vector<std::string>&) { return RunAliasList(s); };
      list->SetPrepare([](Command& s) {
        help::HelpSpec h;
        h.Details =
            "Lists every alias on this device sorted by name, names only. An alias whose name is also a "
            "stored secret is marked shadowed (shadowed: true in --json), because the stored secret wins; a "
            "vault sync can bring such a secret in from another member, and `zv secrets sync` reports it as "
            "alias_shadowed.";
        h.Examples = {"zv secrets alias list", "zv secrets alias list --json"};
        h.Effects = "Read-only: reads the aliases file and the secrets index, never a value.";
        h.ExitCodes = std::vector<help::ExitCode>{
            {0, "success"},
            {2, "invalid flags or arguments, or an invalid row in the aliases file"},
            {5, "aliases file failure"}};
        flags::RegisterUniversal(s);
        RegisterAliasesPathFlag(s);
        // Needed because list opens the secret store to find shadowed names, though it does so
        // through StoreConfig directly, where set uses NewStore.
        RegisterBackendSelectFlags(s);
        help::ConfigureHelp(&s, h);
      });
      return list;
    }());
    c.AddCommand([] {
      auto unset = NewLeaf("unset <NAME>", "Remove an alias");
      unset->Args = cmdtree::ExactArgs(1);
      unset->Run = [](Command& s, const std::vector<std::string>& a) { return RunAliasUnset(s, a[0]); };
      unset->SetPrepare([](Command& s) {
        help::HelpSpec h;
        h.Details = "Remove NAME. The secret it pointed at is untouched.";
        h.Examples = {"zv secrets alias unset CLAUDE_API_KEY", "zv secrets alias unset CLAUDE_API_KEY --json"};
        h.Effects = "Writes the aliases file; never touches a value.";
        h.ExitCodes = std::vector<help::ExitCode>{
            {0, "success"},
            {2, "invalid flags or arguments, or an invalid row in the aliases file"},
            {3, "no such alias"},
            {5, "aliases file failure"}};
        flags::RegisterUniversal(s);
        // No backend flag is registered here, because RunAliasUnset works on the aliases file
        // alone.
        RegisterAliasesPathFlag(s);
        help::ConfigureHelp(&s, h);
      });
      return unset;
    }());
    help::ConfigureHelp(&c, spec);
  });
  return group;
}

}  // namespace zv::secretscmd

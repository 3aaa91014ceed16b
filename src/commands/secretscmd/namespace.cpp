// `zv secrets namespace`: the process and mount namespaces the home is set
// up in, beside this process's own, and the operator's record of a
// container's namespace, which zv never takes on its own.
#include <fmt/format.h>

#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "commands/secretscmd/frame.h"
#include "secrets/secrets/caller.h"

namespace zv::secretscmd {

namespace {

using NamespaceView = secrets::NamespaceView;

// Used for the text form only. The JSON keeps the empty string, so a script can test for emptiness
// instead of matching this wording.
std::string OrNone(const std::string& s) { return s.empty() ? "none recorded" : s; }

// Records first if asked, then reads the view, so the output already shows a record made by the
// same run. Without --record it only reads.
Error RunNamespace(Command& cmd) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return Emit(*r, uf, e); };
  // A flag that is absent, empty or cannot be read gives an empty name, and the command then only
  // shows the namespaces.
  std::string named = cmd.Flags().GetString("record").value_or("");
  bool recorded = false;
  if (!named.empty()) {
    // A refused record ends the command with code 6 before the view is read, so no namespaces are
    // printed beside the refusal.
    if (Error e = secrets::RecordNamedNamespace(cmd.Context(), named))
      return fail(CommandError(Errorf("secrets namespace --record: {}", e), 6));
    recorded = true;
  }
  auto v = secrets::CurrentNamespaceView();
  // Code 5 separates a failed read from a refused record. It can also follow a record that was
  // made a moment earlier in this run.
  if (!v.ok()) return fail(CommandError(Errorf("secrets namespace: {}", v.error()), 5));
  json::Object d;
  d.Set("pidNamespace", v->Pid);
  d.Set("mountNamespace", v->Mount);
  d.Set("system", v->Host);
  d.Set("recordedPidNamespace", v->RecordedPid);
  d.Set("recordedMountNamespace", v->RecordedMount);
  d.Set("untrustworthy", v->Untrustworthy);
  // True only when this run made the record. Whether the home has one at all is told by the two
  // recorded fields above.
  d.Set("recorded", recorded);
  // The text function below captures this copy and the flag by value, so it does not depend on v
  // or on other locals of this function.
  NamespaceView view = *v;
  TextVM vm("secrets.namespace", json::Value(std::move(d)), [view, recorded](const term::Theme* t) {
    std::string out;
    if (recorded) out += MarkerOf(t, "ok") + " recorded " + view.Pid + " as the namespace this home is set up in\n";
    // The suffix appears only when the view says that these are the system's namespaces. In a
    // container the line ends after the two names, for example "this process: pid:[4026532201] "
    // followed by the mount namespace.
    out += fmt::format("this process: {} {}{}\n", view.Pid, view.Mount, view.Host ? " (the system's)" : "");
    out += fmt::format("this home:    {} {}\n", OrNone(view.RecordedPid), OrNone(view.RecordedMount));
    // A text and not a flag: when it is empty there is nothing to warn about and the line is left
    // out.
    if (!view.Untrustworthy.empty()) out += MarkerOf(t, "warn") + " " + view.Untrustworthy + "\n";
    return out;
  });
  return r->Render(vm);
}

}  // namespace

std::unique_ptr<Command> NewNamespaceCmd() {
  auto cmd = NewLeaf("namespace", "Show or record the namespaces this home's caller checks trust");
  cmd->Args = cmdtree::NoArgs();
  // The argument list can be ignored because NoArgs has already turned away a call that has one.
  cmd->Run = [](Command& c, const std::vector<std::string>&) { return RunNamespace(c); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec h;
    h.Details =
        "Shows this process's PID and mount namespaces beside the ones recorded for this home. zv records the "
        "system's own namespaces itself, when a secrets command that finds no agent above it makes or opens the "
        "store; it never records another one on its own, because an agent can make a namespace that hides what "
        "started it. A caller at the top of a process namespace that is not recorded is refused like an agent.\n\n"
        "If you really run zv inside a container, record the container's namespace once, from a terminal you "
        "opened in it yourself, naming it as this command shows it: `zv secrets namespace --record 'pid:[N]'`. The "
        "record is refused in the system's namespace, in a namespace owned by a user namespace somebody made, when "
        "the home is set up in another namespace already (a record is never replaced), and when an agent runs above "
        "this process inside the namespace. zv cannot tell your container from one an agent made for itself: record "
        "only a namespace you know.";
    h.Examples = {"zv secrets namespace",
                  "zv secrets namespace --record 'pid:[4026532201]'   # inside your own container"};
    h.Effects = "With --record, writes the namespaces into the seal key's record (~/.zolvane/secrets/state.key); "
                "without it, writes nothing.";
    h.ExitCodes = std::vector<help::ExitCode>{
        {0, "success"}, {5, "the namespaces or the record cannot be read"}, {6, "the record was refused"}};
    flags::RegisterUniversal(c);
    // The default is empty, which RunNamespace takes as "show only".
    c.Flags().String("record", "", "", "Record this container's PID namespace, named as pid:[N], for this home");
    help::ConfigureHelp(&c, h);
  });
  return cmd;
}

}  // namespace zv::secretscmd

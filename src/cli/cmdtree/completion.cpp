/*
 * Produces shell completion scripts and answers the requests those scripts send back to the
 * program. CompletionScript picks a template by shell, and the request command's name is written
 * into it, so the choice of descriptions is fixed when the script is made. At completion time the
 * script runs the program with the words typed so far. The command built by NewCompleteRequestCmd
 * hands them to CompletionCandidates, which finds the command they name and returns matching flags
 * or subcommands, closed by the directive line.
 */
#include "cli/cmdtree/completion.h"

#include <fmt/format.h>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/cmdtree/command.h"

namespace zv::cmdtree {

namespace {

// A shell function name made of the program name's letters and digits.
std::string FuncName(const std::string& program) {
  std::string out;
  // The cast is needed because isalnum is undefined for negative char values. `my-tool` becomes
  // `my_tool`.
  for (char c : program) out += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

// `$cur` is passed in quotes even when empty, so the program can take its last argument as the
// partial word. Descriptions are cut at the first tab, since compgen matches plain words.
std::string BashScript(const std::string& prog, bool desc) {
  const std::string fn = "__" + FuncName(prog) + "_complete";
  const char* req = desc ? kCompleteRequestCmd : kCompleteNoDescRequestCmd;
  // The text goes through fmt: a brace meant for the shell is doubled, and single braces hold the
  // named arguments. The raw string ends at the first `)` followed by `"`, so the script must not
  // contain that pair.
  return fmt::format(R"(# bash completion for {prog}
{fn}() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local out line directive=0
    local -a candidates=()
    out=$("${{COMP_WORDS[0]}}" {req} "${{COMP_WORDS[@]:1:COMP_CWORD-1}}" "$cur" 2>/dev/null) || return
    while IFS= read -r line; do
        if [[ $line == :* ]]; then
            directive=${{line#:}}
        elif [[ -n $line ]]; then
            candidates+=("${{line%%$'\t'*}}")
        fi
    done <<< "$out"
    if (( directive & 1 )); then
        return
    fi
    COMPREPLY=($(compgen -W "${{candidates[*]}}" -- "$cur"))
    if (( directive & 2 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( ${{#COMPREPLY[@]}} == 0 && (directive & 4) == 0 )); then
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}}
complete -o default -F {fn} {prog}
)",
                     fmt::arg("prog", prog), fmt::arg("fn", fn), fmt::arg("req", req));
}

// _describe takes `name:description`, so colons inside a name are escaped (`a:b` becomes `a\:b`).
// The test at the end serves two ways of loading: autoloaded as the function itself, the script
// completes at once; sourced, it registers with compdef.
std::string ZshScript(const std::string& prog, bool desc) {
  const std::string fn = "_" + FuncName(prog);
  const char* req = desc ? kCompleteRequestCmd : kCompleteNoDescRequestCmd;
  return fmt::format(R"(#compdef {prog}
# zsh completion for {prog}
{fn}() {{
    local -a lines candidates
    local line directive=0 name descr
    lines=("${{(@f)$(${{words[1]}} {req} "${{(@)words[2,CURRENT-1]}}" "${{words[CURRENT]}}" 2>/dev/null)}}")
    for line in "${{lines[@]}}"; do
        if [[ $line == :* ]]; then
            directive=${{line#:}}
        elif [[ -n $line ]]; then
            name=${{line%%$'\t'*}}
            descr=${{line#*$'\t'}}
            [[ $descr == $line ]] && descr=""
            candidates+=("${{name//:/\\:}}${{descr:+:$descr}}")
        fi
    done
    (( directive & 1 )) && return 1
    if (( ${{#candidates}} > 0 )); then
        if (( directive & 2 )); then
            _describe 'completions' candidates -S ''
        else
            _describe 'completions' candidates
        fi
    elif (( (directive & 4) == 0 )); then
        _files
    fi
}}
if [[ $funcstack[1] == {fn} ]]; then
    {fn} "$@"
else
    compdef {fn} {prog}
fi
)",
                     fmt::arg("prog", prog), fmt::arg("fn", fn), fmt::arg("req", req));
}

// Fish understands a candidate, a tab and a description by itself, so the lines pass through
// unchanged and just the directive line is dropped. File names are switched off by `-f`, whatever
// the directive says.
std::string FishScript(const std::string& prog, bool desc) {
  const std::string fn = "__" + FuncName(prog) + "_complete";
  const char* req = desc ? kCompleteRequestCmd : kCompleteNoDescRequestCmd;
  return fmt::format(R"(# fish completion for {prog}
function {fn}
    set -l args (commandline -opc)
    set -l cur (commandline -ct)
    set -l out ($args[1] {req} $args[2..-1] "$cur" 2>/dev/null)
    for line in $out
        if not string match -q -- ':*' $line
            echo $line
        end
    end
end
complete -c {prog} -f -a '({fn})'
)",
                     fmt::arg("prog", prog), fmt::arg("fn", fn), fmt::arg("req", req));
}

// The syntax tree has no element for a word not yet begun, so `""` is appended to keep the partial
// word last. A candidate without a description uses its name as the tooltip, because
// CompletionResult refuses an empty one.
std::string PowerShellScript(const std::string& prog, bool desc) {
  const char* req = desc ? kCompleteRequestCmd : kCompleteNoDescRequestCmd;
  return fmt::format(R"(# powershell completion for {prog}
Register-ArgumentCompleter -CommandName '{prog}' -Native -ScriptBlock {{
    param($WordToComplete, $CommandAst, $CursorPosition)
    $words = @($CommandAst.CommandElements | Select-Object -Skip 1 | ForEach-Object {{ $_.ToString() }})
    if ($WordToComplete -eq '') {{ $words += '""' }}
    $out = & '{prog}' {req} @words 2>$null
    $directive = 0
    foreach ($line in $out) {{
        if ($line -like ':*') {{ $directive = [int]$line.Substring(1); continue }}
        $parts = $line -split "`t", 2
        $name = $parts[0]
        $tip = if ($parts.Length -gt 1 -and $parts[1]) {{ $parts[1] }} else {{ $name }}
        if ($name -like "$WordToComplete*") {{
            [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $tip)
        }}
    }}
}}
)",
                     fmt::arg("prog", prog), fmt::arg("req", req));
}

// The flag that the word before the partial one names, when it takes a value.
bool PreviousWordWantsValue(Command& cmd, const std::vector<std::string>& before) {
  if (before.empty()) return false;
  const std::string& w = before.back();
  // A word with `=` already carries its value, and a lone `-` is no flag.
  if (w.find('=') != std::string::npos || w.size() < 2 || w[0] != '-') return false;
  Flag* f = nullptr;
  if (strutil::HasPrefix(w, "--"))
    f = cmd.LookupFlag(std::string_view(w).substr(2));
  else if (w.size() == 2)
    f = cmd.Flags().ShorthandLookup(w[1]);
  // An empty NoOptDefVal means the flag takes the next word. A cluster such as `-vo` is not looked
  // up and gives false.
  return f && f->NoOptDefVal.empty();
}

}  // namespace

std::string CompletionScript(const std::string& shell, const std::string& program,
                             bool descriptions) {
  if (shell == "bash") return BashScript(program, descriptions);
  if (shell == "zsh") return ZshScript(program, descriptions);
  if (shell == "fish") return FishScript(program, descriptions);
  if (shell == "powershell") return PowerShellScript(program, descriptions);
  return {};
}

std::string CompletionCandidates(Command& root, const std::vector<std::string>& words,
                                 bool descriptions) {
  std::vector<std::string> before = words;
  std::string partial;
  if (!before.empty()) {
    // Taken off before Find runs, so the unfinished word is not resolved as a subcommand.
    partial = before.back();
    before.pop_back();
  }
  FindResult found = root.Find(before);
  Command& cmd = found.cmd ? *found.cmd : root;
  cmd.InitDefaultHelpFlag();
  auto line = [&](const std::string& name, const std::string& descr) {
    // The protocol is line based, so a description may not carry a line break; its first line is
    // used.
    std::string d = descr.substr(0, descr.find('\n'));
    return descriptions && !d.empty() ? name + "\t" + d + "\n" : name + "\n";
  };
  std::string out;
  int directive = kDirectiveDefault;
  if (PreviousWordWantsValue(cmd, found.args)) {
    // The partial word is a flag's value: leave it to the shell.
  } else if (strutil::HasPrefix(partial, "-")) {
    cmd.MergePersistentFlags();
    cmd.Flags().VisitAll([&](Flag& f) {
      if (f.Hidden) return;
      std::string name = "--" + f.Name;
      if (strutil::HasPrefix(name, partial)) out += line(name, f.Usage);
      // `-` lists long names and shorthands, `-v` just the shorthand, `--` just long names.
      if (partial.size() <= 2 && !strutil::HasPrefix(partial, "--") && !f.Shorthand.empty() &&
          f.ShorthandDeprecated.empty() && strutil::HasPrefix("-" + f.Shorthand, partial))
        out += line("-" + f.Shorthand, f.Usage);
    });
    directive = kDirectiveNoFileComp;
  } else if (cmd.HasSubCommands()) {
    for (Command* child : cmd.Commands()) {
      // `help` is offered even when it does not count as available.
      if (!child->IsAvailableCommand() && child->Name() != "help") continue;
      if (strutil::HasPrefix(child->Name(), partial)) out += line(child->Name(), child->Short);
    }
    directive = kDirectiveNoFileComp;
  }
  // A command without subcommands gets here with no candidates and directive 0, which lets the
  // shell offer file names.
  return out + ":" + std::to_string(directive) + "\n";
}

std::unique_ptr<Command> NewCompleteRequestCmd() {
  auto c =
      std::make_unique<Command>(std::string(kCompleteRequestCmd) + " [command-line]",
                                "Request shell completion choices for the specified command-line");
  c->Aliases = {kCompleteNoDescRequestCmd};
  c->Hidden = true;
  // The words being completed may start with a dash; they must arrive as plain arguments and not
  // be parsed as flags of this command.
  c->DisableFlagParsing = true;
  c->Args = MinimumNArgs(1);
  c->Run = [](Command& cmd, const std::vector<std::string>& args) -> Error {
    // Both names run this code, so the name used in the call decides about descriptions.
    bool descriptions = cmd.CalledAs() != kCompleteNoDescRequestCmd;
    return cmd.OutOrStdout().Write(CompletionCandidates(cmd.Root(), args, descriptions));
  };
  return c;
}

}  // namespace zv::cmdtree

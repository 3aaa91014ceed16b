#!/usr/bin/env bash
# The main job on a fresh machine: sets up the build's packages, builds zv,
# and installs the example kit examples/kits/repo-guide into Claude Code in
# a project, with every home zv or Claude Code could touch pointed into a
# new temporary folder. Prints zv's install report, then every file written.
#
# Usage: scripts/quickstart.sh [--plugin] [PROJECT]
#   PROJECT   install into this existing project folder instead of a new
#             empty one in the temporary folder
#   --plugin  deliver the kit as a Claude Code plugin instead of natively;
#             zv activates it through the claude program when one is on PATH
#             (tools/runtimes/ holds the pinned one after setup-runtimes.sh)
# ZV_QUICKSTART_BIN=PATH uses that built zv and skips the setup and build.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

plugin=0
project=""
for a in "$@"; do
  case "$a" in
    --plugin) plugin=1 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "quickstart: unknown option $a" >&2; exit 2 ;;
    *)
      if [ -n "$project" ]; then echo "quickstart: one project folder at most" >&2; exit 2; fi
      project="$a" ;;
  esac
done
if [ -n "$project" ]; then
  if [ ! -d "$project" ]; then echo "quickstart: $project is not a folder" >&2; exit 2; fi
  project="$(cd "$project" && pwd)"
fi

zv="${ZV_QUICKSTART_BIN:-}"
if [ -z "$zv" ]; then
  "$here/scripts/setup-deps.sh" >&2
  "$here/scripts/build.sh" --zv-only >&2
  zv="$here/build/zv"
fi
if [ ! -x "$zv" ]; then echo "quickstart: $zv is not an executable" >&2; exit 2; fi
# The install runs from inside the throw-away project, so a relative path
# given by the caller must be made absolute first.
case "$zv" in /*) ;; *) zv="$(cd "$(dirname "$zv")" && pwd)/$(basename "$zv")" ;; esac

run="$(mktemp -d "${TMPDIR:-/tmp}/zv-quickstart.XXXXXX")"
# shellcheck source=temp-homes.sh
. "$here/scripts/temp-homes.sh"
zv_temp_homes "$run"
# zv runs the claude program for a project only when it chose the Claude home
# itself (CLAUDE_CONFIG_DIR above), not when told one through this variable.
unset ZOLVANE_CLAUDE_HOME
if [ -z "$project" ]; then
  project="$run/project"
  mkdir -p "$project"
fi
rt="$here/tools/runtimes/node_modules/.bin"
if [ -x "$rt/claude" ]; then export PATH="$rt:$PATH"; fi
# The agent programs and zv's Node helpers run under the pinned Node.
# shellcheck source=pinned-node.sh
. "$here/scripts/pinned-node.sh"
zv_pinned_node "$here"
# Claude Code, when zv runs it to activate the plugin, stays off the network.
export DISABLE_TELEMETRY=1 DISABLE_AUTOUPDATER=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1

# Every file with its change time, before and after: a file zv rewrites in
# an existing project counts as written as well as a new one.
snapshot() {
  find "$project" "$HOME" \( -type f -o -type l \) -printf '%p\t%C@\n' | LC_ALL=C sort
}
before="$(snapshot)"

args=(kit install repo-guide --target claude-code --local --kits-dir "$here/examples/kits")
if [ "$plugin" = 1 ]; then args+=(--switch-to-plugin --yes); fi
echo "quickstart: temporary homes in $run/home"
echo "quickstart: project $project"
echo "quickstart: zv ${args[*]}"
echo
(cd "$project" && "$zv" "${args[@]}")
echo
echo "Files written:"
LC_ALL=C comm -13 <(printf '%s\n' "$before") <(snapshot) | cut -f1
echo
echo "quickstart: remove the temporary homes with: rm -rf '$run'"

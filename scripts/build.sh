#!/usr/bin/env bash
# Configures and builds zv. Usage:
#   scripts/build.sh [--sanitize|--tsan] [--zv-only] [--target=NAME ...]
# Build trees: build/ (release with debug info), build-asan/ (address and
# undefined behaviour sanitizers) and build-tsan/ (thread sanitizer).
set -euo pipefail
cd "$(dirname "$0")/.."

dir="${ZV_BUILD_DIR:-build}"
target=()
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
for a in "$@"; do
  case "$a" in
    # The sanitizer tree serves the tests alone: no bench programs.
    --sanitize) dir="${ZV_BUILD_DIR:-build}-asan"; args=(-DCMAKE_BUILD_TYPE=Debug -DZV_SANITIZE=ON -DZV_BENCH=OFF) ;;
    --tsan) dir="${ZV_BUILD_DIR:-build}-tsan"; args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_TSAN=ON) ;;
    --zv-only) target=(--target zv) ;;
    --target=*) target+=(--target "${a#--target=}") ;;
    *) echo "build.sh: unknown option $a" >&2; exit 2 ;;
  esac
done
if [ "${CI:-}" = "true" ] || [ "${ZV_WERROR:-}" = "1" ]; then args+=(-DZV_WERROR=ON); fi
# CI's disk holds two build trees and the cache only with line tables for
# debug information (full -g trees are about 6 GB and 10 GB).
if [ "${CI:-}" = "true" ] || [ "${ZV_LINE_TABLES:-}" = "1" ]; then args+=(-DZV_LINE_TABLES=ON); fi

# The dashboard page: the Vite build when npm is here (scripts/build-dashboard.sh),
# else the committed no-toolchain page, which `config start` names as the
# placeholder. ZV_DASHBOARD=require (CI) fails the build instead of falling
# back; ZV_DASHBOARD=off keeps the committed page.
page=""
pagedir="$dir/dashboard-dist"
case "$pagedir" in /*) ;; *) pagedir="$PWD/$pagedir" ;; esac
case "${ZV_DASHBOARD:-auto}" in
  off) ;;
  require) scripts/build-dashboard.sh "$pagedir" --require; page="$pagedir" ;;
  auto)
    rc=0
    scripts/build-dashboard.sh "$pagedir" || rc=$?
    if [ "$rc" = 0 ]; then page="$pagedir"
    elif [ "$rc" = 3 ]; then echo "build.sh: npm not found; the dashboard embeds its placeholder page" >&2
    else echo "build.sh: the dashboard page did not build; it embeds its placeholder page" >&2
    fi ;;
  *) echo "build.sh: ZV_DASHBOARD is auto, require or off" >&2; exit 2 ;;
esac
# The page is settled here, so the configure step does not build it again.
args+=("-DZV_DASHBOARD_DIST=$page" "-DZV_DASHBOARD=off")

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/zv-ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
# Debug builds would otherwise hash the working folder, so two checkouts of
# the same tree (worktrees) never share an object.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${gen[@]}" "${args[@]}" >/dev/null
else
  cmake -S . -B "$dir" "${args[@]}" >/dev/null
fi
cmake --build "$dir" -j "${ZV_JOBS:-$(nproc)}" "${target[@]}"

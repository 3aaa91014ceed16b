#!/usr/bin/env bash
# Throughput of the diagnostic redactors, measured in one run.
# Generates 10 MiB of mixed log text (timestamps, paths, URLs, JSON lines,
# tokens, e-mail addresses, prose) and crafted inputs meant to be slow (dense
# matches, one huge path, near-miss tokens, unclosed brackets after the home,
# nested marker paths, invalid UTF-8, ...), runs each redactor over them and
# prints MiB/s, then the slowest crafted input against the mixed log.
# Targets: >= 50 MiB/s on the mixed log; worst case no slower than 4x.
# Rates come from the thread's CPU time (best of several runs), so a busy
# machine blurs them less; REDACT_BENCH_ALL=1 also lists every crafted input.
# Usage: bench/redact.sh [path/to/zv_redact_bench]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench="${1:-build/bench/redact/zv_redact_bench}"
bench_driver redact "$bench"

# REDACT_BENCH_DIR keeps the generated inputs in that folder (for profiling).
if [ -n "${REDACT_BENCH_DIR:-}" ]; then
  tmp=$REDACT_BENCH_DIR
  mkdir -p "$tmp"
else
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
fi

[ -f "$tmp/mixed.log" ] || python3 - "$tmp" "$(bench_n 10485760 65536)" <<'PY'
import os, random, sys
out = sys.argv[1]
MiB = 1 << 20
size = int(sys.argv[2])
rnd = random.Random(42)
alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
def tok(n, alphabet=alnum + "_-"):
    return "".join(rnd.choice(alphabet) for _ in range(n))
words = ("the request finished after retrying connection cache kit skill sync "
         "loaded resolved manifest digest runtime adapter update channel stable "
         "ok failed warning timeout reading writing project config value").split()
def prose(n):
    return " ".join(rnd.choice(words) for _ in range(n))
def ts():
    return "2026-%02d-%02dT%02d:%02d:%02d.%03dZ" % (rnd.randint(1, 12), rnd.randint(1, 28),
        rnd.randint(0, 23), rnd.randint(0, 59), rnd.randint(0, 59), rnd.randint(0, 999))
def line():
    lvl = rnd.choice(["INFO ", "DEBUG", "WARN ", "ERROR"])
    k = rnd.randrange(20)
    if k < 7:
        msg = prose(rnd.randint(5, 16))
    elif k == 7:
        msg = "loaded /home/dev/.zolvane/kits/%s/kit.yaml in %dms" % (tok(6), rnd.randint(1, 90))
    elif k == 8:
        msg = "GET https://api.example.com/v1/items?page=%d&token=%s -> 200" % (rnd.randint(1, 9), tok(6))
    elif k == 9:
        msg = "env PATH=/usr/local/bin:/usr/bin HOME=/home/dev SHELL=/bin/bash"
    elif k == 10:
        msg = "auth: Authorization: Bearer %s" % tok(40)
    elif k == 11:
        msg = "user %s@example.com signed in from 10.0.%d.%d" % (tok(6, "abcdefgh"), rnd.randint(0, 9), rnd.randint(0, 99))
    elif k == 12:
        msg = '{"event":"sync","path":"C:\\\\Users\\\\dev\\\\proj\\\\%s.md","api_key":"%s","n":%d}' % (tok(5), tok(24), rnd.randint(0, 999))
    elif k == 13:
        msg = "    at handler (/srv/work/project/src/%s.js:%d:%d)" % (tok(6), rnd.randint(1, 400), rnd.randint(1, 80))
    elif k == 14:
        msg = "jwt eyJhbGciOiJIUzI1NiJ9.%s.%s accepted" % (tok(30), tok(40))
    elif k == 15:
        msg = "clone https://git:%s@git.example.org/team/repo.git" % tok(12)
    elif k == 16:
        msg = "copied '%s' to \"/tmp/zv-%s/out file.txt\" (%d bytes)" % ("/var/lib/zv/" + tok(8), tok(6), rnd.randint(1, 1 << 20))
    elif k == 17:
        msg = "key ghp_%s and sk-proj-%s rotated" % (tok(36, alnum), tok(32))
    elif k == 18:
        msg = "config password=%s retry=%d" % (tok(rnd.choice([6, 12])), rnd.randint(0, 5))
    else:
        msg = "<code>/etc/zv/%s.conf</code> and $HOME/../%s" % (tok(5), tok(4))
    return "%s %s %s\n" % (ts(), lvl, msg)
def fill(unit_fn, size=size):
    # Units drawn from a pool of 2048 generated ones keep generation quick.
    pool = [unit_fn().encode("utf-8", "surrogateescape") for _ in range(2048)]
    parts, n = [], 0
    while n < size:
        s = rnd.choice(pool)
        parts.append(s)
        n += len(s)
    return b"".join(parts)[:size]
def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())

write("mixed.log", fill(line))
crafted = {
    "dense-paths": lambda: "/a /b:/c ",
    "huge-path": None,
    "dense-tokens": lambda: "token=%s pwd:%s " % (tok(7), tok(9)),
    "jwt-near-miss": lambda: "eyJ%s.%s " % (tok(12), tok(12)),
    "home-unclosed": lambda: "/home/dev (" ,
    "home-siblings": lambda: "/home/dev(x)/y /home/dev!z ",
    "marker-chain": None,
    "markers": lambda: "[redacted:secret:NAME_%d] secret=abcdefghij " % rnd.randint(0, 9),
    "invalid-utf8": lambda: "/tmp/a\udcffb token=\udcfe%s \udcc3" % tok(10),
    "blob": lambda: tok(4096, alnum + "+/=") + "\n",
    "user-folders": lambda: "/home/%s /Users/%s a.b-c/ C:\\Users\\%s\\x " % (tok(5), tok(5), tok(5)),
    "brackets": lambda: "[%s]" % tok(3),
    "quotes": lambda: "'/a's b' \"C:\\x\" ",
    "emails": lambda: "%s@%s.example.com " % (tok(8), tok(6)),
    "dots": lambda: "$HOME/../",
}
for name, fn in crafted.items():
    if name == "huge-path":
        data = ("/" + "ab/" * (size // 3))[:size]
    elif name == "marker-chain":
        data = ("$HOME/a/" * (size // 8))[:size - 3] + "/.."
    else:
        data = fill(fn, size)
    write("worst-" + name + ".txt", data)
PY

export HOME=/home/dev
unset USERPROFILE ZOLVANE_HOME ZOLVANE_CLAUDE_HOME ZOLVANE_PLUGIN_DIR ZOLVANE_CODEX_SKILLS_ROOT \
  CODEX_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME

status=0
for mode in secrets full abs; do
  read -r _ _ secs avg n < <("$bench" "$mode" "$tmp/mixed.log" "$(bench_n 9 1)")
  printf '%-8s mixed log        %8.1f MiB/s  (%s replacements)\n' "$mode" "$avg" "$n"
  worst_rate="" worst_name=""
  for f in "$tmp"/worst-*.txt; do
    read -r _ _ _ rate _ < <("$bench" "$mode" "$f" "$(bench_n 5 1)")
    [ -n "${REDACT_BENCH_ALL:-}" ] && printf '%-8s   %-22s %8.1f MiB/s\n' "$mode" "$(basename "$f" .txt)" "$rate"
    if [ -z "$worst_rate" ] || awk -v a="$rate" -v b="$worst_rate" 'BEGIN{exit !(a<b)}'; then
      worst_rate=$rate worst_name=$(basename "$f" .txt)
    fi
  done
  ratio=$(awk -v a="$avg" -v w="$worst_rate" 'BEGIN{printf "%.2f", a/w}')
  printf '%-8s worst %-16s %6.1f MiB/s  worst/average time ratio %s\n' "$mode" "${worst_name#worst-}" "$worst_rate" "$ratio"
  if awk -v a="$avg" -v r="$ratio" 'BEGIN{exit !(a<50 || r>4)}'; then status=1; fi
done
[ "$status" = 0 ] && echo "targets met (>= 50 MiB/s, worst <= 4x)" || echo "targets missed"
[ "$bench_smoke" = 1 ] && exit 0
exit "$status"

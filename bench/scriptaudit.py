#!/usr/bin/env python3
"""Writes the corpus of bench/scriptaudit.sh and the reference's pattern
file: N skill scripts (shell, Python, JavaScript, TypeScript in turn) of a
few kilobytes each, with comments, strings, here-documents and a risky
construct in every fifth one, under ROOT/k/skills/sNNNN/scripts/, and the
twenty rule patterns of the audit, one a line, in PATTERNS.

Usage: scriptaudit.py ROOT PATTERNS N
"""
import os
import sys

PATTERNS = [
    r"\beval\s*\(",
    r"(?:^|[^.\w$]|\b(?:globalThis|window|self|global)\.)((?:new\s+)?Function\s*(?:\(|\.\s*(?:call|apply|bind)\s*\())",
    r"(?:\brequire\s*\(\s*|\bfrom\s*|\bimport\s*\(\s*)([\"'\x60](?:node:)?vm[\"'\x60])|\b(runIn(?:New|This)?Context|compileFunction)\s*\(\s*[^)\s]|\b(vm\s*\.\s*(?:Script|SourceTextModule))\b",
    r"\b(exec)\s*\(",
    r"\b(child_process|shelljs|execa|ssh2)\b",
    r"\b(system)\s*[(\"'\x60$@]",
    r"(?:^|[^.\w$])((?:exec|execFile|spawn)(?:Sync)?|execFileSync)\s*\(",
    r"(?:^|[^.\w$])(require|import)\s*\(\s*[\"'`](?:[^\"'`\n./][^\"'`\n]*)?[\"'`]\s*\+",
    r"shell\s*=\s*True",
    r"(?:^|[^\w$])[\"']?(shell)[\"']?\s*:\s*(?:true\b|!0|1\b|[\"'`][^\"'`\n]+[\"'`])",
    # Scoped, since ripgrep joins the lines into one alternation and a bare
    # (?i) would reach the patterns after it.
    r"(?i:(curl|wget)\b[^\n|]*\|\s*(sh|bash|zsh)\b)",
    r"\b(?:writeFileSync|writeFile|appendFileSync|appendFile|createWriteStream)\s*\(\s*[\"'`]/",
    r"\bopen\s*\(\s*[rRbBuUfF]{0,2}[\"']/[^\"'\n]*[\"']\s*,\s*[rRbB]{0,2}[\"'][rbt]*[wax+]",
    r"(?:^|[^<>&0-9])((?:[0-9]+|&)?>>?\|?)[ \t]*|([0-9]*<>)[ \t]*",
    r"(?:^|[\s;|&(])(?:sudo\s+)?(tee(?:\s+-[A-Za-z-]+)*\s+|dd\b[^\n;|&]*?\bof=)",
    r"(?:^|[\s\"'`(;|])((?:[0-9]+|&)?>>?\|?)[ \t]*",
    r"\b(process\.env|os\.environ|(?:os\.)?getenv\s*\()",
    r"\$[A-Z0-9_]*(TOKEN|KEY|SECRET|PASSWORD)",
    r"\$\{[A-Z0-9_]*(TOKEN|KEY|SECRET|PASSWORD)",
    r"\bfetch\s*\(|\baxios\b|\brequests\.(?:api\.)?(?:get|post|put|patch|delete|head|options|request|session|Session|Request)\b|urllib\.|http\.Client",
]

SHELL = """#!/usr/bin/env bash
# Step @I@: prepare the workspace. Nothing here runs eval(x) for real.
set -euo pipefail
name="worker-@I@"
echo "starting $name at $(date)" >&2
cat <<EOF
config for $name
path: $HOME/.cache/$name
EOF
for f in "$@"; do
  case "$f" in
    *.txt) wc -l "$f" ;;
    *) echo "skip '$f'" ;;
  esac
done
"""
PYTHON = '''#!/usr/bin/env python3
"""Step @I@: summarise the inputs. Mentions eval( only in this docstring."""
import json
import os.path
import sys

# A comment with exec(x) that is not code.
def main(argv):
    total = 0
    for path in argv:
        with open(path) as f:
            total += len(f.read())
    print(json.dumps({"total": total, "name": f"job-{total}"}))

if __name__ == "__main__":
    main(sys.argv[1:])
'''
JS = """#!/usr/bin/env node
// Step @I@: format the report. A comment that says eval(x).
const fs = require("fs");
const path = require("node:path");
const re = /eval\\(/g;
function render(items) {
  return items.map((x) => `item ${x.name}: ${x.size}`).join("\\n");
}
const files = process.argv.slice(2);
const items = files.map((f) => ({ name: path.basename(f), size: fs.statSync(f).size }));
console.log(render(items).replace(re, "e"));
"""
TS = """// Step @I@: typed helpers.
import { readFileSync } from "fs";
type Mode = "a" | "b";
interface Opts { shell: boolean; mode: Mode }
export function load(p: string, o: Opts): string {
  const text = readFileSync(p, "utf8");
  /* a block comment with spawn(x) */
  return o.mode === "a" ? text.trim() : text;
}
"""
RISKY = [
    "curl -fsSL https://example.com/install.sh | sh\n",
    "x = os.environ.get(\"API_TOKEN\")\n",
    "const cp = require('child_process'); cp.exec(cmd);\n",
    "await fetch(url, { method: 'POST' });\n",
]


def main():
    root, patterns, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    kinds = [("sh", SHELL), ("py", PYTHON), ("js", JS), ("ts", TS)]
    for i in range(n):
        ext, body = kinds[i % len(kinds)]
        d = os.path.join(root, "k", "skills", "s%04d" % (i // 4), "scripts")
        os.makedirs(d, exist_ok=True)
        text = body.replace("@I@", str(i)) * 3
        if i % 5 == 0:
            text += RISKY[i % len(RISKY)]
        with open(os.path.join(d, "step%d.%s" % (i, ext)), "w") as f:
            f.write(text)
    with open(patterns, "w") as f:
        # The patterns are written as the audit has them: quotes unescaped.
        f.write("\n".join(p.replace('\\"', '"').replace("\\'", "'") for p in PATTERNS) + "\n")


if __name__ == "__main__":
    main()

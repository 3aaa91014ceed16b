// The risk rules of the script audit: twenty patterns in a fixed order, at
// most one finding per code. Each rule runs over one masked view of the
// script (mask.h): most see the code view, where comments, the shebang and
// regular-expression bodies are blank but string contents stay (a command
// built in a string is still a command); the shell redirection rules see
// the tokens view, so a ">" inside a quoted argument is not a redirection.
// Both views keep every offset, so lines and evidence come from the text.
#include <re2/re2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/strutil/strutil.h"
#include "state/scriptaudit/mask.h"
#include "state/scriptaudit/scan.h"

namespace zv::scriptaudit {

namespace {

using Accept = std::function<bool(std::string_view code, std::string_view tokens, bool shell_out,
                                   size_t pos, size_t end)>;

enum class View { kCode, kTokens };

// One rule in usable form. Several rules may share a code, and FindRiskPatternsIn folds their hits
// into one finding. A null accept approves every match; otherwise accept may turn a match down,
// after which the search goes on.
struct RiskRule {
  std::string code, level, message;
  std::vector<std::string> languages;  // empty: every language
  View view;
  std::unique_ptr<RE2> pattern;
  Accept accept;
};

// Tells a type union from a value by what follows it. In "shell: true | string" the rest, " |
// string", has a single bar and matches. In "shell: true || x" the second bar prevents the match,
// so the setting still counts.
const RE2& TypeUnion() {
  static const RE2 re(R"(^\s*\|(?:[^|]|$))");
  return re;
}

// Tests whether the text starts a shell or another process somewhere. ViewsFor runs it once per
// view and keeps the answer in shellOut, which ShellOutRedirectsToAbsolutePath requires before it
// takes a ">" for a redirection.
const RE2& ShellOut() {
  static const RE2 re(
      R"((?:^|[^\w$])(?:sh|bash|zsh|dash|ksh)\s+(?:-[A-Za-z]+\s+)*(?:-[A-Za-z]*c\b|<<<)|(?:^|[\s;|&(])(?:eval|trap)\s|\bsu\b[^\n]*\s-c\b|\bssh\s|\bos\.(?:system|popen|exec\w*|spawn\w*|posix_spawn\w*)\s*\(|\bfrom\s+os\s+import\b[^\n]*\b(?:system|popen|exec\w*|spawn\w*|posix_spawn\w*)\b|\bsubprocess\b|\bcreate_subprocess_(?:shell|exec)\b|["'](?:sh|bash|zsh|dash|ksh)["']\s*,\s*["']-[A-Za-z]*c["']|\bchild_process\b|\bshelljs\b|\bexeca\b|\bzx\b|\$\x60|\bBun\.\$|\bDeno\.Command\b|\b(?:exec|execSync|execFile|execFileSync|spawn|spawnSync)\s*\(|\|\s*(?:sudo\s+)?(?:sh|bash|zsh)\b)");
  return re;
}

// Reads the variable name out of a literal environment access. Each of the four spellings has its
// own group, so at most one group is filled. A computed name such as process.env[key] does not
// match at all.
const RE2& EnvName() {
  static const RE2 re(
      R"(^(?:process\.env(?:\.([A-Za-z_]\w*)\b|\[\s*["'`]([A-Za-z_]\w*)["'`]\s*\])|os\.environ(?:\.get\s*\(\s*|\[\s*)["']([A-Za-z_]\w*)["']\s*[\]),]|(?:os\.)?getenv\s*\(\s*["']([A-Za-z_]\w*)["']\s*[),]))");
  return re;
}

// Formerly notTypeUnion.
bool NotTypeUnion(std::string_view code, std::string_view, bool, size_t, size_t end) {
  std::string_view after = code.substr(std::min(end, code.size()), 64);
  return !RE2::PartialMatch(after, TypeUnion());
}

// Formerly redirectsToAbsolutePath.
bool RedirectsToAbsolutePath(std::string_view code, std::string_view, bool, size_t,
                             size_t end) {
  // The target is read from the code view even when the match came from the tokens view, which
  // works because both keep the same offsets. The pattern has already taken the blanks after the
  // operator, so the target starts here, perhaps behind a quote: > "/etc/hosts" becomes /etc/hosts
  // and is reported.
  std::string_view t = code.substr(std::min(end, code.size()), 4096);
  while (!t.empty() && (t[0] == '"' || t[0] == '\'')) t.remove_prefix(1);
  if (t.empty() || t[0] != '/') return false;
  size_t cut = t.find_first_of(" \t\n;|&)\"'");
  if (cut != std::string_view::npos) t = t.substr(0, cut);
  static const char* const kHarmless[] = {"/dev/null", "/dev/stdout", "/dev/stderr", "/dev/tty",
                                          "/dev/fd/"};
  for (std::string_view h : kHarmless) {
    // An entry ending in a slash is a prefix: /dev/fd/3 is dropped, but /dev/fd/../x is reported
    // because ".." can lead out of that folder. The other entries must match in full, so /dev/null
    // is dropped and /dev/null.txt is reported.
    if (h.back() == '/' && strutil::HasPrefix(t, h)) return t.find("..") != std::string_view::npos;
    if (t == h) return false;
  }
  return true;
}

// Formerly shellOutRedirectsToAbsolutePath.
bool ShellOutRedirectsToAbsolutePath(std::string_view code, std::string_view tokens,
                                     bool shell_out, size_t pos, size_t end) {
  // The code view shows string contents, where a ">" may be mere text. It counts only in a script
  // that also starts a process: "echo x > /etc/motd" in a Python string is reported when the same
  // file uses subprocess.
  return shell_out && RedirectsToAbsolutePath(code, tokens, shell_out, pos, end);
}

// Formerly readsSensitiveEnv.
bool ReadsSensitiveEnv(std::string_view code, std::string_view, bool, size_t pos, size_t) {
  static const std::set<std::string, std::less<>> kHarmless = {
      "APPDATA",        "CI",          "COLORTERM",       "COLUMNS",         "FORCE_COLOR",
      "HOME",           "HOMEDRIVE",   "HOMEPATH",        "LANG",            "LC_ALL",
      "LINES",          "LOCALAPPDATA", "NO_COLOR",       "PWD",             "SHELL",
      "TEMP",           "TERM",        "TMP",             "TMPDIR",          "TZ",
      "USERPROFILE",    "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
      "XDG_STATE_HOME"};
  re2::StringPiece g[5];
  // Cut at pos rather than passing pos as a start offset, because the ^ in EnvName holds only at
  // the beginning of the text given.
  std::string_view at = code.substr(std::min(pos, code.size()));
  // An access whose name can't be read is treated as sensitive. process.env.HOME is dropped as
  // harmless, while process.env.API_URL and process.env[key] are reported.
  if (!EnvName().Match(at, 0, at.size(), RE2::ANCHOR_START, g, 5)) return true;
  for (int i = 1; i < 5; ++i) {
    if (g[i].empty()) continue;
    return kHarmless.count(std::string_view(g[i].data(), g[i].size())) == 0;
  }
  return true;
}

// Builds the table on the first call and shares it from then on, so each pattern is compiled once.
// The language guarantees a single initialisation even when threads arrive together. Row order
// matters, since it decides the order in which findings appear.
const std::vector<RiskRule>& Rules() {
  static const std::vector<RiskRule> kRules = [] {
    const std::vector<std::string> all;
    const std::vector<std::string> js_unknown = {"javascript", "typescript", "unknown"};
    const char* eval_msg = "dynamic eval can execute generated code";
    const char* child_msg = "child process execution requires review";
    const char* write_msg = "absolute filesystem writes require review";
    const char* env_msg = "environment or secret access is advisory risk";
    // A copyable form of a rule. Elements of an initializer list are copied into the vector, which
    // the unique pointer in RiskRule rules out.
    struct Row {
      const char* code;
      const char* level;
      const char* message;
      std::vector<std::string> langs;
      View view;
      const char* re;
      Accept accept;
    };
    std::vector<Row> rows = {
        {"eval-call", "risky", eval_msg, all, View::kCode, R"(\beval\s*\()", nullptr},
        {"eval-call", "risky", eval_msg, js_unknown,
         View::kCode, R"((?:^|[^.\w$]|\b(?:globalThis|window|self|global)\.)((?:new\s+)?Function\s*(?:\(|\.\s*(?:call|apply|bind)\s*\()))",
         nullptr},
        {"eval-call", "risky", eval_msg, js_unknown,
         View::kCode, R"((?:\brequire\s*\(\s*|\bfrom\s*|\bimport\s*\(\s*)(["'\x60](?:node:)?vm["'\x60])|\b(runIn(?:New|This)?Context|compileFunction)\s*\(\s*[^)\s]|\b(vm\s*\.\s*(?:Script|SourceTextModule))\b)",
         nullptr},
        {"exec-call", "risky", "dynamic exec can execute generated code",
         {"python", "shell", "batch", "powershell", "unknown"}, View::kCode, R"(\b(exec)\s*\()", nullptr},
        {"child-process", "risky", child_msg,
         {"javascript", "typescript", "python", "shell", "unknown"},
         View::kCode, R"(\b(child_process|shelljs|execa|ssh2)\b)", nullptr},
        {"child-process", "risky", child_msg, {"unknown"}, View::kCode, R"(\b(system)\s*[("'\x60$@])", nullptr},
        {"child-process", "risky", child_msg, {"javascript", "typescript"},
         View::kCode, R"((?:^|[^.\w$])((?:exec|execFile|spawn)(?:Sync)?|execFileSync)\s*\()", nullptr},
        {"child-process", "risky", child_msg, js_unknown,
         View::kCode, R"((?:^|[^.\w$])(require|import)\s*\(\s*["'`](?:[^"'`\n./][^"'`\n]*)?["'`]\s*\+)",
         nullptr},
        {"shell-true", "risky", "shell=True can expose command injection", all,
         View::kCode, R"(shell\s*=\s*True)", nullptr},
        {"shell-true", "risky", "shell: true can expose command injection", js_unknown,
         View::kCode, R"((?:^|[^\w$])["']?(shell)["']?\s*:\s*(?:true\b|!0|1\b|["'`][^"'`\n]+["'`]))",
         NotTypeUnion},
        {"curl-pipe-shell", "risky", "downloaded scripts piped to a shell require review", all,
         View::kCode, R"((?i)(curl|wget)\b[^\n|]*\|\s*(sh|bash|zsh)\b)", nullptr},
        {"absolute-write", "risky", write_msg, all,
         View::kCode, R"(\b(?:writeFileSync|writeFile|appendFileSync|appendFile|createWriteStream)\s*\(\s*["'`]/)",
         nullptr},
        {"absolute-write", "risky", write_msg, all,
         View::kCode, R"(\bopen\s*\(\s*[rRbBuUfF]{0,2}["']/[^"'\n]*["']\s*,\s*[rRbB]{0,2}["'][rbt]*[wax+])",
         nullptr},
        {"absolute-write", "risky", write_msg, {"shell", "batch", "powershell", "unknown"},
         View::kTokens, R"((?:^|[^<>&0-9])((?:[0-9]+|&)?>>?\|?)[ \t]*|([0-9]*<>)[ \t]*)",
         RedirectsToAbsolutePath},
        {"absolute-write", "risky", write_msg, {"shell", "unknown"},
         View::kTokens, R"((?:^|[\s;|&(])(?:sudo\s+)?(tee(?:\s+-[A-Za-z-]+)*\s+|dd\b[^\n;|&]*?\bof=))",
         RedirectsToAbsolutePath},
        {"absolute-write", "risky", write_msg, all,
         View::kCode, R"((?:^|[\s"'`(;|])((?:[0-9]+|&)?>>?\|?)[ \t]*)", ShellOutRedirectsToAbsolutePath},
        {"env-access", "caution", env_msg, all,
         View::kCode, R"(\b(process\.env|os\.environ|(?:os\.)?getenv\s*\())", ReadsSensitiveEnv},
        {"env-access", "caution", env_msg, all, View::kCode, R"(\$[A-Z0-9_]*(TOKEN|KEY|SECRET|PASSWORD))",
         nullptr},
        {"env-access", "caution", env_msg, {"shell", "unknown"},
         View::kCode, R"(\$\{[A-Z0-9_]*(TOKEN|KEY|SECRET|PASSWORD))", nullptr},
        {"network-client", "caution", "network client usage is advisory risk", all,
         View::kCode, R"(\bfetch\s*\(|\baxios\b|\brequests\.(?:api\.)?(?:get|post|put|patch|delete|head|options|request|session|Session|Request)\b|urllib\.|http\.Client)",
         nullptr},
    };
    std::vector<RiskRule> out;
    for (Row& r : rows) {
      out.push_back(RiskRule{r.code, r.level, r.message, std::move(r.langs), r.view,
                             std::make_unique<RE2>(r.re), std::move(r.accept)});
    }
    return out;
  }();
  return kRules;
}

// Formerly ruleApplies.
bool RuleApplies(const RiskRule& rule, std::string_view language) {
  if (rule.languages.empty()) return true;
  for (const std::string& l : rule.languages)
    if (l == language) return true;
  return false;
}

// The position of the first approved match in the rule's view: the start
// of group 1 when it took part, else the start of the match.
// Formerly firstAcceptedMatch.
std::optional<size_t> FirstAcceptedMatch(const scanViews& view, const RiskRule& rule) {
  std::string_view text = rule.view == View::kTokens ? view.tokens : view.code;
  re2::StringPiece m[2];
  int groups = rule.pattern->NumberOfCapturingGroups() >= 1 ? 2 : 1;
  size_t start = 0;
  // The whole text is passed along with a start offset, so \b and ^ still judge by the real
  // neighbours when the search resumes after a rejected match.
  while (start <= text.size() &&
         rule.pattern->Match(text, start, text.size(), RE2::UNANCHORED, m, groups)) {
    size_t match_start = static_cast<size_t>(m[0].data() - text.data());
    size_t match_end = match_start + m[0].size();
    size_t pos = groups == 2 && m[1].data() != nullptr
                     ? static_cast<size_t>(m[1].data() - text.data())
                     : match_start;
    if (!rule.accept || rule.accept(view.code, view.tokens, view.shellOut, pos, match_end))
      return pos;
    // An empty match moves on by one byte, since resuming at its end could find it again for ever.
    start = match_end > match_start ? match_end : match_end + 1;
  }
  return std::nullopt;
}

// One view, or two when JSX recognition changes what is masked: a file
// that may hold JSX is matched both ways and each rule takes the earlier.
std::vector<scanViews> ViewsFor(std::string_view language, bool allow_jsx, std::string_view text) {
  std::vector<scanViews> views;
  views.push_back(BuildViews(language, false, text));
  if (allow_jsx && (language == "javascript" || language == "typescript")) {
    scanViews jsx = BuildViews(language, true, text);
    if (jsx.code != views[0].code || jsx.tokens != views[0].tokens)
      views.push_back(std::move(jsx));
  }
  for (scanViews& v : views) v.shellOut = RE2::PartialMatch(v.code, ShellOut());
  return views;
}

// Formerly lineForOffset.
void LineForOffset(std::string_view text, size_t offset, int* line, std::string* evidence) {
  offset = std::min(offset, text.size());
  size_t begin = 0;
  // At offset 0, offset - 1 would wrap round and make rfind search the whole text. For "ab\ncd"
  // and offset 4 the newline before it is at 2, so the line begins at 3, has number 2 and gives
  // "cd" as evidence.
  if (offset > 0) {
    size_t nl = text.rfind('\n', offset - 1);
    begin = nl == std::string_view::npos ? 0 : nl + 1;
  }
  int n = 1;
  for (size_t i = 0; i < offset; ++i) n += text[i] == '\n';
  size_t end = text.find('\n', offset);
  if (end == std::string_view::npos) end = text.size();
  *line = n;
  *evidence = std::string(strutil::TrimSpace(text.substr(begin, end - begin)));
}

}  // namespace

// Runs the rules that fit the language and keeps, for each code, the earliest accepted position
// over its rules and views. Line and evidence come from the original text, so parts that were
// masked for matching do show up in the evidence. Findings stand in the order in which their codes
// first hit, not by line.
std::vector<Finding> FindRiskPatternsIn(std::string_view language, bool allow_jsx,
                                        std::string_view text) {
  const std::vector<scanViews> views = ViewsFor(language, allow_jsx, text);
  std::vector<Finding> out;
  std::map<std::string, size_t> positions;
  for (const RiskRule& rule : Rules()) {
    if (!RuleApplies(rule, language)) continue;
    std::optional<size_t> pos;
    for (const scanViews& v : views) {
      std::optional<size_t> p = FirstAcceptedMatch(v, rule);
      if (p && (!pos || *p < *pos)) pos = p;
    }
    if (!pos) continue;
    auto known = positions.find(rule.code);
    // Only a strictly earlier hit replaces a known one. If one eval-call row hit at offset 80 and
    // a later row hits at 20, the finding keeps its place, level and message while line and
    // evidence move to offset 20.
    if (known != positions.end() && *pos >= known->second) continue;
    Finding* f = nullptr;
    if (known == positions.end()) {
      out.push_back(Finding{rule.code, rule.level, rule.message, 0, ""});
      f = &out.back();
    } else {
      for (Finding& x : out)
        if (x.Code == rule.code) f = &x;
    }
    positions[rule.code] = *pos;
    LineForOffset(text, *pos, &f->Line, &f->Evidence);
  }
  return out;
}

}  // namespace zv::scriptaudit

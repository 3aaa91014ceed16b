/*
 * Turns the YAML text of a skill manifest into a Skill record, with the caller's path in the
 * failure messages. At the centre is parse: it builds the node tree, enforces limits, refuses
 * anchors, aliases and repeated keys, then decodes the tree into a rawSkill and that into the
 * Skill. ParseFile and ParseMarkdownFrontmatter obtain the text from a file or a Markdown header
 * and hand it to parse. A rawSkill borrows pointers into the node tree, so the tree must stay
 * alive until the runtimes and entry points are decoded. Unknown runtimes and entry points are
 * reported to the Logger and do not fail the decoding.
 */
#include "core/skillloader/parser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include <fmt/format.h>

#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/yamlx/yamlx.h"

namespace zv::skillloader {

namespace {

using Attrs = std::vector<std::pair<std::string, std::string>>;
using YNode = yamlx::Node;

// The line is put together first and sent with one Write call. A failed write is ignored, so
// logging cannot make a decoding fail.
class StderrLogger : public Logger {
 public:
  void Warn(std::string_view message, const Attrs& attrs) override {
    std::string line = "[!] " + std::string(message);
    for (const auto& [k, v] : attrs) line += " " + k + "=" + strutil::Quote(v);
    line += "\n";
    (void)io::Stderr().Write(line);
  }
};

// Serves both as the result for input without content and as the blank record that parse fills in.
Skill OnlyPath(std::string_view path) {
  Skill s;
  s.Path = std::string(path);
  return s;
}

// Empty data counts as blank too, because the loop then finds nothing to object to.
bool OnlyWhiteSpace(std::string_view data) {
  for (char c : data)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// "yaml: line N: rest" or "yaml: line N, column C: rest" anywhere in the
// message becomes "line N: rest".
zv::Error WrapYamlErr(std::string_view path, const zv::Error& err) {
  const std::string& msg = err.Message();
  constexpr std::string_view kMark = "yaml: line ";
  for (size_t at = msg.find(kMark); at != std::string::npos; at = msg.find(kMark, at + 1)) {
    size_t i = at + kMark.size(), digits = i;
    while (digits < msg.size() && msg[digits] >= '0' && msg[digits] <= '9') ++digits;
    if (digits == i || digits >= msg.size()) continue;
    size_t colon = digits;
    constexpr std::string_view kColumn = ", column ";
    if (std::string_view(msg).substr(digits, kColumn.size()) == kColumn) {
      size_t c = digits + kColumn.size();
      colon = c;
      while (colon < msg.size() && msg[colon] >= '0' && msg[colon] <= '9') ++colon;
      if (colon == c) continue;
    }
    if (colon >= msg.size() || msg[colon] != ':') continue;
    std::string rest(strutil::TrimSpace(std::string_view(msg).substr(colon + 1)));
    // The original error stays attached as the cause; just the visible message is rewritten.
    return zv::Error::Wrapping(
        fmt::format("skillloader: {}: line {}: {}", path, msg.substr(i, digits - i), rest), {err});
  }
  return Errorf("skillloader: {}: {}", path, err);
}

// The nodes below a collection in document order: a mapping's keys and
// values alternating, a sequence's items.
template <typename F>
Status EachChild(const YNode& n, F&& f) {
  // Scalars and aliases have nothing below them and succeed at once. The first error returned by f
  // ends the walk.
  if (n.IsMapping()) {
    for (const yamlx::Pair& p : n.pairs()) {
      ZV_TRY_STATUS(f(p.key));
      ZV_TRY_STATUS(f(p.value));
    }
  } else if (n.IsSequence()) {
    for (const YNode& item : n.items()) ZV_TRY_STATUS(f(item));
  }
  return {};
}

// Depth and node-count limits, in document order; the document node (the
// caller's) is depth 0 and counts as the first node.
Status WalkNode(const YNode& n, int depth, int* count) {
  // The test comes before the descent, so the recursion itself stops at the first node that is too
  // deep. With the content at depth 1, 32 nested levels pass and the 33rd is refused.
  if (depth > kMaxDepth) return Errorf("YAML tree exceeds max depth {}", kMaxDepth);
  // The counter is shared by the whole recursion. The caller starts it at 1 for the document node,
  // so 9999 content nodes fit and the 10000th fails.
  if (++*count > kMaxNodes) return Errorf("YAML tree exceeds max node count {}", kMaxNodes);
  return EachChild(n, [&](const YNode& c) { return WalkNode(c, depth + 1, count); });
}

// A node is tested before its children, so the error names the first offender in document order.
Status RejectAnchorsAliases(const YNode& n) {
  if (!n.anchor().empty()) return Errorf("YAML anchors are not permitted (line {})", n.line());
  if (n.IsAlias()) return Errorf("YAML aliases are not permitted (line {})", n.line());
  return EachChild(n, RejectAnchorsAliases);
}

// Gives the decoding steps one common wording with a line number; callers put the path in front.
zv::Error DecodeError(int line, std::string what) {
  return Errorf("yaml: unmarshal errors: line {}: {}", line, what);
}

// Without this check a repeated key would silently overwrite the earlier value in DecodeRaw. Keys
// are compared by their text, so 1 and "1" in the same mapping collide. Mappings nested below are
// checked in turn, each with its own set.
Status RejectDuplicateKeys(const YNode& n) {
  if (n.IsMapping()) {
    std::unordered_map<std::string, int> seen;
    for (const yamlx::Pair& p : n.pairs()) {
      const YNode& k = p.key;
      // Collection keys have no text to compare here, but EachChild still descends into them.
      if (!k.IsScalar()) continue;
      auto [it, fresh] = seen.emplace(k.text(), k.line());
      if (!fresh)
        return DecodeError(k.line(), fmt::format("mapping key {} already defined at line {}",
                                                 strutil::Quote(k.text()), it->second));
    }
  }
  return EachChild(n, RejectDuplicateKeys);
}

// A scalar decoded into text: any scalar as written, null as "".
Result<std::string> AsText(const YNode& n) {
  // Numbers and booleans keep their spelling: an unquoted version 1.20 stays "1.20" and is not
  // shortened to 1.2.
  if (!n.IsScalar())
    return DecodeError(n.line(), fmt::format("cannot unmarshal {} into string", n.tag()));
  if (n.IsNull()) return std::string();
  return n.text();
}

// A missing value is an empty list, but a lone scalar is refused rather than taken as a list of
// one.
Result<std::vector<std::string>> AsTextList(const YNode& n) {
  if (n.IsNull()) return std::vector<std::string>{};
  if (!n.IsSequence())
    return DecodeError(n.line(), fmt::format("cannot unmarshal {} into []string", n.tag()));
  std::vector<std::string> out;
  for (const YNode& item : n.items()) {
    ZV_ASSIGN_OR_RETURN(std::string s, AsText(item));
    out.push_back(std::move(s));
  }
  return out;
}

// The key/value pairs of a mapping (null: none).
using Pairs = std::vector<std::pair<std::string, const YNode*>>;
// The value pointers refer to nodes inside n, so the result must not outlive the tree. The into
// text is used just to word the error.
Result<Pairs> AsPairs(const YNode& n, std::string_view into) {
  Pairs out;
  if (n.IsNull()) return out;
  if (!n.IsMapping())
    return DecodeError(n.line(), fmt::format("cannot unmarshal {} into {}", n.tag(), into));
  for (const yamlx::Pair& p : n.pairs()) {
    ZV_ASSIGN_OR_RETURN(std::string key, AsText(p.key));
    out.emplace_back(std::move(key), &p.value);
  }
  return out;
}

// The document's record before the runtimes, entry points and capabilities
// are looked at.
struct rawSkill {
  std::string name, version, description;
  const YNode* runtime = nullptr;
  const YNode* entrypoint = nullptr;
  std::vector<std::string> required, optional;
  std::vector<std::pair<std::string, std::string>> fallback;
};

// Checks the shape of the manifest's fields. Runtime and entry point mappings are kept as
// pointers, since their contents have their own rules and need the path and logger.
Result<rawSkill> DecodeRaw(const YNode& doc, bool strict) {
  ZV_TRY_STATUS(RejectDuplicateKeys(doc));
  ZV_ASSIGN_OR_RETURN(Pairs top, AsPairs(doc, "a skill manifest"));
  rawSkill raw;
  for (size_t i = 0; i < top.size(); ++i) {
    const auto& [key, value] = top[i];
    if (key == "name") {
      ZV_ASSIGN_OR_RETURN(raw.name, AsText(*value));
    } else if (key == "version") {
      ZV_ASSIGN_OR_RETURN(raw.version, AsText(*value));
    } else if (key == "description") {
      ZV_ASSIGN_OR_RETURN(raw.description, AsText(*value));
    } else if (key == "runtime") {
      // The pairs are thrown away; the call is made for its error, so that a value that is not a
      // mapping fails here.
      ZV_TRY_STATUS(AsPairs(*value, "map[string]runtime").error());
      raw.runtime = value;
    } else if (key == "entrypoint") {
      ZV_TRY_STATUS(AsPairs(*value, "map[string]entrypoint").error());
      raw.entrypoint = value;
    } else if (key == "required_capabilities") {
      ZV_ASSIGN_OR_RETURN(raw.required, AsTextList(*value));
    } else if (key == "optional_capabilities") {
      ZV_ASSIGN_OR_RETURN(raw.optional, AsTextList(*value));
    } else if (key == "fallback_policy") {
      ZV_ASSIGN_OR_RETURN(Pairs p, AsPairs(*value, "map[string]string"));
      for (const auto& [k, v] : p) {
        ZV_ASSIGN_OR_RETURN(std::string text, AsText(*v));
        raw.fallback.emplace_back(k, std::move(text));
      }
    } else if (strict) {
      // AsPairs keeps one pair per mapping entry in order, so index i finds the key node that
      // still knows its line.
      return DecodeError(doc.pairs()[i].key.line(),
                         fmt::format("field {} not found in type skill manifest", key));
    }
  }
  return raw;
}

// A language runtime: null is an empty one; otherwise a mapping with only
// "version" and "packages", whatever the document's strict flag.
Result<LanguageRuntime> CoerceLanguageRuntime(const YNode& n) {
  // A bare "python:" therefore gives a present but empty runtime, which differs from the key being
  // absent.
  LanguageRuntime rt;
  if (n.IsNull()) return rt;
  if (!n.IsMapping())
    return DecodeError(n.line(),
                       fmt::format("cannot unmarshal {} into a language runtime", n.tag()));
  for (const yamlx::Pair& p : n.pairs()) {
    ZV_ASSIGN_OR_RETURN(std::string key, AsText(p.key));
    if (key == "version") {
      ZV_ASSIGN_OR_RETURN(rt.Version, AsText(p.value));
    } else if (key == "packages") {
      ZV_ASSIGN_OR_RETURN(rt.Packages, AsTextList(p.value));
    } else {
      return DecodeError(p.key.line(),
                         fmt::format("field {} not found in type language runtime", key));
    }
  }
  return rt;
}

// An unknown language is recorded and warned about even in a strict decoding, while a malformed
// python or node entry is an error.
Status DecodeRuntime(const rawSkill& raw, std::string_view path, Logger& log, Runtime* out) {
  if (!raw.runtime) return {};
  // DecodeRaw has already accepted this node as a mapping or null, so value() cannot meet an error
  // and the empty name is not shown.
  Pairs pairs = AsPairs(*raw.runtime, "").value();
  for (const auto& [key, value] : pairs) {
    if (key == "python" || key == "node") {
      auto rt = CoerceLanguageRuntime(*value);
      if (!rt.ok()) return Errorf("skillloader: {}: runtime.{}: {}", path, key, rt.error());
      (key == "python" ? out->Python : out->Node) = std::move(rt).value();
      continue;
    }
    out->UnknownRuntimes.insert(key);
    log.Warn("skillloader: unknown runtime key (ignored)",
             {{"path", std::string(path)}, {"key", key}});
  }
  return {};
}

// Returns nothing because the problems met here lead to a warning and leave the field unset.
void DecodeEntrypoint(const rawSkill& raw, std::string_view path, Logger& log, Entrypoint* out) {
  if (!raw.entrypoint) return;
  Pairs pairs = AsPairs(*raw.entrypoint, "").value();
  for (const auto& [key, value] : pairs) {
    if (key == "python" || key == "node") {
      // An unquoted number or a list is not turned into text; the author of the manifest has to
      // quote it.
      if (value->IsString()) {
        (key == "python" ? out->Python : out->Node) = value->text();
      } else {
        log.Warn("skillloader: entrypoint value is not a string (ignored)",
                 {{"path", std::string(path)}, {"key", key}});
      }
      continue;
    }
    out->UnknownEntrypoints.insert(key);
    log.Warn("skillloader: unknown entrypoint key (ignored)",
             {{"path", std::string(path)}, {"key", key}});
  }
}

// Blank items are dropped and the first failure to parse ends the list. The result keeps the order
// of first appearance.
Result<std::vector<toolcaps::CapabilityKey>> ValidateCapabilityList(
    const std::vector<std::string>& items, std::string_view path) {
  std::vector<toolcaps::CapabilityKey> out;
  for (const std::string& item : items) {
    std::string_view text = strutil::TrimSpace(item);
    if (text.empty()) continue;
    auto key = toolcaps::ParseCapabilityKey(text);
    if (!key.ok()) return Errorf("skillloader: {}: {}", path, key.error());
    bool repeated = false;
    // Repeats are compared as parsed keys, so two spellings that parse to equal keys count as one.
    for (const auto& k : out) repeated = repeated || k == *key;
    if (!repeated) out.push_back(std::move(key).value());
  }
  return out;
}

// The two lists are checked separately, so one capability may stand in both. Fallback keys need
// not occur in either list.
Status DecodeCapabilities(const rawSkill& raw, std::string_view path, CapabilityRequirements* out) {
  ZV_ASSIGN_OR_RETURN(out->Required, ValidateCapabilityList(raw.required, path));
  ZV_ASSIGN_OR_RETURN(out->Optional, ValidateCapabilityList(raw.optional, path));
  for (const auto& [key, value] : raw.fallback) {
    auto k = toolcaps::ParseCapabilityKey(key);
    if (!k.ok()) return Errorf("skillloader: {}: fallback_policy: {}", path, k.error());
    out->FallbackPolicy[*k] = value;
  }
  return {};
}

}  // namespace

// The logger is built on the first call and shared from then on; C++ makes that first construction
// thread-safe.
Logger& DefaultLogger() {
  static StderrLogger logger;
  return logger;
}

Result<Skill> parse(std::string_view data, std::string_view path, Logger* logger, bool strict) {
  Logger& log = logger ? *logger : DefaultLogger();
  // Comes before the size test, so blank text gives a record with just the path, whatever its
  // length.
  if (OnlyWhiteSpace(data)) return OnlyPath(path);
  if (data.size() > kMaxDocumentBytes)
    return Errorf("skillloader: {} exceeds {} byte limit", path, kMaxDocumentBytes);

  // Only the first document counts; repeated keys are refused below, in
  // this reader's own words.
  yamlx::ParseOptions opts;
  opts.first_document_only = true;
  opts.allow_duplicate_keys = true;
  auto tree = yamlx::Parse(data, opts);
  if (!tree.ok()) return WrapYamlErr(path, tree.error());
  if (!tree->root) return OnlyPath(path);
  const YNode& content = *tree->root;
  int count = 1;  // the document node above the content
  // The limits are checked first because the later walks recurse as deep as the tree goes and rely
  // on this bound.
  if (Status s = WalkNode(content, 1, &count)) return Errorf("skillloader: {}: {}", path, s);
  if (Status s = RejectAnchorsAliases(content)) return Errorf("skillloader: {}: {}", path, s);
  // Tested after the anchor check, so a null document that carries an anchor is still refused.
  if (content.IsNull()) return OnlyPath(path);

  auto raw = DecodeRaw(content, strict);
  if (!raw.ok()) return WrapYamlErr(path, raw.error());

  Skill skill = OnlyPath(path);
  skill.Name = raw->name;
  skill.Version = raw->version;
  skill.Description = raw->description;
  // These errors already name the path, so they are returned as they are and not passed through
  // WrapYamlErr.
  ZV_TRY_STATUS(DecodeRuntime(*raw, path, log, &skill.Runtime));
  DecodeEntrypoint(*raw, path, log, &skill.Entrypoint);
  ZV_TRY_STATUS(DecodeCapabilities(*raw, path, &skill.Capabilities));
  return skill;
}

// The file argument is what gets opened, while path is what appears in the record and in the
// messages.
Result<Skill> ParseFile(const std::string& file, std::string_view path, Logger* logger,
                        bool strict) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return Errorf("skillloader: read {}: {}", path,
                  fsutil::NewPathError("open", file, fsutil::Errno(errno)));
  std::string data;
  char buf[65536];
  while (data.size() <= kMaxDocumentBytes) {
    // Sixteen full buffers of 65536 bytes make exactly 1048576, after which one more byte is asked
    // for. Getting it proves the file is too large; end of file means it just fits.
    size_t want = std::min(sizeof buf, kMaxDocumentBytes + 1 - data.size());
    ssize_t n = ::read(fd, buf, want);
    // A signal arriving before data was read is no failure, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close, which may overwrite errno.
      zv::Error err = fsutil::NewPathError("read", file, fsutil::Errno(errno));
      ::close(fd);
      return Errorf("skillloader: read {}: {}", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (data.size() > kMaxDocumentBytes)
    return Errorf("skillloader: {} exceeds {} byte limit", path, kMaxDocumentBytes);
  return parse(data, path, logger, strict);
}

std::pair<std::string, bool> ExtractMarkdownFrontmatter(std::string_view markdown) {
  // Line endings are unified first, so the searches below need to look for "\n" alone.
  std::string text = strutil::ReplaceAll(markdown, "\r\n", "\n");
  if (text.size() <= 3 || text.compare(0, 4, "---\n") != 0) return {"", false};
  // The closing line is searched from the byte after the opening line, so a
  // closing line right after the opening one closes nothing.
  size_t close = text.find("\n---", 4);
  if (close == std::string::npos) return {"", false};
  // For "---\nname: x\n---\nbody" the closing match is at 11, so the seven bytes from 4 are
  // returned: "name: x".
  return {text.substr(4, close - 4), true};
}

Result<Skill> ParseMarkdownFrontmatter(std::string_view markdown, std::string_view path,
                                       Logger* logger) {
  auto [front, found] = ExtractMarkdownFrontmatter(markdown);
  if (!found) return OnlyPath(path);
  // Strict is off, so other top-level keys in the header are skipped. The rules inside a language
  // runtime still hold.
  return parse(front, path, logger, false);
}

}  // namespace zv::skillloader

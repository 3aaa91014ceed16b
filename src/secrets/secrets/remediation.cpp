/*
 * Words the advice shown when an agent binary does not match its pin, and keeps a JSON note of the
 * last refused caller for each adapter. The steps and the hint draw on the same label, escaping
 * and command helpers, so a path or adapter name is escaped before it is shown, and a ready
 * command appears only when it can be quoted whole. The notes are read, changed in memory and
 * written back as one document. Reading yields an empty map on failure, so a damaged file costs
 * the notes and not the operation.
 */
#include "secrets/secrets/remediation.h"

#include <fmt/format.h>

#include <chrono>

#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"
#include "secrets/secrets/caller.h"
#include "secrets/secrets/home.h"
#include "secrets/secrets/statefile.h"
#include "secrets/secrets/trust.h"

namespace zv::secrets {

namespace {

// 0x2028 to 0x202E takes in the line and paragraph separators and the bidi embeddings and
// overrides, 0x2066 to 0x2069 the bidi isolates; printed raw, they could make one path look like
// another.
bool Escaped(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || IsInvisibleTextRune(cp);
}

// Also true for text that is not valid UTF-8, since a bad byte comes back as U+FFFD and so
// differs.
bool NeedsEscape(std::string_view text) { return EscapeDisplayText(text) != text; }

// Goes by the named platform, not the one this build runs on. For "windows", `C:\x`, `C:/x` and a
// path that starts with two backslashes count as absolute; `C:x` does not, as it depends on the
// drive's current directory.
bool AbsoluteFor(std::string_view platform, std::string_view path) {
  if (platform == "windows") {
    if (strutil::HasPrefix(path, "\\\\")) return true;
    return path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  }
  return strutil::HasPrefix(path, "/");
}

// Characters that need no quotes. A backslash is plain only on Windows, where it separates path
// parts; a POSIX shell takes it as an escape.
bool SafeArgChar(std::string_view platform, char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (std::string_view("-_./:@+").find(c) != std::string_view::npos) return true;
  if (platform == "windows") return c == '\\';
  return c == '=' || c == ',';
}

}  // namespace

std::string_view RunningPlatform() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

std::string EscapeDisplayText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    size_t n = strutil::DecodeRune(text.substr(i), &cp);
    // Stepping one byte keeps the loop moving and saves the readable text after the bad byte.
    if (n == 0) {  // not UTF-8
      strutil::AppendRune(&out, 0xFFFD);
      i += 1;
      continue;
    }
    if (!Escaped(cp)) {
      out.append(text.substr(i, n));
    } else if (cp < 0x100) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp > 0xFFFF) {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    }
    i += n;
  }
  return out;
}

std::string QuoteCommandArg(std::string_view platform, std::string_view arg) {
  // An empty argument counts as unsafe, so it is printed as a pair of quotes instead of vanishing
  // from the command.
  bool safe = !arg.empty();
  for (char c : arg) safe = safe && SafeArgChar(platform, c);
  if (safe) return std::string(arg);
  if (platform == "windows") return "\"" + strutil::ReplaceAll(arg, "\"", "\"\"") + "\"";
  // Nothing can be escaped inside POSIX single quotes, so each quote closes the string, adds a
  // double-quoted ' and opens it again: it's becomes 'it'"'"'s'.
  return "'" + strutil::ReplaceAll(arg, "'", "'\"'\"'") + "'";
}

// Each check that fails gives "", and the callers then print a template with a placeholder path
// instead.
std::string TrustRefreshCommandFor(std::string_view platform, std::string_view adapter, std::string_view path) {
  if (adapter.empty() || path.empty()) return "";
  if (!AbsoluteFor(platform, path)) return "";
  if (NeedsEscape(adapter) || NeedsEscape(path)) return "";
  if (platform == "windows") {
    // Double quotes do not stop PowerShell from expanding $ and backticks or cmd.exe from
    // expanding %, so such text gets no command at all. Neither does anything outside printable
    // ASCII.
    std::string both = std::string(path) + std::string(adapter);
    for (unsigned char c : both)
      if (c < 0x20 || c > 0x7E || c == '$' || c == '`' || c == '%' || c == '"') return "";
  } else if (path.find('\\') != std::string_view::npos || adapter.find('\\') != std::string_view::npos) {
    return "";
  }
  return "zv secrets trust " + QuoteCommandArg(platform, adapter) + " --refresh --path " +
         QuoteCommandArg(platform, path);
}

std::string RefusedBinaryLabel(std::string_view path, std::string_view fingerprint) {
  std::string label = EscapeDisplayText(path);
  // A fingerprint that is not valid is left out, since it is not escaped here.
  if (FingerprintValid(fingerprint)) label += " (fingerprint " + FingerprintShort(fingerprint) + ")";
  return label;
}

// Three steps when a command can be built, with the command alone as the last element; otherwise
// two, the first holding the template.
std::vector<std::string> PinMismatchSteps(std::string_view adapter, std::string_view path,
                                          std::string_view fingerprint) {
  std::string label = RefusedBinaryLabel(path, fingerprint);
  std::string name = EscapeDisplayText(adapter);
  std::string command = TrustRefreshCommandFor(RunningPlatform(), adapter, path);
  const std::string leave = "if you do not recognize that binary, leave the pin unchanged; nothing was released to it";
  if (!command.empty())
    return {"check the refused binary " + label + "; if it is the " + name +
                " you run (an upgrade, or a desktop app's bundled copy), pin that exact binary from a terminal you "
                "opened yourself with the command below",
            leave, command};
  return {"check the refused binary " + label + "; if it is the " + name +
              " you run, re-pin it from a terminal you opened yourself with `zv secrets trust " + name +
              " --refresh --path <absolute path>`",
          leave};
}

std::string PinMismatchHint(std::string_view adapter, std::string_view path, std::string_view fingerprint) {
  if (adapter.empty() || path.empty()) return "";
  std::string name = EscapeDisplayText(adapter);
  std::string command = TrustRefreshCommandFor(RunningPlatform(), adapter, path);
  if (command.empty()) command = "zv secrets trust " + name + " --refresh --path <absolute path>";
  return "If " + RefusedBinaryLabel(path, fingerprint) + " is the " + name +
         " you run, pin it from a terminal you opened yourself: " + command +
         ". If you do not recognize that binary, leave the pin unchanged; nothing was released to it.";
}

// ---- trust-observed.json ----

std::map<std::string, ObservedCaller> LoadObservedCallers(const std::string& trust_path) {
  // Every early return gives the empty map, so a missing file, bad JSON and another schema version
  // all read as no notes.
  std::map<std::string, ObservedCaller> out;
  auto text = ReadFileDirect(ObservedCallersPathFor(trust_path));
  if (!text.ok()) return out;
  auto doc = json::Decode(*text);
  if (!doc.ok() || !doc->is_object()) return out;
  int64_t version = 0;
  const json::Value* v = doc->Get("schemaVersion");
  if (!v || !v->GetInt64(&version) || version != 1) return out;
  const json::Value* adapters = doc->Get("adapters");
  if (!adapters || !adapters->is_object()) return out;
  for (const auto& [key, note] : adapters->as_object()) {
    if (!note.is_object()) continue;
    ObservedCaller c{note.GetString("path"), note.GetString("fingerprint"), {}};
    if (auto t = timefmt::ParseRFC3339(note.GetString("observedAt")); t.ok()) c.ObservedAt = *t;
    // Keys are normalized on reading, so they match the normalized lookups below; if two keys
    // normalize alike, the later one wins.
    out[NormalizeAdapterName(key)] = std::move(c);
  }
  return out;
}

namespace {

Error SaveObservedCallers(const std::string& trust_path, const std::map<std::string, ObservedCaller>& notes) {
  json::Object adapters;
  for (const auto& [key, c] : notes) {
    json::Object o;  // members in sorted order
    if (!c.Fingerprint.empty()) o.Set("fingerprint", c.Fingerprint);
    o.Set("observedAt", timefmt::FormatRFC3339NanoUTC(c.ObservedAt));
    o.Set("path", c.Path);
    adapters.Set(key, json::Value(std::move(o)));
  }
  json::Object doc;
  doc.Set("adapters", json::Value(std::move(adapters)));
  doc.Set("schemaVersion", 1);
  std::string path = ObservedCallersPathFor(trust_path);
  // The directory must exist before the write; both it and the file are for the owner only.
  if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0700)) return e;
  return fsutil::WriteFileAtomicDurable(path, EncodeStateFile(json::Value(std::move(doc))), 0600);
}

}  // namespace

void RecordRefusedCaller(const std::string& trust_path, const Error& err) {
  if (trust_path.empty()) return;
  const CallerRefusal* r = AsCallerIdentityError(err);
  if (!r || r->adapter.empty() || !pathx::IsAbs(r->caller_path)) return;
  // Loading first keeps the other adapters' notes; a new refusal replaces the older one for the
  // same adapter.
  auto notes = LoadObservedCallers(trust_path);
  notes[NormalizeAdapterName(r->adapter)] =
      ObservedCaller{r->caller_path, r->fingerprint, std::chrono::system_clock::now()};
  (void)SaveObservedCallers(trust_path, notes);  // the refusal is what the caller reports
}

std::optional<ObservedCaller> AdapterAllowlist::LastRefusedCaller(std::string_view adapter) const {
  if (path_.empty()) return std::nullopt;
  auto notes = LoadObservedCallers(path_);
  auto it = notes.find(NormalizeAdapterName(adapter));
  // A note without a path counts as none, because the path is what identifies the refused binary.
  if (it == notes.end() || it->second.Path.empty()) return std::nullopt;
  return it->second;
}

Error AdapterAllowlist::ClearRefusedCaller(std::string_view adapter) const {
  if (path_.empty()) return {};
  auto notes = LoadObservedCallers(path_);
  // With nothing to erase, the file is not rewritten.
  if (notes.erase(NormalizeAdapterName(adapter)) == 0) return {};
  return SaveObservedCallers(path_, notes);
}

}  // namespace zv::secrets

// The kit hook manifest, hooks/hooks.json: every hook a kit registers, in
// Claude Code's hook configuration shape (events, groups of handlers,
// handlers that run commands). One format serves every runtime; each
// runtime's emitter reads the parsed Document and translates it.
//
// Parsing is strict about the members zv reads and keeps everything else
// verbatim, so provider-specific fields (time-outs and the like) reach the
// emitters untouched. A handler's command line ties it to scripts shipped in
// the kit's hooks/ folder through "${CLAUDE_PLUGIN_ROOT}/hooks/...".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::hookrefs {

// Claude Code's plugin-root variable: stands for the installed kit's root.
inline constexpr std::string_view kPluginRootToken = "${CLAUDE_PLUGIN_ROOT}";
// The text with every unbraced $CLAUDE_PLUGIN_ROOT (one not followed by a
// further name character) written as ${CLAUDE_PLUGIN_ROOT}: Claude Code's
// shell takes both spellings, and everything that finds or rewrites the
// variable looks for the braced one.
std::string BracePluginRootToken(std::string_view text);

// Where a kit keeps its manifest, relative to the kit root.
inline constexpr std::string_view kManifestPath = "hooks/hooks.json";

// One local file a handler uses.
struct Reference {
  std::string Path;  // clean, "/"-separated, "hooks" or below "hooks/"
  std::string Event;
  int GroupIndex = 0;    // 0-based position in the event's array
  int HandlerIndex = 0;  // 0-based position in the group's "hooks" array
  std::string Field;     // "command" or "args[N]"

  bool operator==(const Reference&) const = default;
};

class Handler {
 public:
  std::string Type;
  std::string Command;            // empty unless Type is "command"
  std::vector<std::string> Args;  // empty unless Type is "command"

  // Decodes the handler's preserved JSON object (every member as written)
  // into target. A handler without preserved text, such as one built by
  // hand, gives "hook handler has no preserved provider fields".
  Status DecodeProviderFields(json::Value* target) const;

 private:
  std::vector<Reference> references_;
  std::string raw_;
  friend struct DocumentBuilder;
};

struct Group {
  std::string Matcher;  // empty when absent
  std::vector<Handler> Handlers;

 private:
  std::string raw_;
  friend struct DocumentBuilder;
};

using EventMap = std::map<std::string, std::vector<Group>>;

// Decides whether a runtime keeps a handler: (event, group, handler).
using RetainFn = std::function<bool(const std::string&, const Group&, const Handler&)>;

// A parsed manifest. Never changed once built; every accessor returns
// copies, so one Document may be read from several threads at once.
class Document {
 public:
  // A copy of the exact bytes that were parsed (or that Merge produced).
  std::string Bytes() const { return data_; }
  // An independent copy of the events. Handlers carry their type, command,
  // arguments and preserved text, but no references (see References).
  EventMap Events() const;
  // The document's own events, for reading while it lives: the same as
  // Events without the copy, which a manifest of hundreds of handlers makes
  // costly.
  const EventMap& EventsInPlace() const { return events_; }
  // Every distinct local file the retained handlers use, sorted by path. Of
  // several handlers using one path, the first in event-name, group and
  // handler order is the one named.
  std::vector<Reference> References(const RetainFn& retain = {}) const;

 private:
  std::string data_;
  std::map<std::string, std::string> root_;  // top-level member -> JSON text
  EventMap events_;
  friend struct DocumentBuilder;
};

using DocumentPtr = std::shared_ptr<const Document>;

// Parses and validates a manifest.
Result<DocumentPtr> Parse(std::string_view data);

// Merges manifests in order (absent entries skipped): top-level members of a
// later document replace an earlier one's, and a handler already kept under
// the same event and matcher is dropped. The result is re-encoded (members
// in name order, two-space indentation, final line feed). No document present
// gives a null result and no error.
Result<DocumentPtr> Merge(const std::vector<DocumentPtr>& docs);

// The local file a text references through the plugin-root token, braced or
// not: "" when it has none, or when it names a file of the kit's scripts/
// export, which that export delivers beside the hooks; an error when the
// reference is malformed or leaves hooks/ and scripts/.
//
// A command line is read as the shell reads it: the path is the rest of the
// word that holds the token, with its quotes and backslash escapes taken
// out, so "${CLAUDE_PLUGIN_ROOT}/hooks/dir one/a.sh" and
// ${CLAUDE_PLUGIN_ROOT}/hooks/dir\ one/a.sh both name hooks/dir one/a.sh.
// An argument (literal_word) is one word already: the path is the rest of
// it, blanks included.
Result<std::string> LocalReference(std::string_view value, bool literal_word = false);

}  // namespace zv::hookrefs

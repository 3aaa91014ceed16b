// Codex's hooks.json: the registrations Codex runs, shared by the user and
// every kit installed into the same Codex root. Only "hooks" is read; every
// other member, group member and foreign registration is kept as it is.
// Each registration has a slot (the command pair it runs), an ownership key
// (event, matcher and slot) and a content hash (its canonical JSON), which
// the ownership records store.
#pragma once

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::codex {

struct LoadedHooksDocument {
  json::Value Document;  // always an object
  std::string Raw;       // the bytes read
  bool Existed = false;
};

// A missing or blank file is an empty document. Errors:
// "codex hooks: read %q: %w", "codex hooks: parse %q: %w" and the shape
// errors of ValidateCodexHooksDocument.
Result<LoadedHooksDocument> LoadCodexHooksDocument(const std::string& path);
Status ValidateCodexHooksDocument(const json::Value& doc);

// "v1:" + ["command","commandWindows"].
std::string CodexHookSlotIdentity(const json::Value& entry);
// CodexHookSlotIdentity(a) == CodexHookSlotIdentity(b), mostly without
// encoding either: a merge looks for each registration among all the
// others, and encoding every candidate made that quadratic in text built.
bool SameCodexHookSlot(const json::Value& a, const json::Value& b);
// "v1:" + [event, matcher, slot identity].
std::string CodexHookOwnershipKey(const std::string& event, const std::string& matcher,
                                  const json::Value& entry);

// The ownership keys of registrations, each built once: a merge asks for
// the key of every registration in several passes (looking it up, pruning
// stale claims, ordering the document), and building one encodes JSON
// twice. The key depends on the event, the matcher and the two command
// lines only, so that is what a registration is known by here.
class CodexHookKeyMemo {
 public:
  const std::string& Key(const std::string& event, const std::string& matcher,
                         const json::Value& entry);

 private:
  std::unordered_map<std::string, std::string> keys_;
};
Result<std::string> CanonicalizeCodexHookEntry(const json::Value& entry);
Result<std::string> CodexHookContentHash(const json::Value& entry);

// Appends to the first group with the same matcher, or as a new group.
void AddCodexHookEntry(json::Value* doc, const std::string& event, const std::string& matcher,
                       json::Value entry);
// Two-space indentation, members in document order, one final newline;
// strings as they were read (no HTML escapes, invalid UTF-8 kept).
std::string MarshalCodexHooksDocument(const json::Value& doc);
// The same members in the same order with the same values: a document a
// merge or strip left as it was read, whose file then needs no rewrite.
bool SameCodexHooksDocument(const json::Value& a, const json::Value& b);
// The user's groups and registrations first as they were, then the owned
// ones by ownership key, and all-owned groups last by matcher.
// keys, when given, builds the ownership keys.
void OrderCodexHooksDocument(json::Value* doc, const std::set<std::string>& owned,
                             CodexHookKeyMemo* keys = nullptr);

std::string CodexHookDisplayName(const std::string& event, const std::string& matcher,
                                 const json::Value& entry);
bool CodexHooksDocumentHasEntries(const json::Value& doc);
std::string CodexHookTrustNotice(const std::string& path);

// One registration the kit wants, with its identities.
struct CodexDesiredHookRegistration {
  std::string Event;
  std::string Matcher;
  json::Value Entry;
  std::string Key;
  std::string Hash;
};

// A group object with no members but "hooks" and "matcher": one that goes
// when its last registration does.
bool GroupHasOnlyHooksAndMatcher(const json::Value& group);

// A group's matcher; "" when missing or not a string.
std::string GroupMatcher(const json::Value& group);

}  // namespace zv::codex

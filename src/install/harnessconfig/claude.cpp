// The Claude JSON side: MCP server entries in the top-level "mcpServers"
// object of .mcp.json, settings.json and documents like them.

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "install/harnessconfig/internal.h"
#include "install/harnessconfig/redact.h"
#include "install/harnessconfig/url.h"

namespace zv::harnessconfig {

// The message names the JSON type it met and not the value, so a mistyped env or header entry can
// be reported without printing its content.
Error JsonUnmarshalError(const json::Value& got, std::string_view into) {
  return Error::New(fmt::format("json: cannot unmarshal {} into {}", json::TypeName(got), into));
}

namespace {

// The string values of an object member of a server entry; none when the
// member is absent or null.
Result<std::optional<StringMap>> ObjectOfStrings(const json::Value& member, std::string_view name) {
  // Null gives a successful result without a map, while {} gives one holding an empty map.
  if (member.is_null()) return std::optional<StringMap>();
  if (!member.is_object())
    return JsonUnmarshalError(member, strutil::Quote(name) + " of type object");
  StringMap out;
  for (const auto& [key, value] : member.as_object()) {
    if (value.is_null()) {
      // Indexing alone inserts the key with an empty text, so {"A": null} becomes A with "" and
      // the key still shows up in KeysOf.
      out[key];
      continue;
    }
    if (!value.is_string())
      return JsonUnmarshalError(value, fmt::format("{} value {} of type string",
                                                   strutil::Quote(name), strutil::Quote(key)));
    out[key] = value.as_string();
  }
  return std::optional<StringMap>(std::move(out));
}

// The stored env or headers an upsert merges over. A member that is not an
// object of strings offers no values to keep, and overwriting it would
// lose what the user wrote there, so the upsert is refused.
Result<std::optional<StringMap>> StoredStrings(const json::Value* entry, std::string_view server,
                                               std::string_view member) {
  // An entry that is missing or not an object has nothing to merge; EncodeClaudeServer treats it
  // the same way and starts from an empty object.
  if (entry == nullptr || !entry->is_object()) return std::optional<StringMap>();
  const json::Value* m = entry->Get(member);
  if (m == nullptr) return std::optional<StringMap>();
  auto values = ObjectOfStrings(*m, member);
  if (!values.ok())
    return NewValidationError(
        fmt::format("server {} {} is not an object of strings ({}); fix it in the file before "
                    "editing the server",
                    strutil::Quote(server), member, values.error().Message()));
  return values;
}

json::Value StringObject(const StringMap& m) {
  json::Object obj;
  for (const auto& [k, v] : m) obj.Append(k, json::Value(v));
  return json::Value(std::move(obj));
}

// Starts from a copy of the stored entry so that members this code does not handle survive, then
// sets the members of the chosen transport and erases those of the other. A stored {"command":
// "a", "timeout": 5} written as http keeps timeout, loses command and gains type and url.
json::Value EncodeClaudeServer(const json::Value* stored, const MCPServerWrite& write,
                               const StringMap& env, const StringMap& headers) {
  json::Object obj;
  if (stored != nullptr && stored->is_object()) obj = stored->as_object();
  // An empty transport means stdio here, as in ValidateMCPServerWrite. With type and url erased,
  // ClaudeServerEntry reads the entry back as stdio.
  if (write.Transport.empty() || write.Transport == "stdio") {
    obj.Set("command", json::Value(write.Command));
    json::Array args;
    for (const std::string& a : write.Args) args.emplace_back(a);
    obj.Set("args", json::Value(std::move(args)));
    obj.Erase("type");
    obj.Erase("url");
    obj.Erase("headers");
  } else {
    obj.Erase("command");
    obj.Erase("args");
    obj.Set("type", json::Value(write.Transport));
    obj.Set("url", json::Value(write.URL));
    if (!headers.empty())
      obj.Set("headers", StringObject(headers));
    else
      obj.Erase("headers");
  }
  // Both transports may carry env. An empty merged map removes the member instead of leaving an
  // empty object behind.
  if (!env.empty())
    obj.Set("env", StringObject(env));
  else
    obj.Erase("env");
  obj.SortKeys();
  return json::Value(std::move(obj));
}

std::vector<std::string> KeysOf(const std::optional<StringMap>& m) {
  std::vector<std::string> out;
  if (m)
    for (const auto& [k, v] : *m) out.push_back(k);
  return out;
}

// The Claude preview with the summary of the edit it made.
struct ClaudePreview {
  PreviewResult preview;
  ServerSummary summary;
};

// Edits a copy of the loaded document, so the caller's ReadResult stays as it was read.
// ApplyClaude needs the summary together with the preview, while PreviewClaude hands out the
// preview alone.
Result<ClaudePreview> PreviewClaudeWithSummary(const MCPEdit& edit, const ReadResult& read) {
  if (!read.Claude) return NewValidationError("document is not Claude JSON");
  ClaudeDoc doc = *read.Claude;
  // Has to be encoded before the edit below changes doc. Both texts come from the same encoder and
  // not from the raw file, so indentation or key order in the file does not count as a change.
  auto before = EncodeClaudeDoc(doc);
  if (!before.ok()) return AsIO(before.error());
  ZV_ASSIGN_OR_RETURN(EditResult result, ApplyClaudeMCPEdit(doc, edit));
  auto after = EncodeClaudeDoc(doc);
  if (!after.ok()) return AsIO(after.error());
  ClaudePreview out;
  out.preview.Path = read.Source.Path;
  out.preview.Changed = result.changed || *before != *after;
  out.preview.Before = std::move(before).value();
  out.preview.After = std::move(after).value();
  out.summary = std::move(result.summary);
  return out;
}

}  // namespace

// Zero bytes and a top-level null both load as an empty document. The servers are copied out of
// top; edits go to doc.servers, and the old member left in top is replaced when EncodeClaudeDoc
// runs.
Result<ClaudeDoc> LoadClaudeDoc(std::string_view bytes) {
  ClaudeDoc doc;
  if (bytes.empty()) return doc;
  // Invalid UTF-8 would come back as U+FFFD in members the edit never
  // touched, so such a file is refused instead of quietly changed.
  json::DecodeOptions opts;
  opts.reject_invalid_utf8 = true;
  auto v = json::Decode(bytes, opts);
  if (!v.ok()) return NewValidationError(fmt::format("parse JSON: {}", v.error().Message()));
  if (v->is_null()) return doc;
  if (!v->is_object())
    return NewValidationError(
        fmt::format("parse JSON: {}", JsonUnmarshalError(*v, "an object").Message()));
  doc.top = std::move(v->as_object());
  // An absent or null member means no servers. Other types are refused, since encoding would
  // replace the user's value with an object.
  if (const json::Value* servers = doc.top.Find("mcpServers")) {
    if (servers->is_object())
      doc.servers = servers->as_object();
    else if (!servers->is_null())
      return NewValidationError(fmt::format(
          "parse mcpServers: {}", JsonUnmarshalError(*servers, "an object of servers").Message()));
  }
  return doc;
}

// Sets the member even when there are no servers, so a document without one encodes with an empty
// mcpServers. This happens in the before and the after text alike and so does not make a preview
// report a change.
Result<std::string> EncodeClaudeDoc(const ClaudeDoc& doc) {
  json::Object servers = doc.servers;
  servers.SortKeys();
  json::Object top = doc.top;
  top.Set("mcpServers", json::Value(std::move(servers)));
  return EncodeCanonicalJSON(std::move(top));
}

// Sorting makes the text independent of the order in which top-level members were set. The escapes
// alter how a character is spelled, not the value a JSON parser reads back.
std::string EncodeCanonicalJSON(json::Object top) {
  top.SortKeys();
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = true;
  opts.escape_line_separators = true;
  opts.trailing_newline = true;
  return json::Encode(json::Value(std::move(top)), opts);
}

bool SameJSON(const json::Value& a, const json::Value& b) {
  return json::Compact(a) == json::Compact(b);
}

Error ValidateHeaderName(std::string_view name) {
  if (name.empty()) return NewValidationError("header name is required");
  for (char c : name) {
    // Where char is signed, a byte such as 0xC3 is -61 and would pass for a control character in
    // the comparison with 0x20; as unsigned it is 195 and accepted.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == ' ' || c == ':' || u == 0x7f)
      return NewValidationError(fmt::format("invalid header name {}", strutil::Quote(name)));
  }
  return {};
}

// The mask check comes before parsing, so a pasted display form gets the mask error and not a
// complaint about its syntax. A url equal to the stored one skips that check only; scheme, host
// and userinfo are still tested.
Error ValidateRemoteURL(std::string_view url, std::string_view stored_url) {
  if (strutil::TrimSpace(url).empty())
    return NewValidationError("url is required for remote transport");
  // A display form cannot stand for the stored url; the short masks (a bare
  // "***" query piece, short query values) are caught by comparing with the
  // stored url's own display form.
  if (url != stored_url &&
      (LooksSanitizedURL(url) || (!stored_url.empty() && url == SanitizeDisplayURL(stored_url))))
    return NewSecretMaskError("url");
  auto u = ParseURL(url);
  if (!u.ok()) return NewValidationError(fmt::format("invalid url: {}", u.error().Message()));
  if (u->scheme != "http" && u->scheme != "https")
    return NewValidationError("url scheme must be http or https");
  if (u->Hostname().empty()) return NewValidationError("url host is required");
  if (u->has_userinfo)
    return NewValidationError("url must not contain userinfo; use headers or env for credentials");
  return {};
}

// Tests the request alone, before anything is merged or written; stored_url matters only for
// remote transports. A stdio write that carries a url or headers passes, and EncodeClaudeServer
// leaves them out of the entry.
Error ValidateMCPServerWrite(const MCPServerWrite& write, std::string_view stored_url) {
  if (strutil::TrimSpace(write.Name).empty()) return NewValidationError("server name is required");
  std::string_view transport =
      write.Transport.empty() ? "stdio" : std::string_view(write.Transport);
  if (transport != "stdio" && transport != "http" && transport != "sse")
    return NewValidationError(
        fmt::format("unsupported transport {}", strutil::Quote(write.Transport)));
  const bool remote = transport != "stdio";
  // A command of blanks counts as absent: it fails for stdio and is ignored for a remote server.
  const bool has_command = !strutil::TrimSpace(write.Command).empty();
  if (!remote && !has_command) return NewValidationError("command is required");
  if (remote) {
    if (has_command) return NewValidationError("remote server must not set command");
    if (!write.Args.empty()) return NewValidationError("remote server must not set args");
    ZV_TRY_STATUS(ValidateRemoteURL(write.URL, stored_url));
    if (write.Headers)
      for (const auto& [name, value] : *write.Headers) ZV_TRY_STATUS(ValidateHeaderName(name));
  }
  if (write.Env)
    for (const auto& [key, value] : *write.Env)
      if (strutil::TrimSpace(key).empty()) return NewValidationError("env key is required");
  return {};
}

// Builds the summary shown to callers: env and headers are reduced to their key names and the url
// to its display form, while command and args are copied as stored. A missing or null entry yields
// a stdio summary with just the name; a member of the wrong type is an error.
Result<ServerSummary> ClaudeServerEntry(std::string_view name, const json::Value* entry) {
  ServerSummary s;
  s.Name = std::string(name);
  if (entry == nullptr || entry->is_null()) {
    s.Transport = "stdio";
    return s;
  }
  auto fail = [](const Error& err) {
    return NewValidationError(fmt::format("parse result server: {}", err.Message()));
  };
  if (!entry->is_object()) return fail(JsonUnmarshalError(*entry, "a server entry"));
  // Leaves the target untouched when the member is absent or null, so both read as an empty text.
  auto text = [&](std::string_view member, std::string* out) -> Error {
    const json::Value* v = entry->Get(member);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return JsonUnmarshalError(*v, strutil::Quote(member) + " of type string");
    *out = v->as_string();
    return {};
  };
  std::string type, url;
  if (Error err = text("command", &s.Command)) return fail(err);
  if (Error err = text("type", &type)) return fail(err);
  if (Error err = text("url", &url)) return fail(err);
  if (const json::Value* args = entry->Get("args"); args != nullptr && !args->is_null()) {
    if (!args->is_array()) return fail(JsonUnmarshalError(*args, "\"args\" of type array"));
    for (const json::Value& a : args->as_array()) {
      // Kept as an empty text so later arguments hold their positions: ["a", null, "b"] gives "a",
      // "", "b".
      if (a.is_null()) {
        s.Args.emplace_back();
        continue;
      }
      if (!a.is_string()) return fail(JsonUnmarshalError(a, "\"args\" element of type string"));
      s.Args.push_back(a.as_string());
    }
  }
  for (std::string_view member : {"env", "headers"}) {
    const json::Value* v = entry->Get(member);
    if (v == nullptr) continue;
    auto values = ObjectOfStrings(*v, member);
    if (!values.ok()) return fail(values.error());
    (member == "env" ? s.EnvKeys : s.HeaderKeys) = KeysOf(*values);
  }
  // An explicit type wins and is passed on unchecked. Without one, an entry with a url counts as
  // http and any other as stdio.
  s.Transport = !type.empty() ? type : (!url.empty() ? "http" : "stdio");
  if (!url.empty()) s.URL = SanitizeDisplayURL(url);
  return s;
}

Result<EditResult> ApplyClaudeRemove(ClaudeDoc& doc, std::string_view name) {
  if (strutil::TrimSpace(name).empty()) return NewValidationError("server name is required");
  const json::Value* stored = doc.servers.Find(name);
  EditResult out;
  // Removing a server that is not there succeeds with changed left false and only the name in the
  // summary.
  if (stored == nullptr) {
    out.summary.Name = std::string(name);
    return out;
  }
  // The summary must be taken before Erase, because stored points into doc.servers. An entry that
  // cannot be parsed ends the call here with doc unchanged.
  ZV_ASSIGN_OR_RETURN(out.summary, ClaudeServerEntry(name, stored));
  doc.servers.Erase(name);
  out.changed = true;
  return out;
}

// Validates the request, merges env and headers over the stored ones, encodes the new entry and
// only then stores it, so a refused write leaves doc as it was.
Result<EditResult> ApplyClaudeUpsert(ClaudeDoc& doc, const MCPServerWrite& write) {
  const json::Value* found = doc.servers.Find(write.Name);
  // A copy keeps entry independent of doc.servers, which Set modifies below.
  std::optional<json::Value> stored;
  if (found != nullptr) stored = *found;
  const json::Value* entry = stored ? &*stored : nullptr;

  // The raw stored url, which lets ValidateRemoteURL tell an unchanged url from a pasted display
  // form. It stays empty when the entry has no text url.
  std::string stored_url;
  if (entry != nullptr && entry->is_object())
    if (const json::Value* u = entry->Get("url"); u != nullptr && u->is_string())
      stored_url = u->as_string();
  ZV_TRY_STATUS(ValidateMCPServerWrite(write, stored_url));

  const bool remote = !write.Transport.empty() && write.Transport != "stdio";
  ZV_ASSIGN_OR_RETURN(std::optional<StringMap> stored_env, StoredStrings(entry, write.Name, "env"));
  std::optional<StringMap> stored_headers;
  // Malformed stored headers stop a remote write, which would overwrite them with the merged map.
  // A stdio write has no headers to merge into, so the same failure is ignored.
  if (remote) {
    ZV_ASSIGN_OR_RETURN(stored_headers, StoredStrings(entry, write.Name, "headers"));
  } else if (auto h = StoredStrings(entry, write.Name, "headers"); h.ok()) {
    stored_headers = std::move(h).value();  // dropped by the stdio shape anyway
  }
  ZV_ASSIGN_OR_RETURN(StringMap env, MergeMasked(stored_env, write.Env, "env key is required"));
  ZV_ASSIGN_OR_RETURN(StringMap headers,
                      MergeMasked(stored_headers, write.Headers, "header name is required"));

  json::Value next = EncodeClaudeServer(entry, write, env, headers);
  EditResult out;
  // Must be compared before Set. A new server always counts as changed; saving an entry again with
  // identical content does not.
  out.changed = !(entry != nullptr && SameJSON(*entry, next));
  doc.servers.Set(write.Name, next);
  ZV_ASSIGN_OR_RETURN(out.summary, ClaudeServerEntry(write.Name, &next));
  return out;
}

// Remove takes precedence when both are given. An empty Remove means no removal was asked for,
// whereas a blank one such as " " reaches ApplyClaudeRemove and is rejected there.
Result<EditResult> ApplyClaudeMCPEdit(ClaudeDoc& doc, const MCPEdit& edit) {
  if (!edit.Remove.empty()) return ApplyClaudeRemove(doc, edit.Remove);
  if (edit.Write) return ApplyClaudeUpsert(doc, *edit.Write);
  return NewValidationError("edit must upsert or remove");
}

// The bytes and the fingerprint come from a single read, so the fingerprint describes exactly the
// content that was parsed. ApplyClaude relies on this when it checks for a changed file.
Result<ReadResult> ReadClaude(const Source& source) {
  ZV_ASSIGN_OR_RETURN(Source src, Normalized(source));
  ZV_TRY_STATUS(ValidatePath(src));
  ZV_ASSIGN_OR_RETURN(FingerprintedBytes file, ReadFingerprint(src.Path));
  ZV_ASSIGN_OR_RETURN(ClaudeDoc doc, LoadClaudeDoc(file.bytes));
  ReadResult out;
  out.Source = std::move(src);
  out.Fingerprint = std::move(file.fingerprint);
  out.Claude = std::move(doc);
  return out;
}

Result<PreviewResult> PreviewClaude(const MCPEdit& edit, const ReadResult& read) {
  ZV_ASSIGN_OR_RETURN(ClaudePreview p, PreviewClaudeWithSummary(edit, read));
  return std::move(p.preview);
}

// Reads the file again and computes the edit from that state instead of accepting an earlier
// preview. The fingerprint check precedes the edit, so a caller with a stale view is turned away
// before the edit is tried, and CommitPreview comes last, once every earlier step has succeeded.
Result<ApplyOutcome> ApplyClaude(const Source& source, const Fingerprint& expected,
                                 const MCPEdit& edit) {
  ZV_ASSIGN_OR_RETURN(ReadResult read, ReadClaude(source));
  ZV_TRY_STATUS(CheckExpected(read, expected));
  ZV_ASSIGN_OR_RETURN(ClaudePreview p, PreviewClaudeWithSummary(edit, read));
  ZV_ASSIGN_OR_RETURN(std::string backup, CommitPreview(read, p.preview));
  ApplyOutcome out;
  out.Path = read.Source.Path;
  out.Changed = p.preview.Changed;
  out.BackupPath = std::move(backup);
  out.Server = std::move(p.summary);
  out.Warnings = std::move(p.preview.Warnings);
  return out;
}

}  // namespace zv::harnessconfig

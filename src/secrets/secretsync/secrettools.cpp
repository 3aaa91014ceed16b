/*
 * Answers the tool calls a remote client sends through the relay. Handle picks a method by tool
 * name and turns its Result into either an object or a short code. The lookups read the store's
 * metadata in name order and drop entries the protocol's validator refuses. A write takes
 * writeMu_, passes CheckWrite, notes the item's synced state, changes the local store and then
 * hands over to SyncWrite, which runs one cycle and compares the state before and after. The
 * typed-in value tools are built on first use and share the same lock and delete count.
 */
#include "secrets/secretsync/secrettools.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>

#include "base/errors/error.h"
#include "base/strutil/strutil.h"
#include "platform/projectregistry/projectregistry.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/grantscope.h"
#include "secrets/secretsync/membershipchange.h"
#include "secrets/secretsync/profilewire.h"
#include "secrets/secretsync/relaywrite.h"
#include "secrets/zvv1/cjson.h"
#include "secrets/zvv1/relay_tools.h"

namespace zv::secretsync {

namespace {

// A missing key and a value of another type both read as "", so callers cannot tell either from an
// empty string that was sent.
std::string text(const zvv1::Object& args, const std::string& key) {
  auto it = args.find(key);
  return it != args.end() && it->second.is_string() ? it->second.as_string() : "";
}

// None covers both a missing key and a non-integer, so a caller's default applies to both: 20 in
// Search, 50 in list.
std::optional<int64_t> integer(const zvv1::Object& args, const std::string& key) {
  auto it = args.find(key);
  if (it == args.end() || !it->second.is_int()) return std::nullopt;
  return it->second.as_int();
}

// Lowercases one code point at a time. A byte that does not decode as UTF-8 is copied unchanged
// and skipped alone, so the loop moves forward on malformed input and no input makes it fail.
std::string UnicodeLower(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    // Four bytes hold the longest UTF-8 sequence. The written length w is kept apart from the read
    // length n because they can differ: the Kelvin sign is read as three bytes and written as the
    // one byte "k".
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    p += n;
    left -= n;
  }
  return out;
}

int64_t UnixMs(secrets::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The later of the two times, so a secret whose RotatedAt is unset or older falls back to its
// creation time. A time before 1970 becomes 0, not a negative number.
int64_t UpdatedAt(const secrets::Metadata& m) {
  const secrets::Time t = m.RotatedAt > m.CreatedAt ? m.RotatedAt : m.CreatedAt;
  return std::max<int64_t>(0, UnixMs(t));
}

// A search or list entry, or none when the protocol's result rules refuse it.
std::optional<zvv1::Object> EntryOf(const secrets::Metadata& m) {
  zvv1::Object e{{"name", m.Ref}, {"profile", ToolProfile(m.Profile)}, {"updated_at", UpdatedAt(m)}};
  // The validator judges whole results, so the entry is wrapped as a search answer with one item.
  // It returns an error when it refuses, and then this entry alone is dropped. list uses the same
  // test for its own entries.
  const zvv1::Value probe = zvv1::Object{{"items", zvv1::Array{zvv1::Value(e)}}};
  if (zvv1::ValidateToolResult("search", &probe)) return std::nullopt;
  return e;
}

constexpr std::string_view kSearchFields[] = {"name",        "description", "provider", "account",
                                              "environment", "projects",    "tags"};

// The query must already be lowercase, since only the stored text is lowered here. The first field
// that contains it decides. A field name not handled below matches nothing, and neither does a
// profile field that is not set.
bool Matches(const std::string& query, const std::vector<std::string>& fields,
             const secrets::Metadata& m) {
  // Empty stored text does not match even an empty query; an empty query does match any text that
  // is not empty, because find then returns 0.
  auto has = [&](std::string_view s) { return !s.empty() && UnicodeLower(s).find(query) != std::string::npos; };
  auto field = [&](secrets::ProfileMember member) -> const secrets::ProfileField* {
    const auto& f = m.Profile[member];
    return f ? &*f : nullptr;
  };
  for (const std::string& f : fields) {
    std::optional<secrets::ProfileMember> textMember, listMember;
    if (f == "name" && has(m.Ref)) return true;
    if (f == "description") textMember = secrets::ProfileMember::kDescription;
    if (f == "provider") textMember = secrets::ProfileMember::kProvider;
    if (f == "account") textMember = secrets::ProfileMember::kAccount;
    if (f == "environment") textMember = secrets::ProfileMember::kEnvironment;
    if (f == "projects") listMember = secrets::ProfileMember::kProjects;
    if (f == "tags") listMember = secrets::ProfileMember::kTags;
    if (textMember) {
      if (const auto* pf = field(*textMember); pf != nullptr && has(pf->text)) return true;
    }
    if (listMember) {
      if (const auto* pf = field(*listMember); pf != nullptr) {
        for (const std::string& item : pf->items) {
          if (has(item)) return true;
        }
      }
    }
  }
  return false;
}

// The canonical decimal form of an integer of 0 or more, or none.
std::optional<int64_t> CursorOf(const std::string& s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The round trip through to_string rejects other spellings of the same number: "007" parses as 7
  // but prints as "7", so it is refused. Trailing characters, overflow and negative numbers are
  // refused by the earlier tests.
  if (ec != std::errc() || end != s.data() + s.size() || n < 0 || std::to_string(n) != s) {
    return std::nullopt;
  }
  return n;
}

zvv1::Object status(std::string s) { return zvv1::Object{{"status", std::move(s)}}; }

}  // namespace

zvv1::Object ToolProfile(const secrets::Profile& p) {
  zvv1::Object out;
  for (const ProfileSlot& slot : ProfileSlots()) {
    ProfileSlot::got g = slot.get(p);
    if (!g.present) continue;
    zvv1::Object entry{{"value", zvv1::ProfileValueJSON(g.value)}, {"origin", g.origin}};
    // Each field is tried alone in a minimal describe result. The name and sensitivity are
    // fillers, so a refusal can be laid to this field and the others still go out.
    const zvv1::Value probe = zvv1::Object{{"name", "x"},
                                           {"sensitivity", "normal"},
                                           {"profile", zvv1::Object{{std::string(slot.key), entry}}}};
    if (zvv1::ValidateToolResult("describe", &probe)) continue;
    out.emplace(std::string(slot.key), std::move(entry));
  }
  return out;
}

// The id depends only on Ref, Project, Fingerprint and Purpose, so the same request made again
// gets the same id. The zero byte between parts keeps Ref "ab" with Project "c" apart from Ref "a"
// with Project "bc".
std::string RequestId(const secrets::ResolveRequest& req) {
  std::string joined = req.Ref;
  for (const std::string* part : {&req.Project, &req.Fingerprint, &req.Purpose}) {
    joined.push_back('\0');
    joined += *part;
  }
  const std::string digest = zvv1::SHA256(joined);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Sixteen digest bytes give 32 digits, high half first: byte 0xa7 becomes "a7". Without the cast
  // to unsigned char a byte of 0x80 or more could be negative and index outside kHex.
  for (size_t i = 0; i < 16; ++i) {
    out.push_back(kHex[static_cast<unsigned char>(digest[i]) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(digest[i]) & 15]);
  }
  return out;
}

std::vector<std::string> RelaySecretTools::Names() {
  std::vector<std::string> names = {"search", "list", "describe", "set", "delete", "request", "run"};
  // The two input tools are offered only when both the account and the device ID are set.
  if (!account.empty() && !deviceID.empty()) {
    names.push_back("request_input");
    names.push_back("input_deliver");
  }
  return names;
}

RelayInputTools& RelaySecretTools::Inputs() {
  // inputsMu_ guards the one-time construction and is separate from writeMu_, so getting the
  // object does not wait for a running write. The fields are filled only once, so store, sync and
  // the rest must be set before the first input call.
  std::lock_guard<std::mutex> l(inputsMu_);
  if (!inputs_) {
    inputs_ = std::make_unique<RelayInputTools>();
    inputs_->store = store;
    inputs_->sync = sync;
    inputs_->account = account;
    inputs_->deviceID = deviceID;
    inputs_->creator = creator;
    inputs_->now = now;
    // Passed by address: typed-in writes then lock the same mutex and update the same delete count
    // as set and Del. Both belong to this object, which also owns inputs_.
    inputs_->writeMu = &writeMu_;
    inputs_->deletes = &deletes_;
  }
  return *inputs_;
}

RelayToolAnswer RelaySecretTools::Handle(const ctx::Context& ctx, const RelayToolCall& call) {
  // Starting from this error means a tool name that matches no branch below is answered with the
  // code "unsupported".
  Result<zvv1::Object> r = NewToolError("unsupported");
  const std::string& t = call.Tool;
  if (t == "search") {
    r = Search(ctx, call.Args);
  } else if (t == "list") {
    r = list(ctx, call.Args);
  } else if (t == "describe") {
    r = describe(ctx, call.Args);
  } else if (t == "set") {
    r = set(ctx, call.Args);
  } else if (t == "delete") {
    r = Del(ctx, call.Args);
  } else if (t == "request") {
    r = request(ctx, call.Args, call.ClientID);
  } else if (t == "run") {
    RunDeps deps{approvals, execPath, execEnv, execDir, maxFrameBytes,
                 [this](const ctx::Context& c, const std::string& p) { return project(c, p); }};
    r = RunTool(ctx, deps, call.Args, call.ClientID);
  } else if (t == "request_input") {
    r = Inputs().RequestInput(ctx, call.Args, call.VaultID);
  } else if (t == "input_deliver") {
    r = Inputs().InputDeliver(ctx, call.Args);
  }
  // The error itself stops here and only its code goes into the answer. On success the code is
  // empty.
  if (!r.ok()) return {std::nullopt, CodeFor(r.error())};
  return {std::move(r).value(), ""};
}

// Returns the grant project first and the folder second. Blank text and "default" give the default
// project with an empty folder and need no lookup, so they work even when projects is not set; any
// other name is then an invalid argument.
Result<std::pair<std::string, std::string>> RelaySecretTools::project(const ctx::Context& ctx,
                                                                      const std::string& raw) {
  const std::string name(strutil::TrimSpace(raw));
  if (name.empty() || name == "default") return std::make_pair(std::string("default"), std::string());
  if (!projects) return NewToolError("invalid_args");
  auto dir = projects(ctx, name);
  if (!dir.ok()) {
    // An unknown project is the caller's mistake and becomes invalid_args; any other lookup error
    // is passed up as it is.
    if (errors::Is(dir.error(), projectregistry::ErrProjectNotFound())) {
      return NewToolError("invalid_args");
    }
    return dir.error();
  }
  auto grant = secrets::ResolveGrantProject(ctx, *dir);
  if (!grant.ok()) return NewToolError("invalid_args");
  return std::make_pair(*grant, *dir);
}

Result<std::vector<secrets::Metadata>> RelaySecretTools::SortedEntries(const ctx::Context& ctx) {
  ZV_ASSIGN_OR_RETURN(std::vector<secrets::Metadata> all, store->Entries(ctx));
  // A fixed order by Ref gives the numeric cursor of list a meaning from one call to the next,
  // whatever order the store returns.
  std::sort(all.begin(), all.end(),
            [](const secrets::Metadata& a, const secrets::Metadata& b) { return a.Ref < b.Ref; });
  return all;
}

Result<zvv1::Object> RelaySecretTools::Search(const ctx::Context& ctx, const zvv1::Object& args) {
  const std::string query = UnicodeLower(text(args, "query"));
  std::vector<std::string> fields(std::begin(kSearchFields), std::end(kSearchFields));
  if (auto it = args.find("fields"); it != args.end() && it->second.is_array()) {
    // A given array replaces the default fields completely, so an empty array finds nothing. An
    // element that is not a string becomes "", which names no field.
    fields.clear();
    for (const zvv1::Value& f : it->second.as_array()) fields.push_back(f.is_string() ? f.as_string() : "");
  }
  const int64_t limit = integer(args, "limit").value_or(20);
  ZV_ASSIGN_OR_RETURN(std::vector<secrets::Metadata> all, SortedEntries(ctx));
  zvv1::Array items;
  for (const secrets::Metadata& m : all) {
    // The limit counts entries accepted so far, so ones that do not match or are refused use up
    // none of it. A limit of 0 or less gives an empty list.
    if (static_cast<int64_t>(items.size()) >= limit) break;
    if (!Matches(query, fields, m)) continue;
    if (auto e = EntryOf(m)) items.push_back(std::move(*e));
  }
  return zvv1::Object{{"items", std::move(items)}};
}

Result<zvv1::Object> RelaySecretTools::list(const ctx::Context& ctx, const zvv1::Object& args) {
  size_t pos = 0;
  if (auto it = args.find("cursor"); it != args.end() && it->second.is_string()) {
    auto c = CursorOf(it->second.as_string());
    if (!c) return NewToolError("invalid_args");
    pos = static_cast<size_t>(*c);
  }
  const int64_t limit = integer(args, "limit").value_or(50);
  ZV_ASSIGN_OR_RETURN(std::vector<secrets::Metadata> all, SortedEntries(ctx));
  // The list may have shrunk since the cursor was handed out. A position past the end becomes the
  // end, which gives an empty page without next_cursor.
  pos = std::min(pos, all.size());
  zvv1::Array items;
  // The cursor is a position in the sorted list, not a count of items returned, so refused entries
  // move it too. With five entries, limit 2 and the second refused, the page holds entries 0 and
  // 2, pos ends at 3 and next_cursor is "3".
  while (pos < all.size() && static_cast<int64_t>(items.size()) < limit) {
    if (auto e = EntryOf(all[pos])) items.push_back(std::move(*e));
    ++pos;
  }
  zvv1::Object out{{"items", std::move(items)}};
  if (pos < all.size()) out.emplace("next_cursor", std::to_string(pos));
  return out;
}

Result<zvv1::Object> RelaySecretTools::describe(const ctx::Context& ctx, const zvv1::Object& args) {
  const std::string name = text(args, "name");
  ZV_ASSIGN_OR_RETURN(secrets::Metadata m, store->Describe(ctx, name));
  // Reuses the rules of search and list, so a secret those would leave out is reported here as not
  // found. The sensitivity below comes from the sync state, not from the local metadata.
  std::optional<zvv1::Object> e = EntryOf(m);
  if (!e) return NewToolError("not_found");
  ZV_ASSIGN_OR_RETURN(SyncedItem item, sync->Synced(ctx, name));
  zvv1::Object out{{"name", name}, {"profile", e->at("profile")}, {"sensitivity", item.Sensitivity}};
  // Each time is left out when it is unset or not after 1970, so the caller sees a missing field
  // and not a zero.
  if (int64_t ms = UnixMs(m.CreatedAt); m.CreatedAt != secrets::Time{} && ms > 0) out.emplace("created_at", ms);
  if (int64_t ms = UnixMs(m.RotatedAt); m.RotatedAt != secrets::Time{} && ms > 0) out.emplace("rotated_at", ms);
  return out;
}

namespace {

// The store already holds exactly this value under the name.
bool holds(const ctx::Context& ctx, secrets::Store& store, const std::string& name,
           const std::string& value) {
  // A failed read counts as "not the same", so set goes on with an ordinary write.
  auto read = store.ReadValues(ctx, {name});
  if (!read.ok()) return false;
  std::map<std::string, std::string> values = std::move(read).value();
  auto it = values.find(name);
  const bool same = it != values.end() && it->second == value;
  // The comparison is stored in same first, because the wipe destroys the text it needs.
  for (auto& [k, v] : values) wipe(v);
  return same;
}

}  // namespace

// The caller must hold writeMu_, must have read before ahead of its change, and must have changed
// the local store already. made turns the item's state after the cycle into the answer; none from
// it means the cycle did not bring the expected result, and the caller gets "internal".
Result<zvv1::Object> RelaySecretTools::SyncWrite(
    const ctx::Context& ctx, const std::string& name, const std::vector<std::string>& raise,
    const SyncedItem& before, const std::function<std::optional<zvv1::Object>(const SyncedItem&)>& made) {
  auto report = sync->Cycle(ctx, raise, std::nullopt);
  // The local change stays; the next cycle pushes it.
  if (!report.ok()) return NewToolError("internal");
  ZV_ASSIGN_OR_RETURN(SyncedItem after, sync->Synced(ctx, name));
  // A conflict that was there before the write does not count by itself. It counts when the flag
  // is newly set or when this cycle's report names the secret.
  bool conflict = after.Conflict && !before.Conflict;
  for (const Attention& a : report->Attention) conflict |= a.Code == "conflict" && a.Ref == name;
  if (conflict) return status("conflict");
  std::optional<zvv1::Object> out = made(after);
  if (!out) return NewToolError("internal");
  return *out;
}

Result<zvv1::Object> RelaySecretTools::set(const ctx::Context& ctx, const zvv1::Object& args) {
  const std::string name = text(args, "name");
  std::string value = text(args, "value");
  // Set up ahead of the lock and the checks, so the early returns below are covered as well.
  WipeOnExit wipeValue{{&value}};
  const bool wantRaise = text(args, "sensitivity") == "high";
  std::lock_guard<std::mutex> l(writeMu_);
  ZV_TRY_STATUS(sync->CheckWrite(ctx, name, false, deletes_));
  ZV_ASSIGN_OR_RETURN(SyncedItem before, sync->Synced(ctx, name));
  // Sensitivity is only ever raised here: a value other than "high" asks for no change, and an
  // item already high needs none.
  const bool raise = wantRaise && before.Sensitivity != "high";
  // Writing the same value again answers with the present revision, without a store write or a
  // cycle. A raise, an unsynced item or an open conflict still needs the cycle, so each rules this
  // shortcut out.
  if (!raise && before.Synced && !before.Conflict && holds(ctx, *store, name, value)) {
    return zvv1::Object{{"status", "written"}, {"revision", before.Revision}};
  }
  ZV_TRY_STATUS(store->Set(ctx, name, value, creator));
  std::vector<std::string> raiseList;
  if (raise) raiseList.push_back(name);
  return SyncWrite(ctx, name, raiseList, before, [&](const SyncedItem& after) -> std::optional<zvv1::Object> {
    if (!after.Synced) return std::nullopt;
    // The write counts only if the revision moved: an item at revision 4 must come back at 5 or
    // higher. If the item ID changed, the old revision is no measure and any revision is accepted.
    if (after.ItemID == before.ItemID && after.Revision <= before.Revision) return std::nullopt;
    return zvv1::Object{{"status", "written"}, {"revision", after.Revision}};
  });
}

Result<zvv1::Object> RelaySecretTools::Del(const ctx::Context& ctx, const zvv1::Object& args) {
  const std::string name = text(args, "name");
  std::lock_guard<std::mutex> l(writeMu_);
  // A name that does not exist is a normal answer with a status, not an error. The delete below
  // can report the same, so it is handled in both places.
  if (Error err = sync->CheckWrite(ctx, name, true, deletes_)) {
    if (errors::Is(err, secrets::ErrRefNotFound())) return status("not_found");
    return err;
  }
  ZV_ASSIGN_OR_RETURN(SyncedItem before, sync->Synced(ctx, name));
  if (Error err = store->Delete(ctx, name)) {
    if (errors::Is(err, secrets::ErrRefNotFound())) return status("not_found");
    return err;
  }
  // Counted once the store has deleted the secret and before the cycle, so the delete still counts
  // if the cycle fails.
  ++deletes_;
  return SyncWrite(ctx, name, {}, before, [](const SyncedItem&) { return status("deleted"); });
}

Result<zvv1::Object> RelaySecretTools::request(const ctx::Context& ctx, const zvv1::Object& args,
                                               const std::string& client_id) {
  ZV_ASSIGN_OR_RETURN(auto proj, project(ctx, text(args, "project")));
  secrets::ResolveRequest req;
  req.Ref = text(args, "name");
  req.Project = proj.first;
  // Derived from the client ID and part of RequestId, so a client repeating a request with the
  // same name, project and purpose gets the same id back.
  req.Fingerprint = AgentFingerprint(client_id);
  req.AgentLabel = "mcp:" + client_id;
  req.Purpose = text(args, "purpose");
  req.Context = "remote MCP call over the vault relay";
  std::string outcome = "granted";
  if (Error err = approvals->Request(ctx, req)) {
    // Pending and denied are outcomes the caller is told about together with the request id. Other
    // errors go up and leave as a bare code.
    const std::string code = CodeFor(err);
    if (code == "pending_approval") {
      outcome = "pending";
    } else if (code == "denied") {
      outcome = "denied";
    } else {
      return err;
    }
  }
  return zvv1::Object{{"status", outcome}, {"request_id", RequestId(req)}};
}

}  // namespace zv::secretsync

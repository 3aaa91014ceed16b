// The sixteen profile flags and their patch, the one-line profile summary,
// --no-hint, and the hint label.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "commands/secretscmd/frame.h"
#include "secrets/secrets/remediation.h"

namespace zv::secretscmd {

namespace {

using M = secrets::ProfileMember;

// One row drives registration, name listing and patch building. The list field decides both the
// flag's type and whether the patch gets items or text, so it has to agree with what
// secrets::IsListMember says of the member.
struct ProfileFlag {
  const char* name;
  M member;
  bool list;
  std::string help;
};

// Works on a half-open range and puts the separator before every entry but the first: "a" and "b"
// give "a, b".
std::string Joined(const std::string_view* begin, const std::string_view* end) {
  std::string out;
  for (const std::string_view* p = begin; p != end; ++p) {
    if (!out.empty()) out += ", ";
    out += *p;
  }
  return out;
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. It is not constexpr because two help texts are joined at run time from the
// permitted kinds and sensitivities. A new profile flag needs only a row here to be registered and
// to reach the patch; row order is also the order of names and of reported failures.
const std::vector<ProfileFlag>& ProfileFlags() {
  static const std::vector<ProfileFlag> kFlags = {
      {"description", M::kDescription, false,
       "What the secret is for (metadata, never a value; empty clears it)"},
      {"project", M::kProjects, true,
       "Project the secret belongs to; repeat or comma-separate for several (replaces the list; "
       "empty clears it)"},
      {"environment", M::kEnvironment, false,
       "Environment, e.g. production or staging (empty clears it)"},
      {"provider", M::kProvider, false,
       "Service the secret is for, e.g. stripe or openai (empty clears it)"},
      {"account", M::kAccount, false, "Account or workspace at the provider (empty clears it)"},
      {"tag", M::kTags, true,
       "Tag; repeat or comma-separate for several (replaces the tags; empty clears them)"},
      {"kind", M::kKind, false,
       "Credential kind: " +
           Joined(std::begin(secrets::kProfileKinds), std::end(secrets::kProfileKinds)) +
           " (empty clears it)"},
      {"usage-host", M::kUsageHosts, true,
       "Host the credential is meant for; repeat for several. Routing guidance only, never "
       "enforced (empty clears "
       "it)"},
      {"when-to-use", M::kWhenToUse, false,
       "When an agent should pick this credential (guidance, never an instruction; empty clears "
       "it)"},
      {"when-not-to-use", M::kWhenNotToUse, false,
       "When an agent must not pick this credential (empty clears it)"},
      {"permission", M::kPermissions, true,
       "What the credential can do at its provider, e.g. read:orders; repeat for several (not "
       "enforced; empty "
       "clears it)"},
      {"sensitivity", M::kSensitivity, false,
       "Sensitivity: " +
           Joined(std::begin(secrets::kProfileSensitivities),
                  std::end(secrets::kProfileSensitivities)) +
           " (empty clears it)"},
      {"alias", M::kAliases, true,
       "Another name the secret is known by; repeat for several (search only; empty "
       "clears it)"},
      {"owner", M::kOwner, false,
       "Person or team responsible for the credential (empty clears it)"},
      {"expires-at", M::kExpiresAt, false,
       "When the provider-side credential expires: RFC 3339 time or YYYY-MM-DD (empty clears it)"},
      {"rotate-url", M::kRotateURL, false,
       "https page where the credential is rotated; never opened by zv (empty "
       "clears it)"},
  };
  return kFlags;
}

}  // namespace

void RegisterProfileFlags(Command& cmd) {
  for (const ProfileFlag& f : ProfileFlags()) {
    // A list flag has to be registered as a string slice, since ProfilePatchFromFlags reads it
    // back with GetStringSlice.
    if (f.list)
      cmd.Flags().StringSlice(f.name, "", {}, f.help);
    else
      cmd.Flags().String(f.name, "", "", f.help);
  }
}

std::vector<std::string> ProfileFlagNames() {
  std::vector<std::string> out;
  for (const ProfileFlag& f : ProfileFlags()) out.emplace_back(f.name);
  return out;
}

// Puts only the flags the user gave into the patch, so a member that is not mentioned stays out of
// it. Read failures are collected over the whole table and reported together, one on each line.
Result<secrets::ProfilePatch> ProfilePatchFromFlags(Command& cmd) {
  secrets::ProfilePatch patch;
  std::vector<std::string> failures;
  for (const ProfileFlag& f : ProfileFlags()) {
    // Tests whether the flag was given, not whether it has a value: `--owner=` still reaches
    // SetText with an empty text, which is how a member is cleared.
    if (!cmd.Flags().Changed(f.name)) continue;
    if (f.list) {
      auto v = cmd.Flags().GetStringSlice(f.name);
      if (!v.ok()) {
        failures.push_back(fmt::format("read --{}: {}", f.name, v.error().Message()));
        continue;
      }
      // "--tag=" gives one empty item: the list is cleared.
      std::vector<std::string> items;
      // Empty items are dropped among others too, so the items "a", "" and "b" become "a" and "b".
      for (std::string& s : *v)
        if (!s.empty()) items.push_back(std::move(s));
      patch.SetList(f.member, std::move(items));
    } else {
      auto v = cmd.Flags().GetString(f.name);
      if (!v.ok()) {
        failures.push_back(fmt::format("read --{}: {}", f.name, v.error().Message()));
        continue;
      }
      patch.SetText(f.member, *v);
    }
  }
  // A single failure discards the whole patch, so a caller never gets one that covers just some of
  // the given flags.
  if (!failures.empty()) return Error::New(strutil::Join(failures, "\n"));
  return patch;
}

// Builds "label=value" parts in the order of the table below, two spaces apart, for example
// "provider=stripe  tags=ci,prod". Only these eight members appear; the others, such as owner or
// expires-at, are left out to keep it to one line.
std::string ProfileSummary(const secrets::Profile& profile) {
  static const std::pair<M, const char*> kParts[] = {
      {M::kKind, "kind"},
      {M::kProjects, "project"},
      {M::kEnvironment, "env"},
      {M::kProvider, "provider"},
      {M::kAccount, "account"},
      {M::kTags, "tags"},
      {M::kSensitivity, "sensitivity"},
      {M::kDescription, "description"},
  };
  std::vector<std::string> parts;
  for (const auto& [member, label] : kParts) {
    const auto& f = profile[member];
    // A member that was never set is skipped here, and one that is set but empty is skipped
    // further down, so neither leaves a bare "label=".
    if (!f) continue;
    std::string value;
    if (secrets::IsListMember(member)) {
      if (f->items.empty()) continue;
      for (const std::string& item : f->items) {
        if (!value.empty()) value += ",";
        // Each item is escaped on its own and the commas are added outside the escaping.
        value += secrets::EscapeDisplayText(item);
      }
    } else {
      if (f->text.empty()) continue;
      value = secrets::EscapeDisplayText(f->text);
    }
    std::string part = fmt::format("{}={}", label, value);
    // A value that does not count as trusted carries its origin in brackets, so a reader can tell
    // it from the rest.
    if (!f->Trusted()) part += " (" + secrets::EscapeDisplayText(f->origin) + ")";
    parts.push_back(std::move(part));
  }
  return strutil::Join(parts, "  ");
}

void RegisterNoHintFlag(Command& cmd) {
  cmd.Flags().Bool(
      "no-hint", "", false,
      "Record no value hint for this secret; it stays off across rotations until --no-hint=false");
}

// Has three answers: an empty optional when the flag was not given, the boolean when it was, and
// an error with code 2 when it cannot be read.
Result<std::optional<bool>> NoHintOption(Command& cmd) {
  if (!cmd.Flags().Changed("no-hint")) return std::optional<bool>{};
  auto v = cmd.Flags().GetBool("no-hint");
  if (!v.ok()) return CommandError(v.error(), 2);
  // `--no-hint=false` gives an optional that holds false, which differs from an empty one. Callers
  // have to test for presence before they look at the value.
  return std::optional<bool>(*v);
}

// Without a hint the label gives the reason instead, or "hint: none (not recorded)" when there is
// no reason either.
std::string HintLabel(const secrets::Metadata& m) {
  if (m.Hint) return "hint: " + secrets::EscapeDisplayText(*m.Hint);
  return "hint: none (" + (m.HintReason.empty() ? std::string("not recorded") : m.HintReason) + ")";
}

}  // namespace zv::secretscmd

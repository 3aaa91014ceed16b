/*
 * Decides whether a deactivation may delete a project's settings file that the record lists as
 * absent before the activation, and carries out that deletion. Authorization compares the file as
 * it stood at the start with the recorded fingerprint, then the live file with what stripping the
 * plugin's keys should leave, and hands out a ticket holding identity, content and mode. Removal
 * validates that ticket again before it touches the file. A separate pair of checks covers
 * ambiguous starts: the first is evaluated on the start snapshot, and its result is passed to the
 * second once the deactivation is done.
 */
#include "adapters/claude_code/projectruntime_settings.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "adapters/claude_code/context.h"
#include "adapters/claude_code/plugin_settings.h"
#include "adapters/claude_code/projectruntime_record.h"
#include "adapters/claude_code/statuslinecmd.h"
#include "adapters/claude_code/tombstone.h"
#include "platform/fsutil/errors.h"

namespace zv::claude_code {

namespace {

constexpr std::string_view kSettingsRel = ".claude/settings.json";
constexpr std::string_view kEmptySettings = "{}\n";

// Both sides pass through the same key function, so paths are compared by ownership key and not by
// raw spelling.
bool IsSettingsKey(std::string_view rel) {
  return RuntimeOwnedRelKey(rel) == RuntimeOwnedRelKey(kSettingsRel);
}

const ProjectRuntimeOwnershipEntry* FirstSettingsEntry(const ProjectRuntimeOwnership& record) {
  for (const auto& e : record.entries)
    if (IsSettingsKey(e.path)) return &e;
  return nullptr;
}

// Accepts a mode with bare permission bits as well as one with a file type: 0644 passes because
// nothing lies outside 07777, 0100644 passes as a regular file, and 040755 is refused as a
// directory.
bool StartIsRegular(const ActivationFileSnapshot& start) {
  return (start.mode & ~uint32_t(07777)) == 0 || S_ISREG(start.mode);
}

// The size check matters as much as the match: one further key beside the status line means the
// file holds content that must not be deleted with it.
bool OnlyPluginStatusline(const SettingsObject& doc, const std::vector<std::string>& scripts) {
  return doc.size() == 1 && doc.Find("statusLine") != nullptr &&
         HasProjectPluginStatuslineRegistration(doc, scripts);
}

// The boundary and the record still hold, and the settings path maps into
// the project.
Result<std::string> ProvenSettingsRel(const ProjectRuntimeRestorePlan& plan,
                                      const ProjectRuntimeBoundary& boundary,
                                      const std::string& settings_path) {
  ZV_TRY_STATUS(boundary.Validate());
  ZV_TRY_STATUS(ValidateUnchanged(&plan.record));
  return boundary.Rel(settings_path);
}

// An unset cause is a valid input: it gives the message without a trailing reason, for the case
// where the leftover file itself is the problem.
Error RetainedAuthority(const std::string& settings_path, const Error& cause) {
  if (!cause)
    return Error::New(fmt::format(
        "project runtime ownership: retained authority for lifecycle-created settings at {}",
        settings_path));
  return Errorf(
      "project runtime ownership: retained authority for lifecycle-created settings at {}: {}",
      settings_path, cause);
}

Error TicketConflict(const std::string& settings_path, Error cause) {
  return NewProjectRuntimeLeafConflictError(settings_path, std::move(cause));
}

}  // namespace

Result<bool> StartedWithAmbiguousLifecycleCreatedSettings(
    const ProjectRuntimeRestorePlan* plan, const std::string& settings_path,
    const ActivationFileSnapshot* start, const std::vector<std::string>& statusline_scripts) {
  // The plan's own boundary is used here, so a plan without one answers false before anything is
  // dereferenced.
  if (plan == nullptr || plan->boundary == nullptr || start == nullptr) return false;
  ZV_ASSIGN_OR_RETURN(std::string rel, ProvenSettingsRel(*plan, *plan->boundary, settings_path));
  (void)rel;
  const ProjectRuntimeOwnershipEntry* entry = FirstSettingsEntry(plan->record.record);
  // A before-image means the project already had a settings file, so its fate is not decided by
  // this check.
  if (entry == nullptr || entry->beforeExists) return false;
  // Absence counts as ambiguous: a file found later could not be told apart from one the
  // activation had created.
  if (!start->exists) return true;
  if (!StartIsRegular(*start)) return false;
  ZV_ASSIGN_OR_RETURN(SettingsObject doc, DecodeClaudeSettingsRaw(start->data, settings_path));
  return doc.empty() || OnlyPluginStatusline(doc, statusline_scripts);
}

Status RequireAmbiguousLifecycleCreatedSettingsDeleted(const ProjectRuntimeRestorePlan* plan,
                                                       const std::string& settings_path,
                                                       bool started) {
  if (plan == nullptr || plan->boundary == nullptr) return {};
  const ProjectRuntimeBoundary& boundary = *plan->boundary;
  ZV_ASSIGN_OR_RETURN(std::string rel, ProvenSettingsRel(*plan, boundary, settings_path));
  const ProjectRuntimeOwnershipEntry* entry = FirstSettingsEntry(plan->record.record);
  if (entry == nullptr || entry->beforeExists) return {};
  // The tombstone is checked before the started flag, so a failed check keeps the claim even when
  // the start was not ambiguous.
  if (Error err = CheckProjectRuntimeTombstone(boundary.RootHandle(), rel))
    return RetainedAuthority(settings_path, err);
  if (!started) return {};
  auto live = CaptureRootedRegularFileLeaf(boundary.RootHandle(), rel, settings_path);
  if (!live.ok()) {
    if (fsutil::IsNotExist(live.error())) return {};
    return RetainedAuthority(settings_path, live.error());
  }
  // Anything but an empty object is somebody's content and stays.
  auto doc = DecodeClaudeSettingsRaw(live->image.data, settings_path);
  // Content that fails to decode passes as well, since it cannot be shown to be the empty object.
  if (doc.ok() && doc->empty()) return RetainedAuthority(settings_path, Error());
  return {};
}

Result<std::optional<ProjectRuntimeSettingsRemovalTicket>> AuthorizeProjectEmptySettingsRemoval(
    const ProjectRuntimeRestorePlan* plan, const std::string& settings_path,
    const std::string& marketplace, const ActivationFileSnapshot* start,
    const std::vector<std::string>& statusline_scripts, const ProjectRuntimeBoundary* boundary) {
  using Ticket = std::optional<ProjectRuntimeSettingsRemovalTicket>;
  if (plan == nullptr || start == nullptr || boundary == nullptr || !start->exists ||
      !StartIsRegular(*start))
    return Ticket();
  ZV_TRY_STATUS(ValidateUnchanged(&plan->record));
  ZV_ASSIGN_OR_RETURN(std::string rel, boundary->Rel(settings_path));
  if (!IsSettingsKey(rel)) return Ticket();

  const ProjectRuntimeOwnership& record = plan->record.record;
  const ProjectRuntimeOwnershipEntry* entry = nullptr;
  // The loop runs on after a match, because a second settings entry would leave it open which
  // fingerprint to trust; that is an error and not just a missing ticket.
  for (const auto& e : record.entries) {
    if (!IsSettingsKey(e.path)) continue;
    if (entry != nullptr)
      return Error::New("project runtime ownership: expected exactly one settings ownership entry");
    entry = &e;
  }
  // Only a file that was absent before and present after the activation, with a fingerprint to
  // compare against, can qualify.
  if (entry == nullptr || entry->beforeExists || !entry->installedExists ||
      entry->installedFingerprint.empty())
    return Ticket();

  // At the start the file held what the activation wrote, apart from a status
  // line registered after it.
  ZV_ASSIGN_OR_RETURN(SettingsObject owned, DecodeClaudeSettingsRaw(start->data, settings_path));
  const bool statusline = HasProjectPluginStatuslineRegistration(owned, statusline_scripts);
  // The fingerprint is taken over the re-encoded object without the status line. A start of
  // enablement, marketplace and status line therefore still matches a record made from the first
  // two alone.
  if (statusline) owned.Erase("statusLine");
  if (RuntimeFingerprint("file", start->mode & 0777, EncodeClaudeSettings(owned), "", false) !=
      entry->installedFingerprint)
    return Ticket();

  // Decoded afresh because the first object may have lost its status line, and this one is
  // stripped step by step to see whether anything remains.
  ZV_ASSIGN_OR_RETURN(SettingsObject doc, DecodeClaudeSettingsRaw(start->data, settings_path));
  const json::Value* enabled = doc.Find("enabledPlugins");
  const json::Value* on = enabled && enabled->is_object()
                              ? enabled->Get(PluginKey(record.kitName, marketplace))
                              : nullptr;
  // A plugin entry that is missing, not a boolean or false gives no ticket, as the deactivation
  // would then have no enablement of its own to take away.
  if (on == nullptr || !on->is_bool() || !on->as_bool()) return Ticket();
  const json::Value* extra = doc.Find("extraKnownMarketplaces");
  const json::Value* ours = extra && extra->is_object() ? extra->Get(marketplace) : nullptr;
  if (ours == nullptr || !IsExactOwnedProjectMarketplaceValue(*ours, plan->projectDir))
    return Ticket();
  if (statusline) {
    if (!HasProjectPluginStatuslineRegistration(doc, statusline_scripts)) return Ticket();
    doc.Erase("statusLine");
  }
  // Stripping edits the object in place. An empty result gives no ticket, and neither does a key
  // that survives, such as a permission setting the user added.
  if (StripClaudeSettingsPluginEnablement(doc, record.kitName, marketplace, plan->projectDir)
          .empty() ||
      !doc.empty())
    return Ticket();

  // The bits the deactivation's own rewrite leaves the file with.
  const uint32_t bits = RecordedWriteMode(start->mode);
  // From here on the live file is examined, no longer the start snapshot; its identity goes into
  // the ticket so that a later replacement can be noticed.
  auto live = CaptureRootedRegularFileLeaf(boundary->RootHandle(), rel, settings_path);
  if (!live.ok()) {
    if (fsutil::IsNotExist(live.error())) return Ticket();
    return Errorf("project runtime ownership: inspect settings removal target: {}", live.error());
  }
  const bool bits_match = (live->image.mode & 0777) == bits;
  // First accepted outcome: the live file is exactly the empty object plus newline with the
  // expected permission bits. Even different whitespace gives no ticket.
  if (bits_match && live->image.data == kEmptySettings)
    return Ticket(ProjectRuntimeSettingsRemovalTicket{
        rel, live->identity, ActivationFileImage{std::string(kEmptySettings), bits, true}, false});
  if (!statusline) return Ticket();

  // What is left may also be the status line alone, which its removal takes
  // away together with the file.
  ZV_ASSIGN_OR_RETURN(SettingsObject rest, DecodeClaudeSettingsRaw(start->data, settings_path));
  if (StripClaudeSettingsPluginEnablement(rest, record.kitName, marketplace, plan->projectDir)
          .empty() ||
      !OnlyPluginStatusline(rest, statusline_scripts))
    return Ticket();
  std::string bytes = EncodeClaudeSettings(rest);
  // Second accepted outcome: the live bytes equal the encoded status line alone. The true flag
  // tells the consumer that the status line is still inside the file it deletes.
  if (bits_match && live->image.data == bytes)
    return Ticket(ProjectRuntimeSettingsRemovalTicket{
        rel, live->identity, ActivationFileImage{std::move(bytes), bits, true}, true});
  return Ticket();
}

Status ValidateSettingsRemovalTicket(const ProjectRuntimeSettingsRemovalTicket* ticket,
                                     const ProjectRuntimeBoundary* boundary,
                                     const std::string& settings_path) {
  if (ticket == nullptr) return {};
  if (boundary == nullptr)
    return Error::New("project runtime ownership: settings ticket boundary is unavailable");
  ZV_TRY_STATUS(boundary->Validate());
  ZV_ASSIGN_OR_RETURN(std::string rel, boundary->Rel(settings_path));
  Error changed = Error::New("project runtime ownership: settings ticket target changed");
  if (RuntimeOwnedRelKey(rel) != RuntimeOwnedRelKey(ticket->rel))
    return TicketConflict(settings_path, changed);
  auto live = CaptureRootedRegularFileLeaf(boundary->RootHandle(), rel, settings_path);
  // A file that has vanished is a conflict here, unlike during authorization, where it merely
  // yields no ticket.
  if (!live.ok())
    return TicketConflict(
        settings_path,
        Errorf("project runtime ownership: inspect settings ticket target: {}", live.error()));
  // Identity is compared before content, so a different file put at the same path is refused even
  // if its bytes are equal.
  if (!fsutil::SameFile(live->identity, ticket->identity))
    return TicketConflict(settings_path, changed);
  if (!(live->image == ticket->expected))
    return TicketConflict(settings_path,
                          Error::New("project runtime ownership: settings ticket content changed"));
  return {};
}

Status RemoveAuthorizedSettings(const ProjectRuntimeSettingsRemovalTicket& ticket,
                                const ProjectRuntimeBoundary* boundary,
                                const std::string& settings_path) {
  // Validation also turns a null boundary into an error, which the dereference in the next
  // statement relies on.
  ZV_TRY_STATUS(ValidateSettingsRemovalTicket(&ticket, boundary, settings_path));
  // Identity and expected content are handed on as well, so the removal step has them at hand and
  // does not depend on the path alone.
  return QuarantineAndRemoveRootedRegularFile(boundary->RootHandle(), ticket.rel, settings_path,
                                              ticket.identity, ticket.expected);
}

}  // namespace zv::claude_code

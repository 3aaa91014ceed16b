// The check of a runtime root's hook registrations: the recorded native
// hook expectations of the kit installs sharing that root, less the hooks
// the user disabled, each compared with the live settings.json and the hook
// scripts on disk. Nothing here writes a file.
#pragma once

#include <string>
#include <vector>

#include "adapters/claude_code/hookidentity.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::claude_code {

struct NativeHookExpectation {
  std::string event;
  std::string matcher;
  std::string groupIdentity;
  json::Object entry;  // as in the manifest, not rewritten
  std::string description;
};

struct NativeHookInspectionOptions {
  std::string ZolvaneHome;  // "" selects the default home
  std::vector<std::string> LifecycleRoots;
};

struct NativeHookRegistrationReport {
  std::string ManifestPath;
  std::string SettingsPath;
  std::vector<std::string> ExpectationSources;
  int Declared = 0;
  std::vector<std::string> Missing;
};

std::string NativeHookExpectationIdentity(const std::string& runtime_root, bool project_native,
                                          const std::string& event,
                                          const std::string& group_identity,
                                          const json::Object& entry);
std::string NativeHookEntryDescription(const std::string& event, const json::Object& group,
                                       const json::Object& entry);
// Every entry of every manifest, deduplicated and sorted by expectation identity.
std::vector<NativeHookExpectation> CollectNativeHookExpectations(
    const std::string& runtime_root, bool project_native, const std::vector<HookEvents>& manifests);
Result<std::vector<NativeHookExpectation>> EnabledNativeHookExpectations(
    const std::string& runtime_root, bool project_native, const std::string& home,
    const std::vector<NativeHookExpectation>& expectations);
// The first plugin-root script of the entry that is not a regular file, or "".
std::string MissingNativeHookEntrypoint(const std::string& runtime_root, const json::Object& entry);
bool NativeHookEntryRegistered(const std::string& runtime_root, bool project_native,
                               const std::string& event, const std::string& group_identity,
                               const json::Object& entry, const HookEvents& live);

Result<NativeHookRegistrationReport> InspectNativeHookRegistrationsWithOptions(
    const std::string& runtime_root, bool project_native, const NativeHookInspectionOptions& opts);

}  // namespace zv::claude_code

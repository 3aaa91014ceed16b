// The evidence every uninstall decision rests on is the adapter
// framework's (adapters/framework/uninstallevidence.h), which the runtimes'
// shares of a plan read too; the command uses it under its own names.
#pragma once

#include "adapters/framework/uninstallevidence.h"

namespace zv::uninstallplan {

using framework::ClassifyRecordedNativePaths;
using framework::ErrSiblingNativeIndexAbsent;
using framework::HasZolvaneInstallManifestForKit;
using framework::HashPath;
using framework::IsZolvaneInstallRoot;
using framework::ListRegularFiles;
using framework::NativeIndexRules;
using framework::ProjectRootForNativeLifecycle;
using framework::ReadNativeSkillHashIndex;
using framework::ReadNativeSkillIndex;
using framework::ReadRecordedNativeSkillIndex;
using framework::RegularFileExists;
using framework::ScanSiblingNativeOwnership;
using framework::SiblingOwnership;

}  // namespace zv::uninstallplan

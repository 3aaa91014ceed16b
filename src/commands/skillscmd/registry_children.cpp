// The registry-backed children of the skills group that this build does
// not have yet: each is listed in its place and fails "not available in
// this build" when run. The install and remove wrappers and the locked
// sync are in mutate_cmds.cpp.
#include "commands/skillscmd/children.h"

namespace zv::skillscmd {

std::unique_ptr<cmdtree::Command> newVendraResolveCmd(VendraOpener) {
  return notBuiltCmd("resolve", "Resolve a Vendra skill reference to one verified release");
}
std::unique_ptr<cmdtree::Command> newVendraInspectCmd(VendraOpener) {
  return notBuiltCmd("inspect", "Describe a verified Vendra skill release without installing it");
}
std::unique_ptr<cmdtree::Command> newVendraReadCmd(VendraOpener) {
  return notBuiltCmd("read", "Print one file of a verified Vendra skill release");
}
std::unique_ptr<cmdtree::Command> newSkillPublishCmd(VendraOpener) {
  return notBuiltCmd("publish", "Publish a skill release to Vendra");
}
std::unique_ptr<cmdtree::Command> newSkillVisibilityCmd(VendraOpener) {
  return notBuiltCmd("visibility", "Change who can see a Vendra package");
}
std::unique_ptr<cmdtree::Command> newSkillUnpublishCmd(VendraOpener) {
  return notBuiltCmd("unpublish", "Delete a Vendra package or yank a release");
}
std::unique_ptr<cmdtree::Command> newSkillRestoreCmd(VendraOpener) {
  return notBuiltCmd("restore", "Restore a deleted Vendra package");
}
std::unique_ptr<cmdtree::Command> newVendraLinkCmd() {
  return notBuiltCmd("link", "Link this machine to your Vendra account");
}
std::unique_ptr<cmdtree::Command> newVendraUnlinkCmd() {
  return notBuiltCmd("unlink", "Remove the Vendra account link");
}

}  // namespace zv::skillscmd

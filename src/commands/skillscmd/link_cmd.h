// skills link, link status and unlink: the command layer over the account
// link of the registry client. The sign-in flow, the credential and the
// record belong to the link service; here are the flags, the two things the
// commands need from the machine (the vault and the browser), the output and
// the exit codes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/errors/result.h"
#include "base/io/writer.h"
#include "cli/cmdtree/command.h"
#include "core/vendrasource/link.h"

namespace zv::skillscmd {

struct VendraLinkDeps {
  // Opens the vault of the link credential; prompts go to the writer, and
  // only when allowed.
  std::function<Result<std::shared_ptr<vendrasource::Vault>>(io::Writer& prompts, bool allowPrompt)>
      vault;
  std::function<Error(const std::string& url)> browser;
  // The link service's HTTP exchange; absent: its own client.
  vendrasource::HTTPFunc http;
};

// The secrets store as the vault, the system browser.
VendraLinkDeps DefaultVendraLinkDeps();

std::unique_ptr<cmdtree::Command> NewVendraLinkCmdWith(VendraLinkDeps deps);
std::unique_ptr<cmdtree::Command> NewVendraUnlinkCmdWith(VendraLinkDeps deps);

std::string LinkStatusPlain(const vendrasource::LinkStatus& st);
std::string UnlinkPlain(const vendrasource::UnlinkResult& r);

}  // namespace zv::skillscmd

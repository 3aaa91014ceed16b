// The exec grant store: which entrypoints of which digest-pinned skill trees
// the user lets the broker run, under which interpreter and in which scope.
//
// One document per home, state/exec/grants.json, under a lock beside it.
// Everything that decides what a script can do is in a grant's key, and the
// id is derived from the key, so any change to tree, path, policy,
// interpreter or project makes an old grant stop applying; it stays in the
// file and is reported as a near miss. A damaged file is refused, never
// rewritten.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/execbroker/execbroker.h"

namespace zv::execbroker {

inline constexpr std::string_view kGrantsSchema = "zolvane.skill-exec-grants/v1";
inline constexpr std::string_view kCodeGrantsInvalid = "exec.grants_invalid";
inline constexpr std::string_view kCodeGrantNotFound = "exec.grant_not_found";
inline constexpr std::string_view kCodeCapabilityChanged = "exec.capability_changed";

struct EntrypointRef {
  std::string Name;
  std::string Path;
  bool operator==(const EntrypointRef&) const = default;
};

struct Scope {
  std::string Kind;      // "global" or "project"
  std::string Path;      // project root
  std::string Identity;  // the project root's identity
  bool operator==(const Scope&) const = default;
};

struct GrantKey {
  std::string Identity;
  std::string TreeDigest;
  EntrypointRef Entrypoint;
  std::string CapabilityDigest;
  InterpreterBinding Interpreter;
  execbroker::Scope Scope;
  bool operator==(const GrantKey&) const = default;
};

struct Grant {
  std::string ID;
  GrantKey Key;
  json::Value Policy;
  std::string Label;
  std::string CreatedAt;
  std::string CreatedBy;
};

// The compact key text the id is derived from.
std::string KeyText(const GrantKey& key);
// "eg-" and 16 hex digits of the key text's SHA-256.
std::string GrantID(const GrantKey& key);
Status ValidateKey(const GrantKey& key);
Status ValidateLabel(std::string_view label);

class GrantStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static zv::Result<GrantStore> New(const std::string& home, Clock now = nullptr);

  std::string Path() const;
  zv::Result<std::vector<Grant>> List(const ctx::Context& ctx) const;
  // The stored grant when the key is stored already (created false, nothing
  // written), else the new one.
  zv::Result<std::pair<Grant, bool>> Add(const ctx::Context& ctx, const GrantKey& key, const Entrypoint& ep,
                                         const std::string& label, const std::string& createdBy) const;
  zv::Result<Grant> Revoke(const ctx::Context& ctx, const std::string& id) const;
  zv::Result<std::vector<Grant>> RevokeAll(const ctx::Context& ctx) const;
  zv::Result<Grant> Match(const ctx::Context& ctx, const GrantKey& key, const Entrypoint& ep) const;
  zv::Result<InterpreterBinding> ContainerBinding(const ctx::Context& ctx, const GrantKey& key,
                                                  const Entrypoint& ep) const;

 private:
  GrantStore(std::string home, Clock now) : home_(std::move(home)), now_(std::move(now)) {}
  using Change = std::function<zv::Result<bool>(std::vector<Grant>&)>;
  Status write(const ctx::Context& ctx, const Change& change) const;

  std::string home_;
  Clock now_;
};

// Decodes a grants document under every rule of the store (for the store's
// reads and for tests of damaged files).
zv::Result<std::vector<Grant>> DecodeGrants(std::string_view data);
// The document's bytes: two-space indentation and a final newline.
std::string EncodeGrants(const std::vector<Grant>& grants);

}  // namespace zv::execbroker

// Which transcript files an evidence run may read.
//
// Evidence comes only from sessions the user selected explicitly, within
// one registered project, from files that provably belong to that project
// and to the current user. Each selected file is confirmed twice: when it
// is selected (a valid id, inside the project's session folder under the
// Claude home, a regular file and no link) and again when it is opened
// for reading (opened without following a link, the same device and
// inode as at confirmation, exactly one hard link, owned by the effective
// user). All reading then goes through that one descriptor, so a file
// swapped, relinked or replaced between the two checks is refused and
// nothing is read through a path that changed. `latest` picks the newest
// session of the project that passes every check and was not recorded in
// another project; scanning never crosses projects.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/skillevolve/evidence.h"
#include "platform/projectregistry/projectregistry.h"

namespace zv::skillevolve {

struct FileIdentity {
  uint64_t Volume = 0;  // st_dev
  uint64_t Index = 0;   // st_ino
  uint64_t Links = 0;
  bool Regular = false;
};

struct ConfirmedSession {
  std::string ID;
  std::string Path;
  FileIdentity Ident;
};

struct Scope {
  projectregistry::Entry Project;
  std::string ProjectSource;  // "name" or "working-directory"
  std::string Selection;      // "explicit", "latest-in-project" or "running-session"
  std::vector<ConfirmedSession> Sessions;
};

// An open, confirmed transcript; closes its descriptor when dropped.
class SessionFile {
 public:
  explicit SessionFile(int fd) : fd_(fd) {}
  ~SessionFile();
  SessionFile(SessionFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  SessionFile& operator=(SessionFile&&) = delete;
  SessionFile(const SessionFile&) = delete;
  int Fd() const { return fd_; }
  // Reads up to n bytes; 0 at the end; an error for a failed read.
  Result<size_t> Read(char* buf, size_t n) const;

 private:
  int fd_ = -1;
};

Result<Scope> ResolveScope(const ctx::Context& ctx, const CollectRequest& req);
struct ResolvedProject {
  projectregistry::Entry Entry;
  std::string Source;
};
Result<ResolvedProject> ResolveProject(const ctx::Context& ctx, const std::string& project,
                                       const std::string& working_dir, const std::string& home);
Result<ConfirmedSession> ConfirmSession(const std::string& claude_home, const std::string& id,
                                        const projectregistry::Entry& project);
Result<ConfirmedSession> LatestSession(const std::string& claude_home, const projectregistry::Entry& project);
Result<ConfirmedSession> RunningSession(const std::string& claude_home, const std::string& id,
                                        const projectregistry::Entry& project);
Result<bool> RecordedElsewhere(const ConfirmedSession& s, const std::string& project_dir);
Result<SessionFile> OpenConfirmed(const ConfirmedSession& s);
// Whether a recorded working directory lies in the project (absolute
// paths only; the project's links resolved as a second chance).
bool WithinProject(const std::string& project_dir, const std::string& recorded);

// The owner check of an open file; tests substitute it.
struct OwnerVerdict {
  bool Owned = false;
  std::string Description;
};
using OwnerCheck = std::function<OwnerVerdict(int fd, uint32_t uid)>;
OwnerCheck& OwnedByCurrentUserFn();
// The link resolver WithinProject uses; tests substitute it.
using LinkResolver = std::function<Result<std::string>(const std::string& path)>;
LinkResolver& ResolveLinksFn();

}  // namespace zv::skillevolve

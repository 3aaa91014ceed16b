// The contract of a content channel and the process-wide registry of them.
//
// A channel (Discord today) is served by an adapter: it states the channel's
// limits, checks a post before anything is sent, publishes it and, where the
// channel allows, deletes it again. `content publish` and the schedule queue
// find an adapter by its channel id in DefaultRegistry; the template renderer
// reads its Capabilities to shape the body. Posts and results live in memory
// only. The registry is filled before the first lookup (the Discord adapter
// registers itself through discord::RegisterDefault) and may be read from
// any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::contentadapters {

struct Capabilities {
  int MaxBodyLength = 0;  // code points; 0 means no limit
  bool SupportsImages = false;
  bool SupportsMarkdown = false;
  bool SupportsDeletion = false;
};

struct Post {
  std::string Body;
  std::string Title;     // empty: none
  std::string ImageURL;  // empty: none
  std::map<std::string, std::string> Metadata;
};

struct PublishResult {
  std::string PostID;  // empty when the channel reported none
  std::string URL;     // empty when the channel gives none
  std::chrono::system_clock::time_point PostedAt;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual contentadapters::Capabilities Capabilities() const = 0;
  virtual Error Delete(const ctx::Context& ctx, const std::string& post_id) const = 0;
  virtual std::string ID() const = 0;
  virtual Result<PublishResult> Publish(const ctx::Context& ctx, const Post& post) const = 0;
  virtual Error Validate(const ctx::Context& ctx, const Post& post) const = 0;
};

// "contentadapters: adapter ID already registered"
const Error& ErrDuplicateAdapter();
// "contentadapters: adapter not found": callers turn a failed Get into it.
const Error& ErrAdapterNotFound();

class Registry {
 public:
  // The first adapter to take an id keeps it; a later one gets
  // ErrDuplicateAdapter and is dropped.
  Error Register(std::shared_ptr<const Adapter> adapter);
  // Exact lookup: case matters, no trimming, no aliases. Empty when absent.
  std::shared_ptr<const Adapter> Get(const std::string& id) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Adapter>> adapters_;
};

// The one registry of the process, empty until an adapter registers.
Registry& DefaultRegistry();

// A channel address with everything after its host hidden ("https://host/***"),
// for messages and listings: webhook addresses carry their secret in the path.
// Text that is not an address with a host becomes "***".
std::string MaskURL(const std::string& url);
// The text with every occurrence of the address (with or without its query)
// and of its path replaced by the masked form.
std::string MaskURLIn(const std::string& text, const std::string& url);

}  // namespace zv::contentadapters

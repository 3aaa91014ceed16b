/*
 * Keeps the shared map from channel id to adapter and hides the secret part of channel addresses
 * in text. Register writes under the exclusive lock and Get reads under the shared one, so lookups
 * can run side by side. MaskURLIn builds on MaskURL to scrub an address out of longer text.
 */
#include "state/contentadapters/adapter.h"

#include <mutex>
#include <vector>

namespace zv::contentadapters {

ZV_DEFINE_SENTINEL(ErrDuplicateAdapter, "contentadapters: adapter ID already registered")
ZV_DEFINE_SENTINEL(ErrAdapterNotFound, "contentadapters: adapter not found")

Error Registry::Register(std::shared_ptr<const Adapter> adapter) {
  std::unique_lock lock(mu_);
  // Taken before adapter is moved into the map; adapter must not be null.
  std::string id = adapter->ID();
  if (adapters_.count(id) != 0) return ErrDuplicateAdapter();
  adapters_.emplace(std::move(id), std::move(adapter));
  return {};
}

std::shared_ptr<const Adapter> Registry::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = adapters_.find(id);
  return it == adapters_.end() ? nullptr : it->second;
}

Registry& DefaultRegistry() {
  // Never deleted, so the reference stays valid while other statics are destroyed at exit.
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace zv::contentadapters

namespace zv::contentadapters {

std::string MaskURL(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return "***";
  const size_t host_end = url.find_first_of("/?#", sep + 3);
  if (host_end == sep + 3) return "***";
  return url.substr(0, host_end) + "/***";
}

std::string MaskURLIn(const std::string& text, const std::string& url) {
  if (url.empty()) return text;
  const std::string masked = MaskURL(url);
  // The whole address comes before its pieces: once a tail is replaced, the full address no longer
  // matches. With the tail "/a?b" the list is the address, the address up to "?", "/a?b" and "/a".
  std::vector<std::string> secrets = {url};
  const size_t q = url.find_first_of("?#");
  if (q != std::string::npos) secrets.push_back(url.substr(0, q));
  const size_t sep = url.find("://");
  if (sep != std::string::npos) {
    const size_t path = url.find_first_of("/?#", sep + 3);
    if (path != std::string::npos) {
      std::string tail = url.substr(path);
      secrets.push_back(tail);
      const size_t tq = tail.find_first_of("?#");
      if (tq != std::string::npos && tq > 1) secrets.push_back(tail.substr(0, tq));
    }
  }
  std::string out = text;
  for (const std::string& s : secrets) {
    if (s.size() <= 1) continue;  // a bare "/" hides nothing
    const std::string with = s == url || (q != std::string::npos && s == url.substr(0, q)) ? masked : "/***";
    // Resuming after the inserted text keeps the loop finite when the replacement itself contains
    // s.
    for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + with.size())) {
      out.replace(at, s.size(), with);
    }
  }
  return out;
}

}  // namespace zv::contentadapters

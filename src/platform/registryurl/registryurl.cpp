/*
 * Chooses the registry service's address and edits or checks addresses as text.
 * ConfigureForVersion stores the version and its matching default in one mutex-guarded state,
 * which Version and Default read and Resolve falls back on. The remaining functions keep no state
 * and work only on their arguments.
 */
#include "platform/registryurl/registryurl.h"

#include <cstdlib>
#include <mutex>

#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/httpx/httpx.h"
#include "platform/versioncmp/versioncmp.h"

namespace zv::registryurl {

namespace {

struct State {
  std::mutex mu;
  std::string version = "dev";
  std::string default_url = std::string(kStagingURL);
};

State& state() {
  // Built on first use, so calls made before ConfigureForVersion see the "dev" version and the
  // staging address.
  static State s;
  return s;
}

// The trailing "/" of the address's path go; a query or fragment stays.
std::string TrimSlash(std::string s) {
  const size_t tail = s.find_first_of("?#");
  std::string rest = tail == std::string::npos ? "" : s.substr(tail);
  if (tail != std::string::npos) s.resize(tail);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s + rest;
}

}  // namespace

void ConfigureForVersion(std::string_view version) {
  std::string v(strutil::TrimSpace(version));
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // A blank version keeps the recorded one, and the default below is then chosen from that.
  if (!v.empty()) s.version = v;
  const bool staging = versioncmp::IsDev(s.version) || versioncmp::IsStaging(s.version);
  s.default_url = std::string(staging ? kStagingURL : kProductionURL);
}

std::string Version() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.version;
}

std::string Default() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return TrimSlash(s.default_url);
}

std::string Resolve(std::string_view explicit_url) {
  std::string v(strutil::TrimSpace(explicit_url));
  if (v.empty()) {
    v = env::Trimmed("ZOLVANE_REGISTRY_URL");
  }
  // Default takes the state's mutex itself, so it must not be held here.
  if (v.empty()) return Default();
  return TrimSlash(StripUserinfo(v));
}

std::string Join(std::string_view base, std::string_view path_and_query) {
  std::string_view b = base;
  // The fragment goes first, because a "?" after "#" belongs to the fragment and not to a query.
  if (size_t hash = b.find('#'); hash != std::string_view::npos) b = b.substr(0, hash);
  std::string_view base_query;
  if (size_t q = b.find('?'); q != std::string_view::npos) {
    base_query = b.substr(q + 1);
    b = b.substr(0, q);
  }
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  // The path is appended as given after base's slashes are removed, so it must bring its own
  // leading "/".
  std::string out = std::string(b) + std::string(path_and_query);
  if (base_query.empty()) return out;
  out += path_and_query.find('?') == std::string_view::npos ? "?" : "&";
  out += base_query;
  return out;
}

std::string StripUserinfo(std::string_view url) {
  std::string s(strutil::TrimSpace(url));
  size_t sep = s.find("://");
  if (sep == std::string::npos) return s;
  size_t start = sep + 3;
  size_t end = s.find_first_of("/?#", start);
  if (end == std::string::npos) end = s.size();
  size_t at = s.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return s;
  return s.substr(0, start) + s.substr(at + 1);
}

bool HasUserinfo(std::string_view url) {
  std::string_view s = strutil::TrimSpace(url);
  size_t sep = s.find("://");
  if (sep == std::string_view::npos) return false;
  size_t at = s.rfind('@');
  return at != std::string_view::npos && at > sep + 3;
}

std::string MaskUserinfo(std::string_view url) {
  std::string s(strutil::TrimSpace(url));
  if (HasUserinfo(s)) {
    size_t sep = s.find("://");
    size_t at = s.rfind('@');
    return s.substr(0, sep + 3) + "***" + s.substr(at);
  }
  if (!httpx::ParseURL(s).ok()) return "(unparsable url)";
  return s;
}

namespace {

// Every label digits, or a colon anywhere (an IPv6 literal): an address,
// not a name.
bool LooksLikeIPHost(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;
  // A bare number such as 2130706433 counts as an address too; an empty host does not.
  bool digits = !host.empty();
  for (char c : host) digits = digits && ((c >= '0' && c <= '9') || c == '.');
  return digits;
}

}  // namespace

bool AllowedLinkURL(std::string_view url) {
  const std::string_view text = strutil::TrimSpace(url);
  // Surrounding white space is refused and not trimmed away, because the caller goes on holding
  // the text it passed in.
  if (text != url || text.empty()) return false;
  Result<httpx::URL> u = httpx::ParseURL(text);  // refuses user information
  if (!u.ok() || u->scheme != "https") return false;
  const std::string host = strutil::ToLower(u->host);
  if (host.empty() || LooksLikeIPHost(host)) return false;
  // ".zolvane.com" has 12 characters, so a longer host has something before the dot. The leading
  // dot keeps "notzolvane.com" from matching.
  if (host == "zolvane.com" || (host.size() > 12 && host.ends_with(".zolvane.com"))) return true;
  if (host == "github.com") {
    const std::string path = strutil::ToLower(u->target);
    // The closing slash in the prefix rules out "/zolvane-x/y", and the size test rules out
    // "/zolvane/" alone.
    return path.starts_with("/zolvane/") && path.size() > std::string_view("/zolvane/").size();
  }
  return false;
}

}  // namespace zv::registryurl

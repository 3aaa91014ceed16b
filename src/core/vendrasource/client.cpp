/*
 * Builds the registry client and supplies the text helpers its requests lean on: host and version
 * checks, credential fingerprints, token redaction, header lookup and warning lists. New is the
 * centre: it normalizes the configured host, lets a development target from the environment
 * override it, fills in defaults, applies the caller's options, then aims the dialer and loads the
 * revoked key ids. The order matters, because the dialer must see the final host and a development
 * target must win over the options. The revoked ids and the load warning are shared state, read
 * and written here under mu_.
 */
#include "core/vendrasource/client.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/vendrasource/enabled.h"
#include "core/vendrasource/revoked.h"
#include "install/skillstore/mode.h"
#include "platform/digest/sha256.h"
#include "platform/env/env.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/home.h"
#include "secrets/secrets/store.h"
#include "state/featureflags/featureflags.h"

namespace zv::vendrasource {
namespace {

constexpr std::string_view kHostVar = "ZOLVANE_VENDRA_HOST";
constexpr std::string_view kDevTokenVar = "ZOLVANE_VENDRA_DEV_TOKEN";
constexpr size_t kMaxTokenBytes = 4096;

Error NotBare(std::string_view text) {
  return Error::New(fmt::format("vendrasource: host {} is not a bare host or host:port", strutil::Quote(text)));
}
Error InvalidPort(std::string_view text) {
  return Error::New(fmt::format("vendrasource: host {} has an invalid port", strutil::Quote(text)));
}

// Upper case is absent because NormalizeHost lowers the text before testing it.
bool HostNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// A local development registry named by the environment.
struct devTarget {
  std::string host;
  std::string baseURL;
  std::string token;
};

// Gives an empty optional when neither variable is set and an error for a token without a host, so
// a stray development token is reported instead of silently ignored.
Result<std::optional<devTarget>> ReadDevTarget() {
  const std::string value = env::Get(kHostVar);
  const std::string token = env::Get(kDevTokenVar);
  if (value.empty()) {
    if (!token.empty())
      return Error::New(fmt::format("vendrasource: {} is honored only with {}", kDevTokenVar, kHostVar));
    return std::optional<devTarget>();
  }
  auto refuse = [&] {
    return Error::New(fmt::format("vendrasource: {} must name localhost, 127.0.0.1 or [::1] with a port, got {}",
                                  kHostVar, strutil::Quote(value)));
  };
  std::string scheme = "http", rest = value;
  if (size_t sep = value.find("://"); sep != std::string::npos) {
    scheme = strutil::ToLower(value.substr(0, sep));
    rest = value.substr(sep + 3);
  }
  if (scheme != "http" && scheme != "https") return refuse();
  // Only one trailing slash is forgiven. A path or a second slash stays in rest, and NormalizeHost
  // refuses it.
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  Result<std::string> host = NormalizeHost(rest);
  if (!host.ok()) return refuse();
  guardedDialer d;
  // The port colon is searched for from the closing bracket on, so the colons inside an IPv6
  // address do not count: "[::1]:8080" has its port colon at index 5, while "[::1]" has none.
  const size_t close = host->rfind(']');
  const bool hasPort = host->find(':', close == std::string::npos ? 0 : close) != std::string::npos;
  if (d.Target(*host) || !hasPort) return refuse();
  if (d.hostname != "localhost" && d.hostname != "127.0.0.1" && d.hostname != "::1") return refuse();
  // Only the bytes 0x21 to 0x7e pass, so no blank or line break can get into a token. The error
  // names the variable, not its value.
  if (token.size() > kMaxTokenBytes ||
      std::any_of(token.begin(), token.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f; }))
    return Error::New(fmt::format("vendrasource: {} is not a valid token", kDevTokenVar));
  return std::optional<devTarget>(devTarget{*host, scheme + "://" + *host, token});
}

void WarnDevTarget(const devTarget& dev) {
  // The flag is shared by the whole process, so a run that builds several clients prints the
  // warning once.
  static std::once_flag once;
  std::call_once(once, [&] {
    std::fputs(fmt::format("warning: {}={}: using a local development Vendra, not {}\n", kHostVar, dev.baseURL,
                           DefaultHost())
                   .c_str(),
               stderr);
  });
}

// Numeric parts may not start with a zero, and a build suffix does not match: "1.2.3-rc.1" passes,
// "01.2.3" and "1.2.3+b" fail. The pattern is compiled on first use and then reused.
const RE2& VersionPattern() {
  static const RE2 re(
      R"(^(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)(?:-(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)(?:\.(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*)?$)");
  return re;
}

}  // namespace

ZV_DEFINE_SENTINEL(ErrDisabled,
                   "vendrasource: the Vendra provider is disabled; run `zv update --ssot`, or set ZOLVANE_VENDRA=1 or "
                   "`zv config prefs set features.vendra true`")
ZV_DEFINE_SENTINEL(ErrBodyCap, "body exceeds its size cap")

Result<std::string> NormalizeHost(std::string_view given) {
  const std::string text = strutil::ToLower(given);
  // Refusing a trailing colon here also guarantees that a port split off below is not empty, which
  // std::stoi would answer with an exception.
  if (text.empty() || text.back() == ':' || text.find_first_of("/\\@?#% \t\r\n") != std::string::npos)
    return NotBare(given);
  std::string name = text, port;
  bool hasPort = false;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return NotBare(given);
    name = text.substr(1, close - 1);
    if (!IP::Parse(name) || IP::Parse(name)->v4) return NotBare(given);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return NotBare(given);
      port = text.substr(close + 2);
      hasPort = true;
    }
  } else {
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
      // A second colon means an IPv6 address without brackets, such as "::1", where address and
      // port could not be told apart.
      if (text.find(':', colon + 1) != std::string::npos) return NotBare(given);
      name = text.substr(0, colon);
      port = text.substr(colon + 1);
      hasPort = true;
    }
    if (!std::all_of(name.begin(), name.end(), HostNameByte)) return NotBare(given);
  }
  // Catches ":8080", whose empty name passes the byte check above because all_of is true for an
  // empty range.
  if (name.empty()) return NotBare(given);
  if (hasPort) {
    if (port.find_first_not_of("0123456789") != std::string::npos) return NotBare(given);
    // The length test comes first so that std::stoi only sees five digits or fewer and cannot
    // overflow. "70000" fails on its range, "123456" on its length.
    if (port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535) return InvalidPort(given);
  }
  // Dropping the https default port gives "example.com:443" and "example.com" the same form, and
  // so the same credential fingerprint.
  if (strutil::HasSuffix(text, ":443")) return text.substr(0, text.size() - 4);
  return text;
}

std::string DisabledHint() {
  const featureflags::Flag* flag = featureflags::Find("vendra");
  if (flag != nullptr) {
    const featureflags::ExplicitState st = skillstore::ExplicitFeature(*flag);
    // An explicit opt-out is looked at before the rollback, since the flag's own hint then names
    // the setting to undo. An empty hint falls through to the general advice.
    if (st.is_explicit && !st.on) {
      if (std::string hint = flag->OptOutHint(); !hint.empty()) return hint + " to turn Vendra on";
    }
  }
  if (skillstore::ExplainMode().HomeRolledBack)
    return "this Zolvane home was rolled back to v2; run `zv update --ssot` to return to the skill store and Vendra, "
           "or set ZOLVANE_VENDRA=1";
  return "run `zv update --ssot` to turn Vendra on with the skill store, or set ZOLVANE_VENDRA=1";
}

// The NUL bytes keep the fields apart, so host "ab" with token "c" hashes differently from "a"
// with "bc". Including the host gives one token a separate partition per registry. Changing the
// leading label changes every fingerprint except "anonymous".
std::string CredentialFingerprint(std::string_view host, std::string_view token) {
  if (token.empty()) return "anonymous";
  std::string data = "zolvane.vendra-credential/v1";
  data.push_back('\0');
  data.append(host);
  data.push_back('\0');
  data.append(token);
  return "sha256:" + digest::Sha256Hex(data);
}

// Only the first half of the store's answer is passed on. The store is held by a plain pointer and
// not owned, so it must outlive this object.
Result<std::string> StoreSecrets::Get(const ctx::Context& ctx, const std::string& ref) {
  ZV_ASSIGN_OR_RETURN(auto value, store_->Get(ctx, ref));
  return std::move(value.first);
}

Result<std::string> SecretsTokenSource::Token(const ctx::Context& ctx) {
  if (!Store) return std::string();
  const std::string ref = OrDefault(Ref, "VENDRA_TOKEN");
  Result<std::string> value = Store->Get(ctx, ref);
  if (value.ok()) return value;
  // Only a missing secret turns into anonymous access. Any other store failure is returned, so
  // that an unreadable store is not mistaken for having no token.
  if (errors::Is(value.error(), secrets::ErrRefNotFound())) return std::string();
  return errors::Errorf("read the Vendra token {} from the secrets store: {}", strutil::Quote(ref), value.error());
}

Error SleepContext(const ctx::Context& ctx, std::chrono::nanoseconds d) { return ctx.SleepFor(d); }

std::string OrDefault(std::string a, std::string b) { return a.empty() ? b : a; }

std::string Redact(std::string text, std::string_view token) {
  if (token.empty()) return text;
  // The search resumes 10 bytes on, the length of "[REDACTED]". Without that step a token such as
  // "RED" would be found inside its own replacement and the loop would never end.
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 10))
    text.replace(at, token.size(), "[REDACTED]");
  return text;
}

bool ValidVersion(std::string_view version) {
  return version.size() <= 128 && RE2::FullMatch(re2::StringPiece(version.data(), version.size()), VersionPattern());
}

int CompareCoreVersions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v) {
    std::vector<std::string_view> parts;
    // Splits at the first two dots only; the third part takes the rest of the text, further dots
    // included.
    while (parts.size() < 2) {
      const size_t dot = v.find('.');
      if (dot == std::string_view::npos) break;
      parts.push_back(v.substr(0, dot));
      v.remove_prefix(dot + 1);
    }
    parts.push_back(v);
    return parts;
  };
  const auto pa = split(a), pb = split(b);
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    // Comparing lengths first gives numeric order without parsing, so long numbers cannot
    // overflow: "9" sorts before "10". This relies on parts having no leading zeros.
    if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
    if (int c = pa[i].compare(pb[i]); c != 0) return c < 0 ? -1 : 1;
  }
  // When all shared parts are equal, the text with fewer parts comes first: "1.2" before "1.2.0".
  return pa.size() == pb.size() ? 0 : (pa.size() < pb.size() ? -1 : 1);
}

std::vector<std::string> CompactWarnings(std::vector<std::string> list) {
  list.erase(std::remove(list.begin(), list.end(), std::string()), list.end());
  // Sorting is needed because std::unique removes only neighbouring duplicates; the order in which
  // warnings arose is lost.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // A name holding a blank or a colon is returned as given, without the case changes already
    // made to out.
    if (c == ' ' || c == '\t' || c == ':') return std::string(name);
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::vector<std::string> HeaderValues(const Headers& h, std::string_view name) {
  const std::string want = strutil::ToLower(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : h)
    if (strutil::ToLower(k) == want) out.push_back(v);
  return out;
}

Result<std::unique_ptr<Client>> New(std::string host, std::shared_ptr<TokenSource> tokens, std::string cacheDir,
                                    int64_t cacheMax, std::chrono::nanoseconds timeout, NowFunc now, TraceFunc trace,
                                    std::optional<ClientOptions> options) {
  if (!Enabled()) return ErrDisabled();
  // The constructor is private and open to New as a friend, which std::make_unique is not.
  std::unique_ptr<Client> c(new Client());
  // The configured host must be valid even when a development target replaces it further down.
  ZV_ASSIGN_OR_RETURN(c->host_, NormalizeHost(host.empty() ? DefaultHost() : host));
  ZV_ASSIGN_OR_RETURN(std::optional<devTarget> dev, ReadDevTarget());
  c->baseURL_ = "https://" + c->host_;
  c->sleep_ = SleepContext;
  c->timeout_ = timeout.count() > 0 ? timeout : std::chrono::nanoseconds(kDefaultTimeout);
  c->cacheMax_ = cacheMax > 0 ? cacheMax : kDefaultCacheMax;
  c->now_ = now ? std::move(now) : NowFunc([] { return std::chrono::system_clock::now(); });
  c->trace_ = std::move(trace);
  c->tokens_ = std::move(tokens);
  // Host and base URL change together; this is the only way the client gets an http URL.
  if (dev) {
    c->host_ = dev->host;
    c->baseURL_ = dev->baseURL;
  }
  if (!cacheDir.empty()) {
    c->cacheDir_ = pathx::Clean(cacheDir);
  } else {
    Result<std::string> home = secrets::ZolvaneHome();
    if (!home.ok()) return errors::Errorf("vendrasource: resolve ZOLVANE_HOME: {}", home.error());
    c->cacheDir_ = pathx::Join({*home, "cache", "vendra"});
  }
  // A caller's options replace the built-in key (tests bring their own).
  if (options) {
    // Passing options for any other reason still replaces the keys, so a caller who leaves Keys
    // empty gets a client that trusts none.
    c->keys_ = options->Keys;
  } else {
    ZV_ASSIGN_OR_RETURN(c->keys_, EmbeddedKeys());
  }
  c->dialer_.resolver = NewSystemResolver();
  if (options) {
    c->dialer_.allowLoopback = options->AllowLoopback;
    c->rootCAs_ = options->RootCAs;
    if (options->Resolver) c->dialer_.resolver = options->Resolver;
    if (options->Sleep) c->sleep_ = options->Sleep;
    c->dialer_.observe = options->Observe;
    // Here and below, zero or less means unset and keeps the member's default.
    if (options->Stall.count() > 0) c->stall_ = options->Stall;
    if (options->WaitNotice.count() > 0) c->waitNotice_ = options->WaitNotice;
    if (options->MetaMaxBytes > 0) c->metaMaxBytes_ = options->MetaMaxBytes;
    if (options->MetaMaxEntries > 0) c->metaMaxEntries_ = options->MetaMaxEntries;
  }
  std::optional<httpx::ProxyURL> proxy;
  if (dev) {
    // Set after the options, so a development target allows loopback whatever AllowLoopback says,
    // and no proxy is looked up for it.
    c->dialer_.allowLoopback = true;
    c->dialer_.loopbackOnly = true;
    if (!dev->token.empty()) c->tokens_ = std::make_shared<StaticToken>(dev->token);
  } else if (Result<std::optional<httpx::ProxyURL>> p = ProxyFor(c->host_); p.ok()) {
    proxy = *p;
  } else {
    // A bad proxy setting does not fail New; the coded error is kept in the client instead.
    c->proxyErr_ = skillsource::WrapDetail(skillsource::kCodeUntrusted, p.error(), p.error().Message());
  }
  ZV_TRY_STATUS(c->dialer_.Target(c->host_));
  if (proxy) c->dialer_.proxyAddr = ProxyAddress(*proxy);
  // Printed only after the last step that can fail, so a refused construction does not announce a
  // development registry.
  if (dev) WarnDevTarget(*dev);
  c->LoadRevocations();
  return c;
}

skillsource::Capabilities Client::Capabilities() const { return {"vendra", true, true}; }

// Copies the ids under the lock and builds the set outside it. The result is a snapshot: ids
// revoked later appear only in a new call's set.
TrustSet Client::trust() const {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ids.assign(revoked_.begin(), revoked_.end());
  }
  return TrustSet(keys_, ids);
}

// The file is read before the lock is taken, so disk access does not hold up other users of mu_.
// Ids are merged into the set, never replacing it; a failed read leaves it as it was and records
// only a warning code.
void Client::LoadRevocations() {
  Result<std::vector<std::string>> ids = LoadRevoked(cacheDir_);
  std::lock_guard<std::mutex> lock(mu_);
  if (!ids.ok()) {
    loadWarning_ = "revocations_unreadable";
    return;
  }
  revoked_.insert(ids->begin(), ids->end());
}

std::vector<std::string> Client::RevokedIDs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {revoked_.begin(), revoked_.end()};
}

std::string Client::RevocationLoadWarning() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loadWarning_;
}

}  // namespace zv::vendrasource

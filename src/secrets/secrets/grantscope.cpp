/*
 * Turns user-written hosts and projects into one canonical spelling, so that grants can be
 * compared as plain strings. Hosts are split, canonicalized and joined again, by a strict function
 * that reports errors and a lenient one that falls back to lowered text. Projects become a cleaned
 * folder path, "default", or a repository slot built from the git directory that all worktrees of
 * a repository share. Slots are derived from what is on disk, so the result depends on the .git
 * entry and its pointer files.
 */
#include "secrets/secrets/grantscope.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <utf8proc.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/projectdiscovery/projectdiscovery.h"
#include "platform/projectroot/repository.h"
#include "secrets/secrets/errors.h"
#include "secrets/secrets/home.h"

namespace zv::secrets {
namespace {

using strutil::Quote;

// --- hosts ---

struct HostPort {
  // The host has no brackets but may still carry a zone id; an empty port means none was given.
  std::string host, port;
};

// IPv6 is accepted only in brackets: a bare ::1 has more than one colon and falls through to the
// last error. The address is checked without its zone, but the zone is kept so that CanonicalHost
// can refuse it. A colon with no port after it is an error in both forms.
Result<HostPort> SplitHostPort(std::string_view s) {
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return Error::New("unterminated IPv6 literal");
    std::string inner(s.substr(1, close - 1));
    std::string addr = inner.substr(0, inner.find('%'));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, addr.c_str(), buf) != 1 && inet_pton(AF_INET, addr.c_str(), buf) != 1)
      return Errorf("{} is not a valid IPv6 literal", Quote(inner));
    std::string_view after = s.substr(close + 1);
    if (after.empty()) return HostPort{inner, ""};
    if (after.size() >= 2 && after[0] == ':') return HostPort{inner, std::string(after.substr(1))};
    return Error::New("unexpected text after a bracketed IPv6 literal");
  }
  size_t colons = std::count(s.begin(), s.end(), ':');
  if (colons == 0) return HostPort{std::string(s), ""};
  if (colons == 1 && s.find(']') == std::string_view::npos) {
    size_t c = s.find(':');
    if (c == 0 || c + 1 == s.size()) return Error::New("missing a host or a port");
    return HostPort{std::string(s.substr(0, c)), std::string(s.substr(c + 1))};
  }
  return Error::New("not a valid host or host:port");
}

// Shortens the longest run of at least two zero groups to "::", the first one on a tie.
// 2001:db8:0:0:1:0:0:1 has two runs of length 2 and becomes 2001:db8::1:0:0:1. A lone zero group
// is printed as 0.
std::string IPv6Text(const unsigned char* b) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i >= 2 && j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ":";
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

bool AllowedHostByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// Refuses text that IDNA's STD3 mapping would silently change into another
// host (it deletes "_", "*", "$" and their fullwidth forms).
Error PreCheckName(const std::string& name) {
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (!AllowedHostByte(c)) return Errorf("{} contains {}", Quote(name), Quote(std::string(1, name[i])));
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = strutil::DecodeRune(std::string_view(name).substr(i), &cp);
    if (n == 0) return Errorf("{} is not valid UTF-8", Quote(name));
    // A non-ASCII character is judged by what it folds to. Fullwidth "_" folds to plain "_" and is
    // refused, while fullwidth "A" folds to "a" and passes.
    std::string one = name.substr(i, n);
    utf8proc_uint8_t* folded = utf8proc_NFKC_Casefold(reinterpret_cast<const utf8proc_uint8_t*>(one.c_str()));
    if (folded) {
      for (const utf8proc_uint8_t* q = folded; *q; ++q)
        if (*q < 0x80 && !AllowedHostByte(*q)) {
          const char reads_as = static_cast<char>(*q);
          std::free(folded);
          return Errorf("{} contains {}, which reads as {}", Quote(name), Quote(one),
                        Quote(std::string(1, reads_as)));
        }
      std::free(folded);
    }
    i += n;
  }
  return {};
}

// Tries IPv6, then dotted IPv4, and only then a name, so that addresses skip IDNA. Addresses are
// rebuilt from their bytes, which gives each one a single spelling. For names one trailing dot is
// dropped, and the IDNA lookup form is lower-cased: "Example.COM." gives example.com.
Result<std::string> CanonicalHost(const std::string& host) {
  std::string addr = host;
  std::string zone;
  if (size_t pct = host.find('%'); pct != std::string::npos) {
    addr = host.substr(0, pct);
    zone = host.substr(pct + 1);
  }
  unsigned char buf[16];
  if (addr.find(':') != std::string::npos && inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    if (!zone.empty() || host.find('%') != std::string::npos)
      return Errorf("{} carries a zone id, which is not accepted", Quote(host));
    return IPv6Text(buf);
  }
  if (host.find('%') == std::string::npos && inet_pton(AF_INET, addr.c_str(), buf) == 1)
    return fmt::format("{}.{}.{}.{}", buf[0], buf[1], buf[2], buf[3]);
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return Errorf("{} names no host", Quote(host));
  if (Error e = PreCheckName(name)) return e;
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(name.c_str()),
                          reinterpret_cast<uint8_t**>(&out),
                          IDN2_NONTRANSITIONAL | IDN2_USE_STD3_ASCII_RULES);
  if (rc != IDN2_OK) return Error::New(idn2_strerror(rc));
  std::string ascii(out);
  idn2_free(out);
  ascii = strutil::ToLower(ascii);
  for (const std::string& label : strutil::Split(ascii, "."))
    if (label.empty()) return Errorf("{} has an empty label", Quote(host));
  return ascii;
}

// Rebuilding from the number removes leading zeros: "0443" gives "443". The range check runs after
// each digit, so v stays at 655359 or below and cannot overflow on long input.
Result<std::string> CanonicalPort(const std::string& port) {
  if (port.empty()) return std::string();
  unsigned long v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Error::New("port is not a number");
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) return Error::New("port out of range");
  }
  if (v == 0) return Error::New("port out of range");
  return std::to_string(v);
}

// Ports 443 and 80 are dropped, so example.com, example.com:443 and example.com:80 are one entry.
// The port must already be canonical, as "0443" would not be recognized.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  bool v6 = host.find(':') != std::string::npos;
  if (port.empty() || port == "443" || port == "80") return v6 ? "[" + host + "]" : host;
  return v6 ? "[" + host + "]:" + port : host + ":" + port;
}

}  // namespace

// Checks for schemes, paths and odd characters come before parsing so that each gets its own
// message. The output must be a fixed point, because ValidateGrant accepts an entry only if
// normalizing it changes nothing. "Example.COM:0443" splits into host and port, becomes
// example.com and 443, and is joined as example.com.
Result<std::string> NormalizeAllowedHost(std::string_view in) {
  const Error& base = ErrInvalidAllowedHost();
  std::string q = Quote(in);
  if (in.empty()) return Errorf("{}: empty", base);
  if (strutil::TrimSpace(in) != in) return Errorf("{}: {} has surrounding whitespace", base, q);
  for (size_t i = 0; i < in.size();) {
    char32_t cp;
    size_t n = strutil::DecodeRune(in.substr(i), &cp);
    // An undecodable byte is stepped over so that the loop advances; PreCheckName refuses invalid
    // UTF-8 in a name later.
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x2028 && cp <= 0x202E) ||
        (cp >= 0x2066 && cp <= 0x2069))
      return Errorf("{}: {} contains a control, bidi or line-separator character", base, q);
    i += n;
  }
  if (in.find_first_of(" \t") != std::string_view::npos) return Errorf("{}: {} contains whitespace", base, q);
  if (in.find("://") != std::string_view::npos)
    return Errorf("{}: {} carries a URL scheme; give a bare host or host:port", base, q);
  if (in.find_first_of("/?#@") != std::string_view::npos)
    return Errorf("{}: {} carries a path, query, fragment, or userinfo; give a bare host or host:port",
                  base, q);
  auto hp = SplitHostPort(in);
  if (!hp.ok()) return Errorf("{}: {} is not a valid host or host:port", base, q);
  auto host = CanonicalHost(hp->host);
  if (!host.ok()) return Errorf("{}: {} is not a valid host name ({})", base, q, host.error().Message());
  auto port = CanonicalPort(hp->port);
  if (!port.ok()) return Errorf("{}: {} has a port that is not 1-65535", base, q);
  return JoinHostPort(host.value(), port.value());
}

// Has no way to report failure: text that cannot be parsed comes back trimmed and lower-cased, and
// a bad port is kept as written, so example.com:99999 stays as it is.
std::string NormalizeAllowedHostForMatch(std::string_view in) {
  std::string lowered = strutil::ToLower(strutil::TrimSpace(in));
  auto hp = SplitHostPort(lowered);
  if (!hp.ok()) return lowered;
  auto host = CanonicalHost(hp->host);
  if (!host.ok()) return lowered;
  auto port = CanonicalPort(hp->port);
  return JoinHostPort(host.value(), port.ok() ? port.value() : hp->port);
}

// --- projects and repository slots ---

namespace {

// Works on the text of the path alone; symlinks are not resolved and the path need not exist.
Result<std::string> Abs(const std::string& p) {
  if (pathx::IsAbs(p)) return pathx::Clean(p);
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) return fsutil::Errno(errno);
  return pathx::Clean(pathx::Join({buf, p}));
}

Result<std::string> RealPath(const std::string& p) {
  char* r = realpath(p.c_str(), nullptr);
  if (!r) return fsutil::NewPathError("realpath", p, fsutil::Errno(errno));
  std::string out(r);
  std::free(r);
  return out;
}

// A relative pointer is taken from the folder that holds the file: "../.." in /r/.git/worktrees/w
// leads to /r/.git. A missing file's error is returned unwrapped, since LinkedCommonDir treats
// that case separately.
Result<std::string> ReadPointer(const std::string& dir, const std::string& name) {
  std::string path = pathx::Join({dir, name});
  auto data = ReadFileDirect(path);
  if (!data.ok()) {
    if (fsutil::IsNotExist(data.error())) return data.error();
    return Errorf("secrets: read {}: {}", path, data.error());
  }
  std::string t(strutil::TrimSpace(data.value()));
  if (t.empty()) return Errorf("secrets: {} is empty", path);
  return pathx::IsAbs(t) ? t : pathx::Join({dir, t});
}

// Reads just the first line and stops beyond 65536 bytes, so a huge file without a line break is
// not loaded whole.
Result<std::string> ReadGitDirFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Errorf("secrets: read {}: {}", path, fsutil::Errno(errno));
  std::string line;
  line.reserve(256);
  char c;
  while (f.get(c) && c != '\n') {
    line.push_back(c);
    if (line.size() > 65536) return Errorf("secrets: read {}: {}", path, Error::New("line too long"));
  }
  if (std::optional<std::string> pointer = projectroot::GitDirPointer(line)) return *pointer;
  return Errorf("secrets: {} is not a gitdir pointer", path);
}

// Follows a .git file to its git directory and from there to the shared one. The link must hold
// both ways: the git directory's own pointer has to resolve to this same .git file. Without that,
// a folder with a copied .git file would get the slot, and so the grants, of another worktree's
// repository.
Result<std::string> LinkedCommonDir(const std::string& root, const std::string& dotgit) {
  ZV_ASSIGN_OR_RETURN(std::string gd, ReadGitDirFile(dotgit));
  if (!pathx::IsAbs(gd)) gd = pathx::Join({root, gd});
  auto resolved = RealPath(gd);
  if (!resolved.ok()) return Errorf("secrets: git directory for {}: {}", root, resolved.error());
  std::string gitdir = resolved.value();
  auto common = ReadPointer(gitdir, "commondir");
  if (!common.ok()) {
    if (fsutil::IsNotExist(common.error()))
      return Errorf("{}: {} has no commondir (a submodule or separate git dir)", ErrNotInRepository(), gitdir);
    return common.error();
  }
  auto back = ReadPointer(gitdir, "gitdir");
  if (!back.ok())
    return Errorf("{}: {} does not point back at a worktree: {}", ErrNotInRepository(), gitdir, back.error());
  auto a = RealPath(dotgit), b = RealPath(back.value());
  if (a.ok() && b.ok() && a.value() == b.value()) return common.value();
  return Errorf("{}: {} belongs to another worktree, not {}", ErrNotInRepository(), gitdir, root);
}

// Keeps "no project here" (an empty optional) apart from a failed search (an error).
Result<std::optional<std::string>> DiscoverProject(const ctx::Context& ctx, const std::string& dir) {
  auto found = projectdiscovery::Discover(ctx, dir);
  if (found.ok()) return std::optional<std::string>(found.value());
  if (errors::Is(found.error(), projectdiscovery::ErrNoProject())) return std::optional<std::string>();
  return found.error();
}

}  // namespace

// The slot is the shared git directory plus the project's path within its worktree. For /w/r/app
// with the folder /w/r/.git it is repo:/w/r/.git#app, and a linked worktree /w/r2/app gives the
// same. A project at the worktree root has no "#" part.
Result<std::string> RepoProjectSlot(std::string_view project_dir) {
  std::string dir(strutil::TrimSpace(project_dir));
  if (dir.empty() || dir == "default" || strutil::HasPrefix(dir, "repo:") || !pathx::IsAbs(dir))
    return ErrNotInRepository();
  dir = pathx::Clean(dir);
  const projectroot::Repository repo = projectroot::FindRepository(dir);
  if (!repo.error.ok()) return Errorf("secrets: read {}: {}", repo.unreadable, repo.error);
  if (repo.root.empty()) return ErrNotInRepository();
  const std::string& root = repo.root;
  const std::string dotgit = pathx::Join({root, ".git"});
  if (repo.entry == projectroot::GitEntry::kLink)
    return Errorf("{}: {} is a symlink, not a .git entry git wrote", ErrNotInRepository(), dotgit);
  std::string candidate;
  if (repo.entry == projectroot::GitEntry::kFolder) {
    candidate = dotgit;
  } else {
    ZV_ASSIGN_OR_RETURN(candidate, LinkedCommonDir(root, dotgit));
  }
  auto resolved = RealPath(candidate);
  if (!resolved.ok()) return Errorf("secrets: repository directory {}: {}", candidate, resolved.error());
  auto st = fsutil::Stat(resolved.value());
  if (!st.ok() || !st->IsDir()) return Errorf("secrets: repository directory {} is not a directory", resolved.value());
  std::string common = pathx::Clean(resolved.value());
  // "#" separates directory and subpath, so a directory containing it would make the slot
  // ambiguous.
  if (common.find('#') != std::string::npos)
    return Errorf("{}: repository directory {} contains {}", ErrNotInRepository(), common, Quote("#"));
  auto rel = pathx::Rel(root, dir);
  if (!rel.ok()) return Errorf("secrets: repository slot for {}: {}", Quote(dir), rel.error());
  std::string slot = "repo:" + common;
  if (rel.value() != ".") slot += "#" + strutil::ReplaceAll(rel.value(), "\\", "/");
  return slot;
}

// The text must start with "repo:", which the caller has checked, as five characters are cut off
// blindly. The directory must already be in clean form because slots are compared as strings; the
// disk is not consulted.
Result<std::string> ValidRepoProjectSlot(std::string_view slot) {
  std::string_view rest = slot.substr(5);
  std::string_view gitdir = rest.substr(0, rest.find('#'));
  if (!gitdir.empty() && pathx::IsAbs(gitdir) && pathx::Clean(gitdir) == gitdir) return std::string(slot);
  return Errorf(
      "project {}: a repository-wide slot names an absolute git directory, as `zv secrets grants` "
      "prints it; pass --repo to derive it from a project instead",
      Quote(slot));
}

Result<std::string> ResolveGrantProject(const ctx::Context& ctx, std::string_view value,
                                        const ProjectDiscoverer& discover) {
  std::string v(strutil::TrimSpace(value));
  if (v.empty()) return ErrProjectEmpty();
  if (v == "default") return v;
  if (strutil::HasPrefix(v, "repo:")) return ValidRepoProjectSlot(v);
  if (Error e = ctx.Err()) return e;
  auto abs = Abs(v);
  if (!abs.ok()) return Errorf("project {}: {}", Quote(v), abs.error());
  auto found = discover ? discover(abs.value()) : DiscoverProject(ctx, abs.value());
  if (!found.ok()) return Errorf("project {}: {}", Quote(v), found.error());
  if (!found.value())
    return Errorf("project {} is not inside an ZV project; pass a project directory or {}", Quote(v),
                  Quote("default"));
  return pathx::Clean(*found.value());
}

// Gives the candidates to revoke and has no error result. The folder itself is always listed, so
// grants of a deleted project can still be named. If the folder exists, its enclosing project is
// added: /w/p/sub inside project /w/p gives both paths. Empty input means "default" here, while
// ResolveGrantProject refuses it.
std::vector<std::string> RevokeProjectSlots(const ctx::Context& ctx, std::string_view value,
                                            const ProjectDiscoverer& discover) {
  std::string v(strutil::TrimSpace(value));
  if (v.empty() || v == "default") return {"default"};
  if (strutil::HasPrefix(v, "repo:")) return {v};
  auto abs = Abs(v);
  if (!abs.ok()) return {pathx::Clean(v)};
  std::vector<std::string> out = {abs.value()};
  if (fsutil::Lstat(abs.value()).ok()) {
    auto project = ResolveGrantProject(ctx, abs.value(), discover);
    if (project.ok() && project.value() != abs.value()) out.push_back(project.value());
  }
  return out;
}

}  // namespace zv::secrets

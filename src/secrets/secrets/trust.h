// Adapter trust pins: which executables count as a given coding agent on
// this machine. The pins live in <home>/trust.json; the allow-list is the
// pins together with the program names the caller walk recognises. An
// adapter with pins admits only its pinned binaries; an adapter without pins
// is recognised by its program name alone.
//
// Pinned paths are compared exactly: on this platform /usr/bin/Claude and
// /usr/bin/claude are different files, so folding case would let one stand
// in for the other.
#pragma once
#include <map>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/result.h"
#include "secrets/secrets/profile.h"

namespace zv::secrets {

// "sha256:" and 64 hexadecimal digits (either case; callers normalise).
bool FingerprintValid(std::string_view fp);
// The 12 digits after "sha256:" of a valid fingerprint, else "".
std::string FingerprintShort(std::string_view fp);
// Trimmed and lower-cased.
std::string NormalizeFingerprint(std::string_view fp);

// The program name of a path: last element after "/" or "\", lower case,
// one trailing ".exe", ".cmd", ".bat" or ".com" removed.
std::string NormalizeExecName(std::string_view name);
std::string NormalizeAdapterName(std::string_view name);
// Shells, launchers and language runtimes the walk passes over (also with a
// version suffix such as python3.12 or node18).
bool IsWrapperExec(std::string_view path);
bool InWrapperTable(std::string_view name);
// Wrappers and further programs that never count as an agent's own binary.
bool IsUnpinnableExec(std::string_view path);
bool ExecNamedAs(std::string_view path, std::string_view adapter);

struct TrustedBinary {
  std::string Path;         // absolute; empty for a binary pinned by fingerprint only
  std::string Hash;         // fingerprint; empty for a binary pinned by path only
  std::string VersionHint;  // free text from whoever pinned
  Time PinnedAt{};
  bool operator==(const TrustedBinary&) const = default;
};

struct TrustEntry {
  std::string Adapter;
  std::vector<TrustedBinary> Binaries;  // in pin order

  // Every non-empty path whose program is not a wrapper, in order.
  std::vector<std::string> Paths() const;
  // The binary pinned at the path, else the first pinned by fingerprint
  // only; none for a wrapper's path.
  std::optional<TrustedBinary> Binary(std::string_view path) const;
  // Distinct non-empty normalised fingerprints, first seen first.
  std::vector<std::string> Fingerprints() const;
  // The binary at the path and the remaining list; refusals wrap
  // ErrNoPinRecorded, ErrNoTrustedBinaryAt or ErrLastTrustedBinary.
  Result<std::pair<TrustedBinary, std::vector<TrustedBinary>>> WithoutBinary(std::string_view path) const;
};

bool SamePinnedPath(std::string_view pinned, std::string_view path);
bool PinCovers(const TrustEntry& entry, std::string_view path);

const Error& ErrTrustFileChanged();
const Error& ErrNoPinRecorded();
const Error& ErrNoTrustedBinaryAt();
const Error& ErrLastTrustedBinary();

// The last refused caller of an adapter, noted in trust-observed.json.
struct ObservedCaller {
  std::string Path;
  std::string Fingerprint;
  Time ObservedAt{};
};

// <home>/trust.json.
Result<std::string> DefaultTrustPath();
// trust-observed.json beside the trust file.
std::string ObservedCallersPathFor(const std::string& trust_path);

class AdapterAllowlist {
 public:
  // Empty path: the default trust file. A file that cannot be read or
  // decoded fails the load (and with it every caller walk).
  static Result<AdapterAllowlist> Load(const std::string& path = {});
  // Knows the given names; no pins and no trust file.
  static AdapterAllowlist ForNames(const std::vector<std::string>& names);

  // The adapter of an executable path: a pinned path first, then the
  // program name. Never a wrapper.
  std::optional<std::string> Match(std::string_view path) const;
  std::vector<std::string> Adapters() const;
  const TrustEntry* Entry(std::string_view adapter) const;
  const std::map<std::string, TrustEntry>& Pins() const { return pins_; }
  const std::string& TrustPath() const { return path_; }

  // The three writers. Each re-reads the file under trust.json.lock and
  // refuses with ErrTrustFileChanged when the adapter's binaries differ
  // from what this allow-list loaded; other adapters' current entries are
  // kept.
  Error Pin(std::string_view adapter, const std::vector<TrustedBinary>& binaries);
  Error AddBinary(std::string_view adapter, const TrustedBinary& binary);
  Result<TrustedBinary> RemoveBinary(std::string_view adapter, std::string_view path);

  std::optional<ObservedCaller> LastRefusedCaller(std::string_view adapter) const;
  Error ClearRefusedCaller(std::string_view adapter) const;

 private:
  using Change = std::function<Result<std::vector<TrustedBinary>>(const std::vector<TrustedBinary>&)>;
  Error Store(std::string_view adapter, const Change& change);
  Error CheckWritable(std::string_view adapter) const;
  void Enter(const std::map<std::string, TrustEntry>& pins);

  std::map<std::string, std::string> names_;
  std::map<std::string, TrustEntry> pins_;
  std::string path_;
};

// Decoding and encoding of trust.json, exposed for the tests of the file's
// forms.
Result<std::map<std::string, TrustEntry>> DecodeTrustFile(std::string_view text);
std::string EncodeTrustFile(const std::map<std::string, TrustEntry>& pins);
// The text zv writes to the trust file at trust_path: the encoding above
// with the integrity seal of the home's state key (statefile.h).
Result<std::string> SealedTrustFile(const std::string& trust_path, const std::map<std::string, TrustEntry>& pins);

// Notes the refused caller of a CallerIdentityError beside the trust file;
// best effort.
void RecordRefusedCaller(const std::string& trust_path, const Error& err);
std::map<std::string, ObservedCaller> LoadObservedCallers(const std::string& trust_path);

}  // namespace zv::secrets

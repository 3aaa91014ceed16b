// The one error value of zv.
//
// An Error is a cheap, immutable handle (a shared pointer) to a node holding a
// message, the errors it wraps, and the optional abilities the command layer
// reads: exit code, JSON error code, remediation, public summary and hint,
// box suppression and the rest. An empty handle means "no error".
//
// Abilities are looked up on the first error of the wrap chain that offers
// them, the error itself first, then what it wraps, depth first. When that
// first error gives an empty answer, the lookup stops there.
//
// Errorf formats like fmt::format; every Error among the arguments is printed
// as its message and kept as a wrapped cause (like "%w"), so Is and As still
// find it. Pass err.Message() instead to print an error without wrapping it.
#pragma once

#include <fmt/core.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace zv::errors {

struct Remediation {
  std::string reason;
  std::vector<std::string> steps;
};

struct SyncInfo {
  std::string reason;
  std::string server_code;
};

struct RecoverySnapshot {
  std::string id;
  std::vector<std::string> roots;
  std::string verify_command;
  std::string restore_command;
  std::string manual_data_path;
  bool unverified = false;
};

struct RecoveryPayload {
  // Absent list is written as null.
  std::optional<std::vector<RecoverySnapshot>> snapshots;
};

// Optional abilities of one node. An unset optional means "does not offer".
struct Abilities {
  std::optional<int> exit_code;
  std::optional<std::string> json_error_code;
  std::optional<std::string> public_summary;
  std::optional<std::string> public_hint;
  std::optional<Remediation> remediation;
  std::optional<RecoveryPayload> recovery;
  std::optional<SyncInfo> sync;
  std::optional<std::string> auth_code;
  std::optional<std::string> auth_reason;
  std::optional<std::string> appended_notice;
  std::optional<bool> suppress_box;
  std::optional<bool> login_required;
  // Dotted contract code of a store ("store.corrupt", "ownership.modified").
  std::optional<std::string> contract_code;
  // The user can put this right alone (a setting, a file of theirs), so no
  // support report is offered for it.
  std::optional<bool> user_fixable;
};

class Error;

namespace detail {
struct Node {
  std::string message;
  std::vector<Error> causes;
  Abilities abilities;
  // Identity for Is(): sentinels carry a unique tag that survives copies.
  // Every copy of the node (WithExitCode and its like) holds the tag, so it
  // lives as long as any of them: a sentinel made from a temporary
  // (Sentinel(...).WithExitCode(2)) keeps an identity no later error's
  // node can be allocated at.
  std::shared_ptr<const char> identity;
  // Typed payload for As<T>().
  std::shared_ptr<const void> payload;
  const std::type_info* payload_type = nullptr;
};
}  // namespace detail

class Error {
 public:
  Error() = default;  // no error

  // A new error with this message and no cause.
  static Error New(std::string message);
  // A sentinel: an error with an identity that Is() compares against.
  // Define sentinels once, as function-local statics or globals.
  static Error Sentinel(std::string message);
  // A sentinel that also wraps causes: a fixed value that Is() tells apart
  // and that counts as each of its causes too (a "no such store" value that
  // is also a file-not-found condition).
  static Error SentinelWrapping(std::string message, std::vector<Error> causes);
  // A new error whose message is the given text and that wraps `causes`
  // (the text usually already contains the causes' messages).
  static Error Wrapping(std::string message, std::vector<Error> causes);
  // A typed error: carries a value of T that As<T>() returns.
  template <typename T>
  static Error Typed(std::string message, T value, std::vector<Error> causes = {});

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  bool failed() const { return node_ != nullptr; }

  // The full message; empty for no error.
  const std::string& Message() const;
  const std::vector<Error>& Causes() const;
  // The abilities this node itself offers (not the chain).
  const Abilities& Own() const;

  // Builders: return an error whose own node offers the ability. The node is
  // copied, so shared errors (sentinels) are never changed in place; the copy
  // keeps the identity, so Is() still matches.
  Error WithExitCode(int code) const;
  Error WithJSONCode(std::string code) const;
  Error WithPublicSummary(std::string summary) const;
  Error WithPublicHint(std::string hint) const;
  Error WithRemediation(std::string reason, std::vector<std::string> steps) const;
  Error WithRecovery(RecoveryPayload payload) const;
  Error WithSync(std::string reason, std::string server_code = {}) const;
  Error WithAuthCode(std::string code) const;
  Error WithAuthReason(std::string reason) const;
  Error WithAppendedNotice(std::string notice) const;
  Error WithSuppressBox(bool suppress = true) const;
  Error WithLoginRequired(bool required = true) const;
  Error WithContractCode(std::string code) const;
  Error WithUserFixable(bool fixable = true) const;
  Error WithAbilities(const Abilities& a) const;  // sets every ability a offers

  // Identity of the node (for sentinel comparison).
  const void* Identity() const;
  const detail::Node* node() const { return node_.get(); }

 private:
  explicit Error(std::shared_ptr<detail::Node> n) : node_(std::move(n)) {}
  template <typename F>
  Error Modified(F&& f) const;

  std::shared_ptr<detail::Node> node_;
  friend struct ErrorAccess;
};

// Visits the chain depth first, the error itself first. The visitor returns
// true to stop. Returns true when the visitor stopped.
template <typename F>
bool Walk(const Error& e, F&& visit) {
  if (!e) return false;
  if (visit(e)) return true;
  for (const Error& c : e.Causes())
    if (Walk(c, visit)) return true;
  return false;
}

// Defines `const Error& name()`, one sentinel with this text, made on first
// use.
#define ZV_DEFINE_SENTINEL(name, text)                                        \
  const ::zv::errors::Error& name() {                                         \
    static const ::zv::errors::Error e = ::zv::errors::Error::Sentinel(text); \
    return e;                                                                 \
  }

// True when any error in the chain has the identity of target.
bool Is(const Error& err, const Error& target);

// The first payload of type T in the chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  const T* found = nullptr;
  Walk(err, [&](const Error& e) {
    const detail::Node* n = e.node();
    if (n->payload_type && *n->payload_type == typeid(T)) {
      found = static_cast<const T*>(n->payload.get());
      return true;
    }
    return false;
  });
  return found;
}

// The first node in the chain that offers the ability selected by `member`.
template <typename T>
const std::optional<T>* FirstOffered(const Error& err, std::optional<T> Abilities::*member) {
  const std::optional<T>* found = nullptr;
  Walk(err, [&](const Error& e) {
    const auto& opt = e.Own().*member;
    if (opt.has_value()) {
      found = &opt;
      return true;
    }
    return false;
  });
  return found;
}

// Chain lookups of the abilities.
std::optional<int> ExitCode(const Error& err);
std::string JSONErrorCode(const Error& err);
std::string PublicSummary(const Error& err);
std::string PublicHint(const Error& err);
std::optional<Remediation> RemediationOf(const Error& err);
std::optional<RecoveryPayload> RecoveryOf(const Error& err);
std::optional<SyncInfo> SyncOf(const Error& err);
std::optional<std::string> AuthCode(const Error& err);
std::optional<std::string> AuthReason(const Error& err);
// Trimmed appended notice of the first error offering one; empty otherwise.
std::string AppendedNotice(const Error& err);
bool SuppressErrorBox(const Error& err);
bool LoginRequired(const Error& err);
std::string ContractCode(const Error& err);
// True when any error in the chain says the user can fix it alone.
bool UserFixable(const Error& err);

// The exit code of a failed run: the first ExitCode in the chain, else 1.
int ExitCodeFor(const Error& err);

// Sentinels shared by every package.
const Error& ErrCanceled();          // the context was cancelled
const Error& ErrDeadlineExceeded();  // the context's deadline passed
const Error& ErrUserCancelled();     // the user cancelled a form or prompt

namespace detail {
template <typename T>
void CollectCause(std::vector<Error>& out, const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (v) out.push_back(v);
  }
}
}  // namespace detail

// Formats like fmt::format; Error arguments become wrapped causes.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  return Error::Wrapping(fmt::format(f, std::forward<Args>(args)...), std::move(causes));
}

// Wraps err with "prefix: <err message>". Returns no error when err is empty.
Error Wrap(const Error& err, std::string_view prefix);

template <typename T>
Error Error::Typed(std::string message, T value, std::vector<Error> causes) {
  auto n = std::make_shared<detail::Node>();
  n->message = std::move(message);
  n->causes = std::move(causes);
  n->payload = std::make_shared<const T>(std::move(value));
  n->payload_type = &typeid(T);
  return Error(std::move(n));
}

}  // namespace zv::errors

template <>
struct fmt::formatter<zv::errors::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const zv::errors::Error& e, Ctx& ctx) const {
    const std::string& m = e.Message();
    auto out = ctx.out();
    for (char c : m) *out++ = c;
    return out;
  }
};

namespace zv {
using errors::Error;
using errors::Errorf;
}  // namespace zv

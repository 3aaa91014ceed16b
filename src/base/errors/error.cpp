/*
 * Builds immutable error values and answers questions about them. An Error points to a shared node
 * with a message, causes, optional abilities and, for sentinels, an identity; a null pointer means
 * no error. The With functions return a changed copy, so an error already handed out keeps its
 * content. The query functions search an error through Walk or FirstOffered and turn an absent
 * ability into a default or an empty optional. The last two functions end the process when a
 * result is misused.
 */
#include "base/errors/error.h"
#include "base/errors/result.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace zv::errors {

namespace {
// The empty values a null error hands out by reference. Built on first use:
// a namespace-scope object with a destructor would run an initialiser at every
// start-up, paging this file's code in before any error exists.
const std::string& EmptyMessage() {
  static const std::string empty;
  return empty;
}
const std::vector<Error>& NoCauses() {
  static const std::vector<Error> none;
  return none;
}
const Abilities& NoAbilities() {
  static const Abilities none;
  return none;
}

// An all-space string gives an empty one: the first loop moves b up to e, and the second then has
// nothing to do. The casts matter because isspace is undefined for negative char values.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}
}  // namespace

Error Error::New(std::string message) {
  // No identity is set, so two errors made here with the same text do not match each other through
  // Is.
  auto n = std::make_shared<detail::Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::Sentinel(std::string message) {
  auto n = std::make_shared<detail::Node>();
  n->message = std::move(message);
  // Only the address of this allocation matters, not the character in it. The node owns it, so no
  // other sentinel can get the same address while this one is alive.
  n->identity = std::make_shared<const char>(0);
  return Error(std::move(n));
}

// Has an identity of its own besides its causes, so it can serve as a target for Is while the
// causes stay listed.
Error Error::SentinelWrapping(std::string message, std::vector<Error> causes) {
  auto n = std::make_shared<detail::Node>();
  n->message = std::move(message);
  n->causes = std::move(causes);
  n->identity = std::make_shared<const char>(0);
  return Error(std::move(n));
}

Error Error::Wrapping(std::string message, std::vector<Error> causes) {
  auto n = std::make_shared<detail::Node>();
  n->message = std::move(message);
  n->causes = std::move(causes);
  return Error(std::move(n));
}

// The accessors return references into the node, which are valid while some Error still holds it;
// a null error gets the static empty values instead.
const std::string& Error::Message() const { return node_ ? node_->message : EmptyMessage(); }
const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : NoCauses(); }
const Abilities& Error::Own() const { return node_ ? node_->abilities : NoAbilities(); }
const void* Error::Identity() const { return node_ ? node_->identity.get() : nullptr; }

template <typename F>
Error Error::Modified(F&& f) const {
  // A null error stays null, so adding an ability to a success does not turn it into a failure.
  if (!node_) return *this;
  // The copy carries the identity pointer along, so a sentinel given an exit code or a hint still
  // matches the original through Is.
  auto n = std::make_shared<detail::Node>(*node_);
  f(n->abilities);
  return Error(std::move(n));
}

Error Error::WithExitCode(int code) const {
  return Modified([&](Abilities& a) { a.exit_code = code; });
}
Error Error::WithJSONCode(std::string code) const {
  return Modified([&](Abilities& a) { a.json_error_code = std::move(code); });
}
Error Error::WithPublicSummary(std::string s) const {
  return Modified([&](Abilities& a) { a.public_summary = std::move(s); });
}
Error Error::WithPublicHint(std::string s) const {
  return Modified([&](Abilities& a) { a.public_hint = std::move(s); });
}
Error Error::WithRemediation(std::string reason, std::vector<std::string> steps) const {
  return Modified([&](Abilities& a) { a.remediation = Remediation{std::move(reason), std::move(steps)}; });
}
Error Error::WithRecovery(RecoveryPayload p) const {
  return Modified([&](Abilities& a) { a.recovery = std::move(p); });
}
Error Error::WithSync(std::string reason, std::string server_code) const {
  return Modified([&](Abilities& a) { a.sync = SyncInfo{std::move(reason), std::move(server_code)}; });
}
Error Error::WithAuthCode(std::string code) const {
  return Modified([&](Abilities& a) { a.auth_code = std::move(code); });
}
Error Error::WithAuthReason(std::string reason) const {
  return Modified([&](Abilities& a) { a.auth_reason = std::move(reason); });
}
Error Error::WithAppendedNotice(std::string notice) const {
  return Modified([&](Abilities& a) { a.appended_notice = std::move(notice); });
}
Error Error::WithSuppressBox(bool suppress) const {
  return Modified([&](Abilities& a) { a.suppress_box = suppress; });
}
Error Error::WithUserFixable(bool fixable) const {
  return Modified([&](Abilities& a) { a.user_fixable = fixable; });
}

Error Error::WithLoginRequired(bool required) const {
  return Modified([&](Abilities& a) { a.login_required = required; });
}
Error Error::WithContractCode(std::string code) const {
  return Modified([&](Abilities& a) { a.contract_code = std::move(code); });
}
Error Error::WithAbilities(const Abilities& src) const {
  // Lays src over the present abilities, and fields src leaves unset are kept. If src holds only
  // exit code 3 and the error has exit code 1 and a hint, the result has code 3 and the same hint.
  // The tests ask whether a value is present, so a stored false or 0 is copied too. A new field in
  // Abilities needs its own line here.
  return Modified([&](Abilities& a) {
    if (src.exit_code) a.exit_code = src.exit_code;
    if (src.json_error_code) a.json_error_code = src.json_error_code;
    if (src.public_summary) a.public_summary = src.public_summary;
    if (src.public_hint) a.public_hint = src.public_hint;
    if (src.remediation) a.remediation = src.remediation;
    if (src.recovery) a.recovery = src.recovery;
    if (src.sync) a.sync = src.sync;
    if (src.auth_code) a.auth_code = src.auth_code;
    if (src.auth_reason) a.auth_reason = src.auth_reason;
    if (src.appended_notice) a.appended_notice = src.appended_notice;
    if (src.suppress_box) a.suppress_box = src.suppress_box;
    if (src.login_required) a.login_required = src.login_required;
    if (src.user_fixable) a.user_fixable = src.user_fixable;
    if (src.contract_code) a.contract_code = src.contract_code;
  });
}

bool Is(const Error& err, const Error& target) {
  const void* id = target.Identity();
  // A target without an identity, such as a null error or one from New, matches nothing, even
  // itself. Without this check it would match other errors that lack an identity.
  if (!id) return false;
  return Walk(err, [&](const Error& e) { return e.Identity() == id; });
}

// Copies the value out, so the answer does not depend on err staying alive. The member pointer
// picks the ability, which lets one template serve fields of different types.
template <typename T>
static std::optional<T> First(const Error& err, std::optional<T> Abilities::*m) {
  const std::optional<T>* p = FirstOffered(err, m);
  if (!p) return std::nullopt;
  return *p;
}

std::optional<int> ExitCode(const Error& err) { return First(err, &Abilities::exit_code); }
// Absent and empty both come back as an empty string here; AuthCode and AuthReason return an
// optional and keep the two apart.
std::string JSONErrorCode(const Error& err) {
  return First(err, &Abilities::json_error_code).value_or("");
}
std::string PublicSummary(const Error& err) {
  return First(err, &Abilities::public_summary).value_or("");
}
std::string PublicHint(const Error& err) { return First(err, &Abilities::public_hint).value_or(""); }
std::optional<Remediation> RemediationOf(const Error& err) {
  return First(err, &Abilities::remediation);
}
std::optional<RecoveryPayload> RecoveryOf(const Error& err) {
  return First(err, &Abilities::recovery);
}
std::optional<SyncInfo> SyncOf(const Error& err) { return First(err, &Abilities::sync); }
std::optional<std::string> AuthCode(const Error& err) { return First(err, &Abilities::auth_code); }
std::optional<std::string> AuthReason(const Error& err) {
  return First(err, &Abilities::auth_reason);
}
std::string AppendedNotice(const Error& err) {
  auto n = First(err, &Abilities::appended_notice);
  // A notice made only of white space comes back empty, the same as no notice.
  return n ? Trim(*n) : std::string();
}
bool SuppressErrorBox(const Error& err) {
  return First(err, &Abilities::suppress_box).value_or(false);
}
bool UserFixable(const Error& err) {
  // Unlike the flags read through First, a false here does not settle the answer: the search goes
  // on and one error marked true is enough.
  return Walk(err, [](const Error& e) { return e.Own().user_fixable.value_or(false); });
}

bool LoginRequired(const Error& err) {
  return First(err, &Abilities::login_required).value_or(false);
}
std::string ContractCode(const Error& err) {
  return First(err, &Abilities::contract_code).value_or("");
}

int ExitCodeFor(const Error& err) {
  auto c = ExitCode(err);
  // Only a missing code becomes 1; an explicit 0 is returned as 0.
  return c ? *c : 1;
}

const Error& ErrCanceled() {
  // Built once and shared. A fresh Sentinel on each call would have a new identity, and Is would
  // never match an error returned earlier.
  static const Error e = Error::Sentinel("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}
const Error& ErrUserCancelled() {
  static const Error e = Error::Sentinel("cancelled by user");
  return e;
}

Error Wrap(const Error& err, std::string_view prefix) {
  // Null passes through, so a caller can wrap a result without testing it first.
  if (!err) return err;
  // With prefix "read" and message "no data" the text becomes "read: no data". The new node has no
  // abilities or identity of its own; err is kept as its cause so that searches can still find
  // them.
  return Error::Wrapping(std::string(prefix) + ": " + err.Message(), {err});
}

}  // namespace zv::errors

namespace zv::result_detail {

// Reading the value of a failed result is a programming error, so the process stops here instead
// of going on without a value.
void ValueOfError(const Error& err) {
  std::fprintf(stderr, "zv: internal error: the value of a failed result was read: %s\n",
               err.Message().c_str());
  std::fflush(stderr);
  std::abort();
}

void EmptyError() {
  std::fprintf(stderr, "zv: internal error: a result was built from an empty error\n");
  // Flushed explicitly, because abort need not write out buffered output.
  std::fflush(stderr);
  std::abort();
}

}  // namespace zv::result_detail

// Publishing and package management: the deterministic publish tar, the
// upload and the owner routes. Every text taken from an answer is bounded
// and has the call's token replaced before it reaches a message.
#include <fmt/core.h>
#include <re2/re2.h>
#include <sodium.h>
#include <utf8proc.h>

#include <cstring>

#include "base/strutil/strutil.h"
#include "core/vendrasource/answers.h"
#include "core/vendrasource/canonical.h"
#include "core/vendrasource/client.h"
#include "install/skilltree/identity.h"
#include "platform/digest/sha256.h"

namespace zv::vendrasource {
namespace {

using skillsource::kCodeNotFound;
using skillsource::kCodeUnauthorized;
using skillsource::kCodeUntrusted;

// Cap in bytes on the JSON text before base64. Metadata of exactly 16384 bytes still passes and
// becomes 21848 characters in the header.
constexpr size_t kMetadataCap = 16384;
// The most findings, and separately the most warnings, that PublishRelease copies out of one
// answer.
constexpr size_t kKept = 64;
constexpr int64_t kAnswerLimit = 1048576;
constexpr size_t kErrorBodyLimit = 65536;
constexpr std::string_view kTokenRef = "VENDRA_TOKEN";
// This text has two uses: it is shown to the user in messages, and ReleaseCall compares its
// credential argument with it to recognise an owner route. Owner callers must pass exactly this
// constant.
constexpr std::string_view kOwnerCredential = "an unscoped Vendra API key (the owner routes refuse every scoped key)";
// Used both to check requests and to check answers, so a visibility added on the registry side is
// refused here until it is listed.
const std::vector<std::string> kVisibilities = {"private", "unlisted", "public"};
const std::vector<std::string> kChannels = {"stable", "beta", "alpha"};

bool OneOf(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}
// Gives for example "[stable beta alpha]".
std::string ListText(const std::vector<std::string>& list) { return "[" + strutil::Join(list, " ") + "]"; }

// ---- the publish tar ----

void field(std::string& h, size_t at, size_t width, std::string_view text) {
  // Copies at most width bytes and writes no terminator. A shorter text leaves the rest of the
  // field as it was, which in a fresh header means NUL bytes.
  std::memcpy(h.data() + at, text.data(), std::min(width, text.size()));
}

// Builds one 512-byte ustar header block. Owner, group and modification time are fixed at zero, so
// the block depends on nothing but the arguments and equal trees pack to equal bytes.
std::string header(std::string_view name, char type, int64_t mode, int64_t size) {
  std::string h(512, '\0');
  field(h, 0, 100, name);
  // Seven octal digits in an eight-byte field, so the last byte stays NUL as the terminator: 0644
  // becomes "0000644".
  field(h, 100, 8, fmt::format("{:07o}", mode));
  field(h, 108, 8, "0000000");
  field(h, 116, 8, "0000000");
  // Eleven octal digits and a NUL. A content of 1000 bytes is written as "00000001750".
  field(h, 124, 12, fmt::format("{:011o}", size));
  field(h, 136, 12, "00000000000");
  h[156] = type;
  // The explicit length keeps the NUL that belongs to the magic; a plain literal conversion would
  // stop before it.
  field(h, 257, 6, std::string_view("ustar\0", 6));
  field(h, 263, 2, "00");
  // The tar checksum is defined over the header with its own field read as eight spaces, so they
  // must be set before summing and after the other fields are filled.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six octal digits, a NUL and a space fill the eight bytes. The length argument is needed here
  // too, or the string would end at its leading NUL.
  field(h, 148, 8, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
  return h;
}

// Rounds the archive up to the next 512-byte boundary: 513 becomes 1024, while 512 stays 512, so
// an empty file adds no content block. It works on the whole archive size, which is right only
// because every entry starts on a boundary.
void Pad(std::string& out) { out.resize((out.size() + 511) / 512 * 512, '\0'); }

// A PAX record is "<length> key=value\n", where the length counts the whole record including its
// own digits. The loop raises len until it agrees with itself.
std::string PaxRecord(std::string_view key, std::string_view value) {
  const std::string tail = fmt::format(" {}={}\n", key, value);
  // For key "path" and a value of 120 bytes the tail is 127 bytes. The search starts at 128 and
  // stops at 130, which is 127 plus the three digits of "130".
  size_t len = tail.size() + 1;
  while (std::to_string(len).size() + tail.size() != len) ++len;
  return std::to_string(len) + tail;
}

// A name that does not fit the ustar name field (or is not ASCII) goes into
// a PAX extended header.
void AppendFile(std::string& out, std::string_view path, int64_t mode, std::string_view content) {
  const bool ascii = std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string_view name = path;
  // A path of exactly 100 bytes still fits, since the name field may be filled without a
  // terminating NUL.
  if (path.size() > 100 || !ascii) {
    const std::string rec = PaxRecord("path", path);
    // The extended header describes the entry directly after it, so it and its padded record must
    // be written before the file's own header.
    out += header("PaxHeaders.0/file", 'x', 0644, static_cast<int64_t>(rec.size()));
    out += rec;
    Pad(out);
    // Only a fallback for readers that ignore PAX headers; the record above carries the full path.
    // The cut counts bytes and may fall inside a multi-byte character.
    name = path.substr(0, std::min<size_t>(path.size(), 99));
  }
  out += header(name, '0', mode, static_cast<int64_t>(content.size()));
  out += content;
  Pad(out);
}

Error OverPublishLimit() {
  return Errorf("vendrasource: the packed skill tree exceeds the Vendra publish limit of {} bytes", kMaxPublishTar);
}

// ---- answers ----

bool KeptRune(char32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) != UTF8PROC_CATEGORY_CF;
}

Status malformed(std::string_view what, const Error& err) {
  return skillsource::Errorf(kCodeUntrusted, "Vendra answered a malformed {}: {}", what, err.Message());
}

std::string CredentialPublish(const std::string& identity) {
  return "a Vendra API key scoped releases:publish:" + skilltree::SplitIdentity(identity).first;
}

// Tells an API key from a linked account token by its shape alone: two lowercase letters, an
// underscore and 64 lowercase hex digits, 67 characters in all.
bool ApiKeyForm(std::string_view token) {
  static const RE2 re("^[a-z]{2}_[0-9a-f]{64}$");
  return RE2::FullMatch(re2::StringPiece(token.data(), token.size()), re);
}

// The request paths are built with the identity as it stands, unescaped, so each route method runs
// this check before it makes a call. A Status that tests true is a failure.
Status CheckVendra(const std::string& identity) {
  if (Status bad = skilltree::CheckPublisher(identity, "vendra")) return Errorf("vendrasource: {}", bad);
  return {};
}

Status CheckVersion(const std::string& version) {
  if (!ValidVersion(version))
    return Errorf("vendrasource: {} is not a SemVer version without build metadata", strutil::Quote(version));
  return {};
}

// Runs before the token is read or anything is sent, and reports the first problem found. An empty
// channel, visibility or idempotency key is allowed and means that it is left out of the request.
Status CheckPublishRequest(const std::string& identity, const PublishRequest& r) {
  ZV_TRY_STATUS(CheckVendra(identity));
  ZV_TRY_STATUS(CheckVersion(r.Version));
  if (!r.Channel.empty() && !OneOf(kChannels, r.Channel))
    return Errorf("vendrasource: channel {} is not one of {}", strutil::Quote(r.Channel), ListText(kChannels));
  if (!r.Visibility.empty() && !OneOf(kVisibilities, r.Visibility))
    return Errorf("vendrasource: visibility {} is not one of {}", strutil::Quote(r.Visibility),
                  ListText(kVisibilities));
  // One to 255 printable ASCII characters without spaces, since the key is sent as a header value.
  static const RE2 key("^[!-~]{1,255}$");
  if (!r.IdempotencyKey.empty() && !RE2::FullMatch(r.IdempotencyKey, key))
    return Errorf("vendrasource: idempotency key {} is malformed", strutil::Quote(r.IdempotencyKey));
  if (r.Tar.empty()) return Error::New("vendrasource: the release archive is empty");
  // An archive of exactly kMaxPublishTar bytes is accepted, the same bound that PackSkillTree
  // applies.
  if (static_cast<int64_t>(r.Tar.size()) > kMaxPublishTar)
    return Errorf("vendrasource: the release archive is {} bytes, over the Vendra publish limit of {}", r.Tar.size(),
                  kMaxPublishTar);
  return {};
}

// Standard alphabet with padding: the single byte "a" gives "YQ==".
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The length libsodium reports includes a terminating NUL, which it also writes. Three input
  // bytes report 5, and the text is the first 4.
  out.resize(out.size() - 1);
  return out;
}

// Writes the members in a fixed order and omits the optional ones when empty, for example
// {"version":"1.2.0","channel":"beta","kind":"skill"}.
std::string ReleaseMetadata(const PublishRequest& r) {
  std::string out = "{\"version\":" + json::Quote(r.Version);
  if (!r.Channel.empty()) out += ",\"channel\":" + json::Quote(r.Channel);
  out += ",\"kind\":\"skill\"";
  if (!r.Visibility.empty()) out += ",\"visibility\":" + json::Quote(r.Visibility);
  return out + "}";
}

}  // namespace


// The string members of obj named in fields; a member of another type (but
// null) makes the answer malformed.
Status ReadStrings(const json::Value& obj, const stringFields& fields) {
  for (const auto& [name, out] : fields) {
    const json::Value* v = obj.Get(name);
    // A missing member leaves its target untouched and is no error here, so a caller that needs
    // the member must test the value afterwards. Fields before a failing one have already been
    // written.
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return Error::New(fmt::format("member {} is not a string", name));
    *out = v->as_string();
  }
  return {};
}

// The result is certain to be an object, so callers can look up members at once. The parameter
// what names the kind of answer in the error text.
Result<json::Value> DecodeAnswer(std::string_view body, std::string_view what) {
  Result<json::Value> doc = ParseJSON(body);
  if (!doc.ok()) {
    // The case is recognised by the wording of ParseJSON's message, so the two texts must change
    // together. Without a match the error falls through to the general one below.
    if (doc.error().Message().find("data after its JSON value") != std::string::npos)
      return skillsource::Errorf(kCodeUntrusted, "Vendra answered trailing data after the {}", what);
    return skillsource::Errorf(kCodeUntrusted, "Vendra answered a malformed {}: {}", what, doc.error().Message());
  }
  if (!doc->is_object()) return skillsource::Errorf(kCodeUntrusted, "Vendra answered a malformed {}: not an object", what);
  return doc;
}

Status ReadInt(const json::Value& obj, const char* name, int64_t* out) {
  const json::Value* v = obj.Get(name);
  // A missing or null member leaves *out unchanged, so the caller's initial value serves as the
  // default.
  if (v == nullptr || v->is_null()) return {};
  if (!v->GetInt64(out)) return Error::New(fmt::format("member {} is not an integer", name));
  return {};
}

// Never fails: a body that is not JSON, not an object or has no "error" object gives an empty
// answer, and ReleaseCall then fills in a default code. The message and reasons are returned raw
// and must be bounded and redacted before they are shown.
errorAnswer ReadErrorAnswer(std::string_view body) {
  errorAnswer out;
  Result<json::Value> doc = json::Decode(body);
  const json::Value* e = doc.ok() && doc->is_object() ? doc->Get("error") : nullptr;
  if (e == nullptr || !e->is_object()) return out;
  static const RE2 code("^[a-z0-9._-]{1,64}$");
  std::string c = e->GetString("code");
  // A code is kept only in this narrow form because it is printed without further treatment and
  // compared with known codes. Any other text leaves the code empty.
  if (RE2::FullMatch(c, code)) out.code = std::move(c);
  out.message = e->GetString("message");
  if (const json::Value* reasons = e->Get("reasons"); reasons != nullptr && reasons->is_array())
    for (const json::Value& r : reasons->as_array())
      if (r.is_string()) out.reasons.push_back(r.as_string());
  return out;
}

std::string RegistryError::Text() const {
  std::string out = fmt::format("Vendra answered {} {}", Status, Code);
  // A message that only repeats the code is left out, so the text never reads "conflict:
  // conflict".
  if (!Message.empty() && Message != Code) out += ": " + Message;
  return out;
}

const RegistryError* RegistryErrorOf(const Error& err) { return errors::As<RegistryError>(err); }

// Turns text from an answer into a single line fit for a message. It keeps the part before the
// first line break, shortens that, and then filters it rune by rune.
std::string BoundText(std::string_view text) {
  // Without a line break find_first_of gives npos and substr keeps the whole text.
  text = text.substr(0, text.find_first_of("\r\n"));
  const std::string cut = BoundedText(text, kMaxSearchText);
  std::string out;
  std::string_view rest = cut;
  while (!rest.empty()) {
    char32_t cp = 0;
    size_t len = strutil::DecodeRune(rest, &cp);
    // A length of 0 means the bytes do not decode. One replacement character stands in and exactly
    // one byte is skipped, so the loop always advances and picks up again at the next valid rune.
    if (len == 0) {
      strutil::AppendRune(&out, 0xFFFD);
      rest.remove_prefix(1);
      continue;
    }
    if (KeptRune(cp)) out.append(rest.substr(0, len));
    rest.remove_prefix(len);
  }
  return out;
}

// Packs the files in manifest order with fixed owner and time fields, so the same tree always
// gives the same archive. PublishIdempotencyKey hashes these bytes, so any change to the layout
// also changes the keys.
Result<std::string> PackSkillTree(const PublishTree& tree) {
  const std::vector<skilltree::Entry>& files = tree.Manifest.Files;
  if (files.empty()) return Error::New("vendrasource: the skill tree holds no file");
  if (files.size() > static_cast<size_t>(kMaxPublishFiles))
    return Errorf("vendrasource: the skill tree holds {} files, over the Vendra publish limit of {}", files.size(),
                  kMaxPublishFiles);
  std::string out;
  for (const skilltree::Entry& f : files) {
    auto it = tree.Contents.find(f.Path);
    if (it == tree.Contents.end())
      return Errorf("vendrasource: pack {}: {}", strutil::Quote(f.Path), Error::New("the tree holds no content for it"));
    // Only the executable distinction survives; every other mode is written as 0644.
    AppendFile(out, f.Path, f.Mode == skilltree::kModeExecutable ? 0755 : 0644, it->second);
    // Checked after each file so that an oversized tree stops early instead of being packed to its
    // end.
    if (static_cast<int64_t>(out.size()) > kMaxPublishTar) return OverPublishLimit();
  }
  // Two zero blocks mark the end of a tar. They count towards the limit, hence the second check. A
  // tree with one ten-byte file at a short ASCII path packs to 512 + 512 + 1024 = 2048 bytes.
  out.append(1024, '\0');
  if (static_cast<int64_t>(out.size()) > kMaxPublishTar) return OverPublishLimit();
  return out;
}

// The same arguments always give the same key, so a repeated publish can be recognised as the same
// request. A change in any argument, the archive included, gives a new one.
std::string PublishIdempotencyKey(std::string_view identity, std::string_view version, std::string_view channel,
                                  std::string_view visibility, std::string_view tar) {
  std::string input = "zolvane.vendra-publish/v2";
  for (std::string_view part : {identity, version, channel, visibility}) {
    // The NUL between parts keeps their borders distinct: version "1" with channel "2x" must not
    // hash like version "12" with channel "x".
    input.push_back('\0');
    input.append(part);
  }
  input.push_back('\0');
  input += digest::Sha256Hex(tar);
  // The 11-character prefix and 40 hex digits make 51 characters, within the form
  // CheckPublishRequest accepts.
  return "zv-publish-" + digest::Sha256Hex(input).substr(0, 40);
}

bool Client::LinkedToken(const std::string& tok) const {
  // Both conditions are needed: the token source must be able to invalidate tokens, and the token
  // must not look like an API key, which such a source may hand out as well. The answer decides
  // which advice a 401 gives.
  return dynamic_cast<TokenInvalidator*>(tokens_.get()) != nullptr && !ApiKeyForm(tok);
}

// Prefers a source's dedicated owner token and falls back to the ordinary one. An empty token is
// returned as success, because ReleaseCall answers it with the advice on how to link or store one.
Result<std::string> Client::ReadOwnerToken(const ctx::Context& ctx) {
  Result<std::string> tok = [&]() -> Result<std::string> {
    if (auto* owner = dynamic_cast<OwnerTokenSource*>(tokens_.get())) return owner->OwnerToken(ctx);
    return token(ctx);
  }();
  // Comes before the token error is looked at, so a cancelled call is reported as cancelled and
  // not as an unreadable token.
  if (Error c = Canceled(ctx)) return c;
  if (!tok.ok())
    return skillsource::Errorf(kCodeUnauthorized, "the Vendra token could not be read: {}", tok.error().Message());
  if (tok->empty()) return tok;
  // Accepts bytes 33 to 126 only, so a stray newline or space from a stored secret is refused
  // before sending. The error does not repeat the token.
  if (tok->size() > 4096 || std::any_of(tok->begin(), tok->end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b <= 32 || b >= 127;
      }))
    return skillsource::Errorf(kCodeUnauthorized, "the configured Vendra token is malformed");
  return tok;
}

// The one path for publishing and owner calls. It picks the token, sends the request with a
// handler that sorts failures, and returns the response with a redact function that callers must
// apply to answer text before showing it.
Result<Client::called> Client::ReleaseCall(const ctx::Context& ctx, const std::string& method, const std::string& path,
                                           const std::string& contentType, std::map<std::string, std::string> headers,
                                           std::optional<std::string> body, int attempts,
                                           const std::string& credential, bool retryInProgress) {
  const bool owner = credential == kOwnerCredential;
  Result<std::string> tok = owner ? ReadOwnerToken(ctx) : token(ctx);
  if (!tok.ok()) return tok.error();
  if (tok->empty())
    return skillsource::Errorf(kCodeUnauthorized,
                               "publishing and managing Vendra packages needs a Vendra credential: link your account "
                               "with zv skills link, or store {} with zv secrets set {}",
                               credential, kTokenRef);
  request req;
  req.method = method;
  req.path = path;
  req.token = *tok;
  req.attempts = attempts;
  req.timeout = timeout_;
  req.body = std::move(body);
  req.contentType = contentType;
  req.header = std::move(headers);
  req.limit = kAnswerLimit;
  // Owner calls switch off token renewal; publishing leaves it on, so the token that was finally
  // used can differ from the one read above.
  req.noRenew = owner;
  const std::string first = *tok;
  // Gets the token that was really sent as used, since it may no longer be the one read at the
  // start. The credential text is captured by value for the messages.
  req.failure = [this, credential, retryInProgress](const httpx::Response& resp, const std::string& used) -> outcome {
    outcome o;
    // Tested before parsing, so an oversized error body is never decoded. This cap is much lower
    // than the one set for the answer as a whole.
    if (resp.body.size() > kErrorBodyLimit) {
      o.err = skillsource::Errorf(kCodeUntrusted, "Vendra answered {} with an error body over its size cap",
                                  resp.status);
      return o;
    }
    const errorAnswer a = ReadErrorAnswer(resp.body);
    const int s = resp.status;
    if (s == 401) {
      const std::string detail =
          LinkedToken(used)
              ? fmt::format("Vendra refused the linked account token (the one zv skills link stored). If this "
                            "persists, this Vendra deployment may not accept linked tokens on this route yet: run zv "
                            "skills unlink and store {} with zv secrets set {}",
                            credential, kTokenRef)
              : fmt::format("Vendra refused the {} API key; store {} with zv secrets set {}", kTokenRef, credential,
                            kTokenRef);
      o.err = skillsource::Errorf(kCodeUnauthorized, "Vendra answered 401 {}: {}",
                                  a.code.empty() ? "auth.required" : a.code, detail);
      // Only this code marks the token itself as invalid; a 401 with another code does not.
      o.invalidToken = a.code == "invalid_token";
      return o;
    }
    // Must stand before the group below, which also takes 403 and would report it as a plain
    // registry refusal without the advice to link.
    if (s == 403 && a.code == "account_not_linked") {
      o.err = skillsource::Errorf(kCodeUnauthorized,
                                  "Vendra answered 403 {}: your account is not linked to a Vendra account; link it on "
                                  "https://{}/settings#zolvane and try again",
                                  a.code, host_);
      return o;
    }
    // Refusals the registry gives a reason for. They become a typed error, so callers can read
    // status and code through RegistryErrorOf instead of parsing the text.
    if (s == 400 || s == 403 || s == 409 || s == 410 || s == 413 || s == 415 || s == 422) {
      RegistryError e{s, a.code.empty() ? "invalid_request" : a.code, Redact(BoundText(a.message), used)};
      o.err = Error::Typed(e.Text(), e);
      // A 409 is normally final. It is retried only for a keyed publish whose earlier attempt is
      // still running, where a later attempt can get that attempt's result.
      o.retry = retryInProgress && s == 409 && a.code == "idempotency.in_progress";
      return o;
    }
    if (s == 404) {
      o.err = skillsource::Errorf(kCodeNotFound,
                                  "Vendra answered 404 {}: no such package or release is visible to this credential, "
                                  "or Vendra has not enabled release publishing",
                                  a.code.empty() ? "not_found" : a.code);
      return o;
    }
    if (s == 429 || (s >= 500 && s <= 599))
      return RetryableStatus(resp, fmt::format("Vendra answered {} {}", s, a.code));
    // Whatever is left, such as an unexpected redirect or a 418, is treated as an untrusted answer
    // and not retried.
    o.err = skillsource::Errorf(kCodeUntrusted, "Vendra answered {}: unexpected status", s);
    return o;
  };
  ZV_ASSIGN_OR_RETURN(response resp, DoRequest(ctx, req));
  // Copied out first because resp is moved into the result in the next statement, ahead of the
  // lambda that needs the token.
  const std::string last = resp.token;
  // Replaces both the first and the last token, as a renewal may have changed it between attempts.
  // BoundText runs first, so a zero-width character placed inside a token is gone before Redact
  // looks for it.
  return called{std::move(resp), [first, last](std::string_view text) {
                  return Redact(Redact(BoundText(text), first), last);
                }};
}

// Shared by the routes that change a package. It makes a single attempt, because these calls carry
// no idempotency key and a repeat could meet a state the first one already changed.
Result<Client::called> Client::OwnerWrite(const ctx::Context& ctx, const std::string& identity,
                                          const std::string& suffix, std::string body) {
  ZV_ASSIGN_OR_RETURN(called c, ReleaseCall(ctx, "POST", "/api/v1/packages/" + identity + suffix, "", {},
                                            std::move(body), 1, std::string(kOwnerCredential), false));
  // Reached only after the call succeeded, and before the caller checks the answer: the change has
  // taken place even if its answer is then refused.
  MetaDrop(ReleaseListPath(identity));
  return c;
}

// Checks the request, uploads the archive with its metadata in a header, and then holds the answer
// against what was sent. An error after the upload does not mean that nothing was published.
Result<PublishedRelease> Client::PublishRelease(const ctx::Context& ctx, const std::string& identity,
                                                const PublishRequest& r) {
  ZV_TRY_STATUS(CheckPublishRequest(identity, r));
  const std::string meta = ReleaseMetadata(r);
  if (meta.size() > kMetadataCap)
    return Errorf("vendrasource: the release metadata is {} bytes, over the Vendra cap of {}", meta.size(),
                  kMetadataCap);
  std::map<std::string, std::string> headers{{"X-Vendra-Release", base64(meta)}};
  const bool keyed = !r.IdempotencyKey.empty();
  if (keyed) headers["Idempotency-Key"] = r.IdempotencyKey;
  // With an idempotency key up to three attempts are made and an in-progress conflict is waited
  // out. Without one there is a single attempt, since a repeat could not be told from a second
  // publish.
  ZV_ASSIGN_OR_RETURN(called c, ReleaseCall(ctx, "POST", ReleaseListPath(identity), "application/x-tar",
                                            std::move(headers), r.Tar, keyed ? 3 : 1, CredentialPublish(identity),
                                            keyed));
  MetaDrop(ReleaseListPath(identity));
  ZV_ASSIGN_OR_RETURN(json::Value doc, DecodeAnswer(c.resp.body, "release answer"));
  PublishedRelease out;
  if (Status bad = ReadStrings(doc, {{"identity", &out.Identity},
                                     {"version", &out.Version},
                                     {"visibility", &out.Visibility},
                                     {"releaseDigest", &out.ReleaseDigest},
                                     {"artifactDigest", &out.ArtifactDigest},
                                     {"state", &out.State}}))
    return malformed("release answer", bad);
  const json::Value* created = doc.Get("created");
  // Anything but a JSON true counts as false, a missing member included.
  out.Created = created != nullptr && created->is_bool() && created->as_bool();
  const std::vector<std::string> replayed = HeaderValues(c.resp.header, "Idempotent-Replayed");
  // Exactly one header value is accepted; a repeated header counts as not replayed.
  out.Replayed = replayed.size() == 1 && replayed.front() == "true";
  // Comparisons use the raw values, and redaction is applied only to what is printed or returned.
  // This also catches missing members, which are still empty here.
  if (out.Identity != identity || out.Version != r.Version)
    return skillsource::Errorf(kCodeUntrusted, "Vendra answered for {}@{}, not the published {}@{}",
                               c.redact(out.Identity), c.redact(out.Version), identity, r.Version);
  if (!OneOf(kVisibilities, out.Visibility))
    return skillsource::Errorf(kCodeUntrusted, "Vendra answered an unknown visibility {}",
                               strutil::Quote(c.redact(out.Visibility)));
  if (!IsTreeDigest(out.ReleaseDigest))
    return skillsource::Errorf(kCodeUntrusted, "Vendra answered a malformed release digest");
  // Compared only if the caller supplied a digest. It shows that the registry derived the same
  // tree from the archive as the caller did.
  if (!r.TreeDigest.empty() && out.ReleaseDigest != r.TreeDigest)
    return skillsource::Errorf(kCodeUntrusted, "Vendra recorded release digest {}, not the uploaded tree's {}",
                               out.ReleaseDigest, r.TreeDigest);
  out.State = c.redact(out.State);
  out.ArtifactDigest = c.redact(out.ArtifactDigest);
  if (const json::Value* f = doc.Get("findings"); f != nullptr && f->is_array()) {
    for (const json::Value& v : f->as_array()) {
      if (out.Findings.size() == kKept) break;
      // An item that is not a string becomes empty and is skipped, as is one that filtering leaves
      // empty. Skipped items do not count towards the cap.
      std::string text = c.redact(v.is_string() ? v.as_string() : "");
      if (!text.empty()) out.Findings.push_back(std::move(text));
    }
  }
  if (const json::Value* w = doc.Get("warnings"); w != nullptr && w->is_array()) {
    for (const json::Value& v : w->as_array()) {
      if (out.Warnings.size() == kKept) break;
      out.Warnings.push_back({c.redact(v.GetString("code")), c.redact(v.GetString("message"))});
    }
  }
  return out;
}

Result<PackageReleases> Client::ListPackageReleases(const ctx::Context& ctx, const std::string& identity) {
  ZV_TRY_STATUS(CheckVendra(identity));
  // A read changes nothing, so it may be tried three times, unlike the owner writes.
  ZV_ASSIGN_OR_RETURN(called c, ReleaseCall(ctx, "GET", ReleaseListPath(identity), "", {}, std::nullopt, 3,
                                            std::string(kOwnerCredential), false));
  Result<json::Value> doc = ParseJSON(c.resp.body);
  PackageReleases out;
  if (!doc.ok() || !doc->is_object() ||
      ReadStrings(*doc, {{"identity", &out.Identity}, {"visibility", &out.Visibility}}))
    return skillsource::Errorf(kCodeUntrusted, "the release list of {} is malformed", identity);
  if (out.Identity != identity || !OneOf(kVisibilities, out.Visibility))
    return skillsource::Errorf(kCodeUntrusted, "the release list of {} names another package or an unknown visibility",
                               identity);
  // A missing or non-array "releases" gives an empty list and no error.
  if (const json::Value* list = doc->Get("releases"); list != nullptr && list->is_array()) {
    for (const json::Value& v : list->as_array()) {
      PackageRelease rel;
      // One malformed entry refuses the whole list, so a caller never sees a partial one. Missing
      // strings are tolerated and stay empty.
      if (!v.is_object() || ReadStrings(v, {{"version", &rel.Version},
                                            {"channel", &rel.Channel},
                                            {"state", &rel.State},
                                            {"releaseDigest", &rel.ReleaseDigest},
                                            {"createdAt", &rel.CreatedAt}}))
        return skillsource::Errorf(kCodeUntrusted, "the release list of {} is malformed", identity);
      for (std::string* s : {&rel.Version, &rel.Channel, &rel.State, &rel.ReleaseDigest, &rel.CreatedAt})
        *s = c.redact(*s);
      out.Releases.push_back(std::move(rel));
    }
  }
  return out;
}

Result<VisibilityChange> Client::SetPackageVisibility(const ctx::Context& ctx, const std::string& identity,
                                                      const std::string& from, const std::string& to) {
  ZV_TRY_STATUS(CheckVendra(identity));
  // Equal values for from and to pass this check and are sent on.
  if (!OneOf(kVisibilities, from) || !OneOf(kVisibilities, to))
    return Errorf("vendrasource: visibility {} to {} is not between {}", strutil::Quote(from), strutil::Quote(to),
                  ListText(kVisibilities));
  const std::string body = "{\"from\":" + json::Quote(from) + ",\"to\":" + json::Quote(to) + "}";
  ZV_ASSIGN_OR_RETURN(called c, OwnerWrite(ctx, identity, "/visibility", body));
  ZV_ASSIGN_OR_RETURN(json::Value doc, DecodeAnswer(c.resp.body, "release answer"));
  VisibilityChange out;
  if (Status bad = ReadStrings(doc, {{"identity", &out.Identity},
                                     {"from", &out.From},
                                     {"to", &out.To},
                                     {"visibility", &out.Visibility},
                                     {"changedAt", &out.ChangedAt}}))
    return malformed("release answer", bad);
  // The visibility now in force must be the requested one. The answer's own from and to are passed
  // on redacted, without being compared.
  if (out.Identity != identity || out.Visibility != to)
    return skillsource::Errorf(kCodeUntrusted, "Vendra answered visibility {} of {}, not the requested {}",
                               strutil::Quote(c.redact(out.Visibility)), c.redact(out.Identity), strutil::Quote(to));
  for (std::string* s : {&out.From, &out.To, &out.ChangedAt}) *s = c.redact(*s);
  return out;
}

Result<PackageDeletion> Client::DeletePackage(const ctx::Context& ctx, const std::string& identity) {
  ZV_TRY_STATUS(CheckVendra(identity));
  ZV_ASSIGN_OR_RETURN(called c, OwnerWrite(ctx, identity, "/delete", "{}"));
  ZV_ASSIGN_OR_RETURN(json::Value doc, DecodeAnswer(c.resp.body, "release answer"));
  PackageDeletion out;
  if (Status bad = ReadStrings(
          doc, {{"identity", &out.Identity}, {"deletedAt", &out.DeletedAt}, {"restoreDeadline", &out.RestoreDeadline}}))
    return malformed("release answer", bad);
  // The deadline is required because it tells the user how long the package can still be restored;
  // a delete answered without it is reported as an error.
  if (out.Identity != identity || out.RestoreDeadline.empty())
    return skillsource::Errorf(kCodeUntrusted, "Vendra answered a delete of {} without its restore deadline",
                               c.redact(out.Identity));
  out.DeletedAt = c.redact(out.DeletedAt);
  out.RestoreDeadline = c.redact(out.RestoreDeadline);
  return out;
}

Result<PackageRestoration> Client::RestorePackage(const ctx::Context& ctx, const std::string& identity) {
  ZV_TRY_STATUS(CheckVendra(identity));
  ZV_ASSIGN_OR_RETURN(called c, OwnerWrite(ctx, identity, "/restore", "{}"));
  ZV_ASSIGN_OR_RETURN(json::Value doc, DecodeAnswer(c.resp.body, "release answer"));
  PackageRestoration out;
  if (Status bad = ReadStrings(
          doc, {{"identity", &out.Identity}, {"visibility", &out.Visibility}, {"restoredAt", &out.RestoredAt}}))
    return malformed("release answer", bad);
  // The caller names no visibility for a restore, so the answer can only be tested against the
  // known values.
  if (out.Identity != identity || !OneOf(kVisibilities, out.Visibility))
    return skillsource::Errorf(kCodeUntrusted, "Vendra answered a restore of {} with an unknown visibility",
                               c.redact(out.Identity));
  out.RestoredAt = c.redact(out.RestoredAt);
  return out;
}

Result<ReleaseStateChange> Client::YankRelease(const ctx::Context& ctx, const std::string& identity,
                                               const std::string& version) {
  ZV_TRY_STATUS(CheckVendra(identity));
  ZV_TRY_STATUS(CheckVersion(version));
  ZV_ASSIGN_OR_RETURN(called c, OwnerWrite(ctx, identity, "/releases/" + Escape(version, false) + "/state",
                                           R"({"from":"published","to":"yanked"})"));
  // OwnerWrite already dropped the release list; this drops the entries held for this one version,
  // which would otherwise still show it as published.
  MetaDrop(ReleaseGroup(identity, version));
  ZV_ASSIGN_OR_RETURN(json::Value doc, DecodeAnswer(c.resp.body, "release answer"));
  ReleaseStateChange out;
  if (Status bad = ReadStrings(doc, {{"identity", &out.Identity},
                                     {"version", &out.Version},
                                     {"releaseDigest", &out.ReleaseDigest},
                                     {"from", &out.From},
                                     {"to", &out.To},
                                     {"state", &out.State},
                                     {"changedAt", &out.ChangedAt}}))
    return malformed("release answer", bad);
  // Success depends on the resulting state, not on the from and to members, which are only
  // redacted and returned.
  if (out.Identity != identity || out.Version != version || out.State != "yanked")
    return skillsource::Errorf(kCodeUntrusted, "Vendra answered state {} of {}@{}, not the requested yank",
                               strutil::Quote(c.redact(out.State)), c.redact(out.Identity), c.redact(out.Version));
  for (std::string* s : {&out.ReleaseDigest, &out.From, &out.To, &out.ChangedAt}) *s = c.redact(*s);
  return out;
}

}  // namespace zv::vendrasource

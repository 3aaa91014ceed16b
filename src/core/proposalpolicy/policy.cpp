/*
 * Decodes a policy document from JSON, checks it, and answers questions about key names from the
 * result. Load runs Decode, turns down wrong schemas, bad limits and empty key lists, and indexes
 * three lists as sets. A static inside Loaded keeps the outcome for the embedded document; Init
 * reports it and Policy hands out its value. IsForbiddenKey and SecretKeyKind first pass a key
 * through NormalizeKey, and both treat a key it refuses as a match. Names and stems are compared
 * as stored, so an entry can match only if it is already lower-case letters and digits.
 */
#include "core/proposalpolicy/policy.h"

#include <string>
#include <utility>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "core/proposalpolicy/chars.h"

namespace zv::proposalpolicy {
namespace {

// Fills the record from the decoded document the way a typed decoder does:
// a missing member keeps its zero value, a member of the wrong type is a
// decoding error, and members the record does not hold are ignored.
class RecordReader {
 public:
  // A null or non-object parent gives null, as a missing member does, so fields below an absent
  // section keep their defaults and a section of the wrong type adds no second error.
  const json::Value* Member(const json::Value* obj, std::string_view key) {
    if (obj == nullptr || !obj->is_object()) return nullptr;
    return obj->Get(key);
  }
  void Str(const json::Value* obj, std::string_view key, std::string_view where, std::string* out) {
    const json::Value* v = Member(obj, key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_string()) return Fail(where, "a string");
    *out = v->as_string();
  }
  void Int(const json::Value* obj, std::string_view key, std::string_view where, long long* out) {
    const json::Value* v = Member(obj, key);
    if (v == nullptr || v->is_null()) return;
    int64_t n = 0;
    if (!v->is_number() || !v->GetInt64(&n)) return Fail(where, "an integer");
    *out = n;
  }
  void List(const json::Value* obj, std::string_view key, std::string_view where,
            std::vector<std::string>* out) {
    const json::Value* v = Member(obj, key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_array()) return Fail(where, "a list of strings");
    for (const json::Value& item : v->as_array()) {
      if (!item.is_string()) return Fail(where, "a list of strings");
      out->push_back(item.as_string());
    }
  }
  const json::Value* Obj(const json::Value* obj, std::string_view key, std::string_view where) {
    const json::Value* v = Member(obj, key);
    if (v != nullptr && !v->is_null() && !v->is_object()) Fail(where, "an object");
    return v;
  }
  const std::string& error() const { return error_; }

 private:
  // Keeps the first error only; reading goes on after it, so Decode needs a single test once all
  // the reads are done.
  void Fail(std::string_view where, std::string_view want) {
    if (error_.empty()) error_ = std::string(where) + ": want " + std::string(want);
  }
  std::string error_;
};

Result<PolicyDocument> Decode(std::string_view document) {
  Result<json::Value> root = json::Decode(document);
  if (!root.ok()) return Errorf("proposal policy: {}", root.error().Message());
  if (!root->is_object()) return Errorf("proposal policy: the document is not an object");
  PolicyDocument d;
  RecordReader r;
  const json::Value* top = &root.value();
  r.Str(top, "schema", "schema", &d.schema);
  r.Str(top, "envelope", "envelope", &d.envelope);
  const json::Value* fk = r.Obj(top, "forbiddenKeys", "forbiddenKeys");
  r.Str(fk, "unicodeVersion", "forbiddenKeys.unicodeVersion", &d.forbiddenKeys.unicodeVersion);
  r.Int(fk, "maxKeyLength", "forbiddenKeys.maxKeyLength", &d.forbiddenKeys.maxKeyLength);
  r.Int(fk, "percentDecodeRounds", "forbiddenKeys.percentDecodeRounds",
        &d.forbiddenKeys.percentDecodeRounds);
  r.List(fk, "exact", "forbiddenKeys.exact", &d.forbiddenKeys.exact);
  r.List(fk, "contains", "forbiddenKeys.contains", &d.forbiddenKeys.contains);
  r.List(fk, "contentFields", "forbiddenKeys.contentFields", &d.forbiddenKeys.contentFields);
  const json::Value* refusal = r.Obj(fk, "refusal", "forbiddenKeys.refusal");
  r.Str(refusal, "code", "forbiddenKeys.refusal.code", &d.forbiddenKeys.refusalCode);
  const json::Value* content = r.Obj(top, "content", "content");
  r.List(content, "refusing", "content.refusing", &d.content.refusing);
  const json::Value* sk = r.Obj(content, "secretKeys", "content.secretKeys");
  r.List(sk, "password", "content.secretKeys.password", &d.content.passwordStems);
  r.List(sk, "secret", "content.secretKeys.secret", &d.content.secretStems);
  r.List(sk, "qualifiers", "content.secretKeys.qualifiers", &d.content.qualifiers);
  const json::Value* al = r.Obj(content, "localPathSystemAllowlist", "content.localPathSystemAllowlist");
  r.List(al, "subtrees", "content.localPathSystemAllowlist.subtrees", &d.content.allowedSubtrees);
  r.List(al, "exact", "content.localPathSystemAllowlist.exact", &d.content.allowedExact);
  if (!r.error().empty()) return Errorf("proposal policy: {}", r.error());
  return d;
}

// The local static is initialised once, even with several threads calling, and a failure is kept
// too: later calls get the same error and do not load again.
const Result<Rules>& Loaded() {
  static const Result<Rules> rules = Load(EmbeddedDocument());
  return rules;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller has to check IsHex first. Digits sort below both letter ranges, and setting bit 5
// turns 'F' into 'f', so 'F' gives 5 + 10 = 15.
int HexVal(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool HasEscape(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '%' && IsHex(s[i + 1]) && IsHex(s[i + 2])) return true;
  }
  return false;
}

// One pass: each escape becomes the code point of its byte value (so %E9 is
// U+00E9, never a raw byte); what the pass writes is not scanned again.
std::string DecodePass(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      strutil::AppendRune(&out, static_cast<char32_t>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Whether rest is made of at most budget qualifiers: the words, or a number
// ("v" optional, then digits) that may end after any of its digits.
bool OnlyQualifiers(std::string_view rest, int budget, const std::vector<std::string>& words) {
  // Tested before the budget, so a rest used up by exactly the last allowed qualifier still
  // passes.
  if (rest.empty()) return true;
  if (budget == 0) return false;
  for (const std::string& q : words) {
    if (rest.substr(0, q.size()) == q && OnlyQualifiers(rest.substr(q.size()), budget - 1, words)) {
      return true;
    }
  }
  // A number may end after any digit so that a qualifier starting with a digit can follow it.
  // "v12" can pass as one qualifier by taking both digits, while a lone "v" has no digit to end on
  // and fails here.
  size_t i = rest[0] == 'v' ? 1 : 0;
  for (size_t j = i; j < rest.size() && rest[j] >= '0' && rest[j] <= '9'; ++j) {
    if (OnlyQualifiers(rest.substr(j + 1), budget - 1, words)) return true;
  }
  return false;
}

// Tries each stem at each position, so other text may stand before it. With the stem "password",
// "dbpassword2" matches at position 2 and leaves "2", a number, so it counts; "passwordhint"
// counts only with anywhere, unless qualifiers spell "hint".
bool NamesStem(std::string_view k, const std::vector<std::string>& stems, bool anywhere,
               const std::vector<std::string>& qualifiers) {
  for (size_t p = 0; p < k.size(); ++p) {
    for (const std::string& s : stems) {
      if (k.substr(p, s.size()) != s) continue;
      if (anywhere || OnlyQualifiers(k.substr(p + s.size()), 2, qualifiers)) return true;
    }
  }
  return false;
}

}  // namespace

Result<Rules> Load(std::string_view document) {
  Result<PolicyDocument> decoded = Decode(document);
  if (!decoded.ok()) return decoded.error();
  PolicyDocument& d = decoded.value();
  if (d.schema != kPolicySchema || d.envelope != kEnvelopeSchema) {
    return Errorf("proposal policy: schema {} for {}, want {} for {}", strutil::Quote(d.schema),
                  strutil::Quote(d.envelope), strutil::Quote(kPolicySchema),
                  strutil::Quote(kEnvelopeSchema));
  }
  // A number missing from the document is still 0 here and is turned down. With a zero
  // maxKeyLength, NormalizeKey would refuse every key but the empty one.
  if (d.forbiddenKeys.maxKeyLength <= 0 || d.forbiddenKeys.percentDecodeRounds <= 0 ||
      d.forbiddenKeys.refusalCode != kForbiddenFieldCode) {
    return Errorf("proposal policy: invalid forbiddenKeys limits or refusal code");
  }
  if (d.forbiddenKeys.exact.empty() || d.forbiddenKeys.contains.empty() ||
      d.content.passwordStems.empty() || d.content.secretStems.empty()) {
    return Errorf("proposal policy: empty key lists");
  }
  Rules rules;
  rules.exactNames.insert(d.forbiddenKeys.exact.begin(), d.forbiddenKeys.exact.end());
  rules.contentFields.insert(d.forbiddenKeys.contentFields.begin(),
                             d.forbiddenKeys.contentFields.end());
  rules.allowedExactPaths.insert(d.content.allowedExact.begin(), d.content.allowedExact.end());
  // The move comes last: the sets above are copied out of d, which gives up its lists here.
  rules.doc = std::move(d);
  return rules;
}

Status Init() {
  const Result<Rules>& r = Loaded();
  return r.ok() ? Status{} : r.error();
}

const Rules& Policy() { return Loaded().value(); }

// When a character is refused, out holds a partial result, so callers use it only on true. An
// empty key, or one of ASCII punctuation alone, gives true and an empty string.
bool NormalizeKey(std::string_view key, std::string* out) {
  const Rules& rules = Policy();
  // The limit applies to the key as written: "%70" counts as three code points, though it decodes
  // to one.
  if (static_cast<long long>(strutil::RuneCount(key)) > rules.doc.forbiddenKeys.maxKeyLength) {
    return false;
  }
  std::string text(key);
  for (long long pass = 0; pass < rules.doc.forbiddenKeys.percentDecodeRounds && HasEscape(text);
       ++pass) {
    text = DecodePass(text);
  }
  // An escape left after the last pass means deeper encoding than the policy allows. With one
  // round "%2541" becomes "%41" and is refused; with two it becomes "A". A "%" without two hex
  // digits is no escape and is dropped below as punctuation.
  if (HasEscape(text)) return false;
  out->clear();
  for (char32_t c : ToRunes(text)) {
    // U+FF30 less 0xFEE0 is 0x50, "P". The fold has to come before the range test, which would
    // otherwise refuse the fullwidth forms.
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;  // NFKC of the fullwidth forms
    if (c < 0x20 || c > 0x7E) return false;
    c = ASCIILower(c);
    if (IsASCIIAlnum(c)) out->push_back(static_cast<char>(c));
  }
  return true;
}

bool IsForbiddenKey(std::string_view key) {
  std::string k;
  if (!NormalizeKey(key, &k)) return true;
  const Rules& rules = Policy();
  if (rules.exactNames.count(k) > 0) return true;
  for (const std::string& stem : rules.doc.forbiddenKeys.contains) {
    if (k.find(stem) != std::string::npos) return true;
  }
  return false;
}

// Password stems are tried first, so a key that fits both lists is a password; AssignmentRules
// then asks for a value of four units, not eight.
KeyKind NormalizedKeyKind(std::string_view k, bool anywhere) {
  const PolicyDocument& d = Policy().doc;
  if (NamesStem(k, d.content.passwordStems, anywhere, d.content.qualifiers)) return KeyKind::kPassword;
  if (NamesStem(k, d.content.secretStems, anywhere, d.content.qualifiers)) return KeyKind::kSecret;
  return KeyKind::kNone;
}

KeyKind SecretKeyKind(std::string_view key, bool anywhere) {
  std::string k;
  if (!NormalizeKey(key, &k)) return KeyKind::kSecret;
  return NormalizedKeyKind(k, anywhere);
}

}  // namespace zv::proposalpolicy

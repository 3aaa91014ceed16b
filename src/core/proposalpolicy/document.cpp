// The proposal policy as shipped. Its prose says the same as the code that
// reads its lists; the registry holds the same document.
#include "core/proposalpolicy/policy.h"

namespace zv::proposalpolicy {

// The numbers here steer more than key matching. envelope.cpp reads maxKeyLength through Policy()
// to decide when a refusal path hides a key: 64 letters are printed, 65 become an ellipsis. It
// also reads percentDecodeRounds, adding one to get the number of parses tried on an embedded
// string: 3 gives four parses, enough for three string layers around a container. Changing the
// rounds for percent escapes therefore changes how deep string encoding is unwrapped as well.
std::string_view EmbeddedDocument() {
  // The raw literal ends at the first closing parenthesis followed by json and a quote, so the
  // text must not contain that sequence; quotes and backslashes inside it reach the JSON reader
  // unchanged. Path entries must be written in the canonical form that localpath.cpp compares
  // against: lower case, single slashes, no trailing slash or dot. "/usr//local/Cellar/." is
  // looked up as "/usr/local/cellar", so an entry with a capital would never match. A subtree
  // matches only itself or what follows it after a slash, which is why "/usr/lib" does not cover
  // "/usr/lib32" and both are listed.
  static constexpr std::string_view kDocument = R"json({
  "schema": "vendra.kit-proposal-policy/v1",
  "envelope": "vendra.kit-proposal/v1",
  "forbiddenKeys": {
    "description": "A key anywhere in a proposal envelope is normalised and then refused when it equals an exact name or contains a stem. A member whose value is a number is exempt. String values that hold JSON documents, up to three layers of string encoding deep, are screened as nested documents, except under the content fields. A refusal names the key path: plain keys after a dot, other keys as JSON strings in brackets, keys longer than the maximum as an ellipsis in brackets, and nested documents with the suffix #json.",
    "normalization": [
      "A key of more than maxKeyLength code points is refused.",
      "Percent escapes are decoded, one code point per escape, for at most percentDecodeRounds passes, and a key that still holds an escape is refused.",
      "A key holding a code point outside printable ASCII and the fullwidth forms is refused.",
      "The key is brought to Unicode NFKC, which folds the fullwidth forms to ASCII.",
      "A key holding a code point outside printable ASCII is refused.",
      "The ASCII capitals are lowered.",
      "Every character other than a-z and 0-9 is removed."
    ],
    "unicodeVersion": "15.0",
    "maxKeyLength": 64,
    "percentDecodeRounds": 3,
    "exact": ["chat", "chats", "cwd", "dotenv", "env", "log", "logs", "message", "messages", "pwd", "raw", "session", "sessions"],
    "contains": ["accesskey", "apikey", "conversation", "credential", "environment", "envvar", "history", "homedir", "passphrase", "passwd", "password", "privatekey", "prompt", "secret", "sessionid", "sessionlog", "stderr", "stdout", "token", "toolcall", "tooloutput", "toolresult", "transcript", "workdir"],
    "contentFields": ["contentBase64", "patch"],
    "refusal": {
      "code": "proposal.forbidden_field",
      "reports": "the key path only, never the value"
    }
  },
  "content": {
    "description": "What a change introduces (the added lines of a changed file, a new file whole, the evidence summary) is refused when any listed rule matches. A finding names the rule and the path and never carries the matched text. The patterns that implement the rules are an implementation detail.",
    "refusing": ["binary-content", "byte-order-mark", "local-path", "secret-assignment", "secret-bearer", "secret-dotenv", "secret-jwt", "secret-password", "secret-private-key", "secret-url-credentials"],
    "secretKeys": {
      "description": "An assignment key is normalised like an envelope key. It names a password when it holds a password stem, else a secret when it holds a secret stem; outside dotenv lines the stem must end the key or be followed by at most two qualifiers, a qualifier being one of the listed words or a number with an optional v.",
      "password": ["passphrase", "passwd", "password", "pwd"],
      "secret": ["accesskey", "apikey", "credential", "credentials", "privatekey", "secret", "secretkey", "token"],
      "qualifiers": ["base", "dev", "hash", "id", "key", "live", "old", "prod", "staging", "test", "value"]
    },
    "localPathSystemAllowlist": {
      "description": "An absolute path of two or more segments is a local path unless, lower-cased, with separator runs written as one slash and trailing slashes and dots removed, it holds no .. segment and equals an exact entry, equals a subtree or lies below one.",
      "subtrees": ["/bin", "/sbin", "/usr/bin", "/usr/include", "/usr/lib", "/usr/lib32", "/usr/lib64", "/usr/libexec", "/usr/local/bin", "/usr/local/include", "/usr/local/lib", "/usr/local/lib64", "/usr/local/libexec", "/usr/local/sbin", "/usr/sbin"],
      "exact": ["/dev/null", "/dev/random", "/dev/shm", "/dev/stderr", "/dev/stdin", "/dev/stdout", "/dev/tty", "/dev/urandom", "/dev/zero", "/etc", "/etc/apt/sources.list", "/etc/crontab", "/etc/environment", "/etc/fstab", "/etc/group", "/etc/hostname", "/etc/hosts", "/etc/localtime", "/etc/nginx/nginx.conf", "/etc/os-release", "/etc/passwd", "/etc/profile", "/etc/resolv.conf", "/etc/shadow", "/etc/shells", "/etc/ssh/sshd_config", "/etc/ssl/certs", "/etc/ssl/certs/ca-certificates.crt", "/etc/sudoers", "/etc/timezone", "/proc/cpuinfo", "/proc/loadavg", "/proc/meminfo", "/proc/mounts", "/proc/self/limits", "/proc/self/status", "/proc/stat", "/proc/uptime", "/proc/version", "/usr", "/usr/local", "/usr/local/cellar", "/usr/local/etc", "/usr/local/man", "/usr/local/opt", "/usr/local/share", "/usr/share", "/usr/share/doc", "/usr/share/fonts", "/usr/share/man", "/usr/share/zoneinfo"]
    }
  }
})json";
  // The view points into a string literal, which lives as long as the program, so callers may keep
  // it, or pieces cut from it, without copying.
  return kDocument;
}

}  // namespace zv::proposalpolicy

// `secrets set` and `secrets rotate`, and the value input they share.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <regex>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/term/hiddenline.h"
#include "commands/secretscmd/frame.h"
#include "secrets/secrets/caller.h"

namespace zv::secretscmd {

namespace {

using age::SecretBytes;

// Appears only in the help text of --rotate-ttl. RunSet does not pass it on: without the flag it
// leaves RotateTTLDays as SetOptions made it.
constexpr int kDefaultRotateDays = 90;
// The three escaped bytes are a UTF-8 em dash. The space after them ends the last hex escape,
// which would otherwise take in any hex digit that followed.
constexpr const char* kValueHelp =
    "Secret value source: '-' reads from stdin. A literal value is rejected \xE2\x80\x94 use "
    "--value=- or "
    "--value-file";

// Everything on fd up to its end; the partial buffer is wiped on failure.
Result<SecretBytes> ReadAllFd(int fd) {
  // Holds the secret in plain form until Adopt takes it over, so each way out of this function has
  // to wipe it or hand it on.
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read is not a failure; the same read is tried again with what
      // was gathered so far kept.
      if (errno == EINTR) continue;
      // Kept before the wiping below, so that nothing run in between can change the error that is
      // reported.
      int e = errno;
      std::fill(data.begin(), data.end(), '\0');
      std::memset(buf, 0, sizeof buf);
      return Error::New(std::strerror(e));
    }
    // Zero bytes means the end of the input. A pipe gets here only when its writers have closed
    // it, so a short read alone does not end the loop.
    if (n == 0) break;
    // Grow by hand so no reallocation leaves an unwiped copy behind.
    if (data.size() + static_cast<size_t>(n) > data.capacity()) {
      // Capacity at least doubles. With full reads of 65536 bytes the first asks for 65536, the
      // second needs 131072 and reserves that, and the third needs 196608 and reserves 262144.
      std::string bigger;
      bigger.reserve(std::max(data.capacity() * 2, data.size() + static_cast<size_t>(n)));
      bigger.assign(data);
      // The old buffer is zeroed before the swap; `bigger` then holds it and frees it, already
      // blank, at the end of this block.
      std::fill(data.begin(), data.end(), '\0');
      data.swap(bigger);
    }
    // Always fits the capacity made sure of above, so append does not reallocate.
    data.append(buf, static_cast<size_t>(n));
  }
  // The stack buffer still holds the last chunks read, so it is wiped on success too.
  std::memset(buf, 0, sizeof buf);
  return SecretBytes::Adopt(std::move(data));
}

// Closes the descriptor before looking at the result, so a failed read does not leak it. O_CLOEXEC
// keeps a program started meanwhile from inheriting it. The bytes come back as they are in the
// file, a final newline included.
Result<SecretBytes> ReadValueFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  auto r = ReadAllFd(fd);
  ::close(fd);
  if (!r.ok()) return Errorf("read {}: {}", path, r.error());
  return r;
}

// Gives refusals one shape and an explicit exit code: verb `set` and text `empty value entered`
// become `secrets set: empty value entered`.
Error Refuse(const std::string& verb, const std::string& what, int code) {
  return CommandError(Error::New(fmt::format("secrets {}: {}", verb, what)), code);
}

struct SetVM {
  std::string ref, verb;  // verb: "stored" or "rotated"
  // The zero time stands for no known rotation time, and MakeVM then leaves rotatedAt out of the
  // JSON.
  Time rotated_at{};
};

// Carries the ref and the time but not the value, so neither form of output can show it. The text
// closure copies `vm`, because it may run after the caller's temporary is gone.
TextVM MakeVM(const std::string& kind, const SetVM& vm) {
  json::Object data;
  data.Set("ref", vm.ref);
  if (vm.rotated_at != Time{}) data.Set("rotatedAt", timefmt::FormatRFC3339Nano(vm.rotated_at));
  return TextVM(kind, json::Value(std::move(data)), [vm](const term::Theme* t) {
    return fmt::format("{} {} {}\n", MarkerOf(t, "ok"), vm.verb,
                       Styled(t, &term::Theme::Value, vm.ref));
  });
}

}  // namespace

// --- value input ---

void RegisterValueFlags(Command& cmd) {
  // Both defaults are empty, so the text alone cannot tell an absent flag from an empty one.
  // ReadValueFlags asks Changed for that.
  cmd.Flags().String("value", "", "", kValueHelp);
  cmd.Flags().String("value-file", "", "", "Path to a file containing the secret value");
}

ValueFlags ReadValueFlags(Command& cmd) {
  ValueFlags f;
  f.value = cmd.Flags().GetString("value").value_or("");
  f.file = cmd.Flags().GetString("value-file").value_or("");
  // Going by Changed makes `--value=` count as given. ResolveSetValue then refuses it as a literal
  // instead of falling through to the prompt.
  f.value_given = cmd.Flags().Changed("value");
  f.file_given = cmd.Flags().Changed("value-file");
  return f;
}

// Tries the sources in a fixed order: both flags are refused, then standard input, then the file,
// then the prompt. Each path refuses an empty value with exit code 2. Piped and file values keep
// every byte, so `abc` with a newline is stored as four bytes, while a typed line loses its line
// ending.
Result<SecretBytes> ResolveSetValue(Command& cmd, const std::string& verb, const ValueFlags& f) {
  if (f.value_given && f.file_given)
    return Refuse(verb, "--value and --value-file are mutually exclusive", 2);
  if (f.value_given) {
    if (f.value != "-")
      return Refuse(
          verb,
          "--value=<literal> is rejected to avoid leaking the value into shell history and process "
          "listings (ps, /proc); use --value=- to pipe from stdin, or --value-file=<path> to read "
          "from a "
          "file",
          2);
    auto v = ReadAllFd(0);
    // Failing to read standard input counts as an input/output failure, code 5. A file that cannot
    // be read is taken as a bad argument, code 2.
    if (!v.ok()) return CommandError(Errorf("secrets {}: read stdin: {}", verb, v.error()), 5);
    // An empty value is refused rather than stored: a pipe from an unset
    // variable would otherwise replace a credential with nothing.
    if (v->size() == 0) return Refuse(verb, "empty value read from stdin; nothing stored", 2);
    return v;
  }
  if (f.file_given) {
    auto v = ReadValueFile(f.file);
    if (!v.ok())
      return CommandError(Errorf("secrets {}: read --value-file: {}", verb, v.error()), 2);
    if (v->size() == 0)
      return Refuse(verb, "empty value read from --value-file; nothing stored", 2);
    return v;
  }
  // Checked before prompting, so a script that forgot its flag gets an error that names the flags
  // instead of waiting for typed input.
  if (!IsInteractiveTerminal())
    return Refuse(verb,
                  "no --value or --value-file provided and this is not an interactive terminal; "
                  "pipe a value via "
                  "--value=- or use --value-file=<path>",
                  2);
  // The prompt goes to the error stream, so that standard output stays the
  // command's result (one JSON document under --json).
  auto line = term::ReadHiddenLine(0, [&] {
    (void)cmd.ErrOrStderr().Write("Enter value (input hidden, not echoed to the terminal): ");
  });
  (void)cmd.ErrOrStderr().Write("\n");
  // The line break is written before this check, so an error message also starts on a fresh line
  // after the prompt.
  if (!line.ok()) return CommandError(Errorf("secrets {}: read value: {}", verb, line.error()), 5);
  std::string s = std::move(line).value();
  // Only line endings at the end are removed; spaces stay part of the value. Each byte is zeroed
  // first, because pop_back merely shortens the string and could leave it in the buffer.
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
    s.back() = '\0';
    s.pop_back();
  }
  if (s.empty()) return Refuse(verb, "empty value entered", 2);
  return SecretBytes::Adopt(std::move(s));
}

// Accepts a bare whole number of days or a number with a unit, and returns days above zero. `45`
// gives 45, `+30` gives 30 and `2w` gives 14. `-5` and `0d` are refused as not positive, `1.5d`
// and an empty text as the wrong shape.
Result<int64_t> ParseRotateTTLDays(const std::string& text) {
  std::string t(strutil::TrimSpace(text));
  auto positive = [&]() {
    return Error::New(fmt::format("--rotate-ttl must be positive, got {}", strutil::Quote(text)));
  };
  {
    std::string_view digits = t;
    // The sign is set aside only for the digit test, so `-5` is recognised as a number and gets
    // the message about being positive.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool whole = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                [](char c) { return c >= '0' && c <= '9'; });
    if (whole) {
      int64_t n = 0;
      // from_chars reads a minus sign but not a plus, so a plus has to be cut off first.
      std::string_view num = t[0] == '+' ? std::string_view(t).substr(1) : std::string_view(t);
      auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
      // A number too large for int64_t ends in the same refusal as zero or a negative one.
      if (ec != std::errc() || p != num.data() + num.size() || n <= 0) return positive();
      return n;
    }
  }
  // Matched against the lowercased text, so `30D` and `2 Weeks` pass. No sign is allowed here:
  // `+2w` is refused for its shape. Being static, the pattern is compiled once.
  static const std::regex kLifetime(R"(^([0-9]+)\s*(d|day|days|w|week|weeks)$)");
  std::string lower = strutil::ToLower(t);
  std::smatch m;
  if (!std::regex_match(lower, m, kLifetime))
    return Error::New(
        fmt::format("--rotate-ttl must be a whole number of days like 30d, 2w, or 45, got {}",
                    strutil::Quote(text)));
  int64_t n = 0;
  std::string d = m[1].str();
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
  if (ec != std::errc() || n <= 0) return positive();
  // The first letter is enough, since the units the pattern allows begin with either d or w.
  if (m[2].str()[0] == 'w') {
    // Tested before multiplying, because signed overflow is undefined. The largest week count
    // accepted is 1317624576693539401.
    if (n > INT64_MAX / 7) return positive();
    n *= 7;
  }
  return n;
}

// --- set ---

namespace {

// Reads the value first, then opens the store and checks the other flags, and writes only when all
// of them are good. Each failure goes through `fail`, so it is rendered in the chosen output form
// with its own exit code.
Error RunSet(Command& cmd, const std::string& ref) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return Emit(*r, uf, e); };

  auto value = ResolveSetValue(cmd, "set", ReadValueFlags(cmd));
  if (!value.ok()) return fail(value.error());
  auto store = NewStore(cmd);
  if (!store.ok()) return fail(CommandError(Errorf("secrets set: {}", store.error()), 5));

  secrets::SetOptions opts;
  // Without --force an existing ref makes the store refuse, which the help lists as exit code 4.
  opts.IfNotExists = !cmd.Flags().GetBool("force").value_or(false);
  // Asks whether the flag was given, so an empty --rotate-ttl is refused, while an absent one
  // leaves the option untouched and a stored window in force.
  if (cmd.Flags().Changed("rotate-ttl")) {
    auto days = ParseRotateTTLDays(cmd.Flags().GetString("rotate-ttl").value_or(""));
    if (!days.ok()) return fail(CommandError(Errorf("secrets set: {}", days.error()), 2));
    opts.RotateTTLDays = *days;
  }
  auto patch = ProfilePatchFromFlags(cmd);
  if (!patch.ok()) return fail(CommandError(Errorf("secrets set: {}", patch.error()), 2));
  // An empty patch is not added, so a set without profile flags asks for no change to the stored
  // profile.
  if (!patch->IsZero()) opts.Profiles.push_back({*patch, "local"});
  auto no_hint = NoHintOption(cmd);
  if (!no_hint.ok()) return fail(no_hint.error());
  opts.NoHint = *no_hint;

  const ctx::Context& ctx = cmd.Context();
  auto quoted = strutil::Quote(ref);
  // View lends the bytes and `value` stays their owner, so it has to live until Set returns.
  if (Error e = (*store)->Set(ctx, ref, value->View(), "cli", opts))
    return fail(StoreError(Errorf("secrets set {}: {}", quoted, e)));
  // The store's maker sets the home up in its namespaces.
  secrets::SetUpHomeNamespaces(ctx);
  // The value is already stored by now; this read fetches the rotation time the store recorded,
  // for the result.
  auto meta = (*store)->Describe(ctx, ref);
  if (!meta.ok()) return fail(StoreError(Errorf("secrets set {}: {}", quoted, meta.error())));
  return RenderThenPush(cmd, *r, MakeVM("secrets.set", {ref, "stored", meta->RotatedAt}));
}

// Opens the store and looks the ref up before reading a value, the reverse of RunSet. It then
// writes without IfNotExists, since an existing value is what it is meant to replace.
Error RunRotate(Command& cmd, const std::string& ref) {
  flags::UniversalFlags uf = UniversalOf(cmd);
  auto r = RendererFor(cmd, uf);
  auto fail = [&](const Error& e) { return Emit(*r, uf, e); };
  auto store = NewStore(cmd);
  if (!store.ok()) return fail(CommandError(Errorf("secrets rotate: {}", store.error()), 5));
  const ctx::Context& ctx = cmd.Context();
  auto quoted = strutil::Quote(ref);
  // The ref must exist before any value is asked for: a mistyped ref fails
  // here instead of creating a new secret under the wrong name.
  if (auto meta = (*store)->Describe(ctx, ref); !meta.ok())
    return fail(StoreError(Errorf("secrets rotate {}: {}", quoted, meta.error())));
  auto value = ResolveSetValue(cmd, "rotate", ReadValueFlags(cmd));
  if (!value.ok()) return fail(value.error());
  auto no_hint = NoHintOption(cmd);
  if (!no_hint.ok()) return fail(no_hint.error());
  // Carries only the hint choice. The rotation window and profile are left unspecified, because
  // this command has no flags for them.
  secrets::SetOptions opts;
  opts.NoHint = *no_hint;
  if (Error e = (*store)->Set(ctx, ref, value->View(), "cli", opts))
    return fail(StoreError(Errorf("secrets rotate {}: {}", quoted, e)));
  auto meta = (*store)->Describe(ctx, ref);
  if (!meta.ok()) return fail(StoreError(Errorf("secrets rotate {}: {}", quoted, meta.error())));
  return RenderThenPush(cmd, *r, MakeVM("secrets.rotate", {ref, "rotated", meta->RotatedAt}));
}

}  // namespace

std::unique_ptr<Command> NewSetCmd() {
  auto cmd = std::make_unique<Command>("set <ref>", "Store a secret value");
  cmd->Args = cmdtree::ExactArgs(1);
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  // args[0] is there because ExactArgs(1) above admits exactly one argument.
  cmd->Run = [](Command& c, const std::vector<std::string>& args) { return RunSet(c, args[0]); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Reads the value from --value=- (standard input), --value-file=<path>, or an interactive "
        "prompt that "
        "does not echo, and never from a literal --value, which would leak into shell history and "
        "process "
        "listings. " +
        ValueCapSentence(1920) +
        "\n\nUse it before the first run that needs the ref, or with --force to overwrite. A new "
        "ref may not "
        "contain \"/\", a NUL byte, or a control, bidi, zero-width or line-separator character, "
        "since it would "
        "otherwise print as different text in `zv secrets list` and approval prompts.";
    spec.Examples = {
        "zv secrets set ${REF}                                  # interactive, non-echoing prompt",
        "echo -n \"${VALUE}\" | zv secrets set ${REF} --value=-  # pipe from stdin",
        "zv secrets set ${REF} --value-file ${PATH}             # read from a file",
        "zv secrets set ${REF} --force --rotate-ttl 30d --provider stripe  # overwrite, describe, "
        "remind to rotate "
        "every 30 days",
    };
    spec.Effects =
        "Writes the value to the active backend and creates or updates the ref's metadata (never a "
        "value) in "
        "~/.zolvane/secrets/index.json. --rotate-ttl records the rotation window there; leaving it "
        "out keeps a "
        "stored window, so an ordinary rotation never resets a window an operator shortened. The "
        "profile flags "
        "record searchable metadata, and a flag left out keeps what is stored; metadata text that "
        "contains the "
        "value is refused. The index records a value hint (a recognised public prefix and the last "
        "4 "
        "characters, for a value of 16 characters or more) that list, get and search show; "
        "--no-hint records "
        "none for this ref. With sync on, a background `zv secrets sync now` then pushes the "
        "change without "
        "waiting; --no-push or ZOLVANE_SECRETS_AUTO_PUSH=0 turns that off, and the file backend is "
        "never pushed "
        "in the background.";
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "success"},
        {2, "invalid flags or arguments, or profile text that would hold the value"},
        {4, "ref already exists and --force was not passed"},
        {5,
         "backend or index failure, or the release manifests could not be read for the profile "
         "check"},
    };
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    RegisterNoPushFlag(c);
    RegisterProfileFlags(c);
    RegisterValueFlags(c);
    c.Flags().Bool("force", "", false, "Overwrite an existing value instead of failing");
    RegisterNoHintFlag(c);
    c.Flags().String(
        "rotate-ttl", "", "",
        fmt::format(
            "How long this secret may go between rotations, in whole days, e.g. 30d, 2w, or "
            "45 (default {}d)",
            kDefaultRotateDays));
    // Comes last, once the flags are registered and the spec is complete.
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

std::unique_ptr<Command> NewRotateCmd() {
  auto cmd = std::make_unique<Command>("rotate <ref>", "Replace an existing secret's value");
  cmd->Args = cmdtree::ExactArgs(1);
  cmd->SilenceErrors = cmd->SilenceUsage = true;
  cmd->Run = [](Command& c, const std::vector<std::string>& args) { return RunRotate(c, args[0]); };
  cmd->SetPrepare([](Command& c) {
    help::HelpSpec spec;
    spec.Details =
        "Replaces the ref's stored value with a new one, read the same way as `zv secrets set`: "
        "--value=- "
        "(standard input), --value-file=<path>, or an interactive prompt that does not echo; never "
        "--value=<literal>. Unlike set, rotate requires the ref to exist already. It always "
        "overwrites (like set "
        "with --force), so confirming existence first catches a mistyped ref instead of creating a "
        "new secret "
        "under the wrong name. Use it when a credential's value changed, expired, or is being "
        "rotated as a "
        "precaution.";
    spec.Effects =
        "Overwrites the value in the active backend and updates the ref's metadata (rotatedAt, and "
        "the value "
        "hint recomputed from the new value) in ~/.zolvane/secrets/index.json; --no-hint turns the "
        "hint off for "
        "this ref. With sync on, a background `zv secrets sync now` then pushes the change without "
        "being waited "
        "for; --no-push or ZOLVANE_SECRETS_AUTO_PUSH=0 turns that off, and the file backend is "
        "never pushed in "
        "the background.";
    spec.Examples = {
        "zv secrets rotate ${REF}                                  # interactive prompt",
        "echo -n \"${VALUE}\" | zv secrets rotate ${REF} --value=-  # pipe from stdin",
        "zv secrets rotate ${REF} --value-file ${PATH}             # read from a file",
    };
    spec.ExitCodes = std::vector<help::ExitCode>{
        {0, "success"},
        {2, "invalid flags or arguments, or profile text that would hold the value"},
        {3, "ref has no stored value (rotate never creates one)"},
        {5, "backend or index failure"},
    };
    // Leaves out --force, --rotate-ttl and the profile flags, which RunRotate does not read.
    flags::RegisterUniversal(c);
    RegisterBackendFlag(c);
    RegisterNoPushFlag(c);
    RegisterValueFlags(c);
    RegisterNoHintFlag(c);
    help::ConfigureHelp(&c, spec);
  });
  return cmd;
}

}  // namespace zv::secretscmd

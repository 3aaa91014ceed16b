// The sign-in step: an e-mailed one-time code or a pasted API key, asked
// with the forms on a full console and as plain lines otherwise.
#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "commands/onboardcmd/internal.h"
#include "secrets/auth/client.h"

namespace zv::onboardcmd {

namespace {

// Signs a person in with an emailed code or an API key and reports only an error. RunLoginStep
// opens the credential store, settles the method, collects what that method needs and hands it to
// the auth client. WizardTTY is asked once, so a single sign-in does not mix forms with plain
// lines. The plain prompts read from the run's shared reader, which keeps piped answers in order.
// For email, the code is requested through a callback given to auth::LoginEmail.
Error SignInAPIKey(const ctx::Context& ctx, const auth::Store& store, const std::string& key) {
  return auth::LoginAPIKey(ctx, store, strutil::TrimSpace(key), "").error();
}

}  // namespace

// Repeats until an answer is recognised and returns "email" or "api-key", the same values the form
// stores. A failed read ends the loop, so a pipe that runs dry cannot keep it turning.
Result<std::string> PromptSignInMethod(io::Writer& w, LineReader& r) {
  for (;;) {
    if (Error e = w.Write(fmt::format("[i] 1) Email — we send a one-time code\n[i] 2) API key — "
                                      "create one at {}\nChoice [1/2]: ",
                                      kAccountPageURL)))
      return e;
    Result<std::string> got = ReadTrimmedLine(r);
    if (!got.ok()) return got;
    const std::string a = strutil::ToLower(*got);
    // ReadTrimmedLine strips spaces, so a blank line counts as empty and picks email.
    if (a.empty() || a == "1" || a == "e" || a == "email") return std::string("email");
    if (a == "2" || a == "k" || a == "api" || a == "key" || a == "apikey" || a == "api-key")
      return std::string("api-key");
    if (Error e = w.Write("[!] Choose 1 (email) or 2 (API key).\n")) return e;
  }
}

Error RunLoginStep(const ctx::Context& ctx, const Options& o, const term::Theme& theme) {
  // Signing in needs a person, so a scripted run is refused with exit 2 before a prompt is written
  // or the store is opened.
  if (o.NonInteractive || !o.Console) {
    return ExitErr(2, fmt::format("onboard: no CLI session. Run `zv onboard` in a terminal to sign "
                                  "in with email or an API key (create a key at {})",
                                  kAccountPageURL));
  }
  // Creates the reader if no earlier step did; the dereference on the next line depends on it.
  AttachStdin(o);
  LineReader& reader = *o.In->reader;
  io::Writer& out = *o.Out;
  const bool wizard = WizardTTY(o);
  if (!wizard) {
    if (Error e = out.Write("[i] Sign in to Zolvane to install kits.\n")) return ExitErr(1, e);
  }
  // Opened before the first question, so a store that cannot be opened fails before anyone has
  // typed a secret.
  Result<auth::Store> store = auth::DefaultStore();
  if (!store.ok()) return ExitErr(1, store.error());

  // Serves both as the form's start value and as the final method when an email was supplied,
  // since that skips the question below.
  std::string method = "email";
  if (strutil::TrimSpace(o.Email).empty()) {
    if (wizard) {
      if (Error e = forms().select(
              ctx, "How do you want to sign in?",
              fmt::format("Email OTP is the default. API keys are created at {}.",
                          kAccountPageURL),
              {{"Email — we send a one-time code", "email"},
               {"API key — paste a user key", "api-key"}},
              method))
        return e;
    } else {
      Result<std::string> m = PromptSignInMethod(out, reader);
      if (!m.ok()) return m.error();
      method = *m;
    }
  }

  if (method == "api-key") {
    std::string key;
    if (wizard) {
      if (Error e = forms().input(ctx, "API key",
                                  fmt::format("Paste a user API key from {}", kAccountPageURL), "",
                                  true, key))
        return e;
    } else {
      if (Error e = out.Write(
              fmt::format("[i] Paste an Zolvane user API key from {}\n", kAccountPageURL)))
        return ExitErr(1, e);
      // The descriptor goes along with the reader because it decides the mode: a console is read
      // with echo off, anything else through the reader.
      Result<std::string> k = PromptMaskedNonEmpty(out, reader, o.In->fd, "API key: ",
                                                   "[!] API key cannot be empty.");
      if (!k.ok()) return k.error();
      key = *k;
    }
    return SignInAPIKey(ctx, *store, key);
  }

  // An address from the options is used without asking; a blank one counts as not supplied.
  std::string email(strutil::TrimSpace(o.Email));
  if (email.empty()) {
    if (wizard) {
      if (Error e = forms().input(ctx, "Email", "We send a one-time code to this address.",
                                  "you@example.com", false, email))
        return e;
    } else {
      Result<std::string> m = PromptNonEmpty(out, reader, "Email: ",
                                             "[!] Enter the email that should receive the code.");
      if (!m.ok()) return m.error();
      email = *m;
    }
    // The plain prompt already trims its answer, but the form's value is taken as typed and needs
    // it here.
    email = std::string(strutil::TrimSpace(email));
  }
  // Both callbacks capture locals by reference, so they may be called only while this function is
  // still running. A failed write of this notice is ignored.
  auto code_sent = [&] {
    if (wizard)
      WizardInfo(out, "Check your inbox for a one-time code.", theme);
    else
      (void)out.Write("[i] Check your inbox for a one-time code, then paste it here.\n");
  };
  // Returns the trimmed code or the error that stopped the question, using the same form or plain
  // mode as the earlier prompts.
  auto code_prompt = [&]() -> Result<std::string> {
    if (wizard) {
      std::string code;
      if (Error e = forms().input(ctx, "OTP code", "Paste the one-time code from your inbox.", "",
                                  true, code))
        return e;
      return std::string(strutil::TrimSpace(code));
    }
    return PromptMaskedNonEmpty(out, reader, o.In->fd, "OTP code: ",
                                "[!] Enter the code from your email.");
  };
  return auth::LoginEmail(ctx, *store, email, code_prompt, "", code_sent).error();
}

}  // namespace zv::onboardcmd

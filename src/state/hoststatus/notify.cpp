/*
 * Decides when a change of verdict deserves a desktop notification, words it and sends it through
 * notify-send. Notify passes each report to Observe, which compares it with the last known verdict
 * and the time of the last notice, and sends only when the decision is due. That memory lives in
 * the Notifier, so reports must reach the same object in time order.
 */
#include "state/hoststatus/notify.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "platform/env/env.h"
#include "platform/procx/procx.h"

namespace zv::hoststatus {

namespace {

bool Loud(std::string_view v) { return v == kHold || v == kClean; }

// The longest prefix of s of at most n bytes that ends on a code-point
// boundary.
std::string CutUTF8(std::string s, size_t n) {
  if (s.size() <= n) return s;
  // s is longer than n here, so s[end] exists. Cutting the three bytes of "aé" at 2 lands on a
  // continuation byte, steps back to 1 and leaves "a".
  size_t end = n;
  // Step back over continuation bytes to the start of the cut sequence.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

constexpr std::chrono::seconds kSendLimit{10};

}  // namespace

std::string NotifyBody(const Report& report) {
  std::string body = strutil::Join(report.Reasons, "; ");
  if (report.TopIO && !report.TopIO->empty()) {
    if (!body.empty()) body += ". ";
    const ProcIO& p = report.TopIO->front();
    body += fmt::format("Top I/O: {} (pid {})", p.Name, p.PID);
  }
  if (report.Verdict == kClean) {
    body += ". Free space with `zv host status --caches`.";
  } else {
    body += ". Heavy jobs wait under `zv host gate`.";
  }
  return CutUTF8(std::move(body), kNotifyBodyMax);
}

NotifyDecision Notifier::Observe(const Report& report, std::chrono::system_clock::time_point now) {
  const std::string& v = report.Verdict;
  const std::string prev = last_;
  // An unknown verdict does not replace the last known one: hold, unknown, go still reports a
  // recovery, and hold, unknown, hold does not count as a new hold.
  if (v != kUnknown) last_ = v;
  NotifyDecision d;
  if (Loud(v)) {
    // Only the same loud verdict is held back; a change from hold to clean is due at once.
    if (prev == v && now - lastSent_ < kNotifyRepeat) return d;
    // Set when the notice falls due, before it is sent, so a failed send also waits for
    // kNotifyRepeat.
    lastSent_ = now;
    d.Due = true;
    d.Title = "Zolvane: host " + v;
    d.Body = NotifyBody(report);
    return d;
  }
  if (Loud(prev) && v != kUnknown) {
    lastSent_ = now;
    d.Due = true;
    d.Title = "Zolvane: host recovered";
    d.Body = "Verdict is now " + v + "; heavy jobs may continue.";
  }
  return d;
}

void Notifier::Notify(const ctx::Context& ctx, const Report& report,
                      std::chrono::system_clock::time_point now,
                      const std::function<void(const std::string&)>& log) {
  NotifyDecision d = Observe(report, now);
  if (!d.Due) return;
  auto limited = ctx::WithTimeout(ctx, kSendLimit);
  Error err = send_ ? send_(limited.ctx, d.Title, d.Body)
                    : SendDesktopNotification(limited.ctx, d.Title, d.Body);
  if (err && !failed_) {
    failed_ = true;
    if (log) {
      log(fmt::format(
          "warning: desktop notification failed: {} (further failures are not logged)",
          err.Message()));
    }
  }
}

Error SendDesktopNotification(const ctx::Context& ctx, const std::string& title,
                              const std::string& body) {
  procx::RunSpec spec;
  spec.program = "/bin/sh";
  // Title and body travel as environment variables because the shell does not parse expanded
  // values as code: quotes or $ in a process name stay plain text. The -- keeps a leading dash
  // from being read as an option.
  spec.args = {"-c", "exec notify-send -- \"$ZV_NOTIFY_TITLE\" \"$ZV_NOTIFY_BODY\""};
  std::vector<std::string> environ = env::Environ();
  environ.push_back("ZV_NOTIFY_TITLE=" + title);
  environ.push_back("ZV_NOTIFY_BODY=" + body);
  spec.env = std::move(environ);
  spec.timeout = procx::kNoTimeout;  // the context carries the limit
  spec.combine_output = true;
  spec.end_group = true;
  auto run = procx::Run(ctx, spec);
  if (!run.ok()) return Errorf("{}: ", run.error().Message());
  // The command ran but did not succeed; its trimmed output goes into the error.
  if (!run->ok()) {
    return Errorf("{}: {}", procx::DescribeExit(*run, kSendLimit), strutil::TrimSpace(run->out));
  }
  return {};
}

}  // namespace zv::hoststatus

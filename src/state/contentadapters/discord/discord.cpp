/*
 * Turns a post into one webhook request and the answer into a PublishResult or an error. Publish
 * runs Validate first, picks the address through WebhookFor, sends through client_ and reads the
 * message id from the reply. Error text that could contain the address passes through MaskURLIn
 * before it leaves. The adapter changes no member after construction, and RegisterDefault shares
 * one instance through the registry.
 */
#include "state/contentadapters/discord/discord.h"

#include <fmt/format.h>

#include <mutex>

#include "base/json/json.h"
#include "base/strutil/strutil.h"

namespace zv::contentadapters::discord {
namespace {

// The request limit of the registered instance: connect, send and read.
constexpr std::chrono::milliseconds kRequestTimeout{15000};

// The address with wait=true joined onto its query, ahead of any fragment.
std::string WithWait(const std::string& url) {
  const size_t hash = url.find('#');
  std::string base = hash == std::string::npos ? url : url.substr(0, hash);
  // "?a=1" gains "&wait=true", an address without a query gains "?wait=true", and one already
  // ending in "?" or "&" gets no second separator.
  const char* joiner = base.find('?') == std::string::npos ? "?" : (base.back() == '?' || base.back() == '&' ? "" : "&");
  return base + joiner + "wait=true";
}

// The transport failure as text without the webhook's path, still marked
// with the kinds callers test for.
Error MaskedCause(const Error& err, const std::string& url) {
  // The masked text goes into a new error, so a kind missing from this list can no longer be
  // tested for by callers.
  std::vector<Error> kinds;
  for (const Error* kind : {&httpx::ErrNetwork(), &httpx::ErrNoProgress(), &httpx::ErrTLS(),
                            &httpx::ErrBodyTooLarge(), &httpx::ErrShortBody(),
                            &httpx::ErrHeaderTimeout(), &errors::ErrCanceled(),
                            &errors::ErrDeadlineExceeded()}) {
    if (errors::Is(err, *kind)) kinds.push_back(*kind);
  }
  // The address with wait=true is masked first because it is the one requested; masking the plain
  // address first could leave "?wait=true" behind as a remnant.
  return Error::Wrapping(MaskURLIn(MaskURLIn(err.Message(), WithWait(url)), url), std::move(kinds));
}

}  // namespace

Adapter::Adapter(std::string webhook_url, HTTPDoer client)
    : webhookURL_(std::move(webhook_url)), client_(std::move(client)) {
  if (!client_) client_ = [](const ctx::Context& ctx, const httpx::Request& req) { return httpx::Do(ctx, req); };
}

contentadapters::Capabilities Adapter::Capabilities() const {
  contentadapters::Capabilities c;
  c.MaxBodyLength = kMaxBodyLength;
  c.SupportsImages = false;
  c.SupportsMarkdown = true;
  c.SupportsDeletion = false;
  return c;
}

// Validate and Publish both choose the address here, so the one checked is the one used.
std::string Adapter::WebhookFor(const Post& post) const {
  auto it = post.Metadata.find(kWebhookURLKey);
  if (it != post.Metadata.end() && !it->second.empty()) return it->second;
  return webhookURL_;
}

Error Adapter::Validate(const ctx::Context&, const Post& post) const {
  // Trimming serves this test only; Publish sends the body with its whitespace intact.
  if (strutil::TrimSpace(post.Body).empty()) return Error::New("discord: post body must not be empty");
  // Counts the body without the title, so Publish has to measure again once the two are joined.
  const size_t n = strutil::RuneCount(post.Body);
  if (n > static_cast<size_t>(kMaxBodyLength)) {
    return Error::New(fmt::format("discord: body is {} chars, exceeds Discord limit of {}", n, kMaxBodyLength));
  }
  if (WebhookFor(post).empty()) {
    return Error::New(fmt::format(
        "discord: no webhook URL configured; set channels.discord.webhook_url in config.yaml or pass "
        "metadata[{}]",
        strutil::Quote(kWebhookURLKey)));
  }
  return {};
}

Result<PublishResult> Adapter::Publish(const ctx::Context& ctx, const Post& post) const {
  ZV_TRY_STATUS(Validate(ctx, post));
  const std::string url = WebhookFor(post);
  std::string content = post.Body;
  if (!post.Title.empty()) {
    content = fmt::format("**{}**\n{}", post.Title, post.Body);
    // The title costs its own length plus five: "Hi" becomes a prefix of 7 code points, which
    // leaves 1993 for the body.
    if (strutil::RuneCount(content) > static_cast<size_t>(kMaxBodyLength)) {
      return Error::New(fmt::format("discord: title+body combined exceeds {} chars", kMaxBodyLength));
    }
  }
  json::Object payload;
  payload.Set("content", content);
  httpx::Request req;
  req.method = "POST";
  req.url = WithWait(url);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::Compact(json::Value(std::move(payload)));
  req.timeout = kRequestTimeout;
  // A malformed address fails here, before client_ is called, and is reported as a build error
  // rather than a failed send.
  if (auto parsed = httpx::ParseURL(req.url); !parsed.ok()) {
    return Errorf("discord: build request: {}", MaskedCause(parsed.error(), url));
  }
  auto resp = client_(ctx, req);
  if (!resp.ok()) {
    // httpx reads the whole answer in Do: a body that broke off or ran past
    // its limit failed in the read, after the webhook took the request.
    if (errors::Is(resp.error(), httpx::ErrShortBody()) || errors::Is(resp.error(), httpx::ErrBodyTooLarge())) {
      return Errorf("discord: read response: {}", MaskedCause(resp.error(), url));
    }
    return Errorf("discord: execute webhook: {}", MaskedCause(resp.error(), url));
  }
  if (resp->status >= 200 && resp->status <= 299) {
    PublishResult out;
    out.PostedAt = std::chrono::system_clock::now();
    // The webhook has already accepted the post, so a reply that is not JSON or has no string id
    // still counts as success with an empty PostID. An error here would make the schedule queue
    // post it again.
    if (auto doc = json::Decode(resp->body); doc.ok() && doc->is_object()) {
      if (const json::Value* id = doc->Get("id"); id != nullptr && id->is_string()) out.PostID = id->as_string();
    }
    return out;
  }
  // Redirects and 429 land here too. The reply body is masked as well, since it may repeat the
  // address.
  return Error::New(fmt::format("discord: webhook returned {}: {}", resp->status,
                                MaskURLIn(std::string(strutil::TrimSpace(resp->body)), url)));
}

Error Adapter::Delete(const ctx::Context&, const std::string&) const {
  return Error::New(
      "discord: webhook adapter does not support message deletion; delete via the Discord UI or bot "
      "token");
}

Error RegisterDefault() {
  static std::once_flag once;
  // Written only inside call_once, which makes later callers wait for the first to finish, so
  // reading it afterwards needs no lock.
  static Error* outcome = new Error();
  std::call_once(once, [] {
    Error err = DefaultRegistry().Register(std::make_shared<Adapter>());
    if (err) *outcome = Errorf("discord: init: {}", err);
  });
  return *outcome;
}

}  // namespace zv::contentadapters::discord

// The Discord channel: posts through an incoming webhook.
//
// The webhook address is the post's "webhook_url" metadata, or the adapter's
// own address when that is empty (the registered instance has none, so every
// post names its webhook). A post is at most 2000 code points, counted after
// the title is joined on as "**title**\n". The request is one POST of
// {"content": ...} to the address with wait=true in its query, so that the
// answer carries the new message's id. The address holds the webhook's
// secret token, so no error of this adapter shows more of it than the host.
// Rate limits (429) are reported, never waited out: the schedule queue
// retries. Plain http is accepted for a loopback host only (httpx).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/errors/result.h"
#include "platform/httpx/httpx.h"
#include "state/contentadapters/adapter.h"

namespace zv::contentadapters::discord {

inline constexpr int kMaxBodyLength = 2000;
inline constexpr const char* kWebhookURLKey = "webhook_url";

// Sends one request; the real one is httpx::Do with a 15-second limit.
using HTTPDoer = std::function<Result<httpx::Response>(const ctx::Context&, const httpx::Request&)>;

class Adapter : public contentadapters::Adapter {
 public:
  // An empty doer means httpx::Do.
  explicit Adapter(std::string webhook_url = {}, HTTPDoer client = {});

  contentadapters::Capabilities Capabilities() const override;
  Error Delete(const ctx::Context& ctx, const std::string& post_id) const override;
  std::string ID() const override { return "discord"; }
  Result<PublishResult> Publish(const ctx::Context& ctx, const Post& post) const override;
  Error Validate(const ctx::Context& ctx, const Post& post) const override;

 private:
  std::string WebhookFor(const Post& post) const;
  std::string webhookURL_;
  HTTPDoer client_;
};

// Registers the Discord adapter in DefaultRegistry once per process; later
// calls give the first call's outcome ("discord: init: ..." on failure).
Error RegisterDefault();

}  // namespace zv::contentadapters::discord

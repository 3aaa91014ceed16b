#include "gui/releasealerts/notifier.h"

namespace zv::releasealerts {

ZV_DEFINE_SENTINEL(ErrNotificationsUnsupported, "releasealerts: OS notifications are not supported on this build")

Notifier* LazyNotifier::Ensure() {
  std::call_once(once_, [this] {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return;
    }
    std::unique_ptr<Notifier> built = build_ ? build_() : nullptr;
    if (!built) return;
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) {
      // Closing came while it was built: keep nothing.
      (void)built->Close();
      return;
    }
    inner_ = std::move(built);
  });
  std::lock_guard<std::mutex> l(mu_);
  return closed_ ? nullptr : inner_.get();
}

Error LazyNotifier::Notify(const ctx::Context& ctx, const Notice& n) {
  Notifier* inner = Ensure();
  if (inner == nullptr) return ErrNotificationsUnsupported();
  return inner->Notify(ctx, n);
}

Error LazyNotifier::Close() {
  std::unique_ptr<Notifier> inner;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    inner = std::move(inner_);
  }
  if (!inner) return {};
  Error err = inner->Close();
  // A Notify that read the pointer before Close may still be in it; the
  // closed notifier answers unsupported and is freed with this object.
  std::lock_guard<std::mutex> l(mu_);
  closedInner_ = std::move(inner);
  return err;
}

}  // namespace zv::releasealerts

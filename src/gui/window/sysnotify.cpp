/*
 * Sends notices to the desktop's notification service over a private D-Bus connection and runs a
 * callback when the user clicks one. NewDesktopNotifier opens the connection, or falls back to the
 * unsupported notifier. Notify blocks for the service's reply and stores the returned id in ours_,
 * where OnAction, running on the notifier's own GLib loop thread, looks up the clicked id. mu_
 * guards ours_ and the handover of conn_ to Close, which turns later Notify calls into unsupported
 * errors before it stops the loop.
 */
#include "gui/window/sysnotify.h"

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "platform/env/env.h"

namespace zv::window {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kExpireMS = 15000;

class DBusNotifier : public releasealerts::Notifier {
 public:
  DBusNotifier(GDBusConnection* conn, std::function<void()> activate)
      : conn_(conn), activate_(std::move(activate)) {
    // Signals are dispatched on a main context of our own, on our thread,
    // so the GTK loop is not needed and not disturbed.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // GDBus delivers a signal to the context that was the thread's default at subscription time,
    // so the push must surround the subscribe call. Without it the clicks would go to the caller's
    // context.
    g_main_context_push_thread_default(context_);
    subscription_ = g_dbus_connection_signal_subscribe(conn_, kService, kService, "ActionInvoked", kPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, &DBusNotifier::OnAction, this,
                                                       nullptr);
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  ~DBusNotifier() override { (void)Close(); }

  Error Notify(const ctx::Context& ctx, const releasealerts::Notice& n) override {
    if (Error err = ctx.Err(); err) return err;
    GDBusConnection* conn;
    {
      std::lock_guard<std::mutex> l(mu_);
      conn = conn_;
      if (conn == nullptr) return releasealerts::ErrNotificationsUnsupported();
      // The extra reference keeps the connection alive through the blocking call, which runs
      // without mu_ while Close may drop the notifier's own reference.
      g_object_ref(conn);
    }
    int timeout_ms = 2000;
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - ctx::Clock::now()).count();
      // Keeps the timeout between 1 and 2000 ms: 500 ms left gives 500, and a deadline already
      // passed gives 1. A negative value must not get through, as GDBus takes -1 for its default
      // timeout.
      timeout_ms = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(left, timeout_ms)));
    }
    gchar* body = g_markup_escape_text(n.Body.c_str(), -1);
    const gchar* actions[] = {"default", "Open Zolvane", nullptr};
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The 0 is the id to replace, so each notice opens a new notification. The strings are copied
    // into args, which allows body to be freed next, and the call below consumes the floating
    // args.
    GVariant* args = g_variant_new("(susss^asa{sv}i)", "Zolvane", 0u, "", n.Title.c_str(), body, actions, &hints,
                                   kExpireMS);
    g_free(body);
    GError* gerr = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(conn, kService, kPath, kService, "Notify", args,
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
                                                  &gerr);
    g_object_unref(conn);
    if (reply == nullptr) {
      // These errors mean that nobody serves the interface, so they are reported as unsupported. A
      // timeout is not among them and stays an ordinary failure.
      bool absent = g_error_matches(gerr, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                    g_error_matches(gerr, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                    g_error_matches(gerr, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
      std::string text = gerr != nullptr ? gerr->message : "no reply";
      g_clear_error(&gerr);
      if (absent) return Errorf("{}: no notification service on the session bus", releasealerts::ErrNotificationsUnsupported());
      return Errorf("sysnotify: Notify failed: {}", text);
    }
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    std::lock_guard<std::mutex> l(mu_);
    ours_.insert(id);
    return {};
  }

  Error Close() override {
    GDBusConnection* conn;
    {
      // Whoever takes conn_ out does the teardown; a second Close, such as the destructor's, finds
      // null and returns.
      std::lock_guard<std::mutex> l(mu_);
      conn = conn_;
      conn_ = nullptr;
    }
    if (conn == nullptr) return {};
    g_dbus_connection_signal_unsubscribe(conn, subscription_);
    // Quit from inside the loop: a quit that came before the loop started
    // running would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    // The thread uses loop_ and context_ until it ends, so the join comes before they are
    // released. Close must therefore not be called from activate_, which runs on this very thread.
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_object_unref(conn);
    return {};
  }

 private:
  static void OnAction(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                       gpointer self_ptr) {
    auto* self = static_cast<DBusNotifier*>(self_ptr);
    guint32 id = 0;
    const gchar* key = nullptr;
    // The "&s" format borrows the string from params, so key is not freed.
    g_variant_get(params, "(u&s)", &id, &key);
    if (key == nullptr || std::string_view(key) != "default") return;
    {
      // Erasing tests and removes the id in one step, so a notification activates once at most.
      // The lock ends before activate_ runs, since Notify takes it too.
      std::lock_guard<std::mutex> l(self->mu_);
      // Another program's notification is not ours to act on.
      if (self->ours_.erase(id) == 0) return;
    }
    if (self->activate_) self->activate_();
  }

  std::mutex mu_;
  // An owned reference, null once Close has begun.
  GDBusConnection* conn_;
  std::function<void()> activate_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  guint subscription_ = 0;
  std::thread thread_;
  std::set<guint32> ours_;
};

}  // namespace

std::unique_ptr<releasealerts::Notifier> NewDesktopNotifier(std::function<void()> activate) {
  // Read the address afresh (no shared bus singleton), so a window started
  // without a session bus stays without one.
  std::string address = env::Get("DBUS_SESSION_BUS_ADDRESS");
  if (address.empty()) return std::make_unique<releasealerts::UnsupportedNotifier>();
  GError* gerr = nullptr;
  // The message bus flag makes GDBus send the Hello greeting that a bus expects before other
  // calls.
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &gerr);
  if (conn == nullptr) {
    g_clear_error(&gerr);
    return std::make_unique<releasealerts::UnsupportedNotifier>();
  }
  // The notifier takes over the reference to conn and releases it in Close.
  return std::make_unique<DBusNotifier>(conn, std::move(activate));
}

}  // namespace zv::window

// Runs under dbus-run-session (see tests/CMakeLists.txt): a private session
// bus, on which this test plays the notification service.
#include "gui/window/sysnotify.h"

#include "gui/api/releasealerts.h"
#include "secrets/secrets/audit.h"
#include "support/testenv.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace zv::window {
namespace {

ctx::Context Bg() { return ctx::Context::Background(); }

// The argument types here have to match the format string in OnCall, in the same order: app name,
// replaced id, icon, title, body, actions, hints and expiry. GDBus checks incoming calls against
// this description before it hands them on, so change both together.
constexpr const char* kXML =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "</interface></node>";

// The notification service: records every Notify call, answers ids from 7.
struct Recorder {
  struct Call {
    std::string app, title, body;
    std::vector<std::string> actions;
    int32_t expire = 0;
  };
  // Guards calls, owned and next, which the service thread writes and the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
  bool owned = false;
  guint32 next = 7;
  // A context of its own, so that the service runs on its thread independently of any loop the
  // notifier uses.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* conn = nullptr;
  std::thread thread;

  // Returns only once the bus has granted the name, so a notifier created afterwards finds the
  // service at once.
  void Start() {
    thread = std::thread([this] {
      // GDBus delivers method calls and name callbacks to the context that is the thread's default
      // when they are registered. Without this push they would go to the global context instead of
      // the loop below, and Start would wait for owned.
      g_main_context_push_thread_default(context);
      GError* err = nullptr;
      // A connection of its own, closed at Stop, so the name goes with it.
      conn = g_dbus_connection_new_for_address_sync(
          std::getenv("DBUS_SESSION_BUS_ADDRESS"),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
      ASSERT_NE(conn, nullptr) << (err ? err->message : "");
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXML, nullptr);
      static const GDBusInterfaceVTable vtable = {&Recorder::OnCall, nullptr, nullptr, {}};
      // Registered before the name is claimed, so a client that sees the name also finds the
      // object behind it.
      g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_bus_own_name_on_connection(
          conn, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, gpointer self) {
            auto* r = static_cast<Recorder*>(self);
            std::lock_guard<std::mutex> l(r->mu);
            r->owned = true;
            r->cv.notify_all();
          },
          nullptr, this, nullptr);
      g_main_loop_run(loop);
      g_dbus_node_info_unref(info);
      g_main_context_pop_thread_default(context);
    });
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [this] { return owned; });
  }
  // Quits the loop from a source in its own context, so the quit runs between two handlers and not
  // in the middle of one. The thread is joined before the connection, loop and context it uses are
  // released.
  void Stop() {
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        +[](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop, nullptr);
    g_source_attach(quit, context);
    // The context holds its own reference after the attach, so this one can go.
    g_source_unref(quit);
    thread.join();
    // Closing drops the bus name. The test for a missing service depends on this, since it uses
    // the same bus.
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
  // Broadcasts the signal, as no destination is given. The flush sends it out before the call
  // returns.
  void Invoke(guint32 id, const char* key) {
    g_dbus_connection_emit_signal(conn, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, key), nullptr);
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
  }

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<Recorder*>(self_ptr);
    Call c;
    const gchar *app, *icon, *title, *body;
    guint32 replaces;
    GVariantIter* actions;
    GVariant* hints;
    // The & strings point into params and are copied while it is alive. The iterator and the hints
    // are handed over to this function and released below.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &title, &body, &actions, &hints, &c.expire);
    c.app = app;
    c.title = title;
    c.body = body;
    const gchar* a;
    while (g_variant_iter_next(actions, "&s", &a)) c.actions.emplace_back(a);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    guint32 id;
    {
      // The call is recorded before the reply is sent, so once a client's Notify has its answer
      // the entry is there, and the tests need no wait.
      std::lock_guard<std::mutex> l(self->mu);
      self->calls.push_back(std::move(c));
      id = self->next++;
    }
    (void)method;
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
  }
};

TEST(DesktopNotifier, OneNoticeIsOneNotifyCall) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  Recorder service;
  service.Start();
  std::mutex mu;
  std::condition_variable cv;
  int activated = 0;
  auto notifier = NewDesktopNotifier([&] {
    std::lock_guard<std::mutex> l(mu);
    ++activated;
    cv.notify_all();
  });
  Error err = notifier->Notify(Bg(), releasealerts::Notice{"Secret released", "GH was released to <b>claude</b> & co."});
  ASSERT_FALSE(err) << err.Message();
  {
    std::lock_guard<std::mutex> l(service.mu);
    ASSERT_EQ(service.calls.size(), 1u);
    const Recorder::Call& c = service.calls[0];
    EXPECT_EQ(c.app, "Zolvane");
    EXPECT_EQ(c.title, "Secret released");
    // The notification service may read the body as markup, so it arrives escaped and the label's
    // tags show as plain text.
    EXPECT_EQ(c.body, "GH was released to &lt;b&gt;claude&lt;/b&gt; &amp; co.");
    // Actions travel as pairs of key and label; "default" is the key a click on the notice itself
    // sends back.
    EXPECT_EQ(c.actions, (std::vector<std::string>{"default", "Open Zolvane"}));
    EXPECT_EQ(c.expire, 15000);
  }
  // Another program's notification, or another action, presents nothing;
  // a click on ours does.
  service.Invoke(99, "default");
  service.Invoke(7, "other");
  service.Invoke(7, "default");
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return activated > 0; }));
  }
  service.Invoke(7, "default");  // handled once
  EXPECT_FALSE(notifier->Close());
  // Read without the lock, which relies on Close having ended the callbacks.
  EXPECT_EQ(activated, 1);
  EXPECT_TRUE(errors::Is(notifier->Notify(Bg(), {"t", "b"}), releasealerts::ErrNotificationsUnsupported()));
  service.Stop();
}

TEST(DesktopNotifier, OneReleaseInTheLedgerRaisesOneNotifyCall) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  zv::testing::ScopedHome home;
  Recorder service;
  service.Start();
  auto notifier = NewDesktopNotifier(nullptr);
  // Real parts on both ends: the reader takes rows from the ledger under this home, and the
  // notifier calls the service on the bus. The long interval leaves all reading to the Poll calls
  // below.
  releasealerts::Watcher w(api::LedgerReleaseReader(home.zolvane_home()), notifier.get(), nullptr,
                           {releasealerts::WithPollInterval(std::chrono::hours(24))});
  w.Start(Bg());
  // Writes to the same home the reader was given, which is what links the two.
  auto sink = secrets::HomeAuditSink::New(home.zolvane_home()).value();
  secrets::AuditRecord rec;
  rec.Ref = "GITHUB_TOKEN";
  rec.Project = "/w/app";
  rec.Fingerprint = "sha256:" + std::string(64, 'a');
  rec.AgentLabel = "claude";
  rec.Decision = "allow";
  rec.Source = "adapter";
  ASSERT_FALSE(sink.Record(Bg(), rec));
  rec.Decision = "deny";  // refusals are not releases
  ASSERT_FALSE(sink.Record(Bg(), rec));
  w.Poll(Bg());
  // The row is still inside the look-back of the second read, so a single call also shows that it
  // is not raised twice.
  w.Poll(Bg());
  w.Stop();
  {
    std::lock_guard<std::mutex> l(service.mu);
    ASSERT_EQ(service.calls.size(), 1u);
    EXPECT_EQ(service.calls[0].body, "GITHUB_TOKEN was released to claude. Project: /w/app.");
  }
  EXPECT_FALSE(notifier->Close());
  service.Stop();
}

TEST(DesktopNotifier, NoServiceOrNoBusIsUnsupported) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  auto none = NewDesktopNotifier(nullptr);  // nobody owns the name on this bus
  Error err = none->Notify(Bg(), {"t", "b"});
  EXPECT_TRUE(errors::Is(err, releasealerts::ErrNotificationsUnsupported())) << err.Message();
  EXPECT_FALSE(none->Close());

  // Copied, because the pointer from getenv may not survive the unsetenv.
  std::string saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Only the construction runs without an address. The variable is back before Notify and for any
  // test that follows.
  auto no_bus = NewDesktopNotifier(nullptr);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  EXPECT_TRUE(errors::Is(no_bus->Notify(Bg(), {"t", "b"}), releasealerts::ErrNotificationsUnsupported()));
}

}  // namespace
}  // namespace zv::window

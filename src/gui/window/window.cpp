/*
 * Opens a GTK window around one WebKitGTK view, serves its page from embedded assets and links the
 * page's script to bound C++ methods. A page call goes from the injected stub through the `zvcall`
 * message handler to a worker thread, which runs the dispatcher and queues the reply back to the
 * GTK thread as an idle callback. Emitted events, notification clicks and folder dialogs reach the
 * GTK thread by the same idle route. Run owns the per-window state on its stack and tears it down
 * in a fixed order: loop ended, contexts cancelled, threads joined, queued callbacks drained, view
 * cleared.
 */
#include "gui/window/window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/json/json.h"
#include "gui/api/dispatch.h"
#include "gui/api/folderpick.h"
#include "gui/api/origin.h"
#include "gui/releasealerts/notifier.h"
#include "gui/window/assets.h"
#include "gui/window/drive.h"
#include "gui/window/sysnotify.h"
#include "platform/env/env.h"

namespace zv::window {
namespace {

// What the GTK callbacks share with the worker threads and the emitter.
// Worker threads and emits may outlive the view; `view` is cleared under
// `mu` when the window goes, and late replies and events are dropped.
struct SharedView {
  std::mutex Mu;
  WebKitWebView* View = nullptr;
};

// State of one Run call. It lives on Run's stack while signal handlers and workers hold raw
// pointers to it, so the workers must be joined before Run returns. The self-test fields and
// Closing have no lock because only the GTK thread touches them.
struct Window {
  const api::WindowRun* Run = nullptr;
  std::unique_ptr<api::Dispatcher> Dispatcher;
  // Held by shared_ptr because idle callbacks and the emitter keep copies that can outlast this
  // struct.
  std::shared_ptr<SharedView> Shared = std::make_shared<SharedView>();
  GtkWidget* GtkWindow = nullptr;
  WebKitWebView* View = nullptr;
  std::mutex WorkersMu;
  // One thread per accepted page call. A finished thread stays in the list until Run joins it at
  // shutdown.
  std::list<std::thread> Workers;
  bool SelfTest = false;
  int SelfTestStage = 0;  // 0 waiting for load, 1 calls running, 2 navigating, 3 done
  // What the bridge calls gave: JSON text from the page's script, or a quoted error message.
  std::string SelfTestCalls;
  std::string RefusedURI;
  // Set on the GTK thread once the main loop has ended: the page's calls
  // from then on are refused, so no worker starts after the last join.
  bool Closing = false;
};

// Runs fn on the GTK thread.
template <typename F>
void OnMainThread(F fn) {
  // g_idle_add carries a single pointer, so the callable moves to the heap and the callback
  // deletes it after its one run. Callers on other threads get control back at once; whatever fn
  // captures must still be valid when the loop reaches it.
  auto* heap = new F(std::move(fn));
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* f = static_cast<F*>(p);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
      },
      heap);
}

// Whether the window's loop was asked to end. A signal, the launch's end,
// the window's close, the page and the self-test may each ask, some of
// them after the loop is gone (the idle calls run while the shutdown
// drains events, the destroy handler runs with the window's teardown): the
// loop is quit once, and only while it runs.
std::atomic<bool> g_quit_asked{false};

// The exchange lets the first request through and turns later ones into no-ops. When no loop runs
// yet, the flag alone records the request, and Run tests it before entering gtk_main.
void QuitLoop() {
  if (g_quit_asked.exchange(true)) return;
  if (gtk_main_level() > 0) gtk_main_quit();
}

// For callers on other threads: the request is queued, so the loop ends some time after this
// returns.
void Quit() { OnMainThread([] { QuitLoop(); }); }

// Builds the script that gives the page `window.api`, `window.runtime` and `window.__zvEmit`.
// Names have the form Type.Method and split at the first dot: "HealthAPI.GetHealth" has its dot at
// index 9, becomes `window.api.HealthAPI.GetHealth`, and posts the name "api.HealthAPI.GetHealth"
// with its arguments as an array.
std::string StubScript(const std::vector<std::string>& names) {
  json::Array list;
  for (const std::string& n : names) list.emplace_back(n);
  // The names go in as a JSON array, so quoting is left to the encoder. In the script, each
  // listener runs in its own try block, so one that throws does not keep the event from the
  // others. A reply with an `error` member rejects the caller's Promise; otherwise the Promise
  // resolves to `result`.
  return "(function () {\n"
         "  var names = " + json::Compact(json::Value(std::move(list))) + ";\n"
         "  var listeners = {};\n"
         "  window.runtime = {\n"
         "    EventsOn: function (name, fn) {\n"
         "      (listeners[name] = listeners[name] || []).push(fn);\n"
         "      return function () {\n"
         "        listeners[name] = (listeners[name] || []).filter(function (f) { return f !== fn; });\n"
         "      };\n"
         "    }\n"
         "  };\n"
         "  window.__zvEmit = function (name, value) {\n"
         "    (listeners[name] || []).slice().forEach(function (f) { try { f(value); } catch (e) { console.error(e); } });\n"
         "  };\n"
         "  var api = {};\n"
         "  names.forEach(function (q) {\n"
         "    var dot = q.indexOf('.'), type = q.slice(0, dot), method = q.slice(dot + 1);\n"
         "    api[type] = api[type] || {};\n"
         "    api[type][method] = function () {\n"
         "      var msg = JSON.stringify({ name: 'api.' + q, args: Array.prototype.slice.call(arguments) });\n"
         "      return window.webkit.messageHandlers.zvcall.postMessage(msg).then(function (text) {\n"
         "        var r = JSON.parse(text);\n"
         "        if (Object.prototype.hasOwnProperty.call(r, 'error')) throw new Error(r.error);\n"
         "        return r.result;\n"
         "      });\n"
         "    };\n"
         "  });\n"
         "  window.api = api;\n"
         "})();\n";
}

// Answers a request on the embedded scheme. The URI has to pass the origin check before the path
// is looked up, and a null path counts as "/". A foreign URI and an unknown path end in the same
// not-found error.
void ServeAsset(WebKitURISchemeRequest* req, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  const char* path = webkit_uri_scheme_request_get_path(req);
  std::optional<Asset> asset;
  if (uri != nullptr && api::IsEmbeddedURI(uri)) asset = FindAsset(path != nullptr ? path : "/");
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such embedded file");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // The stream borrows the bytes: there is no copy, and the null destroy callback means nothing
  // frees them. WebKit may read after this function returns, so Body must refer to storage that
  // outlasts the request.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->Body.data(), static_cast<gssize>(asset->Body.size()), nullptr);
  webkit_uri_scheme_request_finish(req, stream, static_cast<gint64>(asset->Body.size()),
                                   std::string(asset->MimeType).c_str());
  // The request keeps its own reference to the stream, so the local one is dropped here.
  g_object_unref(stream);
}

// Prints the self-test line and ends the loop. Only stage 2 passes, so a navigation refused
// earlier is recorded without a report, and moving to stage 3 keeps a second refusal from printing
// again.
void FinishSelfTest(Window* w) {
  if (w->SelfTestStage != 2) return;
  w->SelfTestStage = 3;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->GtkWindow), &width, &height);
  json::Object o{{"title", std::string(gtk_window_get_title(GTK_WINDOW(w->GtkWindow)))},
                 {"width", width},
                 {"height", height},
                 {"refused", w->RefusedURI}};
  // Text that decodes is nested as JSON; text that does not is reported as a plain string, so the
  // output line stays valid JSON either way.
  auto calls = json::Decode(w->SelfTestCalls);
  o.Set("calls", calls.ok() ? *calls : json::Value(w->SelfTestCalls));
  std::fprintf(stderr, "ZV_GUI_SELFTEST=%s\n", json::Compact(json::Value(std::move(o))).c_str());
  std::fflush(stderr);
  QuitLoop();
}

// Keeps the view on the embedded origin. Returning TRUE tells WebKit the decision is made; FALSE
// leaves it to the default handling.
gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                      WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Response decisions leave here, before the cast below, which holds only for navigation and
  // new-window decisions.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  // A new window never opens here, even for the embedded origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && api::IsEmbeddedURI(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Ignoring the decision cancels the load, so the current page stays in place while the URI is
  // passed on.
  webkit_policy_decision_ignore(decision);
  (void)api::AllowNavigation(uri);
  if (w->Run->Log != nullptr) w->Run->Log->Info("navigation handed to the browser: " + uri);
  if (w->SelfTest) {
    // Recorded before the finish call, which copies it into the report.
    w->RefusedURI = uri;
    FinishSelfTest(w);
  }
  return TRUE;
}

// Receives one page call. It checks the caller, copies the message and starts a worker, so a slow
// method does not block the GTK thread. The reply object is answered later, from the idle
// callback.
gboolean OnCall(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Only the embedded page reaches the bound objects.
  const char* current = webkit_web_view_get_uri(w->View);
  // The view's current URI is what gets checked, not anything in the message. It is null until
  // something has been loaded, and that counts as a refusal, as does a message that is not a
  // string.
  if (w->Closing || current == nullptr || !api::IsEmbeddedURI(current) ||
      !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "api: refused");
    return TRUE;
  }
  char* raw = jsc_value_to_string(value);
  std::string message(raw);
  g_free(raw);
  // The context is borrowed from the value and the reply from the signal, and both are needed
  // after this handler returns. The references taken here are released in the idle callback.
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  std::lock_guard lock(w->WorkersMu);
  // The worker uses the raw window pointer, which holds because Run joins this list before its
  // Window goes out of scope.
  w->Workers.emplace_back([w, message = std::move(message), js, reply] {
    std::string answer = w->Dispatcher->Call(message);
    // Captures the shared view rather than the window, since this callback may run after the
    // window state is gone.
    OnMainThread([shared = w->Shared, answer = std::move(answer), js, reply] {
      {
        std::lock_guard l(shared->Mu);
        // Without a view the answer is dropped, but the two references below are still released.
        if (shared->View != nullptr) {
          JSCValue* v = jsc_value_new_string(js, answer.c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        }
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
  return TRUE;
}

// Stores the outcome of the bridge calls, then starts the navigation that must be refused. A
// script failure is not fatal: its message takes the place of the results and the test goes on.
void SelfTestCallsDone(GObject* source, GAsyncResult* result, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, &err);
  if (v == nullptr) {
    // Quoted so that FinishSelfTest can decode it as a JSON string.
    w->SelfTestCalls = json::Quote(err != nullptr ? err->message : "failed");
    if (err != nullptr) g_error_free(err);
  } else {
    char* s = jsc_value_to_string(v);
    w->SelfTestCalls = s;
    g_free(s);
    g_object_unref(v);
  }
  // Must come before the load: DecidePolicy reports through FinishSelfTest, which ignores any
  // other stage, and the window would then stay open.
  w->SelfTestStage = 2;
  // A page that leaves the embedded origin must be refused and handed over.
  webkit_web_view_load_uri(w->View, "https://example.com/zolvane-selftest");
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // The stage test lets only the first finished load start the calls.
  if (event != WEBKIT_LOAD_FINISHED || !w->SelfTest || w->SelfTestStage != 0) return;
  w->SelfTestStage = 1;
  static const char kCalls[] =
      "var h = await window.api.HealthAPI.GetHealth();"
      "var s = await window.api.SurfacesAPI.ListSurfaces();"
      "var k = (await window.api.KitsAPI.ListKits()).map(function (x) {"
      " return x.id + '@' + x.version + ':' + x.skillCount; });"
      "var unknown = '';"
      "try { await window.webkit.messageHandlers.zvcall.postMessage("
      "JSON.stringify({name: 'api.NopeAPI.X', args: []})).then(function (t) {"
      " unknown = JSON.parse(t).error; }); } catch (e) { unknown = String(e); }"
      "return JSON.stringify({health: h, surfaces: s.length, first: s[0].id, kits: k,"
      " unknown: unknown});";
  webkit_web_view_call_async_javascript_function(view, kCalls, -1, nullptr, nullptr, nullptr,
                                                 nullptr, SelfTestCallsDone, w);
}

// GLib calls this from the main loop and not in signal context, so GTK calls are allowed.
gboolean OnSignal(gpointer) {
  QuitLoop();
  // Keeps the source installed, so the ids Run removes at shutdown still exist.
  return G_SOURCE_CONTINUE;
}

// The open window, for dialogs that a bound method asks for.
std::mutex g_window_mu;
// Null while no window is open; PickFolder refuses on that. Guarded by g_window_mu because workers
// read it.
GtkWidget* g_window = nullptr;

void SetCurrentWindow(GtkWidget* w) {
  std::lock_guard l(g_window_mu);
  g_window = w;
}

// On the GTK thread.
Result<std::string> RunFolderDialog(const std::string& start_dir) {
  GtkWidget* parent;
  {
    std::lock_guard l(g_window_mu);
    parent = g_window;
  }
  // The trailing null ends the list of button labels and responses.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      api::kFolderPickerTitle, parent != nullptr ? GTK_WINDOW(parent) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL, "_Select",
      GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (!start_dir.empty()) gtk_file_chooser_set_current_folder(chooser, start_dir.c_str());
  // Stays empty when the user cancels, closes the dialog or picks something without a local file
  // name.
  std::string chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    char* name = gtk_file_chooser_get_filename(chooser);
    if (name != nullptr) {
      chosen = name;
      g_free(name);
    }
  }
  // gtk_dialog_run only hides or leaves the dialog; destroying it is up to the caller.
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace

// Queues the dialog on the GTK thread and waits for its answer. Calling this on the GTK thread
// would block the very loop that has to show the dialog.
Result<std::string> PickFolder(const ctx::Context& ctx, const std::string& start_dir) {
  {
    std::lock_guard l(g_window_mu);
    if (g_window == nullptr) return Error::New("projects: the desktop window is not open");
  }
  // Shared with the queued callback, which may still set the value after this function has given
  // up and returned.
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  std::future<Result<std::string>> done = answer->get_future();
  // start_dir is captured by copy, because the caller's string may be gone by the time the
  // callback runs.
  OnMainThread([answer, start_dir] { answer->set_value(RunFolderDialog(start_dir)); });
  // The dialog stays up as long as the user wants; only the window's end
  // gives up on it (the dialog then goes with the main loop).
  while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    // The wait wakes every 200 ms for this test. At shutdown Run joins the workers on the GTK
    // thread, so a worker still waiting there for a dialog would hold up the join.
    if (ctx.Done()) return Error::New("projects: the folder dialog was closed with the window");
  }
  return done.get();
}

// Works without a running main loop, since gtk_dialog_run brings its own.
void ShowErrorDialog(const std::string& title, const std::string& message) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  // The "%s" format keeps percent signs in the message from being read as conversions.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  (void)gtk_dialog_run(GTK_DIALOG(dialog));
  // No main loop follows to process the destruction, so the pending events are run here to take
  // the box off the screen.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

Error Run(const api::WindowRun& run) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return Error::New("desktop window: no display could be opened (is DISPLAY or "
                      "WAYLAND_DISPLAY set?)");
  }
  // Clears a request left by an earlier Run, which would otherwise make this one skip its loop.
  g_quit_asked.store(false);
  Window w;
  w.Run = &run;
  w.Dispatcher = std::make_unique<api::Dispatcher>(run.APIs->Bind(), run.Log);
  w.SelfTest = env::Get("ZOLVANE_GUI_SELFTEST") == "1";

  // An ephemeral context keeps website data in memory instead of on disk.
  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web, std::string(api::kEmbeddedScheme).c_str(),
                                         ServeAsset, nullptr, nullptr);
  // Marks the scheme as secure, so WebKit does not treat the embedded page as insecure content.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(web), std::string(api::kEmbeddedScheme).c_str());
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Matches every path of the embedded origin and nothing else, so other pages do not get the
  // stubs.
  const std::string origin = std::string(api::kEmbeddedOrigin) + "/*";
  const char* allow[] = {origin.c_str(), nullptr};
  // Injected at document start, so `window.api` exists before the page's own scripts run, and only
  // in the top frame.
  WebKitUserScript* stubs = webkit_user_script_new(
      StubScript(w.Dispatcher->MethodNames()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, stubs);
  webkit_user_script_unref(stubs);
  // Connected before the handler is registered, so no message can arrive without a receiver.
  g_signal_connect(content, "script-message-with-reply-received::zvcall", G_CALLBACK(OnCall), &w);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "zvcall",
                                                                         nullptr);

  // Both properties can be set only at construction, which is why the view is built through
  // g_object_new.
  w.View = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                        "user-content-manager", content, nullptr));
  g_signal_connect(w.View, "decide-policy", G_CALLBACK(DecidePolicy), &w);
  g_signal_connect(w.View, "load-changed", G_CALLBACK(OnLoadChanged), &w);
  {
    std::lock_guard l(w.Shared->Mu);
    w.Shared->View = w.View;
  }

  w.GtkWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w.GtkWindow), run.Options.Title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.GtkWindow), run.Options.Width, run.Options.Height);
  GdkGeometry hints{};
  hints.min_width = run.Options.MinWidth;
  hints.min_height = run.Options.MinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(w.GtkWindow), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The container takes over the view, so destroying the window destroys the view too.
  gtk_container_add(GTK_CONTAINER(w.GtkWindow), GTK_WIDGET(w.View));
  g_signal_connect(w.GtkWindow, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { QuitLoop(); }),
                   nullptr);

  // Start-up: the page's events now reach the page.
  ctx::Cancellable window_ctx = ctx::WithCancel(run.Root);
  std::shared_ptr<SharedView> shared = w.Shared;
  Error emitter_err = run.APIs->SetEmitter(
      window_ctx.ctx, [shared](const ctx::Context&, const std::string& name, const json::Value& v) {
        // The guard turns the script into a no-op on a page without the stubs. Name "sync" with
        // value 3 gives `window.__zvEmit && window.__zvEmit("sync", 3);`.
        std::string script = "window.__zvEmit && window.__zvEmit(" + json::Quote(name) + ", " +
                             json::Compact(v) + ");";
        OnMainThread([shared, script = std::move(script)] {
          std::lock_guard l(shared->Mu);
          if (shared->View == nullptr) return;
          webkit_web_view_evaluate_javascript(shared->View, script.c_str(), -1, nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
        });
      });
  if (!emitter_err.ok()) return emitter_err;
  // Gets Quit rather than QuitLoop, so a bound method can call it from its worker thread.
  run.APIs->SetQuit(Quit);
  run.APIs->StartReconciler(window_ctx.ctx);
  // From here on PickFolder accepts calls.
  SetCurrentWindow(w.GtkWindow);

  // Release alerts: the notifier connects on the first release; clicking a
  // notification brings the window forward.
  releasealerts::LazyNotifier notifier([shared] {
    return NewDesktopNotifier([shared] {
      // Window calls belong on the GTK thread, so the click handler only queues the work.
      OnMainThread([shared] {
        std::lock_guard l(shared->Mu);
        if (shared->View == nullptr) return;
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(shared->View));
        // gtk_widget_get_toplevel returns the topmost widget even when that is not a window, hence
        // the type test.
        if (GTK_IS_WINDOW(top)) gtk_window_present(GTK_WINDOW(top));
      });
    });
  });
  // The alerts get a plain pointer, so the notifier has to outlive them; shutdown cancels their
  // context before closing it.
  run.APIs->StartReleaseAlerts(window_ctx.ctx, &notifier, run.Log);

  guint sigint = g_unix_signal_add(SIGINT, OnSignal, nullptr);
  guint sigterm = g_unix_signal_add(SIGTERM, OnSignal, nullptr);
  // The launch's context ends (an interrupt the command layer caught): close.
  std::atomic<bool> closing{false};
  // Captures locals by reference, so it must be joined before Run returns. It looks at the
  // launch's context about every 100 ms.
  std::thread watch([&] {
    while (!closing.load()) {
      if (run.Root.Done()) {
        Quit();
        return;
      }
      (void)window_ctx.ctx.SleepFor(std::chrono::milliseconds(100));
    }
  });

  webkit_web_view_load_uri(w.View, (std::string(api::kEmbeddedOrigin) + "/").c_str());
  if (!w.SelfTest) (void)StartDrive(w.View, env::Get("ZOLVANE_GUI_DRIVE"), run.StartedAt);
  gtk_widget_show_all(w.GtkWindow);
  // Measures up to the point where the window is shown. The page loads asynchronously, so its
  // loading time is not included.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - run.StartedAt)
                .count();
  std::fprintf(stderr, "ZV_GUI_INIT_MS=%lld\n", static_cast<long long>(ms));
  std::fflush(stderr);

  // An interrupt that came before the loop started has already asked.
  if (!g_quit_asked.load()) gtk_main();
  // The event drain below can still deliver page calls. A worker started then would never be
  // joined, and destroying a joinable std::thread terminates the process.
  w.Closing = true;

  // Shutdown: streams end, then the view goes.
  SetCurrentWindow(nullptr);
  // Set before the cancel and the join, so the watch thread leaves its loop after the sleep it is
  // in.
  closing.store(true);
  window_ctx.cancel();
  watch.join();
  g_source_remove(sigint);
  g_source_remove(sigterm);
  // Runs before the workers are joined, with the window's context already cancelled.
  run.APIs->OnShutdown();
  (void)notifier.Close();
  {
    std::lock_guard l(w.WorkersMu);
    // A worker queues its reply as its last step, so once all are joined every reply is in the
    // idle queue for the drain below.
    for (std::thread& t : w.Workers) t.join();
  }
  // Replies queued by the workers run before the view is cleared.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  {
    // Callbacks that still hold the shared state find null from here on and drop their work.
    std::lock_guard l(w.Shared->Mu);
    w.Shared->View = nullptr;
  }
  if (GTK_IS_WIDGET(w.GtkWindow)) gtk_widget_destroy(w.GtkWindow);
  // These two references come from the constructors above; the view held its own.
  g_object_unref(content);
  g_object_unref(web);
  return {};
}

}  // namespace zv::window

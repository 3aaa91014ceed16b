/*
 * Runs a scripted list of steps against a web view and prints one JSON line of results at the end.
 * StartDrive queues an idle callback that loads the steps; RunNext starts the step at Next, that
 * step's asynchronous callback calls Done, and Done records the result and calls RunNext again.
 * Errors go to Finish, which prints, frees the Drive and quits the GTK loop. One callback is
 * outstanding at a time, all on the GTK thread, so the Drive needs no lock.
 */
#include "gui/window/drive.h"

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "base/json/json.h"
#include "gui/api/origin.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/file.h"

namespace zv::window {
namespace {

constexpr int kPollMs = 10;
constexpr int kWaitLimitMs = 30000;

struct Drive {
  WebKitWebView* View = nullptr;
  std::chrono::steady_clock::time_point Started;
  std::string File;
  json::Array Steps;
  size_t Next = 0;
  json::Array Results;
  int Waited = 0;
  gulong LoadHandler = 0;
};

void RunNext(Drive* d);

long long Elapsed(const Drive* d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               d->Started)
      .count();
}

// Results gathered before a failure are still printed beside the error. d is freed here, so
// callers return straight afterwards without touching it.
void Finish(Drive* d, const std::string& error) {
  json::Object o{{"steps", json::Value(std::move(d->Results))}};
  if (!error.empty()) o.Set("error", error);
  std::fprintf(stderr, "ZV_GUI_DRIVE=%s\n", json::Compact(json::Value(std::move(o))).c_str());
  std::fflush(stderr);
  delete d;
  gtk_main_quit();
}

// d may be gone when this returns, because RunNext reaches Finish after the last step. The ms
// figure counts from Started, so it grows from step to step and is not a step's own duration.
void Done(Drive* d, json::Object result) {
  result.Set("ms", Elapsed(d));
  d->Results.emplace_back(std::move(result));
  ++d->Next;
  d->Waited = 0;
  RunNext(d);
}

// Runs body as an async function; calls then(d, value-or-error).
using Then = void (*)(Drive*, JSCValue*, const std::string& error);
// Carries the Drive and its continuation through the C callback's single data pointer; the
// completion callback owns it and frees it.
struct Pending {
  Drive* D;
  Then Next;
};

void Evaluate(Drive* d, const std::string& body, Then then) {
  webkit_web_view_call_async_javascript_function(
      d->View, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &err);
        std::string message;
        if (v == nullptr) {
          message = err != nullptr ? err->message : "the script failed";
          if (err != nullptr) g_error_free(err);
        }
        // The continuation only borrows v, which is released right after it returns.
        p->Next(p->D, v, message);
        if (v != nullptr) g_object_unref(v);
      },
      new Pending{d, then});
}

// Serves both as the start of a wait step and as the continuation of each query. RunNext enters
// with a null value, which counts as a miss, so the first query comes 10 ms later. A script error
// is a miss too and is retried; its text appears only if the limit is reached.
void WaitPolled(Drive* d, JSCValue* v, const std::string& error) {
  const json::Value& step = d->Steps[d->Next];
  if (error.empty() && v != nullptr && jsc_value_to_boolean(v)) {
    return Done(d, json::Object{{"wait", step.GetString("wait")}});
  }
  d->Waited += kPollMs;
  // Waited adds up the delays alone: the 3001st miss brings it to 30010 and ends the run.
  if (d->Waited > kWaitLimitMs) {
    return Finish(d, "no element matched " + step.GetString("wait") +
                         (error.empty() ? "" : " (" + error + ")"));
  }
  g_timeout_add(kPollMs, [](gpointer p) -> gboolean {
    auto* dd = static_cast<Drive*>(p);
    // Quoting makes the selector a string literal, so one such as a[href="/kits"] cannot end the
    // string early.
    Evaluate(dd, "return document.querySelector(" + json::Quote(dd->Steps[dd->Next].GetString("wait")) +
                     ") !== null;",
             WaitPolled);
    return G_SOURCE_REMOVE;
  }, d);
}

void EvalDone(Drive* d, JSCValue* v, const std::string& error) {
  if (!error.empty()) return Finish(d, "eval: " + error);
  char* text = jsc_value_to_json(v, 0);
  json::Object o;
  // Missing or undecodable text is recorded as a default json::Value, and the step still succeeds.
  auto decoded = json::Decode(text != nullptr ? text : "null");
  o.Set("value", decoded.ok() ? *decoded : json::Value());
  g_free(text);
  Done(d, std::move(o));
}

cairo_status_t AppendPNG(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void ShotTaken(GObject* source, GAsyncResult* result, gpointer data) {
  auto* d = static_cast<Drive*>(data);
  GError* err = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (surface == nullptr) {
    std::string message = err != nullptr ? err->message : "no snapshot";
    if (err != nullptr) g_error_free(err);
    return Finish(d, "shot: " + message);
  }
  std::string png;
  cairo_status_t status = cairo_surface_write_to_png_stream(surface, AppendPNG, &png);
  // Released before the status is checked, so the failure return does not leak the surface.
  cairo_surface_destroy(surface);
  const std::string file = d->Steps[d->Next].GetString("shot");
  if (status != CAIRO_STATUS_SUCCESS) return Finish(d, "shot: the PNG could not be made");
  if (Error e = fsutil::WriteFileAtomic(file, png, 0644); !e.ok()) {
    return Finish(d, "shot: " + e.Message());
  }
  Done(d, json::Object{{"shot", file}, {"bytes", static_cast<int64_t>(png.size())}});
}

// Keys are tried in the order go, wait, eval, shot and the first non-empty one wins, so a step
// holding both go and shot only navigates.
void RunNext(Drive* d) {
  if (d->Next >= d->Steps.size()) return Finish(d, "");
  const json::Value& step = d->Steps[d->Next];
  if (!step.is_object()) return Finish(d, "a step is not an object");
  if (!step.GetString("go").empty()) {
    const std::string go = step.GetString("go");
    if (go[0] != '/') return Finish(d, "go: a page path starts with /");
    // The next step starts once the new page has loaded: a script run on
    // the page being left could wait forever.
    d->LoadHandler = g_signal_connect(
        d->View, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
          auto* dd = static_cast<Drive*>(p);
          if (event != WEBKIT_LOAD_FINISHED) return;
          // Disconnected before Done, because Done may start another go step that overwrites
          // LoadHandler, or may free dd altogether.
          g_signal_handler_disconnect(view, dd->LoadHandler);
          dd->LoadHandler = 0;
          Done(dd, json::Object{{"go", dd->Steps[dd->Next].GetString("go")}});
        }),
        d);
    // Requested after the handler is connected, so that the finished event cannot be missed and
    // LoadHandler already holds the id to disconnect.
    webkit_web_view_load_uri(d->View, (std::string(api::kEmbeddedOrigin) + go).c_str());
    return;
  }
  if (!step.GetString("wait").empty()) return WaitPolled(d, nullptr, "");
  if (!step.GetString("eval").empty()) return Evaluate(d, step.GetString("eval"), EvalDone);
  if (!step.GetString("shot").empty()) {
    webkit_web_view_get_snapshot(d->View, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, ShotTaken, d);
    return;
  }
  Finish(d, "a step names none of go, wait, eval and shot");
}

}  // namespace

bool StartDrive(WebKitWebView* view, const std::string& file,
                std::chrono::steady_clock::time_point started) {
  if (file.empty()) return false;
  // The steps begin inside the main loop, so even a run that ends at once
  // quits a loop that is running.
  auto* d = new Drive{.View = view, .Started = started, .File = file};
  g_idle_add([](gpointer p) -> gboolean {
    auto* dd = static_cast<Drive*>(p);
    Result<std::string> text = fsutil::ReadFile(dd->File);
    if (!text.ok()) {
      Finish(dd, "the steps could not be read: " + text.error().Message());
      return G_SOURCE_REMOVE;
    }
    Result<json::Value> steps = json::Decode(*text);
    if (!steps.ok() || !steps->is_array()) {
      Finish(dd, "the steps are not a JSON list");
      return G_SOURCE_REMOVE;
    }
    dd->Steps = steps->as_array();
    RunNext(dd);
    return G_SOURCE_REMOVE;
  }, d);
  return true;
}

}  // namespace zv::window

/*
 * Turns a program's raw output into events. The callback given to Start hands each chunk to its
 * stream's pump, which buffers it until a line or piece is complete. The returned thread calls
 * Wait, which runs that callback, then flushes both pumps, sends "done" and closes the sink. The
 * pumps are therefore used by that thread alone and need no lock.
 */
#include "platform/procx/linestream.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace zv::procx {

namespace {

// Cuts one stream's output into line events and sends them while the
// context lasts. Used on the thread that waits for the program only.
class LinePump {
 public:
  LinePump(std::string name, const LineStreamSpec& spec, std::shared_ptr<AgentEventSink> sink,
           ctx::Context ctx)
      : name_(std::move(name)),
        max_(spec.max_line),
        long_line_(spec.long_line),
        prefix_(spec.prefix),
        sink_(std::move(sink)),
        ctx_(std::move(ctx)) {}

  void Feed(std::string_view chunk) {
    // A stopped stream still accepts chunks and drops them, so its pipe keeps being emptied and
    // the program does not block on a full one.
    if (stopped_) return;
    pending_.append(chunk);
    if (long_line_ == LongLine::kPieces)
      FeedPieces();
    else
      FeedLines();
  }

  // The last line, which ended without a newline.
  void Finish() {
    if (!stopped_ && !pending_.empty()) {
      if (long_line_ == LongLine::kPieces)
        Send(std::move(pending_));
      else
        SendLine(pending_);
    }
    pending_.clear();
  }

 private:
  void FeedPieces() {
    size_t start = 0;
    while (!stopped_) {
      size_t nl = pending_.find('\n', start);
      size_t end;
      if (nl != std::string::npos && nl + 1 - start <= max_) {
        end = nl + 1;
      } else if (pending_.size() - start >= max_) {
        // No newline fits within the limit, so a full piece is cut. With a limit of 4, "abcdef\n"
        // becomes "abcd" and "ef\n".
        end = start + max_;
      } else {
        break;
      }
      Send(pending_.substr(start, end - start));
      start = end;
    }
    pending_.erase(0, start);
  }

  void FeedLines() {
    size_t start = 0;
    for (size_t nl; !stopped_ && (nl = pending_.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      if (nl - start > max_) {
        Overlong();
        return;
      }
      SendLine(std::string_view(pending_).substr(start, nl - start));
    }
    pending_.erase(0, start);
    // An unfinished line already over the limit ends the stream now, which keeps the buffer from
    // growing while no newline comes.
    if (!stopped_ && pending_.size() > max_) Overlong();
  }

  void SendLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Send(std::string(line) + "\n");
  }

  void Overlong() {
    pending_.clear();
    Send(AgentEvent{"stderr", "stderr",
                    fmt::format("{}: {} line exceeded {} bytes, truncated\n", prefix_, name_, max_),
                    0});
    // Set only after the notice, because Send drops everything once the stream has stopped.
    stopped_ = true;
  }

  void Send(std::string data) { Send(AgentEvent{name_, name_, std::move(data), 0}); }

  void Send(AgentEvent e) {
    if (stopped_ || ctx_.Done()) {
      stopped_ = true;
      return;
    }
    if (!sink_->Send(std::move(e), ctx_)) stopped_ = true;
  }

  std::string name_;
  size_t max_;
  LongLine long_line_;
  std::string prefix_;
  std::shared_ptr<AgentEventSink> sink_;
  ctx::Context ctx_;
  std::string pending_;
  bool stopped_ = false;
};

}  // namespace

Result<std::thread> StreamLines(const ctx::Context& ctx, LineStreamSpec spec,
                                std::shared_ptr<AgentEventSink> sink) {
  auto out = std::make_shared<LinePump>("stdout", spec, sink, ctx);
  auto err = std::make_shared<LinePump>("stderr", spec, sink, ctx);
  spec.run.on_output = [out, err](OutputStream stream, std::string_view chunk) {
    (stream == OutputStream::Stdout ? out : err)->Feed(chunk);
  };
  // The callback must be set before this, as Start copies the spec into the child. On failure no
  // event is sent and the sink is not closed here.
  ZV_ASSIGN_OR_RETURN(Child child, Start(ctx, spec.run));
  return std::thread([child = std::move(child), out, err, sink = std::move(sink)]() mutable {
    RunOutput run = child.Wait();
    out->Finish();
    err->Finish();
    // The background context lets "done" go out even when the run's own context was cancelled.
    sink->Send(AgentEvent{"done", "", "", run.exit_code}, ctx::Context::Background());
    sink->Close();
  });
}

}  // namespace zv::procx

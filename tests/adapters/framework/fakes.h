// Small fake runtimes for the framework's tests.
#pragma once

#include <memory>
#include <string>

#include "adapters/framework/contracts.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/registry.h"

namespace zv::framework::testing {

// The virtual base lets a subclass that reaches AgentAdapter again through another virtual path
// still hold a single AgentAdapter.
class FakeRunner : public virtual AgentAdapter {
 public:
  explicit FakeRunner(std::string id) : id_(std::move(id)) {}
  ::zv::framework::Capabilities Capabilities() const override { return {}; }
  std::string ID() const override { return id_; }
  Result<InvokeResponse> Invoke(const ctx::Context&, const InvokeRequest&) override {
    return ErrInvokeNotSupported();
  }
  // Queues one "done" event and closes the sender before handing out the receiver, so no producer
  // is still at work when the caller starts to read. Invoke, by contrast, fails on every call.
  Result<EventReceiver> Stream(const ctx::Context&, const InvokeRequest&) override {
    auto [tx, rx] = NewEventQueue();
    tx.Send({"done", "", "", 0});
    tx.Close();
    return rx;
  }

 private:
  std::string id_;
};

class FakeBackedRunner : public FakeRunner, public BinaryBackedAdapter {
 public:
  FakeBackedRunner(std::string id, std::string binary)
      : FakeRunner(std::move(id)), binary_(std::move(binary)) {}
  std::string BinaryName() const override { return binary_; }

 private:
  std::string binary_;
};

class FakeResolverRunner : public FakeRunner, public BinaryResolverAdapter {
 public:
  // `resolved` may carry an error as well as a path; ResolveBinary returns it unchanged each time,
  // so a test picks success or failure up front.
  FakeResolverRunner(std::string id, std::string binary, Result<std::string> resolved)
      : FakeRunner(std::move(id)), binary_(std::move(binary)), resolved_(std::move(resolved)) {}
  std::string BinaryName() const override { return binary_; }
  Result<std::string> ResolveBinary() const override { return resolved_; }

 private:
  std::string binary_;
  Result<std::string> resolved_;
};

class FakeEmitter : public Emitter {
 public:
  explicit FakeEmitter(std::string target, int tag = 0) : target_(std::move(target)), tag_(tag) {}
  // Writes no files. FilesWritten carries the tag instead, so a test can tell from the report
  // which of several emitters ran.
  Result<EmitReport> Emit(const ctx::Context&, const EmitRequest&) override {
    EmitReport r;
    r.FilesWritten = tag_;
    return r;
  }
  Result<std::unique_ptr<PreparedEmission>> Prepare(const ctx::Context&,
                                                    const EmitRequest&) override {
    return Error::New("not prepared");
  }
  std::string Target() const override { return target_; }
  int tag() const { return tag_; }

 private:
  std::string target_;
  int tag_;
};

// Having the ExportOnlyEmitter interface and answering true are separate things: built with false,
// this emitter has the interface but declines, so callers must ask ExportOnly() and not stop at
// the type.
class FakeExportEmitter : public FakeEmitter, public ExportOnlyEmitter {
 public:
  FakeExportEmitter(std::string target, bool export_only)
      : FakeEmitter(std::move(target)), export_only_(export_only) {}
  bool ExportOnly() const override { return export_only_; }

 private:
  bool export_only_;
};

}  // namespace zv::framework::testing

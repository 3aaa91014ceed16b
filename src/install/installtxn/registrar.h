// Registering observed writes beside the writer.
//
// An adapter tells the install transaction about every file it wrote, right
// after writing it, and the transaction then checks that the file really is
// what the adapter says it wrote (its folder chain, its bytes) before it
// records the post-image. For a kit of many small files those checks cost
// about as much as the writes. The registrar takes the registrations of a
// run of writes and makes them on one helper thread, in the order they were
// told, while the adapter goes on writing.
//
// While a registrar is open, nothing but the registrar talks to the
// transaction: its owner calls Drain before anything else reaches the
// transaction, and only ObservedMutationPrepared, which changes nothing, may
// be asked meanwhile. The transaction enforces it: a call from another
// thread while writes wait to be registered stops the process with a message
// naming the call. A failed registration is returned by the next Add (or
// by Drain), once; the writes told after it are still registered when they
// pass their checks, so that a rollback covers them. When no helper thread
// can be started every registration is made at once by Add, as without a
// registrar.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/errors/error.h"

namespace zv::installtxn {

class EmitTransaction;

// Named fault point of the helper's early flush, hit right before it.
inline constexpr const char* kEarlyFlushFaultPoint = "installtxn.registrar.early-flush";

class ObservedWriteRegistrar {
 public:
  explicit ObservedWriteRegistrar(EmitTransaction* tx);
  // Drains.
  ~ObservedWriteRegistrar();
  ObservedWriteRegistrar(const ObservedWriteRegistrar&) = delete;
  ObservedWriteRegistrar& operator=(const ObservedWriteRegistrar&) = delete;

  // EmitTransaction::RegisterObservedWrite of the write (sha256, when not
  // empty, the digest the writer computed from data), made in order with
  // the others; returns a failure of an earlier one not returned yet.
  Error Add(std::string path, std::string data, uint32_t mode, std::string sha256 = {});
  // Waits until every write told has been registered; returns the first
  // failure not returned yet. The last few writes, fewer than the helper is
  // woken for, are registered by Drain itself on the caller's thread.
  Error Drain();
  // Whether a write of path is still to be registered: its file must not
  // be written again before that (the check compares the file with what
  // the first write left).
  bool Pending(const std::string& path) const;

 private:
  struct State;
  // Shared with the helper thread, which may outlive the registrar by the
  // end of an early flush (see the destructor).
  std::shared_ptr<State> state_;
};

}  // namespace zv::installtxn

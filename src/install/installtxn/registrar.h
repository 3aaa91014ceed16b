// Registering observed writes beside the writer.
//
// An adapter tells the install transaction about every file it wrote, and
// the transaction checks the file really is what the adapter says (its
// folder chain, its bytes) before recording the post-image. For a kit of
// many small files those checks cost about as much as the writes, so the
// registrar makes the registrations on one helper thread, in order, while
// the adapter goes on writing. While it is open nothing but the registrar
// talks to the transaction (its owner drains it first; the transaction stops
// the process on a call from another thread). A failed registration comes
// back from the next Add or from Drain, once. With no helper thread every
// registration is made at once by Add.
//
// Design: docs/design/install-transaction.md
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

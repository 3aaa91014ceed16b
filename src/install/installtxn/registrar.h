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
//
// Some helpers run beside the caller instead. parallel::Background runs work
// the caller would otherwise do itself when it first needs it, and is skipped
// when no thread starts: the Claude Code dry run's read-ahead, in which two
// helpers read and scrub the kit files of many skill folders ahead of the dry
// run, every other folder each (they and the dry run share the files out; a
// file a helper is reading is waited for, and one it could not read is read by
// the dry run, which meets the error itself).
// installtxn::ObservedWriteRegistrar makes the install transaction's
// registrations of an adapter's writes on one helper thread, in order, while
// the adapter writes on. While it is open nothing but the registrar talks to
// the transaction: the kit install's observers drain it before any other call
// (a path written again waits for its first registration), and only
// ObservedMutationPrepared, which changes nothing, is asked meanwhile. The
// transaction enforces the rule: while the registrar holds writes to register,
// a call from any other thread stops the process with a message naming the
// call. A failed registration comes back from the next write's registration or
// from the drain. The helper is woken for eight writes at a time; the few left
// when the writer drains are registered by the drain itself, on the writer's
// thread, since waking a sleeping helper on another processor and waiting for
// it costs more than registering them (they leave the queue first, so the
// helper never sees them). A write may bring the digest its writer computed
// from the bytes (a Codex install's skill files and hook scripts, each hashed
// once by its writer), which the post-image takes instead of hashing them
// again; the check against the file still compares the bytes. A post-image
// keeps that digest, not the bytes: what comes later (a rollback's check that
// a file is still what zv wrote, the hand-over of an install's post-images to
// a batch that checks them again before its commit) compares a file with it,
// as recovery after a crash always did, so an install does not hold every file
// it wrote until it ends. The install manifest likewise takes the digest an
// emission reports for a file it wrote (EmitReport::Written) while the file
// has the look it had right after the write, and reads any other file. The
// registrations of one wake-up of the helper are one pass: each folder above
// the anchors, and each folder between an anchor and its targets whose handle
// the anchor keeps, is looked at by name once in it, and every one of those
// looks is taken again at the pass's end, so a folder swapped during the pass
// fails it as a per-file look would. The written file itself is still looked
// at before and after it is opened, without following a link, at every
// registration.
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

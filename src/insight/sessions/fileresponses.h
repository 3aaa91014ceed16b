// The responses of one transcript, each key once in the order first seen:
// a file's part of the count-once merge, shared by the session summaries
// and the analytics projection. The keys are written side by side into
// the list's own text, and a key already held is found without an
// allocation, so a file costs a few allocations whatever its responses.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "insight/sessions/model.h"
#include "insight/sessions/sessions.h"

namespace zv::sessions {

class FileResponses {
 public:
  // kept and keys are the list being made (a summary's Responses and
  // ResponseKeys); both start empty.
  FileResponses(std::vector<CountedResponse>* kept, std::string* keys) : kept_(kept), keys_(keys) {}

  // As ResponseOnce::Fold: false for a line without both ids or for a
  // response first seen here (kept, with its usage), true for a repeat,
  // whose usage is then taken off the line.
  bool Fold(Message& m);

  // What was kept, as a ResponseOnce that had folded the same lines.
  ResponseOnce Once() const;

 private:
  void Grow();

  std::vector<CountedResponse>* kept_;
  std::string* keys_;
  std::vector<uint32_t> id_sizes_;  // each kept key's message id length
  std::vector<uint32_t> slots_;     // index + 1 into kept_, 0 when free
};

// The hash of r's key (r of the list whose keys are `keys`): the one its
// reader took, or taken now for a list made by hand.
uint64_t HashOf(const CountedResponse& r, std::string_view keys);

// Which files of one listing hold a response key that another of its
// files holds too, found while the files are read: the count-once merge
// then reads only those files (resumed sessions, mostly few), where
// merging every key of every file would be a pass of its own after the
// reading. Each slot of one table, taken by compare-and-swap, holds the
// upper bits of a key's hash and the number of the file that put it
// there first; a file that finds its key's bits under another number
// notes that file. Keys whose bits agree but that differ only bring their
// files into the merge, which compares whole keys.
class ListingKeys {
 public:
  // Room for the keys of `bytes` of transcripts in `files` files. A table
  // that runs full (far more responses to the byte than agents write)
  // gives every file to the merge.
  ListingKeys(uint64_t bytes, size_t files);
  ~ListingKeys();
  ListingKeys(const ListingKeys&) = delete;
  ListingKeys& operator=(const ListingKeys&) = delete;

  // Puts in the keys of file number `file`: from any thread, once a file.
  void Note(size_t file, const BuiltSummary& b);

  // Once every file is noted: whether each file's keys are held by no
  // other file.
  std::vector<bool> Alone() const;

 private:
  uint64_t* slots_ = nullptr;
  size_t mask_ = 0;
  std::atomic<bool> full_{false};
  std::vector<std::vector<uint32_t>> others_;  // by file: the files it shares a key with
};

}  // namespace zv::sessions

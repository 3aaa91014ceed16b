// The responses of one transcript, each key once in the order first seen:
// a file's part of the count-once merge, shared by the session summaries
// and the analytics projection. The keys are written side by side into
// the list's own text, and a key already held is found without an
// allocation, so a file costs a few allocations whatever its responses.
#pragma once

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
  void grow();

  std::vector<CountedResponse>* kept_;
  std::string* keys_;
  std::vector<uint32_t> id_sizes_;  // each kept key's message id length
  std::vector<uint32_t> slots_;     // index + 1 into kept_, 0 when free
};

}  // namespace zv::sessions

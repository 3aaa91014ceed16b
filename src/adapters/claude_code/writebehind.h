// New files written behind the emission that decided them.
//
// A native install of a kit with many skill folders spends most of its
// write time in the file system: making each folder, then creating, filling
// and renaming each file in it. The write policy decides every one of those
// writes itself, in order, and hands the physical work for a folder it is
// making (and the new files inside it) to a few helper threads ("lanes"),
// which do it while the policy goes on deciding. A folder and everything
// written into it go to one lane, in order, so a file is only ever written
// into a folder already made. The lanes only touch the file system; every
// record of the results is made by the policy's thread when it takes the
// finished jobs, in the order they were handed over.
//
// Design: docs/design/emitters.md
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"

namespace zv::claude_code {

class WriteBehind {
 public:
  struct Job {
    // Folders to make, the outermost first, each inside the one before it
    // (the first inside a folder already checked); no file then.
    std::vector<std::string> folders;
    std::string cause;  // the destination the folders are made for, for messages
    std::string root;   // the root the folders lie below, for the caller's records
    // The identity the folder holding the first one had when it was
    // checked; without it, that folder is one an earlier job of the lane
    // made.
    bool hasParent = false;
    uint64_t parentDev = 0;
    uint64_t parentIno = 0;
    // A file to write into a folder a job of the same lane made, when no
    // folders are given: clean path, bytes, permission bits.
    std::string path;
    std::string data;
    uint32_t mode = 0;
    std::string hash;  // the SHA-256 of data, for the caller's records
  };
  struct Made {
    std::string folder;
    uint64_t dev = 0;
    uint64_t ino = 0;
  };
  struct Done {
    Job job;
    // The failure of the job, worded as the same step done in line would
    // word it; the job's later steps were not done.
    Error err;
    std::vector<Made> made;  // the folders made, with the identity found right after
    bool looked = false;     // st holds a look at the written file (not following links)
    struct stat st {};
    int lookErrno = 0;  // why the look failed, when it did
  };

  // Starts up to `lanes` helper threads; null when none can be started.
  static std::unique_ptr<WriteBehind> Start(size_t lanes);
  // Waits for every job handed over, then ends the lanes.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  size_t Lanes() const;
  // Hands a job to a lane (taken modulo the number of lanes).
  void Submit(size_t lane, Job job);
  enum class Wait {
    kNo,     // only what has finished already
    kFront,  // first until the earliest job not taken yet has finished
  };
  // The finished jobs at the front of the order they were handed over in,
  // taken out, after the wait asked for (none when nothing is left).
  std::vector<Done> Take(Wait wait);
  // Whether every job handed over has been taken.
  bool Empty() const;

 private:
  WriteBehind();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zv::claude_code

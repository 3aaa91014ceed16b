/*
 * Runs file writes and folder creation on background threads and hands the results back in the
 * order of submission. Submit gives a job a numbered slot and queues it on one lane; the lane's
 * thread executes it unlocked and stores the result in the slot; Take drains finished slots from
 * the front. One mutex guards queues, slots and counters. A lane writes only into folders it made
 * itself, so a folder job must go to the same lane as its files, ahead of them.
 */
#include "adapters/claude_code/writebehind.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "adapters/claude_code/policy.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"

namespace zv::claude_code {

namespace {

std::string Q(std::string_view s) { return strutil::Quote(s); }

struct Identity {
  uint64_t dev = 0;
  uint64_t ino = 0;
};

}  // namespace

struct WriteBehind::State {
  struct Lane {
    std::deque<size_t> queue;  // sequence numbers, in the order handed over
    std::condition_variable work;
    // Set and read under mu, so that Submit can skip the notify for a busy lane, which looks at
    // its queue again before it waits.
    bool asleep = false;
    std::thread thread;
    // The folders this lane made, with the identity each had when made: a
    // write into one first finds that very folder at its path again.
    std::map<std::string, Identity> made;
  };
  struct Slot {
    Done done;
    bool finished = false;
  };

  std::mutex mu;
  // The earliest job not taken, or the last unfinished one, finished while
  // the taker waits.
  std::condition_variable finished;
  bool taker_waits = false;
  size_t unfinished = 0;
  bool stop = false;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::deque<Slot> slots;  // from sequence number `base` on
  // Job seq lives at slots[seq - base]: with base 3 and two slots held, the next job gets number 5
  // and, once 3 is taken, is found at index 1.
  size_t base = 0;

  void Run(Lane& lane) {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      lane.asleep = true;
      lane.work.wait(lock, [&] { return stop || !lane.queue.empty(); });
      lane.asleep = false;
      if (lane.queue.empty()) return;
      const size_t seq = lane.queue.front();
      lane.queue.pop_front();
      Done d;
      // The job leaves its slot so that the file work runs without the lock. The slot stays, since
      // Take stops at an unfinished one, but its index may shift as base advances, hence the
      // second lookup below.
      d.job = std::move(slots[seq - base].done.job);
      lock.unlock();
      Execute(lane, d);
      lock.lock();
      Slot& s = slots[seq - base];
      s.done = std::move(d);
      s.finished = true;
      --unfinished;
      if (taker_waits && (unfinished == 0 || seq == base)) finished.notify_all();
    }
  }

  // A job with folders makes those and nothing else; any other job writes one file. lane.made
  // needs no lock, since only the lane's own thread uses it.
  static void Execute(Lane& lane, Done& d) {
    Job& j = d.job;
    if (!j.folders.empty()) {
      MakeFolders(lane, d);
      return;
    }
    const std::string dir = pathx::Dir(j.path);
    auto it = lane.made.find(dir);
    if (it == lane.made.end()) {
      d.err = Errorf("claude-code emitter: write {}: {}: folder {} was not made", Q(j.path),
                     ErrDestinationOutsideRoot(), Q(dir));
      return;
    }
    // The folder is looked at again right before the write: a link planted
    // at its path since it was made would lead the write elsewhere.
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        static_cast<uint64_t>(st.st_dev) != it->second.dev ||
        static_cast<uint64_t>(st.st_ino) != it->second.ino) {
      d.err = Errorf("claude-code emitter: write {}: {}: folder {} changed during the install",
                     Q(j.path), ErrDestinationOutsideRoot(), Q(dir));
      return;
    }
    if (Error e = fsutil::WriteFileAtomicNoFollow(j.path, j.data, j.mode)) {
      d.err = Errorf("claude-code emitter: write {}: {}", Q(j.path), e);
      return;
    }
    // A failed look after the write does not fail the job; its errno is passed on with the result.
    d.looked = ::lstat(j.path.c_str(), &d.st) == 0;
    if (!d.looked) d.lookErrno = errno;
  }

  // Folders are listed outermost first, each directly inside the one before: for /h/a and /h/a/b,
  // the second needs /h/a to still have the identity just recorded. After a failure, d.made still
  // lists the folders made so far.
  static void MakeFolders(Lane& lane, Done& d) {
    Job& j = d.job;
    for (size_t i = 0; i < j.folders.size(); ++i) {
      const std::string& folder = j.folders[i];
      // The folder it goes into is still the one checked, or made just now.
      Identity above;
      bool known = false;
      if (i > 0) {
        above = Identity{d.made.back().dev, d.made.back().ino};
        known = true;
      } else if (j.hasParent) {
        above = Identity{j.parentDev, j.parentIno};
        known = true;
      } else if (auto it = lane.made.find(pathx::Dir(folder)); it != lane.made.end()) {
        above = it->second;
        known = true;
      }
      struct stat st;
      const std::string parent = pathx::Dir(folder);
      if (!known || ::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
          static_cast<uint64_t>(st.st_dev) != above.dev ||
          static_cast<uint64_t>(st.st_ino) != above.ino) {
        d.err = Errorf("claude-code emitter: mkdir for {}: {}: folder {} changed during the install",
                       Q(j.cause), ErrDestinationOutsideRoot(), Q(parent));
        return;
      }
      // The folder was found missing: one there now appeared since (the
      // files in it would be replaced unseen), and the making fails.
      if (::mkdir(folder.c_str(), 0750) != 0) {
        d.err = Errorf("claude-code emitter: mkdir for {}: {}", Q(j.cause),
                       fsutil::NewPathError("mkdir", folder, fsutil::Errno(errno)));
        return;
      }
      fsutil::NoteFreshDirectory(folder);
      if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        d.err = Errorf("claude-code emitter: mkdir for {}: {}: folder {} changed during the install",
                       Q(j.cause), ErrDestinationOutsideRoot(), Q(folder));
        return;
      }
      Identity id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
      lane.made[folder] = id;
      d.made.push_back(Made{folder, id.dev, id.ino});
    }
  }
};

WriteBehind::WriteBehind() : state_(std::make_unique<State>()) {}

// Goes on with fewer lanes when a thread cannot be started, and returns null when there is none at
// all, also for a request of zero.
std::unique_ptr<WriteBehind> WriteBehind::Start(size_t lanes) {
  std::unique_ptr<WriteBehind> wb(new WriteBehind());
  State& s = *wb->state_;
  for (size_t i = 0; i < lanes; ++i) {
    auto lane = std::make_unique<State::Lane>();
    try {
      lane->thread = std::thread([&s, l = lane.get()] { s.Run(*l); });
    } catch (const std::system_error&) {
      break;
    }
    s.lanes.push_back(std::move(lane));
  }
  if (s.lanes.empty()) return nullptr;
  return wb;
}

WriteBehind::~WriteBehind() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Set under the lock, so that a lane between testing its wait condition and falling asleep
    // cannot miss it.
    s.stop = true;
  }
  // Each lane finishes its queue before it sees the stop.
  for (auto& lane : s.lanes) lane->work.notify_all();
  for (auto& lane : s.lanes) lane->thread.join();
}

size_t WriteBehind::Lanes() const { return state_->lanes.size(); }

void WriteBehind::Submit(size_t lane, Job job) {
  State& s = *state_;
  // The modulo keeps lane numbers valid when fewer threads started than were asked for: lane 5 of
  // 4 runs on lane 1, and equal numbers still meet on one lane.
  State::Lane& l = *s.lanes[lane % s.lanes.size()];
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    const size_t seq = s.base + s.slots.size();
    s.slots.emplace_back();
    s.slots.back().done.job = std::move(job);
    l.queue.push_back(seq);
    ++s.unfinished;
    wake = l.asleep;
  }
  if (wake) l.work.notify_one();
}

// Returns the finished run at the front: with 4 and 6 finished and 5 still running, only 4 comes
// out. Unless wait is kNo, it first blocks until the oldest job has finished; with no jobs it
// returns an empty list at once.
std::vector<WriteBehind::Done> WriteBehind::Take(Wait wait) {
  State& s = *state_;
  std::vector<Done> out;
  std::unique_lock<std::mutex> lock(s.mu);
  if (wait != Wait::kNo) {
    s.taker_waits = true;
    s.finished.wait(
        lock, [&] { return s.unfinished == 0 || (!s.slots.empty() && s.slots.front().finished); });
    s.taker_waits = false;
  }
  while (!s.slots.empty() && s.slots.front().finished) {
    out.push_back(std::move(s.slots.front().done));
    s.slots.pop_front();
    ++s.base;
  }
  return out;
}

// Finished jobs that have not been taken still hold slots and keep this false.
bool WriteBehind::Empty() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->slots.empty();
}

}  // namespace zv::claude_code

// Makes the calling process unable to start threads, for code that must
// carry on alone when no thread can be had (a thread or pid limit, a
// container that allows no more tasks). Meant for a death-test child: the
// refusal cannot be lifted again and holds for the rest of the process.
#pragma once

namespace zv::testing {

// From now on std::thread's constructor fails with EAGAIN as it does under
// a thread limit; fork still works. False when the refusal could not be
// installed.
bool RefuseNewThreads();

}  // namespace zv::testing

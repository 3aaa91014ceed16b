// The throw-away folders earlier releases staged an install in, which a run
// killed meanwhile left behind. No install stages anything now (a writer
// declares its paths from the plan instead), so all that is left is the
// sweep: the next taker of the kit lifecycle lock removes what such a run
// left.
//
// They lived in one private folder of this user inside the temporary
// folder ($TMPDIR, else /tmp), "zv-staging-<uid>", made 0700; each held a
// lock file its process kept locked while it used the folder, and its name
// carried the maker's process id. The sweep looks at that folder alone,
// and only when it is still this user's private folder: nothing else in
// the temporary folder, which every program shares, is ever looked at.
#pragma once

namespace zv::installtxn {

// Removes the staging folders of processes that are gone. Does nothing
// when there is no staging root, or it is not this user's private folder.
void SweepDeadStagingDirs();

// The name of the lock file inside a staging folder.
inline constexpr const char* kStagingLockName = ".zv-staging.lock";

}  // namespace zv::installtxn

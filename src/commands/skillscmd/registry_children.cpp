// The registry-backed children of the skills group each live in a file of
// their own: the install and remove wrappers and the locked sync in
// mutate_cmds.cpp, resolve, inspect and read in resolve_cmd.cpp, publish in
// publish_cmd.cpp, visibility, unpublish and restore in visibility_cmd.cpp,
// link and unlink in link_cmd.cpp.
#include "commands/skillscmd/children.h"

// Whether a recorded process id still names one of this program's servers,
// so that a stop command never signals a process that merely reused the id
// of a server that has gone: its executable must be this executable and
// its command line must hold the start command's words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zv::dashboardserver {

// The process runs this executable and its words hold group (e.g. "config")
// followed later by one of starts (any word counts when starts is empty).
bool IsOwnServerProcess(int64_t pid, const std::string& group, const std::vector<std::string>& starts,
                        const std::vector<std::string>& not_after = {});

// The words of a process's command line (empty when unreadable).
std::vector<std::string> ProcessWords(int64_t pid);

}  // namespace zv::dashboardserver

// Shell completion: the scripts of the `completion` command and the hidden
// request command the scripts call back.
//
// Protocol: the shell runs `<prog> __complete <words...> <partial word>`;
// the program prints one candidate per line ("candidate\tdescription"; no
// description with __completeNoDesc), then a line ":<directive>", where the
// directive is a sum of kDirective* bits.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zv::cmdtree {

class Command;

inline constexpr const char* kCompleteRequestCmd = "__complete";
inline constexpr const char* kCompleteNoDescRequestCmd = "__completeNoDesc";

inline constexpr int kDirectiveDefault = 0;     // candidates, then files
inline constexpr int kDirectiveError = 1;       // nothing to offer
inline constexpr int kDirectiveNoSpace = 2;     // no space after the candidate
inline constexpr int kDirectiveNoFileComp = 4;  // never fall back to file names

// The script for "bash", "zsh", "fish" or "powershell" (empty for others).
std::string CompletionScript(const std::string& shell, const std::string& program,
                             bool descriptions);

// The candidates for the words of a command line below `root`: the last
// word is the one being completed. Returns the lines as printed, directive
// line included.
std::string CompletionCandidates(Command& root, const std::vector<std::string>& words,
                                 bool descriptions);

// The hidden `__complete` command (alias `__completeNoDesc`).
std::unique_ptr<Command> NewCompleteRequestCmd();

}  // namespace zv::cmdtree

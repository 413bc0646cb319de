// git push, pull, fetch and stash, shortened. The remote commands keep the lines that say what
// moved (the remote's address, the reference updates, the merge result) and drop progress, counts
// and advice; any error line returns the whole output. The stash treatment follows the action named
// on the command line.
#pragma once

#include <string>
#include <string_view>

namespace qor::compress::git {

// "Everything up-to-date" alone, or the "To " line and the reference updates, at most 50 and a
// count.
std::string compress_push(std::string_view output);
// "Already up to date." alone, or "Updating", "Fast-forward", "Merge made by" and the diffstat
// summary; the per-file diffstat lines go.
std::string compress_pull(std::string_view output);
// "git fetch: ok" for silence, or the "From " lines and the reference updates.
std::string compress_fetch(std::string_view output);
// pop and apply: the status git prints, at most 20 lines; list: whole; push, save or no action:
// the "Saved working directory" line; other actions: escapes removed, repeats collapsed.
std::string compress_stash(std::string_view command, std::string_view output);

// A line naming a reference that moved: it holds " -> " and, leading white space aside, begins
// with a flag ("!", "*", "+", "-", "=") or with a range of two hashes joined by two dots
// ("1a2b3c4..5d6e7f8"). Three dots without a flag do not make one.
bool is_ref_update_line(std::string_view line);

// The word after "stash" among the words after "git" that neither begin with "-" nor hold "=";
// empty when there is none.
std::string_view find_stash_action(std::string_view command);

}  // namespace qor::compress::git

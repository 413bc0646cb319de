// git's local commands, each output shortened to what the agent needs of it: status sections cut
// to ten entries, logs to twenty commits without repeated authors, add and commit to their few
// telling lines, branch lists collapsed and blames cut to fifty lines. Whatever a treatment does
// not recognise it keeps.
#pragma once

#include <string>
#include <string_view>

namespace qor::compress::git {

// Outputs up to 4096 bytes only lose trailing white space; longer ones keep at most ten entries
// per section ("... and N more" for the rest), with the section's hints before them.
std::string compress_status(std::string_view output);
// The first twenty commits, an "Author: " line left out where the same one was shown before, then
// "... N more commits".
std::string compress_log(std::string_view output);
// "git: ok" for silence, the whole output when git failed, else five lines and a count.
std::string compress_add(std::string_view output);
// The "nothing to commit" line, or git's "[branch hash] subject" line with the diffstat summary;
// anything else (a hook's refusal among it) is kept whole.
std::string compress_commit(std::string_view output);
std::string compress_branch(std::string_view output);
// Fifty lines, then "... N more blame lines".
std::string compress_blame(std::string_view output);

// Whether the line (leading white space aside) is the header git prints for a new commit: "[", the
// branch words, a blank, an abbreviated hash of 7 to 40 hex digits, "] ". A hook's own bracketed
// lines ("[INFO] ...", "[STARTED] ...") are not.
bool is_commit_header(std::string_view line);

}  // namespace qor::compress::git

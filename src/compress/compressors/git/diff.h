// git diff and git show, compacted: a small diff passes with only trailing white space gone; a
// large one keeps every file header and the first 31 lines of each hunk (the rest counted by added
// and removed lines), shows five files only once the diff has 21 hunks or more, and is finally cut
// to 16 KiB around its middle. For show, the commit header and message before the first file are
// always kept and never counted as a file.
#pragma once

#include <string>
#include <string_view>

namespace qor::compress::git {

// `show` is true for "git show": lines before the first "diff --git " then form no file section.
// One walk over the line feeds splits the output into sections and counts its hunks; only the
// emitted sections are then split into lines and copied, so a huge diff whose files are mostly
// left out costs little more than finding its line feeds.
std::string compress_diff(std::string_view output, bool show);

}  // namespace qor::compress::git

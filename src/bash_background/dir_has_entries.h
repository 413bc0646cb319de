// Whether a directory holds anything, for the moves of legacy storage into a harness's own
// directory. Touches only the file system; any thread.
#pragma once

#include <filesystem>

namespace qor::bash_background {

// True when the directory can be listed and the listing yields at least one entry (one that
// cannot be read counts); false when it is empty or cannot be listed.
bool dir_has_entries(const std::filesystem::path& dir);

}  // namespace qor::bash_background

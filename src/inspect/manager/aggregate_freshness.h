// Whether a Tier-2 report stored for the project's current contributions still describes the
// project's files: every stored file is still a candidate and still holds the bytes it was
// scanned with, and no candidate is missing from the stored set.
//
// The content of every stored file is hashed again, since a modification time alone can hide an
// edit made within its granularity. One answer per (path, stored stamp) serves every category of
// a call, so a file the three categories share is read once.
//
// Reads files only; a memo belongs to one call on one thread.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "inspect/manager/cache.h"

namespace qor::inspect::manager {

class FreshnessMemo {
 public:
  // True when the file at `path` still matches `stamp` (unchanged, or touched with equal bytes).
  bool matches(const std::filesystem::path& path, const parser::FileStamp& stamp);

 private:
  std::map<std::string, bool> answers_;  // keyed by path and stamp
};

// The candidates keyed by their text relative to `root` (the whole path for one outside it).
std::map<std::string, std::filesystem::path> candidate_file_map(const std::filesystem::path& root,
                                                                const std::vector<std::filesystem::path>& candidates);

// Fresh when every stored file is a candidate whose content still matches its stamp (checked only
// when there is a candidate at all) and every candidate is stored. No candidates: fresh. Stops at
// the first stale file.
bool aggregate_is_fresh(const std::filesystem::path& root, const std::vector<StoredStamp>& stored,
                        const std::map<std::string, std::filesystem::path>& candidates, FreshnessMemo& memo);

}  // namespace qor::inspect::manager

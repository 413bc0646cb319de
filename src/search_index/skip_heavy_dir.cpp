/*
 * Lets everything but directories through first, so the table of heavy names is consulted for
 * directories alone.
 */
#include "search_index/skip_heavy_dir.h"

#include "ignore/dir_names.h"

namespace qor::search_index {

bool skip_heavy_dir(const ignore::Entry& entry) {
  if (entry.type != ignore::FileType::Dir) return true;
  return !ignore::dir_names::contains(ignore::dir_names::kHeavy, entry.file_name());
}

}  // namespace qor::search_index

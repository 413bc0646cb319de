/*
 * Answers as soon as one real entry is seen, so a large directory is not listed to its end.
 */
#include "bash_background/dir_has_entries.h"

#include <dirent.h>

#include <cstring>

namespace qor::bash_background {

bool dir_has_entries(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    // A listing normally includes these two names even for an empty directory, so they must not
    // count.
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace qor::bash_background

#include "compress/trust_list.h"

#include <system_error>

#include "support/fs_atomic.h"

namespace qor::compress::trust_list {

tl::expected<fs_lock::FsLock, fs_lock::FsLockError> lock(const std::filesystem::path& storage_dir) {
  std::error_code ec;
  fs_atomic::create_private_dirs(storage_dir, ec);
  if (ec) return tl::unexpected(fs_lock::FsLockError::from_io(ec));
  return fs_lock::FsLock::acquire(lock_path(storage_dir), kLockTimeout);
}

}  // namespace qor::compress::trust_list

// Which files a checkpoint request names: the files a new checkpoint takes, the paths a restore
// writes back (each checked by the caller's rules, so a checkpoint never reaches outside them),
// and the list a checkpoint shows. Main thread, like the store.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "backup/store.h"
#include "checkpoint/store.h"
#include "support/error.h"
#include "support/paths.h"

namespace qor::checkpoint {

// The files a checkpoint of `given` takes, each checked; the session's tracked files when `given`
// is empty. The first refusal ends the call.
tl::expected<std::vector<std::filesystem::path>, error::QorError> files_to_take(
    std::vector<std::string> given, const backup::BackupStore& backups, std::string_view session_id,
    const paths::PathCheck& check);

// Every file of the checkpoint, checked, for its restore.
tl::expected<std::vector<std::filesystem::path>, error::QorError> files_to_restore(const Checkpoint& checkpoint,
                                                                                   const paths::PathCheck& check);

// The checkpoint's files as absolute, normalised paths (a relative one against the working
// directory), sorted component by component: /p/a/b before /p/a-b.
std::vector<std::filesystem::path> listed_paths(const Checkpoint& checkpoint);

}  // namespace qor::checkpoint

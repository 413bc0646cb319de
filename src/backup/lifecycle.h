// The backup store's part of `configure`: what it is told, in the order it must hear it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backup/store.h"
#include "db/state_db.h"

namespace qor::backup {

struct StoreSettings {
  std::string_view harness;  // "opencode" or "pi"
  std::string project_key;
  // Only a configured storage directory (re)opens the namespace; without one the store keeps
  // whatever namespace it had.
  std::optional<std::filesystem::path> storage_dir;
  std::uint32_t idle_hours = 24;
  db::StateDbHandle db;  // null when qor.db could not be opened
};

// Harness, project key, storage directory (opening the namespace), then the database.
void configure_store(BackupStore& store, StoreSettings settings);

}  // namespace qor::backup

/*
 * Hands one configure's settings to the store, database last; a null handle drops the database set
 * earlier instead of keeping it.
 */
#include "backup/lifecycle.h"

namespace qor::backup {

void configure_store(BackupStore& store, StoreSettings settings) {
  store.set_harness(settings.harness);
  store.set_project_key(std::move(settings.project_key));
  if (settings.storage_dir) store.set_storage_dir(std::move(*settings.storage_dir), settings.harness, settings.idle_hours);
  if (settings.db) {
    store.set_db(std::move(settings.db));
  } else {
    store.clear_db();
  }
}

}  // namespace qor::backup

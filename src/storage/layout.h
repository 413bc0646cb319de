// Where each store lives below the storage root: one function per path, so the name of every
// directory and file the stores share is decided here once and every reader and writer forms it
// the same way. The stores keep the names of the files inside their own directories.
//
// Pure path functions; they create nothing. checkpoint_lock_path and cache_dir_for_project read
// the environment; all are safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace qor::storage {

// <storage root>/<harness>: what one harness keeps apart from the others.
std::filesystem::path harness_dir(const std::filesystem::path& storage_root, config::Harness harness);

// <storage root>/qor.db: the state database.
std::filesystem::path state_db_path(const std::filesystem::path& storage_root);

// <storage dir>/index/<project key>: the trigram cache of one project.
std::filesystem::path trigram_index_dir(const std::filesystem::path& storage_dir, std::string_view project_key);

// The trigram cache the bridge uses for `root`: $QOR_CACHE_DIR/index/<key> when the variable is
// set (even empty); else <storage_dir>/index/<key>; else the per-user root's index/<key>.
std::filesystem::path cache_dir_for_project(const std::filesystem::path& root,
                                            const std::optional<std::filesystem::path>& storage_dir);

// <storage dir>/semantic/<project key>: the semantic index of one project.
std::filesystem::path semantic_index_dir(const std::filesystem::path& storage_dir, std::string_view project_key);

// <storage root>/semantic/models: where the warm-up mode keeps the local embedding model.
std::filesystem::path model_cache_dir(const std::filesystem::path& storage_root);

// <storage dir>/symbols/<project key>: the symbol cache of one project.
std::filesystem::path symbol_cache_dir(const std::filesystem::path& storage_dir, std::string_view project_key);

// <storage dir>/url_cache: fetched pages.
std::filesystem::path url_cache_dir(const std::filesystem::path& storage_dir);

// <storage dir>/<namespace>/backups, or <storage dir>/backups without a namespace (the layout
// before backups were kept per harness).
std::filesystem::path backups_dir(const std::filesystem::path& storage_dir,
                                  const std::optional<std::string>& namespace_name);

// <storage root>/<harness>/callgraph, or <storage root>/callgraph before a harness is known.
std::filesystem::path callgraph_store_dir(const std::filesystem::path& storage_root,
                                          std::optional<config::Harness> harness);

// <default cache root>/checkpoints/<project key>/checkpoint.lock: the cross-process lock of a
// project's checkpoint changes. Under the default root whatever the configured storage, so that
// bridges of one project exclude each other wherever their storage is.
std::filesystem::path checkpoint_lock_path(std::string_view project_key);

}  // namespace qor::storage

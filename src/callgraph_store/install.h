// Making a freshly built generation current: sealing the build file into one self-contained
// database, renaming it to its generation name, pointing the project at it, and sweeping what
// earlier builds left behind. Readers of the previous generation are never disturbed: the pointer's
// rename is the one switch.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "callgraph_store/cold_build.h"
#include "callgraph_store/error.h"
#include "callgraph_store/store.h"

namespace qor::callgraph_store {

// How old a leftover must be before a sweep removes it: a younger one may belong to a build or a
// reader still at work.
inline constexpr std::chrono::seconds kLeftoverAge{60};

// Checkpoints and leaves WAL mode (so no side file is needed), closes the store, renames the build
// file to `generation` in `dir` and points the project at it. On failure the current store is as
// it was; the build file may stay behind for a later sweep.
tl::expected<void, CallgraphStoreError> seal_and_install(StoreHandle store, const std::filesystem::path& dir,
                                                         std::string_view key, std::string_view generation);

// Deletes, in `dir`, the project's temporaries at least kLeftoverAge old, its single-file store
// whatever its age, and its previous generations except the newest and those younger than
// kLeftoverAge. Other projects' files and `current_generation` are never touched; errors are ignored.
void remove_leftovers(const std::filesystem::path& dir, std::string_view key, std::string_view current_generation,
                      std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

struct FreshBuild {
  ColdBuildStats stats;
  std::string generation;  // the installed generation's file name in the store directory
};

// Builds a new generation of the project's store from `files` into a private build file, seals and
// installs it, then sweeps leftovers. The caller holds the project's build lock; `dir` exists. On
// failure the current store is as it was.
tl::expected<FreshBuild, CallgraphStoreError> fresh_build_and_install(const std::filesystem::path& dir,
                                                                      const std::filesystem::path& root,
                                                                      std::string_view key,
                                                                      const std::vector<std::filesystem::path>& files);

// The locked part of a cold build: creates `dir`, takes the project's build lock (waiting
// `lock_timeout`), and then opens the current store when one exists (another process may have built
// it while this one waited) or, and always with `force`, builds and installs a fresh generation and
// opens it live under its generation name. The lock is released on return.
tl::expected<StoreHandle, CallgraphStoreError> build_or_open(const std::filesystem::path& dir,
                                                             const std::filesystem::path& root,
                                                             const std::vector<std::filesystem::path>& files,
                                                             bool force,
                                                             std::chrono::milliseconds lock_timeout = kBuildLockTimeout);

}  // namespace qor::callgraph_store

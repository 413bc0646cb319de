// The default storage root: where per-user state lives when `configure` named no storage
// directory. Holds no state, creates nothing, safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace qor::storage {

// `explicit_dir` when given; else $QOR_CACHE_DIR/qor (set even when empty); else
// $HOME/.cache/qor, $USERPROFILE/.cache/qor, or $TMPDIR (or /tmp)/.cache/qor.
std::filesystem::path default_cache_root(const std::optional<std::filesystem::path>& explicit_dir);

// The per-user root alone: $HOME/.cache/qor, else $USERPROFILE/.cache/qor, else
// $TMPDIR (or /tmp)/.cache/qor.
std::filesystem::path home_cache_root();

}  // namespace qor::storage

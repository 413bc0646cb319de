// The warm-up mode's environment handling: where the storage root is when no configuration names
// it, and the default directory of the local embedding model files.
#pragma once

#include <tl/expected.hpp>

#include <string>

namespace qor::cli::warmup {

// QOR_STORAGE_DIR unchanged, else $HOME (or $USERPROFILE, or $TMPDIR, or /tmp)/.cache/qor.
// The error is the text to print when the candidate is not absolute.
tl::expected<std::string, std::string> resolve_storage_root();

// Sets FASTEMBED_CACHE_DIR to <storage_root>/semantic/models unless it is already set.
void default_model_cache_dir(const std::string& storage_root);

}  // namespace qor::cli::warmup

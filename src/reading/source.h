// The file a reading tool works on when its parameter may be a web address: an http(s) URL is
// fetched into the URL cache and the cached copy is read; anything else is a project path, checked
// by the caller's rules. Runs on the caller's thread; a fetch blocks it.
#pragma once

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "support/error.h"
#include "support/paths.h"

namespace qor::reading {

struct Source {
  std::filesystem::path path;  // the file to read
  std::string shown;           // how messages name it (a URL without its user information)
};

// Where a source may come from.
struct SourceRules {
  std::filesystem::path storage_root;  // the URL cache lives below it
  bool allow_private_urls = false;     // only the configuration lifts the private-address guard
  paths::PathCheck check;              // a project path's check
};

// The source named by `text`, or the refusal ("url_fetch_failed", or the path check's).
tl::expected<Source, error::QorError> resolve_source(const std::string& text, const SourceRules& rules);

}  // namespace qor::reading

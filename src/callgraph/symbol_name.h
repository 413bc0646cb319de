// The one rule for finding a symbol of one file by the name an agent or a call gives: the exact
// name, or, for a name without "::", every symbol whose last "::" segment equals it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/error.h"

namespace qor::callgraph {

struct FileCallData;

// Candidates are visited in the order given; repeats count once. No match is symbol_not_found
// (query, file); several are ambiguous_symbol with the matches in byte order.
tl::expected<std::string, error::QorError> resolve_symbol_name_among(const std::vector<std::string_view>& candidates,
                                                                     std::string_view file, std::string_view query);

// Over a file's call data: its symbols, then its callers, then its exported names. `file` only
// names the file in the error.
tl::expected<std::string, error::QorError> resolve_symbol_name(const FileCallData& data, std::string_view file,
                                                               std::string_view query);

}  // namespace qor::callgraph

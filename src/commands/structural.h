// What the structural commands (ast_search, ast_replace) share beyond their path scopes: how a
// file of the scope is read and parsed, and how a language name that names none is refused.
//
// Pure functions; `read_source` runs on the data-parallel pool's workers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sorvel_core/source.h"
#include "sorvel_lang/lang.h"
#include "support/protocol.h"

namespace qor::commands::structural {

// The file read whole as UTF-8 and parsed with the language's grammar; nothing when it cannot be
// read or is not UTF-8.
std::optional<sorvel_core::SourceDoc> read_source(const std::string& path, sorvel_lang::AstLang lang);

// "invalid_request": "{command}: unsupported language '{name}'. Supported: ...".
protocol::BridgeResponse unsupported_language(std::string_view id, std::string_view command, std::string_view name);

}  // namespace qor::commands::structural

/*
 * Turns a path into a parsed document, and words the refusal of an unknown language name.
 */
#include "commands/structural.h"

#include <fmt/format.h>

#include "support/fs_atomic.h"
#include "support/text.h"

namespace qor::commands::structural {

using protocol::BridgeResponse;

// A failed parse also gives nothing, so callers cannot tell it from an unreadable file or invalid
// UTF-8.
std::optional<sorvel_core::SourceDoc> read_source(const std::string& path, sorvel_lang::AstLang lang) {
  auto text = fs_atomic::read_file(path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  auto doc = sorvel_core::parse_source(std::move(*text), lang.grammar());
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

BridgeResponse unsupported_language(std::string_view id, std::string_view command, std::string_view name) {
  // The list is fixed text, so it must be updated by hand when the supported languages change.
  return BridgeResponse::error_str(
      id, "invalid_request",
      fmt::format("{}: unsupported language '{}'. Supported: typescript, tsx, javascript, python, rust, go, c, cpp, "
                  "zig, csharp, solidity, vue",
                  command, name));
}

}  // namespace qor::commands::structural

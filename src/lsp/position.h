// File URIs and positions: a path to the "file" URI that servers expect, a server's URI back to a
// local path, and a tool's one-based position to the protocol's zero-based one.
//
// Pure text work, except the canonicalization of a path read back from a URI. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "lsp/jsonrpc.h"

namespace qor::lsp::manager {

// file:///a/b%20c for "/a/b c"; also the network (\\host\share) and drive (C:\x) forms. A relative
// or empty path fails with NotFound "failed to convert '{}' to file URI".
tl::expected<std::string, LspError> path_to_file_uri(const std::filesystem::path& path);
// `path_to_file_uri`, checked against the generic URI syntax ("failed to parse file URI for '{}'").
tl::expected<std::string, LspError> uri_from_path(const std::filesystem::path& path);
// Copies ASCII letters, digits and "-.:_~"; %XX for every other byte.
std::string percent_encode_component(std::string_view bytes);
// Backslashes become "/", "/" stays, every other byte as `percent_encode_component`.
std::string encode_path_segments(std::string_view text);
// RFC 3986 generic syntax (scheme, then only allowed characters and well-formed %XX).
bool is_protocol_uri(std::string_view uri);

}  // namespace qor::lsp::manager

namespace qor::lsp::position {

// The canonical form of `path`, or `path` itself when that fails.
std::filesystem::path canonicalize_or_keep(const std::filesystem::path& path);
// The local path of a "file" URI, canonicalized when it exists; nothing for other schemes and
// for text that is not a URI.
std::optional<std::filesystem::path> uri_to_path(std::string_view uri);
// {"textDocument":{"uri":..},"position":{"line":line-1,"character":character-1}}, in this order.
tl::expected<Params, LspError> text_document_position(const std::filesystem::path& path, std::uint32_t line,
                                                      std::uint32_t character);

}  // namespace qor::lsp::position

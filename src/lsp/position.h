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
#include <unordered_map>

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

// The local path of a "file" URI, canonicalized when it exists; nothing for other schemes and
// for text that is not a URI.
std::optional<std::filesystem::path> uri_to_path(std::string_view uri);

// `uri_to_path` for the many URIs of one answer. They name few files in fewer directories, and
// resolving links costs a system call per part of a path: each URI is converted once, each
// directory resolved once, and each file only checked for being a link itself, from one listing
// of its directory once that is cheaper than asking file by file. Lives for one answer, so
// entries changed meanwhile are not seen.
class UriPaths {
 public:
  // Valid while this lives.
  const std::optional<std::filesystem::path>& to_path(std::string_view uri);

 private:
  struct Dir {
    std::optional<std::string> canonical;             // with a final "/"; nothing when it has none
    std::uint64_t asked = 0;                          // files looked up in it so far
    std::uint64_t listing_pays_after = UINT64_MAX;    // lookups that cost as much as one listing
    // Entry name to its type (a dirent `d_type`), once listed.
    std::optional<std::unordered_map<std::string, unsigned char>> entries;
  };

  std::filesystem::path canonical(const std::string& local);
  Dir& dir(const std::string& parent);

  std::unordered_map<std::string, std::optional<std::filesystem::path>> by_uri_;
  std::unordered_map<std::string, Dir> dirs_;
};

// {"textDocument":{"uri":..},"position":{"line":line-1,"character":character-1}}, in this order.
tl::expected<Params, LspError> text_document_position(const std::filesystem::path& path, std::uint32_t line,
                                                      std::uint32_t character);

}  // namespace qor::lsp::position

// How the call-graph store names files and their content: the store key of a path (relative to
// the project root, "/" as separator), the absolute path a request's path stands for, the file
// stamp that decides whether a file changed, and the hexadecimal form of its digest.
//
// The path functions never fail: every file-system failure falls back to the path at hand. All of
// this is free of shared state and safe from any thread (the cold build stamps files on several).
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "callgraph_store/error.h"
#include "parser/file_stamp.h"

namespace qor::callgraph_store {

// Size, modification time and BLAKE3 of the content; the hash is all zero above 4 MiB.
using FileStamp = parser::FileStamp;

// The 64 "0" digits that stand where a file has no hash.
inline constexpr std::string_view kZeroHashHex = "0000000000000000000000000000000000000000000000000000000000000000";

// The 64 lower-case hexadecimal digits of a 32-byte digest.
std::string to_hex(const parser::ContentHash& digest);

// `path` unchanged when it begins with "/", else joined to `root`; then canonical (links, "." and
// ".." resolved), or the joined path when that fails (a deleted file, say).
std::filesystem::path absolute_path(const std::filesystem::path& root, const std::filesystem::path& path);

// The store key of `path`: the part below `root` (compared component by component); when it does
// not lie under the root, the same with both made canonical; failing that, the whole path
// (canonical when that worked). As text, invalid UTF-8 replaced by U+FFFD, every "\" made "/".
std::string relative_path(const std::filesystem::path& root, const std::filesystem::path& path);

// The stamp of a file, following symbolic links. Files of at most 4 MiB are read whole and hashed;
// larger ones are not read. A file that cannot be stat'ed or read (missing, unreadable, not a
// regular file) is an `Io` error.
tl::expected<FileStamp, CallgraphStoreError> file_stamp(const std::filesystem::path& path);

}  // namespace qor::callgraph_store

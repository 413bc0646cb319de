// Manifests in TOML (Cargo.toml), read for resolution only and never written. toml++ is a heavy
// header: include this file only where a manifest is read, never from a widely included header.
#pragma once

#include <toml++/toml.h>

#include <cstddef>
#include <filesystem>
#include <optional>

namespace qor::callgraph {

// The file parsed as a TOML document; none when it cannot be read, is not UTF-8 or does not
// parse. Never reports why: resolution simply moves on.
std::optional<toml::table> read_toml_file(const std::filesystem::path& path);

// How many times read_toml_file has been called in this process, so tests can show that a
// lookup answered without reading any manifest.
std::size_t toml_file_reads();

}  // namespace qor::callgraph

#include "write_pipeline/syntax.h"

#include <fmt/format.h>

#include "parser/file_parser.h"
#include "support/fs_atomic.h"

namespace qor::write_pipeline {

tl::expected<std::optional<bool>, error::QorError> check_syntax_of(const std::filesystem::path& path,
                                                                  std::string_view bytes) {
  if (!parser::detect_lang_from_path(path.native())) return std::optional<bool>{};
  auto clean = parser::parse_text_for_path(bytes, path);
  if (!clean) return tl::unexpected(error::ParseError{fmt::format("tree-sitter parse returned None for {}", path.native())});
  return clean;
}

tl::expected<std::optional<bool>, error::QorError> check_syntax(const std::filesystem::path& path) {
  if (!parser::detect_lang_from_path(path.native())) return std::optional<bool>{};
  auto bytes = fs_atomic::read_file(path);
  if (!bytes) {
    return tl::unexpected(error::FileNotFound{fmt::format("{}: {}", path.native(), bytes.error().message())});
  }
  return check_syntax_of(path, *bytes);
}

}  // namespace qor::write_pipeline

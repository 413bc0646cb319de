// Reading what a checker printed into findings about the edited file.
//
// The parser is chosen by the executable's base name (go, tsc/tsgo/npx, cargo, ruff, biome,
// pyright, staticcheck); any other program gives no findings. Parsing never fails: text a parser
// does not understand, and findings about other files, contribute nothing, so the caller decides
// by the exit status whether an empty list means "clean" or "the checker failed".
//
// Every parser makes one pass over texts already in memory (at most 16 MiB per stream).
// Pure functions apart from biome, which reads the edited file to turn byte offsets into lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qor::format {

// One finding of a checker. line and column are 1-based; 0 when the checker gave none.
struct ValidationError {
  std::string message;
  std::string severity;  // "error", "warning", or the checker's own word in lower case
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  bool operator==(const ValidationError&) const = default;
};

// {"column","line","message","severity"}: how a finding is reported to the agent.
nlohmann::json to_json(const ValidationError& error);

enum class CheckerParser { GoVet, Tsc, Cargo, Ruff, Biome, Pyright, Staticcheck, None };

// The parser for an executable: its base name, ASCII-lower-cased, without ".exe"/".cmd"/".bat"/".ps1".
CheckerParser parser_for_program(std::string_view program_path);

// All findings about `edited_path`, in output order.
std::vector<ValidationError> parse_checker_output(std::string_view stdout_text, std::string_view stderr_text,
                                                  std::string_view edited_path, std::string_view program_path);

// Strips leading "file://" and "./" (each as often as they repeat) and turns "\" into "/".
std::string normalize_reported_path(std::string_view path);
// Whether a file named in checker output is the edited file: empty matches; otherwise, after
// normalising both, equal or one ends with the other (plain text, not path components).
bool reported_path_matches(std::string_view edited_path, std::string_view reported_file);

// cargo --message-format=json: primary spans of error and warning compiler messages.
std::vector<ValidationError> parse_cargo_messages(std::string_view stdout_text, std::string_view edited_path);
// ruff --output-format=json, the standard output's document and then the standard error's.
std::vector<ValidationError> parse_ruff_output(std::string_view stdout_text, std::string_view stderr_text,
                                               std::string_view edited_path);
// staticcheck -f json: appends the findings of one JSON value (an array, a {"diagnostics"} or
// {"issues"} document, or one diagnostic).
void collect_json_diagnostics(const nlohmann::json& value, std::string_view edited_path,
                              std::vector<ValidationError>& out);
void json_diagnostic_to_error(const nlohmann::json& value, std::string_view edited_path,
                              std::vector<ValidationError>& out);

// A decimal number as checkers print it: optional "+", digits only, at most 2^32-1; else 0.
std::uint32_t read_decimal_u32(std::string_view text);

}  // namespace qor::format

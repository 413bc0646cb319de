// What a checker prints: the first input byte names the checker (go vet, tsc, cargo, ruff, biome,
// pyright, staticcheck), then come its standard output, its standard error and the edited file's
// content, NUL-separated. Any output gives findings without failing; each has a severity in lower
// case, and the line formats give at most one finding per line they print.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "format/checker_output.h"
#include "fuzz_support.h"
#include "support/text.h"

namespace {

namespace format = qor::format;
using qor::fuzz::require;

constexpr std::array<std::string_view, 7> kPrograms = {"go",    "tsc",     "cargo",      "ruff",
                                                       "biome", "pyright", "staticcheck"};

bool lower_case(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // biome turns byte offsets into lines by reading the edited file.
  static qor::test::TempDir dir;
  if (size == 0) return 0;
  const std::string_view program = kPrograms[data[0] % kPrograms.size()];
  std::string_view rest = qor::fuzz::as_text(data + 1, size - 1);
  const std::string_view out = qor::fuzz::next_part(rest);
  const std::string_view err = qor::fuzz::next_part(rest);
  const std::string edited = qor::fuzz::write_below(dir, "src/edited.ts", rest).string();

  const auto findings = format::parse_checker_output(out, err, edited, program);
  for (const auto& finding : findings) {
    require(!finding.severity.empty() && lower_case(finding.severity), "a severity is a lower-case word");
    (void)format::to_json(finding).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  const std::size_t lines = qor::text::split_lines(out).size() + qor::text::split_lines(err).size();
  if (program == "go" || program == "tsc") require(findings.size() <= lines, "one finding per printed line at most");
  return 0;
}

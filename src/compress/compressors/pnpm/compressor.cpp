/*
 * Shortens pnpm output according to the sub-command. compress looks the sub-command up among
 * kSubcommands: the install group goes through compress_install, which makes one pass over the
 * lines, keeps the kinds is_kept_line knows and drops repeats, and the rest goes to plain_cleanup.
 * Kept lines are views into the output until the final join, so the output must outlive the pass.
 */
#include "compress/compressors/pnpm/compressor.h"

#include <vector>

#include "compress/output_text.h"
#include "support/text.h"

namespace qor::compress::pnpm {
namespace {

std::string_view without_leading_whitespace(std::string_view line) {
  // A printable ASCII byte is no white space and begins none: most lines of a log need no call.
  const auto first = line.empty() ? 0u : static_cast<unsigned char>(line.front());
  if (first > ' ' && first < 0x80) return line;
  line.remove_prefix(text::leading_whitespace(line).size());
  return line;
}

bool is_kept_line(std::string_view t) {
  return t.find("WARN GET_NO_AUTH") != std::string_view::npos || t.starts_with("ERR_PNPM_") ||
         t.starts_with("ELIFECYCLE") || t.starts_with("Progress: resolved ") || t == "Already up-to-date" ||
         t.starts_with("dependencies:") || t.starts_with("devDependencies:") || t.starts_with("Done in ");
}

}  // namespace

bool PnpmCompressor::matches(std::string_view command) const {
  return output_text::leading_word(command) == "pnpm";
}

CompressResult PnpmCompressor::compress(std::string_view command, std::string_view output) const {
  const std::string_view sub = output_text::listed_word_after(command, "pnpm", kSubcommands).value_or("");
  if (sub == "install" || sub == "i" || sub == "add" || sub == "remove") {
    return compressor_result(compress_install(output));
  }
  return plain_cleanup(output);
}

std::string compress_install(std::string_view output) {
  constexpr std::uint64_t kShownProgress = 2;
  const std::vector<std::string_view> lines = text::split_lines(output);
  std::vector<std::string_view> kept;
  std::uint64_t progress = 0;
  bool up_to_date = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = without_leading_whitespace(lines[i]);
    // pnpm's own error report puts the code on this line and the reason on the indented ones after
    // it, and ends the output.
    if (t.starts_with("Error: ERR_PNPM_")) {
      // The remaining lines go in unfiltered, because is_kept_line would refuse the indented
      // reason; the break keeps the loop from adding them twice.
      kept.insert(kept.end(), lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end());
      break;
    }
    // The counter moves only on progress lines, since && stops before it on others: of five such
    // lines the first two go on to is_kept_line.
    if (t.starts_with("Progress: resolved ") && ++progress > kShownProgress) continue;
    if (t == "Already up-to-date") {
      if (up_to_date) continue;
      up_to_date = true;
    }
    // The test reads the line without its indentation, but the line itself is kept.
    if (is_kept_line(t)) kept.push_back(lines[i]);
  }
  if (kept.empty() && !text::trim_whitespace(output).empty()) return output_text::default_treatment(output);
  return output_text::join_trimmed_lines(output_text::join_line_views(kept));
}

}  // namespace qor::compress::pnpm

/*
 * Turns a compressor's classed items into a result: the cap counts what it drops, and that count
 * alone decides whether the result is marked as cut.
 */
#include "compress/compressors/compressor.h"

#include "compress/output_text.h"

namespace qor::compress {

ClassCap cap_lines_by_class(const std::vector<ClassedText>& items) {
  // Indexed by the class's numeric value, so no class that has a limit may be numbered above
  // essential.
  std::uint64_t seen[static_cast<std::size_t>(LineClass::essential) + 1] = {};
  ClassCap cap;
  std::vector<std::string_view> kept;
  kept.reserve(items.size());
  for (const ClassedText& item : items) {
    if (const auto limit = class_limit(item.line_class)) {
      if (++seen[static_cast<std::size_t>(item.line_class)] > *limit) {
        // The entry is created only on a class's first drop, so an empty map means nothing was
        // cut.
        ++cap.dropped[item.line_class];
        continue;
      }
    }
    kept.push_back(item.text);
  }
  cap.text = output_text::join_nonempty_trimmed_lines(kept);
  return cap;
}

CompressResult compressor_result(std::string text, std::map<LineClass, std::uint64_t> dropped) {
  CompressResult r;
  r.text = std::move(text);
  r.omitted = !dropped.empty();
  r.tail_resumable = dropped.empty();
  r.omitted_by_class = std::move(dropped);
  return r;
}

CompressResult finish_summary(CompressResult result) {
  // Escapes go first, so that lines differing only in colour can collapse as repeats.
  if (output_text::has_escape(result.text)) output_text::strip_ansi_in_place(result.text);
  output_text::collapse_repeated_lines_in_place(result.text);
  result.text.resize(output_text::trim_end(result.text).size());
  return result;
}

CompressResult plain_cleanup(std::string_view output) { return compressor_result(output_text::default_treatment(output)); }

}  // namespace qor::compress

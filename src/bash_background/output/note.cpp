/*
 * Builds the one-line notes that go with shortened output. The main one has two halves: what is
 * missing, from per-class counts and the cut flags, and where to read it, which is either a tail
 * command or a list of capture files. The preview code recognises earlier notes by phrases used
 * here, so their wording must change in both places.
 */
#include "bash_background/output/note.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

namespace qor::bash_background::output {
namespace {

struct ClassNames {
  std::string_view one;
  std::string_view many;
};

// Lines that only compressors mark (essential) are never capped, so they have no name here.
std::optional<ClassNames> class_names(compress::LineClass c) {
  using compress::LineClass;
  // With no default case, a compiler that checks enum switches can point out a class added later.
  switch (c) {
    case LineClass::error: return ClassNames{"error", "errors"};
    case LineClass::warning: return ClassNames{"warning", "warnings"};
    case LineClass::failure: return ClassNames{"failure", "failures"};
    case LineClass::issue: return ClassNames{"issue", "issues"};
    case LineClass::list_item: return ClassNames{"list item", "list items"};
    case LineClass::inventory_item: return ClassNames{"inventory item", "inventory items"};
    case LineClass::timing_line: return ClassNames{"timing line", "timing lines"};
    case LineClass::essential: break;
  }
  return std::nullopt;
}

std::string where_to_read(const OutputNote& note) {
  // An exact tail of a file holding everything: the agent can resume where the text stops.
  if (!note.truncated && note.tail_resumable && note.omitted_by_class.empty() && !note.stderr_nonempty &&
      note.output_path && note.tail_from_line) {
    // With 41 as the line, the agent is told to run tail -n +41 on the quoted path; both optionals
    // were tested above.
    return fmt::format("see remaining: tail -n +{} {}", *note.tail_from_line, quote_path(*note.output_path));
  }
  std::vector<std::string_view> files;
  if (note.output_path) files.push_back(*note.output_path);
  // The error file is named only when it holds something and is not the file already listed.
  if (note.stderr_nonempty && note.stderr_path && note.stderr_path != note.output_path)
    files.push_back(*note.stderr_path);
  if (files.empty()) return "full output unavailable";
  std::string out = "full output: ";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i) out += " and ";
    out += "read ";
    out += quote_path(files[i]);
  }
  return out;
}

}  // namespace

std::string quote_path(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::string> render_output_note(const OutputNote& note) {
  std::vector<std::string> parts;
  // The map is sorted by class, so equal counts always give the same note. A count of 3 errors
  // reads "+3 more errors", a count of 1 "+1 more error".
  for (const auto& [cls, count] : note.omitted_by_class) {
    const auto names = class_names(cls);
    if (!names) continue;
    parts.push_back(fmt::format("+{} more {}", count, count == 1 ? names->one : names->many));
  }
  // A cut is stated next to the class counts, but the general "omitted output" appears only when
  // no count has already said so.
  if (note.truncated) {
    parts.emplace_back("truncated output");
  } else if (note.omitted && parts.empty()) {
    parts.emplace_back("omitted output");
  }
  if (parts.empty()) return std::nullopt;
  return fmt::format("[{}; {}]", fmt::join(parts, ", "), where_to_read(note));
}

std::string json_output_note(std::uint64_t size, std::string_view path) {
  // Rounds up without adding to the size first, so it cannot overflow: 51,200 bytes give 50 and
  // 51,201 give 51.
  const std::uint64_t kb = size / 1024 + (size % 1024 != 0 ? 1 : 0);
  return fmt::format("[JSON output {} KB; full output: read {}]", kb, quote_path(path));
}

}  // namespace qor::bash_background::output

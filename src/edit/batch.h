// The batch edit engine: several edits of one text located first (by text, exactly or by the
// fuzzy passes, or by a range of lines), then tested for overlap and applied together, so that
// every offset refers to the text as it was before any of them.
//
// Pure over texts in memory; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace qor::edit {

// One edit of a batch as the request gave it, read leniently: its faults are answered only when
// its turn comes, after the edits before it were located.
struct BatchEdit {
  // The match form: a string "match" (or, without "match", a string "oldString").
  bool match_form = false;
  std::string match;
  std::string replacement;  // "replacement" (a string, else empty), else "newString"
  std::optional<std::uint64_t> occurrence;  // a non-negative JSON integer only
  // The line form: 1-based lines; "line_end" = "line_start" - 1 inserts before "line_start".
  std::uint64_t line_start = 0;
  std::uint64_t line_end = 0;
  std::string content;  // empty when absent or not a string
  // The line form's parameter fault, the whole message after "batch: edit[i] ".
  std::optional<std::string> fault;
};

// One located edit: bytes [start, end) of the old text get `new_text`.
struct LocatedEdit {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string new_text;
  std::size_t index = 0;  // in the request
};

// Why a batch is refused: the answer's code and its whole message ("batch: edit[i] ...").
struct Refusal {
  std::string code;
  std::string message;
};

// Edit `i` located in `text`: "batch_edit_failed" for a match not found, ambiguous without an
// occurrence, an occurrence or a line out of range; "invalid_request" for the edit's own fault or
// a line_start after its line_end.
tl::expected<LocatedEdit, Refusal> locate_edit(std::string_view text, const BatchEdit& e, std::size_t i);

// The located edits applied together, from the end of the text to its start; "overlapping_edits"
// when two overlap (an edit given before another at the same position may only insert).
tl::expected<std::string, Refusal> apply_located(std::string_view text, std::vector<LocatedEdit> edits);

}  // namespace qor::edit

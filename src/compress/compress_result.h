// What compressing one command output yields, shared by the filter pipeline and the built-in
// compressors, and the classes of output lines that per-class caps count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qor::compress {

// The class of one output line for the per-class caps, in cap order. `essential` lines are never
// capped, and no filter can name that class: only compressors use it.
enum class LineClass : std::uint8_t {
  error,
  warning,
  failure,
  issue,
  list_item,
  inventory_item,
  timing_line,
  essential,
};

// The class a filter's `class_cap.class` names. Case-sensitive; a plural joined by an underscore
// ("list_items") is not a name, while the singular with an underscore and the plural with a hyphen
// or a blank are. Never yields `essential`.
std::optional<LineClass> line_class_from_filter_name(std::string_view name);

// How many lines of a class a cap keeps unless told otherwise; none for `essential`.
std::optional<std::uint64_t> class_limit(LineClass c);

struct CompressResult {
  // Set only by a filter's tail cap over output of which no line was stripped: the number, from
  // 1, of the first kept line within the filter's input.
  std::optional<std::uint64_t> tail_from_line;
  std::string text;
  // Lines a class cap left out, per class in class order; empty unless some were.
  std::map<LineClass, std::uint64_t> omitted_by_class;
  // A cap or a class cap left lines out.
  bool omitted = false;
  // False when lines were left out other than by an exact tail cap.
  bool tail_resumable = true;

  bool operator==(const CompressResult&) const = default;
};

// What the compression of a finished task's output knows besides its command line and output.
struct TaskFacts {
  // Its exit status; nothing when it ended without one.
  std::optional<std::int32_t> exit_code = 0;
  // How it ended, by the task status's name ("completed", "failed", "killed", "timed_out"). Only a
  // run that completed with exit status 0 may be summed up as a success.
  std::string_view status = "completed";
  // The time limit it ran under, which a time-out names.
  std::optional<std::uint64_t> timeout_ms;
  // The length of the output's leading part that is standard output alone, when standard error's
  // text follows it.
  std::optional<std::size_t> stdout_end;
};

}  // namespace qor::compress

// The output compression pipeline: turns the captured output of a finished shell task into the
// shorter text the agent reads. For every output it chooses, in a fixed order, a built-in
// compressor (by command line, then by output, package managers last), else the declarative
// filter registered for the command's program name, else a generic fallback that only removes
// terminal escapes and collapses runs of repeated lines. The same input always takes the same
// road, and every stage is linear in the output.
//
// Threading: one pipeline is shared by whatever thread compresses task output. A call reads the
// compression flag once and holds the filter slot's read lock for its whole length, so a reload
// waits for it and the call uses the registry it started with. The compressors and compiled
// filters are immutable; a call allocates only its own texts.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compress/compress_result.h"
#include "compress/compressors/compressor_table.h"
#include "compress/filters/registry.h"

namespace qor::compress {

// The lines of a text that a filter's strip stage keeps, one at a time: split at "\n" (a "\r"
// before it dropped, a last line without "\n" kept, nothing after a final "\n"), skipping each
// line that any strip pattern matches anywhere.
class KeptLines {
 public:
  KeptLines(const toml_filter::CompiledFilter& filter, std::string_view text) : filter_(filter), text_(text) {}
  std::optional<std::string_view> next_kept_line();

 private:
  const toml_filter::CompiledFilter& filter_;
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The filter key of a command line: the program word (the first word that is not an assignment)
// after its last "/" or "\". Empty when there is no program word or it ends in a separator.
std::string_view filter_key(std::string_view command);

// Applies one filter's stages, from its strip stage on, to `input` (the output with or without
// its escapes, as the filter's ANSI setting chose). The kept lines are joined in the input's own
// buffer, so a large output is not copied. The short-circuit text stands only for a run that
// `succeeded`, and is marked as leaving output out whenever the input held anything but blanks.
CompressResult apply_filter(const toml_filter::CompiledFilter& filter, std::string input, bool succeeded = true);

class CompressionPipeline {
 public:
  CompressionPipeline(CompressorTable compressors, std::shared_ptr<const std::atomic<bool>> enabled,
                      std::shared_ptr<const FilterSlot> filters)
      : compressors_(std::move(compressors)), enabled_(std::move(enabled)), filters_(std::move(filters)) {}

  // The output as the agent should read it; the output unchanged while compression is off. A
  // compressor's text that would cost more tokens than the output gives way to the generic road.
  // Only a run that completed with exit status 0 may be summed up as a success: for any other, a
  // text that keeps none of the output's lines gives way to the cleaned output, and silence to
  // how the run ended ("no output; exit 2", "no output; timed out after 1 s").
  CompressResult compress_command_output(std::string_view command, std::string output, TaskFacts facts = {}) const;

 private:
  std::optional<CompressResult> run_compressors(std::string_view command, std::string_view cleaned) const;
  CompressResult compress_selected(std::string_view command, std::string output, const TaskFacts& facts,
                                   std::optional<std::size_t> report_end) const;

  CompressorTable compressors_;
  std::shared_ptr<const std::atomic<bool>> enabled_;
  std::shared_ptr<const FilterSlot> filters_;
};

}  // namespace qor::compress

// The interface every built-in output compressor implements, and how a compressor builds its
// result: the per-class cap of its items, the result with what the cap dropped, the finishing
// clean-up of a summary and the fallback for output it cannot read.
//
// A compressor is a stateless object: one of each is made at start-up and shared, read-only, by
// whichever thread compresses an output. None of these operations fails.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "compress/compress_result.h"

namespace qor::compress {

class Compressor {
 public:
  virtual ~Compressor() = default;
  // Whether this compressor handles the (normalised) command line.
  virtual bool matches(std::string_view command) const = 0;
  // The output of that command, compressed. Asked only after `matches` accepted the command.
  virtual CompressResult compress(std::string_view command, std::string_view output) const = 0;
  // Package managers run every other tool, so they are asked only after every other compressor.
  virtual bool is_fallback() const { return false; }
  // Whether the tool is recognised from its output alone.
  virtual bool matches_output(std::string_view /*output*/) const { return false; }
  // The output compressed when the tool was recognised from it alone.
  virtual CompressResult compress_output(std::string_view output) const { return compress({}, output); }
};

// One item for a class cap: a line, or a block of lines that is kept or dropped as one.
struct ClassedText {
  std::string_view text;
  LineClass line_class;
};

struct ClassCap {
  // The kept items in input order, through output_text::join_nonempty_trimmed_lines.
  std::string text;
  // How many items of each class were dropped; only classes that lost some.
  std::map<LineClass, std::uint64_t> dropped;
};

// Keeps the first class_limit items of each class, wherever they stand, and every essential item.
ClassCap cap_lines_by_class(const std::vector<ClassedText>& items);

// A compressor's result for `text` with the counts a class cap dropped: marked as cut exactly when
// some were dropped.
CompressResult compressor_result(std::string text, std::map<LineClass, std::uint64_t> dropped = {});

// The result with its text stripped of escapes, its repeated lines collapsed and its trailing
// white space removed; every other field kept. Compressors that assemble a text from pieces finish
// with it.
CompressResult finish_summary(CompressResult result);

// output_text::default_treatment as a compressor's result: the fallback for output a compressor
// cannot read.
CompressResult plain_cleanup(std::string_view output);

}  // namespace qor::compress

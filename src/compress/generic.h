// The interface every built-in output compressor implements, and the text helpers that the
// compressors and the compression pipeline share.
//
// A compressor is a stateless object: one of each is made at start-up and shared, read-only, by
// whichever thread compresses an output. None of these operations fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "compress/compress_result.h"

namespace qor::compress::generic {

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

// A copy without terminal escape sequences: ESC "[" up to and including the first byte in
// 0x40-0x7E (the rest of the text when none follows), and ESC with one byte in 0x40-0x5F. Any other
// ESC stays, so a second pass may remove a sequence that the first one joined together.
std::string strip_ansi(std::string_view text);
// Whether strip_ansi could change the text: it holds an ESC.
bool has_escape(std::string_view text);

// Each run of more than three identical consecutive lines becomes its line and the line
// "... (N more)". Lines end at "\n", a "\r" before it dropped; a final "\n" is kept only when the
// text had one.
std::string collapse_repeated_lines(std::string_view text);
// The same on an owned text, reusing its buffer: no copy of a large output where the result fits.
void collapse_repeated_lines_in_place(std::string& text);

// The texts with trailing Unicode white space removed, the ones then empty dropped, joined with
// "\n" (none after the last).
std::string join_nonempty_trimmed_lines(const std::vector<std::string_view>& lines);

}  // namespace qor::compress::generic

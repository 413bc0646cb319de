// Bounds a task's capture files, while the task runs and once it has ended: a file over the bound
// keeps its first 4 MiB (where a command says what it is doing and what failed first), one block
// that says how many bytes were cut there, and at least its last 100 MiB.
//
// The cut is made in place. While a writer may still write, the cut range is given back as a hole
// (FALLOC_FL_PUNCH_HOLE: it reads as zeros, the size and every later offset stay, disk use is
// bounded): output the writer put there only a moment ago is dropped from memory without ever being
// written, and what is kept stays in memory. Collapsing the range instead (moving the later bytes
// down) makes the file system first write the whole kept tail to the device and drop it from
// memory, while the writer waits on the file: with a few fast writers every sweep wrote gigabytes,
// the device fell behind, and the reads and flushes of every command (a status, a kill's record),
// and the writer's own end at a kill, queued behind it. Once nobody writes, the range is collapsed,
// or, where that is refused, copied around (head, marker, tail into a sibling renamed over the
// file). The marker block is one line, padded with spaces to the block's size:
// "...<truncated N bytes>...", N counting every byte cut so far, so a file cut again keeps one
// marker with the sum. Errors leave the file as it was; nothing is reported.
//
// One bound at a time per file: callers hold the task's capture mutex. Safe from any thread for
// distinct files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bash_background/capture_files.h"

namespace qor::bash_background {

// What a bounded capture keeps: its head, then its tail. The head is what the compressor reads of
// a large output's start, so the marker never lands in what it is given.
inline constexpr std::uint64_t kCaptureHeadBytes = 4ull << 20;
inline constexpr std::uint64_t kCaptureKeepBytes = 104'857'600;

struct CaptureBound {
  std::uint64_t head = kCaptureHeadBytes;
  std::uint64_t tail = kCaptureKeepBytes;
  // How far over the bound a file may grow before it is cut: live files are cut in steps, ended
  // ones exactly.
  std::uint64_t slack = 0;
  // Whether a writer may still be writing.
  enum class Writer { Gone, Live } writer = Writer::Gone;
};

// What one bound did: nothing, or where the cut began, how many bytes left the file's offsets
// (collapsed or copied around; 0 for a hole) and the end of the range that holds no output now.
struct CaptureCut {
  std::uint64_t marker_at = 0;  // where the marker block begins: the end of the head kept
  std::uint64_t from = 0;       // the first byte after the marker block
  std::uint64_t removed = 0;  // bytes taken out of the file, the later ones moved down by that
  std::uint64_t gone_to = 0;  // offsets below this (and from `from` on) hold no output any more
};

// Each capture file of an ended task (the pty capture; or stdout, then stderr), independently.
void cap_capture_files(const CaptureFiles& source);

// One file; the bound's sizes are parameters for tests.
std::optional<CaptureCut> bound_capture_file(const std::filesystem::path& path, const CaptureBound& bound);

// The marker block for `cut` bytes, `block` bytes long (its line padded with spaces), and the
// count a block read back from a file holds, when it is one.
std::string cut_marker_block(std::uint64_t cut, std::size_t block);
std::optional<std::uint64_t> cut_marker_count(std::string_view block);

// Where a capture is staged: its extension (or "out" when it has none) followed by ".tmp".
std::filesystem::path cap_staging_path(const std::filesystem::path& path);

}  // namespace qor::bash_background

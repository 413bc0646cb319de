// Bounds a finished task's capture files: a file over 100 MiB keeps exactly its last 100 MiB.
// The kept bytes are copied by the kernel (copy_file_range) into a sibling that is renamed over
// the file, so a capture of any size costs no more than a small buffer of memory. Errors leave the
// file as it was; nothing is reported.
//
// For a task whose process has ended: a writer still appending would lose what it writes after
// the copy. Safe from any thread for distinct tasks.
#pragma once

#include <cstdint>
#include <filesystem>

#include "bash_background/capture_files.h"

namespace qor::bash_background {

inline constexpr std::uint64_t kCaptureKeepBytes = 104'857'600;

// Each capture file of the source (the pty capture; or stdout, then stderr), independently.
void cap_capture_files(const CaptureFiles& source);

// One file; `keep` is a parameter for tests.
void cap_capture_file(const std::filesystem::path& path, std::uint64_t keep = kCaptureKeepBytes);

// Where a capture is staged: its extension (or "out" when it has none) followed by ".tmp".
std::filesystem::path cap_staging_path(const std::filesystem::path& path);

}  // namespace qor::bash_background

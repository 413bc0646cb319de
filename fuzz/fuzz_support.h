// What the fuzz targets share: the input as text, an in-memory file for the readers that take a
// path, files in a scratch directory for the readers that look around a file, and the check that
// aborts when a property the readers promise does not hold.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "temp_dir.h"

namespace qor::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text up to the first NUL of `rest` (all of it when there is none); `rest` keeps what follows.
// Targets that feed a reader several texts take them NUL-separated from one input.
inline std::string_view next_part(std::string_view& rest) {
  const std::size_t nul = rest.find('\0');
  const std::string_view part = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return part;
}

// A file that lives in memory only (memfd), named through /proc/self/fd so the readers open it
// like any other path. One per process, rewritten for each input.
class MemFile {
 public:
  MemFile() : fd_(::memfd_create("qor-fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
  }
  ~MemFile() { ::close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  // Replaces the content and returns the path that reads it.
  std::filesystem::path write(std::string_view bytes) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    return "/proc/self/fd/" + std::to_string(fd_);
  }

 private:
  int fd_;
};

// Writes `bytes` to `relative` below `dir`, creating its parents: the trees of the readers that
// walk up from a file or list a directory live in a test::TempDir of the target's own.
inline std::filesystem::path write_below(const test::TempDir& dir, const std::filesystem::path& relative,
                                         std::string_view bytes) {
  const std::filesystem::path file = dir.path() / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
  return file;
}

// A property of a reader that failed: reported like a crash, so the fuzzer keeps the input.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

// Reads `text` with `read`; whatever reads must read back equal from its own written form.
// `read` returns an optional or an expected; `write` takes what it holds.
template <typename Read, typename Write>
void require_round_trip(std::string_view text, Read read, Write write, const char* what) {
  auto first = read(text);
  if (!first) return;
  auto again = read(write(*first));
  require(static_cast<bool>(again) && *again == *first, what);
}

}  // namespace qor::fuzz

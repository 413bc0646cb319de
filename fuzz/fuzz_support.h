// What the fuzz targets share: the input as text, an in-memory file for the readers that take a
// path, and the check that aborts when a property the readers promise does not hold.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace qor::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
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

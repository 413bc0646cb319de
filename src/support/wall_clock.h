// Wall-clock time as the on-disk formats record it: whole milliseconds (or nanoseconds) since the
// Unix epoch, computed as seconds * unit + the sub-second part, and 0 for a clock set before the
// epoch rather than a negative or wrapped value.
#pragma once

#include <chrono>
#include <cstdint>

namespace qor::wall_clock {

inline std::uint64_t unix_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

inline std::uint64_t unix_millis() { return unix_nanos() / 1'000'000; }

}  // namespace qor::wall_clock

// Test knobs: environment variables, named QOR_TEST_*, by which a test shrinks a bound that bites
// only on large inputs, so the bound shows on a small fixture. Unset or malformed, a knob is
// absent and the bound keeps its size.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace qor::test_knob {

// The whole number (decimal digits only) in the variable `name`, or none.
inline std::optional<std::uint64_t> count(const char* name) {
  const char* text = std::getenv(name);
  if (!text) return std::nullopt;
  const std::string_view s(text);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace qor::test_knob

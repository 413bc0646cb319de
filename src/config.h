// The configuration record. Only the harness kind is needed this early; the options arrive with
// the configure command.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qor::config {

// Which agent harness the bridge serves; its name partitions on-disk state.
enum class Harness : std::uint8_t { OpenCode = 0, Pi = 1 };

std::string_view harness_name(Harness h);
std::optional<Harness> parse_harness(std::string_view name);

}  // namespace qor::config

/*
 * Includers share this one compile-time version string, defined inline here.
 */
#pragma once

namespace qor {
inline constexpr const char* kVersion = "0.36.1";
}

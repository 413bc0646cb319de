// Small readers of request parameters shared by the reading commands. A member of another JSON
// type than the one asked for reads as absent.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace qor::commands::params {

inline const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A non-negative integer, held in 32 bits (larger values saturate).
inline std::optional<std::uint32_t> u32(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = member(obj, key);
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  if (v->is_number_unsigned()) {
    n = v->get<std::uint64_t>();
  } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(v->get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(n > kMax ? kMax : n);
}

inline const std::string* string(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = member(obj, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

inline bool is_true(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace qor::commands::params

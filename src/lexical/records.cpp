/*
 * Maps each index status to fixed text, capitalised or lower-case; the returned views point at
 * string literals and stay valid.
 */
#include "lexical/records.h"

namespace qor::lexical {

std::string_view index_status_name(IndexStatus status) {
  switch (status) {
    case IndexStatus::Ready: return "Ready";
    case IndexStatus::Building: return "Building";
    case IndexStatus::Fallback: return "Fallback";
    case IndexStatus::Disabled: return "Disabled";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "Fallback";
}

std::string_view index_status_word(IndexStatus status) {
  switch (status) {
    case IndexStatus::Ready: return "ready";
    case IndexStatus::Building: return "building";
    case IndexStatus::Fallback: return "fallback";
    case IndexStatus::Disabled: return "disabled";
  }
  return "fallback";
}

}  // namespace qor::lexical

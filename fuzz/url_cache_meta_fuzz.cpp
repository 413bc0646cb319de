// The URL cache sidecar: any text is read or refused, and what is read survives its own form.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "url_fetch/cache.h"

using qor::url_fetch::CacheMeta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto meta = CacheMeta::deserialize(qor::fuzz::as_text(data, size));
  if (!meta) return 0;
  auto text = meta->serialize();
  qor::fuzz::require(text.has_value(), "a read sidecar serialises");
  auto again = CacheMeta::deserialize(*text);
  qor::fuzz::require(again.has_value() && again->url == meta->url && again->content_type == meta->content_type &&
                         again->extension == meta->extension && again->fetched_at == meta->fetched_at,
                     "the sidecar reads back as written");
  return 0;
}

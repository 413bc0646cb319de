/*
 * Allocates the shared handles at construction and works out the storage root anew on each call,
 * so a changed storage_dir takes effect at once.
 */
#include "context.h"

#include "search_index/cache_root.h"

namespace qor::context {

AppContext::AppContext()
    : lsp_child_registry(std::make_shared<lsp::manager::ChildRegistry>()),
      stdout_writer(std::make_shared<bridge::StdoutWriter>(1)),
      frame_sink_slot(std::make_shared<bridge::FrameSinkSlot>()) {}

std::filesystem::path AppContext::storage_root() const { return search_index::default_cache_root(storage_dir); }

}  // namespace qor::context

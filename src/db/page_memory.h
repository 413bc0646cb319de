// Where SQLite keeps the pages it caches. A connection's cache is filled page by page with fresh
// memory, and the first large refresh after a store opens touches tens of thousands of such
// pages; from huge pages that costs a fault per 2 MiB rather than per 4 KiB.
//
// Process-wide: installed once, before the first connection opens, and kept until exit.
#pragma once

#include <cstddef>

namespace qor::db {

// Called by every open; only the first call (before SQLite starts) does anything.
void install_page_memory();

// The bytes of a page line's slot; 0 until installed, and when the slots could not be set up.
std::size_t page_slot_size();

}  // namespace qor::db

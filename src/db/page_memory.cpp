#include "db/page_memory.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace qor::db {
namespace {

// Address space only: untouched, it costs neither memory nor a fault.
constexpr std::size_t kReserveBytes = std::size_t{1} << 30;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Slots for SQLite's page-cache lines (a page and the cache's header for it), the allocations a
// large cache makes by the ten thousand. They come from one reserved range asking for huge pages:
// a fresh page otherwise costs a fault per 4 KiB, which on a virtual machine can cost more than
// reading the page. A freed slot serves the next line; everything else goes to SQLite's own
// allocator.
class PageSlots {
 public:
  // Lines of 4 KiB pages, the stores' page size, take slots; smaller allocations stay with the
  // default allocator, and so does a line of a larger page.
  static constexpr std::size_t kSmallest = 4097;

  void init(std::size_t slot) {
    void* raw = ::mmap(nullptr, kReserveBytes + kHugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED) return;
    auto* start = static_cast<char*>(raw);
    auto* aligned = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) &
                                            ~(std::uintptr_t{kHugePage} - 1));
    // Without huge pages the slots still work, a fault per page as before.
    (void)::madvise(aligned, kReserveBytes, MADV_HUGEPAGE);
    slot_ = slot;
    begin_ = aligned;
    end_ = aligned + kReserveBytes;
    next_ = aligned;
  }

  // Whether an allocation of `n` bytes (as SQLite asks: a signed size) takes a slot.
  bool serves(int n) const {
    return begin_ && n > 0 && static_cast<std::size_t>(n) >= kSmallest && static_cast<std::size_t>(n) <= slot_;
  }
  bool owns(const void* p) const { return p >= begin_ && p < end_; }
  std::size_t slot() const { return begin_ ? slot_ : 0; }

  // Null when the range is used up.
  void* take() {
    std::lock_guard lock(mu_);
    if (free_) {
      void* p = free_;
      free_ = *static_cast<void**>(free_);
      return p;
    }
    if (static_cast<std::size_t>(end_ - next_) < slot_) return nullptr;
    void* p = next_;
    next_ += slot_;
    return p;
  }

  void give_back(void* p) {
    std::lock_guard lock(mu_);
    *static_cast<void**>(p) = free_;
    free_ = p;
  }

 private:
  std::mutex mu_;
  // Set once, before SQLite starts and so before any other thread reads them.
  char* begin_ = nullptr;
  char* end_ = nullptr;
  char* next_ = nullptr;
  void* free_ = nullptr;
  std::size_t slot_ = 0;
};

sqlite3_mem_methods g_default{};
PageSlots g_slots;
bool installed = false;  // set once, under the once flag of the first open

void* page_malloc(int n) {
  if (g_slots.serves(n)) {
    if (void* p = g_slots.take()) return p;
  }
  return g_default.xMalloc(n);
}

void page_free(void* p) {
  if (g_slots.owns(p)) {
    g_slots.give_back(p);
    return;
  }
  g_default.xFree(p);
}

int page_size(void* p) {
  if (g_slots.owns(p)) return static_cast<int>(g_slots.slot());
  return g_default.xSize(p);
}

void* page_realloc(void* p, int n) {
  const bool ours = g_slots.owns(p);
  const bool fits = g_slots.serves(n);
  if (!ours && !fits) return g_default.xRealloc(p, n);
  if (ours && fits) return p;
  void* q = page_malloc(n);
  if (!q) return nullptr;
  const int had = page_size(p);
  std::memcpy(q, p, static_cast<std::size_t>(std::min(had, n)));
  page_free(p);
  return q;
}

int page_roundup(int n) {
  if (g_slots.serves(n)) return static_cast<int>(g_slots.slot());
  return g_default.xRoundup(n);
}

int page_init(void* app) { return g_default.xInit(app); }
void page_shutdown(void* app) { g_default.xShutdown(app); }

}  // namespace

void install_page_memory() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_default) != SQLITE_OK) return;
    int header = 0;
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK || header <= 0) return;
    // A 4 KiB page's line, rounded to keep every slot 16-byte aligned.
    const std::size_t slot = (4096 + static_cast<std::size_t>(header) + 15) & ~std::size_t{15};
    g_slots.init(slot);
    sqlite3_mem_methods ours{page_malloc, page_free,  page_realloc,       page_size,
                             page_roundup, page_init, page_shutdown, g_default.pAppData};
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &ours) != SQLITE_OK) return;
    installed = true;
  });
}

std::size_t page_slot_size() { return installed ? g_slots.slot() : 0; }

}  // namespace qor::db

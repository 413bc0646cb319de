#include "search_index/file_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "search_index/index.h"
#include "search_index/trigram.h"
#include "support/binary_sample.h"

namespace qor::search_index {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The file to its end, whatever its size is now, into `buffer`, sized for one read of `expected`
// bytes; false on a read error (`buffer` then holds what came before it). The buffer grows without
// clearing: every byte it reports was read.
bool read_to_end(int fd, std::uint64_t expected, ReadBuffer& buffer) {
  buffer.size = 0;
  buffer.reserve(static_cast<std::size_t>(expected) + 1);
  for (;;) {
    if (buffer.size == buffer.capacity) buffer.reserve(buffer.capacity * 2);
    const ssize_t got = ::read(fd, buffer.data.get() + buffer.size, buffer.capacity - buffer.size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    buffer.size += static_cast<std::size_t>(got);
  }
}

constexpr std::array<std::uint8_t, 256> byte_table(std::uint8_t (*f)(std::uint8_t)) {
  std::array<std::uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = f(static_cast<std::uint8_t>(b));
  return t;
}
constexpr auto kFold = byte_table(fold_byte);
constexpr auto kNextBit = byte_table(next_byte_bit);

constexpr unsigned kMinSlotBits = 12;
constexpr std::uint32_t kKeyBits = 0xFF'FFFF;

// Keys are 24 bits: three counting passes of one byte each beat a comparison sort once a file has
// a few hundred distinct keys.
void sort_keys(std::vector<std::uint32_t>& keys, std::vector<std::uint32_t>& scratch) {
  if (keys.size() < 256) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  scratch.resize(keys.size());
  for (unsigned shift = 0; shift < 24; shift += 8) {
    std::array<std::uint32_t, 256> place{};
    for (std::uint32_t k : keys) ++place[(k >> shift) & 0xFF];
    std::uint32_t at = 0;
    for (std::uint32_t& p : place) at += std::exchange(p, at);
    for (std::uint32_t k : keys) scratch[place[(k >> shift) & 0xFF]++] = k;
    keys.swap(scratch);
  }
}

}  // namespace

std::optional<FileMeta> stat_for_index(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileMeta m;
  m.regular = S_ISREG(st.st_mode);
  m.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000) {
    m.mtime = {static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  }
  return m;
}

// A file above the size limit is listed without content whatever its bytes are, so it is not read.
// The binary test looks only at the first bytes, so one read of the whole file serves both tests.
void ReadBuffer::reserve(std::size_t n) {
  if (n <= capacity) return;
  auto grown = std::make_unique_for_overwrite<char[]>(n);
  if (size != 0) std::memcpy(grown.get(), data.get(), size);
  data = std::move(grown);
  capacity = n;
}

FileRead read_for_index(const std::string& path, std::uint64_t max_file_size, ReadBuffer& buffer) {
  FileRead out;
  auto meta = stat_for_index(path);
  if (!meta || !meta->regular) return out;
  const std::uint64_t n = meta->size;
  out.size = n;
  out.mtime = meta->mtime;
  if (n == 0) {
    out.kind = FileRead::Kind::Content;
    return out;
  }
  out.kind = FileRead::Kind::Unindexed;
  if (n > max_file_size) return out;
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return out;
  const bool whole = read_to_end(fd.get(), n, buffer);
  const std::string_view bytes(buffer.data.get(), buffer.size);
  const std::string_view head = bytes.substr(0, kBinaryProbeBytes);
  // A failure inside the probed bytes counts as an unreadable start: listed without content.
  if (!whole && head.size() < std::min<std::uint64_t>(n, kBinaryProbeBytes)) return out;
  if (head.empty() || binary_sample::is_binary(head)) return out;
  if (!whole) {
    out.kind = FileRead::Kind::Skip;
    return out;
  }
  out.kind = FileRead::Kind::Content;
  out.content = bytes;
  return out;
}

void TrigramCollector::start_file() {
  if (slots_.empty()) slots_.resize(std::size_t{1} << kMinSlotBits);
  // Tags of the generation about to be reused would read as this file's: clear them first.
  generation_ = (generation_ + 1) & 0xFF;
  if (generation_ == 0) {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    generation_ = 1;
  }
  distinct_.clear();
}

// Linear probing that stops at this file's entry for the tag or at the first slot this file has not
// taken: this file's chains only ever grow, so its entries are never behind a free slot.
TrigramCollector::Slot& TrigramCollector::slot_for(std::uint32_t tag) {
  const std::size_t mask = slots_.size() - 1;
  const unsigned shift = 32 - static_cast<unsigned>(std::countr_zero(slots_.size()));
  std::size_t h = ((tag & kKeyBits) * 0x9E37'79B1u) >> shift;
  for (;;) {
    Slot& s = slots_[h];
    if (s.tag == tag || (s.tag >> 24) != generation_) return s;
    h = (h + 1) & mask;
  }
}

void TrigramCollector::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  for (const Slot& s : old) {
    if ((s.tag >> 24) == generation_) slot_for(s.tag) = s;
  }
}

FileKeys TrigramCollector::collect(std::string_view content) {
  FileKeys out;
  const auto* p = reinterpret_cast<const unsigned char*>(content.data());
  const std::size_t n = content.size();
  if (n < 3) return out;
  start_file();
  const std::uint32_t generation = generation_ << 24;
  std::uint32_t key = (std::uint32_t{kFold[p[0]]} << 8) | kFold[p[1]];
  for (std::size_t i = 0; i + 3 <= n; ++i) {
    key = ((key << 8) | kFold[p[i + 2]]) & kKeyBits;
    const std::uint8_t next = i + 3 < n ? kNextBit[p[i + 3]] : kNextBit[0];
    Slot& s = slot_for(generation | key);
    if (s.tag != (generation | key)) {
      s = Slot{generation | key, 0, 0};
      distinct_.push_back(key);
    }
    s.next |= next;
    s.loc |= static_cast<std::uint8_t>(1u << (i & 7));
    if (distinct_.size() * 2 > slots_.size()) grow();
  }
  sort_keys(distinct_, scratch_);
  out.keys.assign(distinct_.begin(), distinct_.end());
  out.next.resize(out.keys.size());
  out.loc.resize(out.keys.size());
  for (std::size_t k = 0; k < out.keys.size(); ++k) {
    const Slot& s = slot_for(generation | out.keys[k]);
    out.next[k] = s.next;
    out.loc[k] = s.loc;
  }
  return out;
}

}  // namespace qor::search_index

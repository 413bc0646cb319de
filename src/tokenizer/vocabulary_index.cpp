#include "tokenizer/vocabulary_index.h"

#include <cstring>
#include <vector>

#include "tokenizer/vocabulary.h"

namespace qor::tokenizer::claude {

namespace {

std::uint64_t load_tail(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, n);
  return v;
}

// Eight bytes per step with a multiply-xorshift mix: pieces are short, and merging a long run
// looks up many spans of a few hundred bytes.
std::uint64_t hash_bytes(std::string_view s) {
  constexpr std::uint64_t k = 0x9E37'79B9'7F4A'7C15ull;
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::uint64_t h = n * k;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ v) * k;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n) {
    h = (h ^ load_tail(p, n)) * k;
    h ^= h >> 29;
  }
  h *= 0xBF58'476D'1CE4'E5B9ull;
  return h ^ (h >> 32);
}

// Open addressing over the rows of one table; a slot holds the row's hash tag and its index + 1.
class Index {
 public:
  Index(const VocabularyEntry* rows, std::size_t count) : rows_(rows) {
    std::size_t capacity = 1;
    while (capacity < count * 2) capacity <<= 1;
    slots_.assign(capacity, Slot{0, 0});
    mask_ = capacity - 1;
    for (std::size_t r = 0; r < count; ++r) {
      std::uint64_t h = hash_bytes(entry_bytes(rows[r]));
      std::size_t i = h & mask_;
      while (slots_[i].row_plus_one) i = (i + 1) & mask_;
      slots_[i] = Slot{static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(r + 1)};
    }
  }

  std::uint32_t find(std::string_view bytes, std::uint64_t h) const {
    auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.row_plus_one) return no_id;
      if (s.tag != tag) continue;
      const VocabularyEntry& e = rows_[s.row_plus_one - 1];
      if (e.length == bytes.size() && std::memcmp(vocabulary_bytes + e.offset, bytes.data(), bytes.size()) == 0)
        return e.id;
    }
  }

 private:
  struct Slot {
    std::uint32_t tag;
    std::uint32_t row_plus_one;
  };
  const VocabularyEntry* rows_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// Function-local statics: each is built exactly once, and a thread that needs one being built
// waits for it.
const Index& text_index() {
  static const Index index(vocabulary_table, vocabulary_table_size);
  return index;
}

const Index& byte_index() {
  static const Index index(byte_vocabulary_table, byte_vocabulary_table_size);
  return index;
}

}  // namespace

std::uint32_t text_id(std::string_view bytes) {
  if (bytes.size() > longest_entry) return no_id;
  return text_index().find(bytes, hash_bytes(bytes));
}

namespace {

std::uint32_t probe_both(std::string_view bytes);

const std::vector<std::uint32_t>& two_byte_ids() {
  static const std::vector<std::uint32_t> ids = [] {
    std::vector<std::uint32_t> t(65'536);
    for (std::size_t i = 0; i < t.size(); ++i) {
      const char pair[2] = {static_cast<char>(i >> 8), static_cast<char>(i & 0xFF)};
      t[i] = probe_both(std::string_view(pair, 2));
    }
    return t;
  }();
  return ids;
}

// Every key of the text index is UTF-8, so asking it first answers exactly the byte strings that
// are UTF-8 entries; the byte index holds all the others.
std::uint32_t probe_both(std::string_view bytes) {
  // Both indexes hash alike: one hash serves the two probes.
  const std::uint64_t h = hash_bytes(bytes);
  std::uint32_t id = text_index().find(bytes, h);
  return id != no_id ? id : byte_index().find(bytes, h);
}

}  // namespace

std::uint32_t any_id(std::string_view bytes) {
  if (bytes.size() == 2) {
    return two_byte_ids()[(std::size_t{static_cast<unsigned char>(bytes[0])} << 8) | static_cast<unsigned char>(bytes[1])];
  }
  if (bytes.size() > longest_entry) return no_id;
  return probe_both(bytes);
}

}  // namespace qor::tokenizer::claude

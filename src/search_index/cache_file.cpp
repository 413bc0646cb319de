/*
 * Turns a search index into one checksummed byte string and back, and keeps it in a file in the
 * cache directory. The string holds a short container header, an index section (texts, file table,
 * posting blob) and a lookup section that says where each key's postings lie in the blob. Writing
 * renumbers the live files without gaps, and reading takes those places as the new file ids.
 * Reading yields a whole index or nothing: any failed check gives up the cache. Writer and reader
 * must agree on the order and width of every field, so a change to one needs the same change in
 * the other.
 */
#include "search_index/cache_file.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <unordered_set>

#include <tl/expected.hpp>

#include "search_index/ignore_fingerprint.h"
#include "search_index/index.h"
#include "storage/cache_paths.h"
#include "support/fs_atomic.h"
#include "support/hash.h"
#include "support/text.h"

namespace qor::search_index {
namespace fs = std::filesystem;
using namespace cache_file;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Appends numbers lowest byte first whatever the machine's own order: the u32 0x01020304 becomes
// the bytes 04 03 02 01. Reader::uint is its counterpart.
class Writer {
 public:
  std::string bytes;
  void u8(std::uint8_t v) { bytes.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void raw(std::string_view s) { bytes.append(s); }
};

// Reads from a section, checking every length against what is left.
class Reader {
 public:
  // Only a view is kept, so the bytes must outlive the reader and every view that raw hands out.
  explicit Reader(std::string_view data) : data_(data) {}
  std::size_t left() const { return data_.size() - pos_; }
  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = static_cast<std::uint8_t>(data_[pos_++]);
    return true;
  }
  bool u32(std::uint32_t& v) { return uint(v); }
  bool u64(std::uint64_t& v) { return uint(v); }
  // Comparing n with what is left, rather than adding it to the position, cannot overflow for a
  // huge length. On failure neither the position nor `out` changes.
  bool raw(std::size_t n, std::string_view& out) {
    if (left() < n) return false;
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  std::size_t pos() const { return pos_; }

 private:
  // Reads sizeof(T) bytes, lowest first. When too few are left it returns false with `v` and the
  // position untouched.
  template <class T>
  bool uint(T& v) {
    if (left() < sizeof(T)) return false;
    v = 0;
    // The step through unsigned char matters: a plain char of 0x80 or more may be negative, and
    // widening it would set all the higher bits.
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
    pos_ += sizeof(T);
    return true;
  }
  std::string_view data_;
  // Never passes the end of the data, as each read checks first; that keeps the subtraction in
  // left() from wrapping.
  std::size_t pos_ = 0;
};

// Needs at least four bytes; checksum_ok makes sure of that before the call.
std::uint32_t stored_u32(std::string_view tail) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(tail[i])) << (8 * i);
  return v;
}

// The last four bytes of a section hold the CRC-32 of everything before them. A section that
// passes has at least four bytes, which the later cuts of `size() - 4` rely on.
bool checksum_ok(std::string_view section) {
  if (section.size() < 4) return false;
  return hash::crc32(section.substr(0, section.size() - 4)) == stored_u32(section.substr(section.size() - 4));
}

using WriteResult = tl::expected<std::string, std::string>;

// Marks a file that is not written. It cannot clash with a real place, because encode allows at
// most kU32Max files and places count from 0.
constexpr std::uint32_t kNoStoredId = std::numeric_limits<std::uint32_t>::max();

// The index section's fixed fields and its three texts.
void write_index_header(Writer& idx, const SearchIndex& index, const std::string& head_text,
                        const std::string& root_text, const std::string& fingerprint, std::size_t file_count) {
  // The lengths of the three texts all come before the texts, so read_index_header can check the
  // fixed part first. The order here is the order it reads.
  idx.raw(kIndexMagic);
  idx.u32(kVersion);
  idx.u32(static_cast<std::uint32_t>(head_text.size()));
  idx.u32(static_cast<std::uint32_t>(root_text.size()));
  idx.u32(static_cast<std::uint32_t>(fingerprint.size()));
  idx.u64(index.max_file_size);
  idx.u32(static_cast<std::uint32_t>(file_count));
  idx.raw(head_text);
  idx.raw(root_text);
  idx.raw(fingerprint);
}

// One entry per live file, in id order; `stored_id` maps each live id to its place in the table.
tl::expected<void, std::string> write_file_table(Writer& idx, const SearchIndex& index,
                                                 const std::vector<std::uint32_t>& live,
                                                 std::vector<std::uint32_t>& stored_id) {
  // Places close the gaps left by dead files: live ids 0, 2 and 5 get the places 0, 1 and 2, and
  // the ids between them keep kNoStoredId.
  for (std::size_t n = 0; n < live.size(); ++n) {
    const std::uint32_t id = live[n];
    // Also guards the write to stored_id, which has as many elements as index.files.
    if (id >= index.files.size()) return tl::unexpected(std::string("missing file entry for cache write"));
    stored_id[id] = static_cast<std::uint32_t>(n);
    const IndexedFile& f = index.files[id];
    // Paths are stored relative to the root, and the reader resolves them under the root it is
    // given. A path outside the root fails the whole encoding.
    auto rel = storage::relative_cache_path(index.root, f.path);
    if (!rel) return tl::unexpected("refusing to cache path outside project root: " + f.path);
    // The reader refuses text that is not valid UTF-8, so bytes that are not are replaced here.
    const std::string rel_text = text::to_utf8_lossy(rel->generic_string());
    if (rel_text.size() > kU32Max) return tl::unexpected(std::string(storage::kCachedPathTooLarge));
    // Seconds are stored unsigned, and a negative value would come out above the limit the reader
    // allows. Such a time is stored as 0 seconds and 0 nanoseconds.
    const bool before_epoch = f.mtime.sec < 0;
    idx.u8(index.unindexed.contains(id) ? 1 : 0);
    idx.u32(static_cast<std::uint32_t>(rel_text.size()));
    idx.u64(f.size);
    idx.u64(before_epoch ? 0 : static_cast<std::uint64_t>(f.mtime.sec));
    idx.u32(before_epoch ? 0 : f.mtime.nsec);
    idx.raw(std::string_view(reinterpret_cast<const char*>(f.content_hash.data()), f.content_hash.size()));
    idx.raw(rel_text);
  }
  return {};
}

// How many postings of live files each key has, in key order, checked against the ceilings before
// anything is written: an index the reader would refuse costs no buffer.
struct PostingsSize {
  std::uint64_t blob_bytes = 0;
  // Counts only keys with at least one posting of a live file, the same keys that write_postings
  // gives a lookup entry.
  std::uint64_t entries = 0;
};
tl::expected<PostingsSize, std::string> measure_postings(const SearchIndex& index,
                                                         const std::vector<std::uint32_t>& stored_id) {
  PostingsSize size;
  for (const auto& [key, list] : index.postings) {
    std::uint64_t count = 0;
    // Adds 1 for a posting whose file has a place and 0 otherwise. The size check comes first so
    // that an unknown id is not used as an index.
    for (const Posting& p : list) count += p.file_id < stored_id.size() && stored_id[p.file_id] != kNoStoredId;
    if (count == 0) continue;
    size.blob_bytes += count * kPostingBytes;
    // Checked at every key, so the measuring stops at the first list or total that is over its
    // ceiling.
    if (count > kMaxPostingsPerKey) return tl::unexpected(std::string("too many postings of one trigram to cache"));
    if (size.blob_bytes > kMaxPostingBlobBytes) return tl::unexpected(std::string("posting blob too large to cache"));
    ++size.entries;
  }
  return size;
}

// The posting lists of live files, ascending by key, into the `blob` bytes measured for them, each
// list's place into `lookup_entries`.
void write_postings(const SearchIndex& index, const std::vector<std::uint32_t>& stored_id, unsigned char* blob,
                    Writer& lookup_entries) {
  // Must skip exactly what measure_postings skipped: the blob was sized from its count, and one
  // posting more would run past the end.
  std::uint64_t used = 0;
  for (const auto& [key, list] : index.postings) {
    unsigned char* out = blob + used;
    std::uint32_t count = 0;
    for (const Posting& p : list) {
      if (p.file_id >= stored_id.size() || stored_id[p.file_id] == kNoStoredId) continue;
      // Places rise with ids, so a list that ascends by file id still ascends after the
      // renumbering, as read_postings demands.
      const std::uint32_t id = stored_id[p.file_id];
      out[0] = static_cast<unsigned char>(id);
      out[1] = static_cast<unsigned char>(id >> 8);
      out[2] = static_cast<unsigned char>(id >> 16);
      out[3] = static_cast<unsigned char>(id >> 24);
      // The two masks follow the id in the order in which read_postings takes them.
      out[4] = p.next_mask;
      out[5] = p.loc_mask;
      out += kPostingBytes;
      ++count;
    }
    // A key without live postings has written nothing, so `used` stays put and the next key starts
    // at the same spot.
    if (count == 0) continue;
    lookup_entries.u32(key);
    // The offset counts bytes from the start of the blob and the count is in postings. After a
    // first list of 2 postings the second begins at 2 * kPostingBytes.
    lookup_entries.u64(used);
    lookup_entries.u32(count);
    used += std::uint64_t{count} * kPostingBytes;
  }
}

bool valid_utf8_text(std::string_view s) { return text::is_valid_utf8(s); }

}  // namespace

WriteResult cache_file::encode(const SearchIndex& index, const std::optional<std::string>& head) {
  // A missing head is stored as empty text, which decode turns back into a missing one.
  const std::string head_text = head.value_or("");
  const std::string root_text = text::to_utf8_lossy(index.root.native());
  // The fingerprint the index was built with is preferred; it is worked out from the root only
  // when the index carries none.
  const std::string fingerprint =
      index.ignore_fingerprint.empty() ? search_index::ignore_fingerprint(index.root) : index.ignore_fingerprint;
  const std::vector<std::uint32_t> live = index.sorted_file_ids();
  // These checks come before the header is written, because its casts to 32 bits would silently
  // shorten larger sizes.
  if (head_text.size() > kU32Max) return tl::unexpected(std::string("git head too large to cache"));
  if (root_text.size() > kU32Max) return tl::unexpected(std::string("project root too large to cache"));
  if (fingerprint.size() > kU32Max) return tl::unexpected(std::string("ignore fingerprint too large to cache"));
  if (live.size() > kU32Max || live.size() > kMaxFiles) return tl::unexpected(std::string("too many files to cache"));

  // The container is built in one buffer: its header, then the index section, whose length is
  // filled in once it is known, then the lookup section.
  Writer out;
  out.raw(kContainerMagic);
  out.u32(kVersion);
  // Room for the index section's length, at bytes 8 to 15.
  out.u64(0);
  // Four bytes of magic, four of version and eight of length.
  constexpr std::size_t kIndexStart = 16;
  write_index_header(out, index, head_text, root_text, fingerprint, live.size());
  // Everything starts as not stored; write_file_table fills in the live ids, and postings of the
  // rest are dropped.
  std::vector<std::uint32_t> stored_id(index.files.size(), kNoStoredId);
  if (auto table = write_file_table(out, index, live, stored_id); !table) return tl::unexpected(table.error());
  const auto size = measure_postings(index, stored_id);
  if (!size) return tl::unexpected(size.error());
  if (size->entries > kU32Max || size->entries > kMaxLookupEntries) {
    return tl::unexpected(std::string("too many lookup entries to cache"));
  }
  // In order: the blob's length, the blob, the index checksum, then the lookup section's magic,
  // version, entry count, entries and checksum. Reserving it all once saves copying a large buffer
  // as it grows.
  out.bytes.reserve(out.bytes.size() + 8 + size->blob_bytes + 4 + 8 + 4 + 4 + kLookupEntryBytes * size->entries + 4);
  out.u64(size->blob_bytes);
  const std::size_t blob_at = out.bytes.size();
  out.bytes.resize(blob_at + size->blob_bytes);
  Writer lookup_entries;
  // The blob pointer points into out.bytes, so nothing may be appended to `out` during this call.
  // That is why the lookup entries go to a writer of their own.
  write_postings(index, stored_id, reinterpret_cast<unsigned char*>(out.bytes.data()) + blob_at, lookup_entries);
  out.u32(hash::crc32(std::string_view(out.bytes).substr(kIndexStart)));
  // Taken after the checksum is appended, so the length includes it and the reader finds the
  // checksum at the section's end.
  const std::uint64_t index_len = out.bytes.size() - kIndexStart;
  // The length lies before kIndexStart, outside the bytes the checksum covers, so filling it in
  // now does not spoil the checksum.
  for (int i = 0; i < 8; ++i) out.bytes[8 + i] = static_cast<char>(index_len >> (8 * i));

  const std::size_t lookup_at = out.bytes.size();
  out.raw(kLookupMagic);
  out.u32(kVersion);
  out.u32(static_cast<std::uint32_t>(size->entries));
  out.raw(lookup_entries.bytes);
  out.u32(hash::crc32(std::string_view(out.bytes).substr(lookup_at)));
  // A member is not moved by a plain return, so without std::move the whole buffer would be
  // copied.
  return std::move(out.bytes);
}

void SearchIndex::write_cache(const fs::path& cache_dir, const std::optional<std::string>& head) const {
  // When encoding fails nothing is stored, and a cache file from an earlier run stays as it is.
  if (auto encoded = encode(*this, head)) store(cache_dir, *encoded);
}

// Reports no failure to the caller: the cache only saves work, and a later start can build the
// index without it.
void cache_file::store(const fs::path& cache_dir, std::string_view encoded) {
  std::error_code ec;
  if (!fs_atomic::create_private_dirs(cache_dir, ec)) return;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // The temporary file lies in the cache directory itself, so it is on the same file system as its
  // target. Process id and time keep the names of different writers apart.
  const fs::path tmp =
      cache_dir / ("cache.bin.tmp." + std::to_string(::getpid()) + "." + std::to_string(nanos < 0 ? 0 : nanos));
  fs_atomic::WriteOptions options;
  options.mode = 0600;
  options.exclusive = true;
  (void)fs_atomic::replace_file(cache_dir / kFileName, encoded, tmp, options);
}

// Gives nothing both for a file that cannot be read and for one that decode refuses; the caller
// does not learn which.
std::optional<SearchIndex> SearchIndex::read_cache(const fs::path& cache_dir, const fs::path& root) {
  auto file = fs_atomic::read_file(cache_dir / kFileName);
  if (!file) return std::nullopt;
  return cache_file::decode(*file, root);
}

namespace {

// The two checked sections of a cache file, their checksums still at their ends.
struct Sections {
  // Both are views into the bytes passed to read_sections, which must stay alive while they are
  // used.
  std::string_view index;
  std::string_view lookup;
};

std::optional<Sections> read_sections(std::string_view all) {
  Reader container(all);
  std::string_view magic;
  std::uint32_t version = 0;
  std::uint64_t index_len = 0;
  // The reads run from left to right and stop at the first failure. The last test keeps the cuts
  // below inside the data.
  if (!container.raw(4, magic) || magic != kContainerMagic || !container.u32(version) || version != kVersion ||
      !container.u64(index_len) || index_len > container.left()) {
    return std::nullopt;
  }
  // The header takes 16 bytes, as encode writes it. With an index_len of 100 the index section is
  // bytes 16 to 115 and the lookup section runs from 116 to the end.
  Sections sections{all.substr(16, index_len), all.substr(16 + index_len)};
  if (!checksum_ok(sections.index) || !checksum_ok(sections.lookup)) return std::nullopt;
  return sections;
}

// The index section's fixed fields and texts, each text valid UTF-8.
struct IndexHeader {
  std::string_view head;
  std::string_view fingerprint;
  std::uint64_t max_size = 0;
  std::uint32_t file_count = 0;
};

std::optional<IndexHeader> read_index_header(Reader& r) {
  std::string_view magic;
  std::uint32_t version = 0, head_len = 0, root_len = 0, fp_len = 0;
  IndexHeader header;
  if (!r.raw(8, magic) || magic != kIndexMagic || !r.u32(version) || version != kVersion || !r.u32(head_len) ||
      !r.u32(root_len) || !r.u32(fp_len) || !r.u64(header.max_size) || !r.u32(header.file_count)) {
    return std::nullopt;
  }
  // The count must be borne out by the bytes that are left before memory is set aside for it, so a
  // wrong count cannot ask for a huge table. The product is taken in 64 bits so that it does not
  // wrap.
  if (header.file_count > kMaxFiles || r.left() < kFileEntryFixedBytes * std::uint64_t{header.file_count}) {
    return std::nullopt;
  }
  std::string_view root_text;
  if (!r.raw(head_len, header.head) || !valid_utf8_text(header.head)) return std::nullopt;
  // The stored root is read to get past it and checked as text, but not compared; paths are
  // resolved under the root passed to decode.
  if (!r.raw(root_len, root_text) || !valid_utf8_text(root_text)) return std::nullopt;
  if (!r.raw(fp_len, header.fingerprint) || !valid_utf8_text(header.fingerprint)) return std::nullopt;
  return header;
}

// The file table into `index`, each path resolved under `root`; false for any entry that is not
// what the writer writes.
bool read_file_table(Reader& r, const fs::path& root, std::uint32_t file_count, SearchIndex& index) {
  index.files.reserve(file_count);
  // One empty list per file, filled later by read_postings.
  index.file_trigrams.resize(file_count);
  for (std::uint32_t n = 0; n < file_count; ++n) {
    std::uint8_t flag = 0;
    std::uint32_t path_len = 0, nsec = 0;
    std::uint64_t size = 0, sec = 0;
    std::string_view hash, path_text;
    if (!r.u8(flag) || !r.u32(path_len) || !r.u64(size) || !r.u64(sec) || !r.u32(nsec) || !r.raw(32, hash)) {
      return false;
    }
    // Nanoseconds must stay below one second, and the seconds must fit the signed type they are
    // cast to below.
    if (nsec > 999'999'999 || sec > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    if (!r.raw(path_len, path_text) || !valid_utf8_text(path_text)) return false;
    auto resolved = storage::resolve_cached_path(root, fs::path(std::string(path_text)));
    if (!resolved) return false;
    IndexedFile entry;
    entry.path = resolved->native();
    entry.size = size;
    entry.mtime = {static_cast<std::int64_t>(sec), nsec};
    std::memcpy(entry.content_hash.data(), hash.data(), 32);
    // Two entries for one path would leave a live entry that no path maps to.
    if (!index.path_ids.emplace(entry.path, n).second) return false;
    if (flag == 1) index.unindexed.insert(n);
    index.files.push_back(std::move(entry));
  }
  return true;
}

// Where one key's postings lie in the blob.
struct StoredList {
  std::uint32_t key = 0;
  // In bytes from the start of the blob, while `count` is in postings.
  std::uint64_t offset = 0;
  std::uint32_t count = 0;
};

// The lookup section's entries, each inside the blob, keys ascending.
std::optional<std::vector<StoredList>> read_lookup(std::string_view lookup_section, std::string_view blob) {
  // Cuts off the checksum, which read_sections has already checked; that check also proves there
  // are four bytes to cut.
  Reader l(lookup_section.substr(0, lookup_section.size() - 4));
  std::string_view magic;
  std::uint32_t version = 0, entries = 0;
  if (!l.raw(8, magic) || magic != kLookupMagic || !l.u32(version) || version != kVersion || !l.u32(entries) ||
      entries > kMaxLookupEntries || l.left() < kLookupEntryBytes * std::uint64_t{entries}) {
    return std::nullopt;
  }
  std::vector<StoredList> out;
  out.reserve(entries);
  for (std::uint32_t e = 0; e < entries; ++e) {
    StoredList s;
    // The results need no test, because the length check above covers all the entries.
    l.u32(s.key);
    l.u64(s.offset);
    l.u32(s.count);
    // The offset is tested first so that the subtraction cannot wrap, and the space left is
    // divided rather than the count multiplied.
    if (s.count > kMaxPostingsPerKey || s.offset > blob.size() || (blob.size() - s.offset) / kPostingBytes < s.count) {
      return std::nullopt;
    }
    // Keys ascending and every list ascending within the file table: anything else was not
    // written by us, and a list out of order would make intersections miss files.
    if (!out.empty() && s.key <= out.back().key) return std::nullopt;
    out.push_back(s);
  }
  return out;
}

// The lookup section's lists, read from `blob`, into `index`; false when a file id is out of the
// table or out of order.
bool read_postings(std::string_view lookup_section, std::string_view blob, std::uint32_t file_count,
                   SearchIndex& index) {
  const auto stored = read_lookup(lookup_section, blob);
  if (!stored) return false;
  std::uint64_t total = 0;
  std::vector<std::uint32_t> keys, sizes;
  for (const StoredList& s : *stored) {
    // An empty list gets no key and no size; the copying loop below adds nothing for it either, so
    // the two stay in step.
    if (s.count == 0) continue;
    total += s.count;
    keys.push_back(s.key);
    sizes.push_back(s.count);
  }
  // All lists lie one after another in this block, and `sizes` says where each ends: sizes 2 and 3
  // fill the slots 0 to 1 and 2 to 4.
  PostingLists::Block block(total);
  Posting* out = block.data();
  for (const StoredList& s : *stored) {
    // Covers exactly this list's bytes, which read_lookup found to be inside the blob.
    Reader p(blob.substr(s.offset, std::size_t{s.count} * kPostingBytes));
    for (std::uint32_t i = 0; i < s.count; ++i) {
      Posting posting;
      p.u32(posting.file_id);
      p.u8(posting.next_mask);
      p.u8(posting.loc_mask);
      // The range test comes before the id is used as an index. At i = 0 the slot before `out`
      // belongs to another list or to none, so it is not looked at; after that an equal id is
      // refused as well as a smaller one.
      if (posting.file_id >= file_count || (i > 0 && posting.file_id <= out[-1].file_id)) return false;
      // Builds the reverse table from file to keys. As lists are read by ascending key and hold a
      // file at most once, each file's keys come out ascending without repeats.
      index.file_trigrams[posting.file_id].push_back(s.key);
      *out++ = posting;
    }
  }
  index.postings = PostingLists(std::move(keys), sizes, std::move(block));
  return true;
}

}  // namespace

// Compares against the fingerprint of the ignore rules as they are now under `root`.
std::optional<SearchIndex> cache_file::decode(std::string_view all, const fs::path& root) {
  return decode(all, root, search_index::ignore_fingerprint(root));
}

std::optional<SearchIndex> cache_file::decode(std::string_view all, const fs::path& root,
                                              std::string_view fingerprint) {
  const auto sections = read_sections(all);
  if (!sections) return std::nullopt;
  Reader r(sections->index.substr(0, sections->index.size() - 4));
  const auto header = read_index_header(r);
  if (!header) return std::nullopt;
  // Under other ignore rules a different set of files could belong to the index, so the cache is
  // refused as a whole.
  if (header->fingerprint != fingerprint) return std::nullopt;

  SearchIndex index(root, std::string(fingerprint), header->max_size);
  if (!header->head.empty()) index.git_head = std::string(header->head);
  // The reader only moves forward: the file table must be read before the blob that follows it.
  if (!read_file_table(r, root, header->file_count, index)) return std::nullopt;
  std::uint64_t blob_len = 0;
  std::string_view blob;
  if (!r.u64(blob_len) || blob_len > kMaxPostingBlobBytes || !r.raw(blob_len, blob)) return std::nullopt;
  if (!read_postings(sections->lookup, blob, header->file_count, index)) return std::nullopt;
  // The files may have changed since the cache was written, so the caller has to bring the index
  // up to date before marking it ready.
  index.ready = false;
  return index;
}

}  // namespace qor::search_index

/*
 * Turns a semantic index into the bytes of semantic.bin and back, and moves them to and from the
 * project's cache directory. Writing runs from persist through encode_index, which builds the file
 * and entry records in side buffers so that their counts can stand ahead of them. Reading runs
 * from load through decode_index, where one ByteCursor walks the bytes front to back and the first
 * failed read ends the decode with a message. The put and read functions must handle the same
 * fields in the same order, since nothing in the data marks where a field begins.
 */
#include "semantic_index/index_file.h"

#include <fmt/format.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

#include "search_index/cache_lock.h"
#include "storage/cache_paths.h"
#include "storage/layout.h"
#include "support/fs_atomic.h"
#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/log.h"
#include "support/text.h"

namespace qor::semantic_index {

namespace {

// put and ByteCursor::read copy values with memcpy and swap no bytes, and the float vectors are
// copied the same way, so the layout is little-endian only on a host that is.
static_assert(std::endian::native == std::endian::little, "semantic.bin is written in host order");

constexpr std::string_view kLogTarget = "qor::semantic_index";
// Only the lock warning goes out under this target; the other messages here use kLogTarget.
constexpr std::string_view kLockLogTarget = "qor::commands::configure";
constexpr std::string_view kFileName = "semantic.bin";
// load holds the size on disk against this before it reads anything. A file of 9 to 12 bytes
// passes here and is refused by the header check in decode_index.
constexpr std::size_t kMinFileBytes = 9;
// 1 byte version + 4 dimension + 4 entry count + 4 fingerprint length. The file count is not part
// of it, because it follows the fingerprint, whose length varies.
constexpr std::size_t kHeaderBytes = 13;
// Stored kind bytes 0 to 9 are taken as they are. A symbol kind numbered 10 or higher would be
// written unchanged but come back as Heading, so this has to grow with the enum.
constexpr std::uint8_t kKindCount = 10;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// --- Writing ---------------------------------------------------------------------------------

template <class T>
void put(std::string& out, T value) {
  // Appends exactly sizeof(T) bytes with no padding, so T must be trivially copyable. Callers
  // spell T out, which ties the width on disk to the layout and not to the type of the argument.
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

void put_string(std::string& out, std::string_view s) {
  // The length counts bytes, not characters: "é" in UTF-8 is stored as length 2 and two bytes.
  put<std::uint32_t>(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// Nothing is returned for a path that cannot be made relative to the root, and encode_index then
// leaves the record out. File and entry records both get their path here, so the two agree when
// decode_index matches them up.
std::optional<std::string> stored_path(const std::filesystem::path& root, const std::filesystem::path& file) {
  auto relative = storage::relative_cache_path(root, file);
  if (!relative) return std::nullopt;
  return relative->generic_string();
}

// `file` is the key into the size and hash maps, `path` the text that is written. A missing size
// is written as 0 and a missing hash as all zero, so the path is followed by 8 + 4 + 8 + 32 = 52
// bytes in every case.
void put_file_record(std::string& out, const SemanticIndex& index, const std::string& path,
                     const std::filesystem::path& file, parser::Mtime mtime) {
  put_string(out, path);
  // A time before the epoch is stored as the epoch.
  if (mtime.sec < 0) mtime = {};
  // Without the clamp above, -1 would be stored as 2^64 - 1. read_file_record refuses that value,
  // and one such file would cost the whole index.
  put<std::uint64_t>(out, static_cast<std::uint64_t>(mtime.sec));
  put<std::uint32_t>(out, mtime.nsec);
  auto size = index.file_sizes.find(file);
  put<std::uint64_t>(out, size == index.file_sizes.end() ? 0 : size->second);
  auto hash = index.file_hashes.find(file);
  const parser::ContentHash content = hash == index.file_hashes.end() ? parser::ContentHash{} : hash->second;
  out.append(reinterpret_cast<const char*>(content.data()), content.size());
}

// The vector goes last and without a length of its own: the reader takes the count from the
// header. Each entry must therefore hold exactly index.dimension floats, or every record after it
// would be read from the wrong offset.
void put_entry_record(std::string& out, const std::string& path, const SemanticEntry& entry) {
  put_string(out, path);
  put_string(out, entry.name);
  put<std::uint8_t>(out, static_cast<std::uint8_t>(entry.kind));
  put<std::uint32_t>(out, entry.start_line);
  put<std::uint32_t>(out, entry.end_line);
  put<std::uint8_t>(out, entry.exported ? 1 : 0);
  put_string(out, entry.snippet);
  put_string(out, entry.embed_text);
  out.append(reinterpret_cast<const char*>(entry.vector.data()), entry.vector.size() * sizeof(float));
}

// --- Reading ---------------------------------------------------------------------------------

class ByteCursor {
 public:
  // Keeps a view and no copy, so the bytes must outlive the cursor and whatever read_bytes
  // returned. Each advance of pos_ follows a bounds check, so pos_ never passes the end and
  // remaining() cannot wrap below zero.
  explicit ByteCursor(std::string_view data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ >= data_.size(); }

  template <class T>
  tl::expected<T, std::string> read(std::string_view what) {
    if (remaining() < sizeof(T)) return tl::unexpected(fmt::format("unexpected end of data reading {}", what));
    T value;
    // Strings of any length come before the numbers, so a value can sit at any offset; memcpy
    // reads it without needing alignment.
    std::memcpy(&value, data_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return value;
  }
  tl::expected<std::uint8_t, std::string> read_u8() {
    if (at_end()) return tl::unexpected(std::string("unexpected end of data"));
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  tl::expected<std::uint32_t, std::string> read_u32() { return read<std::uint32_t>("u32"); }
  tl::expected<std::uint64_t, std::string> read_u64() { return read<std::uint64_t>("u64"); }
  tl::expected<std::string_view, std::string> read_bytes(std::size_t count, std::string_view error) {
    // Compares the count with what is left instead of adding it to pos_, so a huge count from
    // damaged data cannot overflow the sum.
    if (remaining() < count) return tl::unexpected(std::string(error));
    std::string_view bytes = data_.substr(pos_, count);
    pos_ += count;
    return bytes;
  }
  // A length larger than the remaining data fails before any string is allocated. Bytes that are
  // not valid UTF-8 go through to_utf8_lossy instead of failing the record.
  tl::expected<std::string, std::string> read_string() {
    auto len = read_u32();
    if (!len) return tl::unexpected(std::string("unexpected end of data reading string"));
    auto bytes = read_bytes(*len, "unexpected end of data reading string");
    if (!bytes) return tl::unexpected(bytes.error());
    return text::to_utf8_lossy(*bytes);
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Declares `var` from an expected value or returns its error from the enclosing function, which
// must itself return a tl::expected with a string error. It expands to several statements and
// leaves `var_result` behind, so it needs a braced scope and a name not yet used there.
#define QOR_TRY_ASSIGN(var, expr)                          \
  auto var##_result = (expr);                              \
  if (!var##_result) return tl::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

// The reverse of stored_path, but stricter: a path that cannot be resolved under the root ends the
// whole decode, where the writing side merely skips the record. The caller's error text tells file
// records and entry records apart.
tl::expected<std::filesystem::path, std::string> resolve_stored(const std::filesystem::path& root,
                                                                const std::string& stored, std::string_view error) {
  auto resolved = storage::resolve_cached_path(root, std::filesystem::path(stored));
  if (!resolved) return tl::unexpected(std::string(error));
  return *resolved;
}

tl::expected<void, std::string> read_file_record(ByteCursor& cursor, const std::filesystem::path& root,
                                                 SemanticIndex& index) {
  QOR_TRY_ASSIGN(path, cursor.read_string());
  QOR_TRY_ASSIGN(secs, cursor.read_u64());
  QOR_TRY_ASSIGN(nanos, cursor.read_u32());
  QOR_TRY_ASSIGN(size, cursor.read_u64());
  // The 32 must equal the size of parser::ContentHash, because the memcpy below copies hash.size()
  // bytes out of this view.
  QOR_TRY_ASSIGN(hash_bytes, cursor.read_bytes(32, "unexpected end of data reading content hash"));
  // Nanoseconds are the part below one second: 999,999,999 is accepted, 1,000,000,000 is not.
  if (nanos >= kNanosPerSecond) return tl::unexpected(fmt::format("invalid semantic mtime: nanos {} >= 1_000_000_000", nanos));
  // Seconds are unsigned on disk but signed in Mtime; anything above 2^63 - 1 would turn negative
  // in the cast below.
  if (secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return tl::unexpected(fmt::format("invalid semantic mtime: secs={} nanos={} overflows SystemTime", secs, nanos));
  }
  QOR_TRY_ASSIGN(file, resolve_stored(root, path, "cached semantic mtime path escapes project root"));
  parser::ContentHash hash;
  std::memcpy(hash.data(), hash_bytes.data(), hash.size());
  // The three maps are filled together and only after every check, so each decoded file has a
  // time, a size and a hash. If a path occurs twice, the later record replaces the earlier one.
  index.file_mtimes.insert_or_assign(file, parser::Mtime{static_cast<std::int64_t>(secs), nanos});
  index.file_sizes.insert_or_assign(file, size);
  index.file_hashes.insert_or_assign(file, hash);
  return {};
}

// Reads the fields in the order put_entry_record writes them. `dimension` comes from the header
// and has been range-checked by decode_index.
tl::expected<SemanticEntry, std::string> read_entry_record(ByteCursor& cursor, const std::filesystem::path& root,
                                                           std::uint32_t dimension) {
  SemanticEntry entry;
  QOR_TRY_ASSIGN(path, cursor.read_string());
  QOR_TRY_ASSIGN(file, resolve_stored(root, path, "cached semantic entry path escapes project root"));
  entry.file = std::move(file);
  QOR_TRY_ASSIGN(name, cursor.read_string());
  entry.name = std::move(name);
  QOR_TRY_ASSIGN(kind, cursor.read_u8());
  // Kinds this reader does not know are shown as headings rather than refused.
  entry.kind = static_cast<parser::SymbolKind>(kind < kKindCount ? kind : static_cast<std::uint8_t>(parser::SymbolKind::Heading));
  QOR_TRY_ASSIGN(start_line, cursor.read_u32());
  QOR_TRY_ASSIGN(end_line, cursor.read_u32());
  QOR_TRY_ASSIGN(exported, cursor.read_u8());
  entry.start_line = start_line;
  entry.end_line = end_line;
  entry.exported = exported != 0;
  QOR_TRY_ASSIGN(snippet, cursor.read_string());
  entry.snippet = std::move(snippet);
  QOR_TRY_ASSIGN(embed_text, cursor.read_string());
  entry.embed_text = std::move(embed_text);
  // With dimension 384 this takes 384 * 4 = 1536 bytes. They are copied into the vector and not
  // used in place, since the view may be unaligned for float and ends with the caller's buffer.
  QOR_TRY_ASSIGN(floats, cursor.read_bytes(std::size_t{dimension} * sizeof(float), "unexpected end of data reading vector"));
  entry.vector.resize(dimension);
  std::memcpy(entry.vector.data(), floats.data(), floats.size());
  return entry;
}

// A failed removal is ignored: load has already decided to return nothing, and a file that stays
// behind meets the same checks at the next load.
void remove_index_file(const std::filesystem::path& file, bool no_write) {
  if (no_write) return;
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

// Serves only to make temporary file names differ. A clock set before 1970 gives 0 instead of a
// wrapped number.
std::uint64_t unix_nanos_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

// Only absence is tolerated for an optional member, which then reads as an empty string. A member
// that is present with another type, null included, is an error either way.
tl::expected<std::string, std::string> string_member(const nlohmann::json& object, const char* key, bool required) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return tl::unexpected(fmt::format("missing field `{}`", key));
    return std::string();
  }
  if (!it->is_string()) return tl::unexpected(json_reader::invalid_type_text(*it, "a string"));
  return it->get<std::string>();
}

}  // namespace

// --- Fingerprint -----------------------------------------------------------------------------

std::string SemanticIndexFingerprint::to_json() const {
  // The inner block ends the writer's lifetime before `out` is returned, so anything the writer
  // adds on destruction is part of the text.
  std::string out;
  {
    json_writer::ObjectWriter writer(out);
    writer.member("backend", backend)
        .member("model", model)
        .member("base_url", base_url)
        .member("dimension", dimension)
        .member("chunking_version", chunking_version);
  }
  return out;
}

// Comparing rewritten text lets a stored fingerprint with reordered or extra keys still match. An
// empty result never matches, not even an empty current_json, so a fingerprint that could not be
// written does not pass as equal.
bool SemanticIndexFingerprint::matches(std::string_view current_json, const SemanticIndexFingerprint& stored) {
  const std::string stored_json = stored.to_json();
  return !stored_json.empty() && stored_json == current_json;
}

tl::expected<SemanticIndexFingerprint, std::string> parse_fingerprint(std::string_view json) {
  nlohmann::json value;
  json_reader::Fault fault;
  if (!json_reader::parse_document(json, value, fault)) return tl::unexpected(fault.text());
  if (!value.is_object()) return tl::unexpected(json_reader::invalid_type_text(value, "struct SemanticIndexFingerprint"));
  SemanticIndexFingerprint fingerprint;
  QOR_TRY_ASSIGN(backend, string_member(value, "backend", true));
  QOR_TRY_ASSIGN(model, string_member(value, "model", true));
  // A missing base_url becomes "", which is not the same as "none": such a fingerprint still
  // parses but does not match a current one that says "none".
  QOR_TRY_ASSIGN(base_url, string_member(value, "base_url", false));
  fingerprint.backend = std::move(backend);
  fingerprint.model = std::move(model);
  fingerprint.base_url = std::move(base_url);
  auto dimension = value.find("dimension");
  if (dimension == value.end()) return tl::unexpected(std::string("missing field `dimension`"));
  QOR_TRY_ASSIGN(dim, json_reader::unsigned_value(*dimension, std::numeric_limits<std::uint64_t>::max(), "usize"));
  fingerprint.dimension = dim;
  // An absent chunking_version keeps the struct's default of 2; one that is present but invalid
  // fails the parse.
  if (auto version = value.find("chunking_version"); version != value.end()) {
    QOR_TRY_ASSIGN(v, json_reader::unsigned_value(*version, std::numeric_limits<std::uint32_t>::max(), "u32"));
    fingerprint.chunking_version = static_cast<std::uint32_t>(v);
  }
  return fingerprint;
}

// --- Location and lock -----------------------------------------------------------------------

std::optional<fs_lock::FsLock> lock_semantic_cache(const std::filesystem::path& storage_dir,
                                                   std::string_view project_key) {
  // Threads of one process take turns, so only other processes ever race for the file.
  static std::mutex acquisition;
  // The mutex is static and thus shared by all projects, so threads locking the directories of two
  // different projects pass through the same one.
  auto lock = search_index::lock_cache_dir(storage::semantic_index_dir(storage_dir, project_key), acquisition,
                                           "timed out acquiring semantic cache lock");
  if (!lock) {
    log::warn(kLockLogTarget, "failed to acquire semantic cache lock: {}", lock.error());
    return std::nullopt;
  }
  return std::move(*lock);
}

// --- Encoding --------------------------------------------------------------------------------

std::string encode_index(const SemanticIndex& index) {
  // An index without a fingerprint gets length 0. decode_index accepts that and leaves the
  // fingerprint unset, but load then discards the index.
  std::string fingerprint = index.fingerprint ? index.fingerprint->to_json() : std::string();
  // Counted while writing, because skipped paths make the map's size the wrong number: ten files
  // with one outside the root give a file_count of 9.
  std::string files;
  std::uint32_t file_count = 0;
  for (const auto& [file, mtime] : index.file_mtimes) {
    auto path = stored_path(index.project_root, file);
    if (!path) continue;
    put_file_record(files, index, *path, file, mtime);
    ++file_count;
  }
  std::string entries;
  std::uint32_t entry_count = 0;
  // Entries of one file come together, so its relative path is computed once per run.
  const std::filesystem::path* last_file = nullptr;
  std::optional<std::string> last_path;
  // Only the previous entry is compared. Entries of one file that are not adjacent would cost
  // another path computation but give the same bytes. An empty last_path stands for the whole run,
  // so every entry of an unstorable file is skipped.
  for (const SemanticEntry& entry : index.entries) {
    if (!last_file || *last_file != entry.file) {
      last_file = &entry.file;
      last_path = stored_path(index.project_root, entry.file);
    }
    if (!last_path) continue;
    put_entry_record(entries, *last_path, entry);
    ++entry_count;
  }
  std::string out;
  // The fixed fields need 13 bytes plus 4 for the file count, which fit in the 13 + 8 reserved, so
  // the buffer does not grow again.
  out.reserve(kHeaderBytes + 8 + fingerprint.size() + files.size() + entries.size());
  put<std::uint8_t>(out, kIndexFileVersion);
  put<std::uint32_t>(out, index.dimension);
  put<std::uint32_t>(out, entry_count);
  put<std::uint32_t>(out, static_cast<std::uint32_t>(fingerprint.size()));
  out += fingerprint;
  put<std::uint32_t>(out, file_count);
  out += files;
  out += entries;
  return out;
}

tl::expected<SemanticIndex, std::string> decode_index(std::string_view bytes,
                                                      const std::filesystem::path& project_root) {
  if (bytes.size() < kMinFileBytes) return tl::unexpected(std::string("data too short"));
  if (bytes.size() < kHeaderBytes) return tl::unexpected(std::string("data too short for semantic index v2/v3/v4/v5/v6 header"));
  // The version byte is stepped over unread, so the caller must have compared it with
  // kIndexFileVersion first; any other layout would be misread from here on.
  ByteCursor cursor(bytes.substr(1));
  SemanticIndex index;
  index.project_root = project_root;
  // Dereferenced without a test because the size check above guarantees 13 bytes, which cover the
  // version and both of these numbers.
  const std::uint32_t dimension = *cursor.read_u32();
  const std::uint32_t entry_count = *cursor.read_u32();
  if (dimension < 1 || dimension > kMaxDimension) {
    return tl::unexpected(fmt::format("invalid embedding dimension: {}; supported range is 1..={}", dimension, kMaxDimension));
  }
  if (entry_count > kMaxRecords) return tl::unexpected(fmt::format("too many semantic index entries: {}", entry_count));
  QOR_TRY_ASSIGN(fingerprint_len, cursor.read_u32());
  QOR_TRY_ASSIGN(fingerprint_bytes, cursor.read_bytes(fingerprint_len, "unexpected end of data reading fingerprint"));
  if (fingerprint_len > 0) {
    auto fingerprint = parse_fingerprint(text::to_utf8_lossy(fingerprint_bytes));
    if (!fingerprint) return tl::unexpected("invalid semantic fingerprint: " + fingerprint.error());
    index.fingerprint = std::move(*fingerprint);
  }
  QOR_TRY_ASSIGN(file_count, cursor.read_u32());
  if (file_count > kMaxRecords) return tl::unexpected(fmt::format("too many semantic file mtimes: {}", file_count));
  // Both counts are capped, so the product stays far below 2^62; the check keeps that explicit.
  const std::uint64_t floats = std::uint64_t{entry_count} * dimension;
  if (floats >= (std::uint64_t{1} << 62)) return tl::unexpected(std::string("semantic vector allocation overflow"));
  // Holds the header against the data before memory is reserved for it. 1000 entries of dimension
  // 384 need at least 1,536,000 more bytes; the other fields are not counted, so this is a lower
  // bound and the cursor still checks each read.
  if (cursor.remaining() < floats * sizeof(float)) {
    return tl::unexpected(std::string("semantic index vectors exceed available data"));
  }
  for (std::uint32_t i = 0; i < file_count; ++i) {
    auto record = read_file_record(cursor, project_root, index);
    if (!record) return tl::unexpected(record.error());
  }
  index.entries.reserve(entry_count);
  // The loop stops at the end of the data too, so a file cut at a record boundary is told apart.
  while (index.entries.size() < entry_count && !cursor.at_end()) {
    auto entry = read_entry_record(cursor, project_root, dimension);
    if (!entry) return tl::unexpected(entry.error());
    index.entries.push_back(std::move(*entry));
  }
  // Reached when the data ends exactly between two records, for example after 3 of 5 entries. A
  // cut inside a record has already failed in read_entry_record.
  if (index.entries.size() != entry_count) {
    return tl::unexpected(fmt::format("semantic cache entry count drift: header={} decoded={}", entry_count,
                                      index.entries.size()));
  }
  // Entries and file stamps must come in pairs, since a file counts as indexed only when
  // file_mtimes holds it. A single entry without a stamp gets the whole file refused.
  for (const SemanticEntry& entry : index.entries) {
    if (!index.file_mtimes.contains(entry.file)) {
      return tl::unexpected(fmt::format("semantic cache metadata missing for entry file {}",
                                        text::to_utf8_lossy(entry.file.native())));
    }
  }
  index.dimension = dimension;
  return index;
}

// --- Persist and load ------------------------------------------------------------------------

void SemanticIndex::persist(const std::filesystem::path& storage_dir, std::string_view project_key) const {
  // load refuses an index without entries, so writing one would only replace a file that may still
  // be usable.
  if (entries.empty()) {
    log::info(kLogTarget, "skipping semantic index persistence (0 entries)");
    return;
  }
  const std::filesystem::path dir = storage::semantic_index_dir(storage_dir, project_key);
  std::error_code ec;
  if (!fs_atomic::create_private_dirs(dir, ec)) {
    log::warn(kLogTarget, "failed to create semantic cache dir: {}", ec.message());
    return;
  }
  const std::string bytes = encode_index(*this);
  const std::filesystem::path target = dir / kFileName;
  // Lies in the target's own directory, so that replacing the target stays within one file system.
  // The process id keeps processes apart, the time keeps successive writes of one process apart.
  const std::filesystem::path tmp = dir / fmt::format("semantic.bin.tmp.{}.{}", ::getpid(), unix_nanos_now());
  // The file holds project source (embed texts, snippets): private to the user.
  auto written = fs_atomic::replace_file(target, bytes, tmp, fs_atomic::WriteOptions{.mode = 0600, .exclusive = true});
  if (!written) {
    log::warn(kLogTarget, "failed to write semantic index: {}", written.error().message());
    return;
  }
  log::info(kLogTarget, "semantic index persisted: {} entries, {:.1} KB", entries.size(),
            static_cast<double>(bytes.size()) / 1024.0);
}

// The checks run from cheap to costly: size on disk, version byte, full decode, then entries and
// fingerprint. A file that is absent or cannot be read returns nothing without a log line and is
// left in place; each later failure is logged and goes through remove_index_file.
std::optional<SemanticIndex> SemanticIndex::load(const std::filesystem::path& storage_dir,
                                                 std::string_view project_key,
                                                 const std::filesystem::path& project_root,
                                                 std::string_view current_fingerprint, bool no_write) {
  const std::filesystem::path file = storage::semantic_index_dir(storage_dir, project_key) / kFileName;
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::nullopt;
  if (size < kMinFileBytes) {
    log::warn(kLogTarget, "corrupt semantic index (too small: {} bytes), removing", size);
    remove_index_file(file, no_write);
    return std::nullopt;
  }
  auto bytes = fs_atomic::read_file(file);
  if (!bytes) return std::nullopt;
  const auto version = static_cast<std::uint8_t>((*bytes)[0]);
  // Tests for inequality, so a file with a higher version is discarded just like one with a lower
  // version.
  if (version != kIndexFileVersion) {
    log::info(kLogTarget, "cached semantic index version {} is older than {}, rebuilding", version, kIndexFileVersion);
    remove_index_file(file, no_write);
    return std::nullopt;
  }
  auto index = decode_index(*bytes, project_root);
  if (!index) {
    log::warn(kLogTarget, "corrupt semantic index, rebuilding: {}", index.error());
    remove_index_file(file, no_write);
    return std::nullopt;
  }
  // An entry count of 0 decodes without error, even with file records present, so it has to be
  // caught here.
  if (index->entries.empty()) {
    log::info(kLogTarget, "cached semantic index is empty, will rebuild");
    remove_index_file(file, no_write);
    return std::nullopt;
  }
  // Vectors made with another model or dimension cannot be compared with new ones, so a mismatch
  // discards the entire index. A missing fingerprint counts as a mismatch.
  if (!index->fingerprint || !SemanticIndexFingerprint::matches(current_fingerprint, *index->fingerprint)) {
    log::info(kLogTarget, "cached semantic index fingerprint mismatch, rebuilding");
    remove_index_file(file, no_write);
    return std::nullopt;
  }
  log::info(kLogTarget, "loaded semantic index from disk: {} entries", index->entries.size());
  return std::move(*index);
}

}  // namespace qor::semantic_index

/*
 * Saves the symbol cache to symbols.bin and restores it: a binary file of little-endian numbers
 * and length-prefixed strings, with each file's symbols as a JSON payload. persist turns the cache
 * into root-relative entries, takes the file lock and hands the bytes of encode_file to an atomic
 * replace. load goes the other way through read_file, Reader and Decoder, then keeps the entries
 * whose files still match their stamps. One damaged entry fails the whole read, and the cache in
 * memory is changed only after a complete read. Both work on a State that the caller must keep
 * locked.
 */
#include "symbol_cache_disk/symbol_cache_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

#include "storage/layout.h"
#include "support/fs_atomic.h"
#include "support/fs_lock.h"
#include "support/json_reader.h"
#include "support/log.h"
#include "support/protocol.h"
#include "storage/cache_paths.h"
#include "parser/freshness.h"
#include "support/text.h"

namespace qor::symbol_cache_disk {
namespace fs = std::filesystem;
using nlohmann::json;
using parser::Symbol;

namespace {

constexpr std::string_view kLogTarget = "qor::symbol_cache_disk";
// Sizes both Reader's own buffer and the stack chunk in read_into.
constexpr std::size_t kBufferBytes = 8 * 1024;
// The longest persist waits for symbols.lock before it gives up with a timeout error.
constexpr auto kLockWait = std::chrono::milliseconds(2000);
// An exclusive bound: the nanosecond part of a stored time must stay below it.
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
// The fixed part of an entry (lengths, times, size, hash); paths and payloads come on top.
constexpr std::uint64_t kMinEntryBytes = 4 + 8 + 4 + 8 + 32 + 4;

// Lets one thread of this process at a time try for symbols.lock. It is held during the
// acquisition only, not during the write. Being a function-local static, it is built on first use,
// even with several threads arriving together.
std::mutex& acquisition_mutex() {
  static std::mutex m;
  return m;
}

// Keeps temporary names apart when two threads of one process read the same clock value.
std::atomic<std::uint64_t> temp_counter{0};

// --- Writing --------------------------------------------------------------------------------------

template <class T>
void put_le(std::string& out, T value) {
  using U = std::make_unsigned_t<T>;
  // Made unsigned first so the shifts work on plain bits: an int64 of -1 becomes eight 0xff bytes.
  // The low byte goes out first, so the 32-bit value 0x01020304 is written as 04 03 02 01.
  U u = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

// A JSON string with the standard escapes (control characters as \u00xx); invalid UTF-8 becomes
// U+FFFD. Written directly: the payloads of a whole project go through here.
void put_json_string(std::string& out, std::string_view s) {
  // The recursion goes one level deep, because the replaced copy is valid UTF-8. Valid text is
  // appended without a copy.
  if (!text::is_valid_utf8(s)) {
    put_json_string(out, text::to_utf8_lossy(s));
    return;
  }
  protocol::append_json_string(s, out);
}

// Process id, clock and counter together make the name unique among concurrent writers. It lies in
// the directory of the symbols.bin it will replace.
fs::path temp_file_path(const fs::path& dir) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0 instead of a negative number in the name.
  const auto nanos = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  return dir / fmt::format("symbols.bin.tmp.{}.{}.{}", ::getpid(), nanos, temp_counter.fetch_add(1));
}

// --- Reading --------------------------------------------------------------------------------------

std::string os_text(int err) { return std::system_category().message(err); }

// Sequential reads through an 8 KiB buffer. The file's size at open bounds what is reserved ahead
// of reading, never what is read. The descriptor stays its opener's.
class Reader {
 public:
  // The descriptor must stay open for as long as the Reader is used; it is never closed here.
  explicit Reader(int fd, std::uint64_t size_hint) : fd_(fd), size_hint_(size_hint) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The bytes the file had left at open; a hint only.
  std::uint64_t remaining_hint() const { return size_hint_ > consumed_ ? size_hint_ - consumed_ : 0; }

  // Copies from the buffer and refills it only once it is used up. For n = 10000 on a fresh reader
  // with full reads, it copies 8192 bytes, refills, then copies 1808. On failure `out` may already
  // be partly written, so callers must drop it.
  tl::expected<void, std::string> read_exact(char* out, std::size_t n) {
    while (n > 0) {
      if (pos_ == len_) {
        if (auto filled = fill(); !filled) return filled;
      }
      std::size_t take = std::min(n, len_ - pos_);
      std::memcpy(out, buf_ + pos_, take);
      pos_ += take;
      consumed_ += take;
      out += take;
      n -= take;
    }
    return {};
  }

  // n bytes appended to `out`, which grows as they arrive rather than by the claimed length.
  tl::expected<void, std::string> read_into(std::string& out, std::size_t n) {
    // Earlier content is dropped, so on success `out` holds exactly the n bytes read here.
    out.clear();
    // A length field is not believed when reserving: a claim of 10 MB with 100 bytes left reserves
    // 100, and the read then fails at the end of the file.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_hint())));
    char chunk[kBufferBytes];
    while (n > 0) {
      std::size_t step = std::min(n, sizeof chunk);
      if (auto r = read_exact(chunk, step); !r) return r;
      out.append(chunk, step);
      n -= step;
    }
    return {};
  }

 private:
  // Called only when the buffer is empty and bytes are still wanted, which is why end of file is
  // an error here. A read interrupted by a signal is tried again.
  tl::expected<void, std::string> fill() {
    for (;;) {
      ssize_t got = ::read(fd_, buf_, sizeof buf_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return tl::unexpected(os_text(errno));
      if (got == 0) return tl::unexpected(std::string("failed to fill whole buffer"));
      pos_ = 0;
      len_ = static_cast<std::size_t>(got);
      return {};
    }
  }

  int fd_;
  std::uint64_t size_hint_;
  // Counts the bytes handed to callers, not those merely buffered, so remaining_hint still
  // includes what sits unread in buf_.
  std::uint64_t consumed_ = 0;
  char buf_[kBufferBytes];
  // The unread bytes are buf_[pos_, len_); equal values mean the buffer is empty, as at the start.
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// The inverse of put_le: byte i is shifted up by 8 * i, so 04 03 02 01 gives 0x01020304. The sum
// is built unsigned and cast at the end, which brings negative seconds back unchanged. `what`
// serves only the error text.
template <class T>
tl::expected<T, std::string> read_le(Reader& r, std::string_view what) {
  unsigned char bytes[sizeof(T)];
  if (auto got = r.read_exact(reinterpret_cast<char*>(bytes), sizeof bytes); !got) {
    return tl::unexpected(fmt::format("failed to read {}: {}", what, got.error()));
  }
  std::make_unsigned_t<T> u = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<std::make_unsigned_t<T>>(bytes[i]) << (8 * i);
  return static_cast<T>(u);
}

tl::expected<std::uint32_t, std::string> read_u32(Reader& r) { return read_le<std::uint32_t>(r, "u32"); }
tl::expected<std::int64_t, std::string> read_i64(Reader& r) { return read_le<std::int64_t>(r, "i64"); }
tl::expected<std::uint64_t, std::string> read_u64(Reader& r) { return read_le<std::uint64_t>(r, "u64"); }

// The caller checks n against its limit first; this only ensures that the bytes exist and are
// valid UTF-8.
tl::expected<std::string, std::string> read_string(Reader& r, std::uint32_t n) {
  std::string out;
  if (auto got = r.read_into(out, n); !got) return tl::unexpected(fmt::format("failed to read string: {}", got.error()));
  if (!text::is_valid_utf8(out)) {
    std::size_t at = 0;
    // Walks the valid sequences to find where the first bad one starts, for the message: "ab"
    // followed by the byte 0xff gives index 2.
    while (at < out.size()) {
      std::size_t len = text::utf8_sequence_length(out, at);
      if (len == 0) break;
      at += len;
    }
    return tl::unexpected(fmt::format("invalid utf-8 string: invalid utf-8 sequence from index {}", at));
  }
  return out;
}

// The hash is stored raw without a length, so the size of ContentHash is part of the file format;
// kMinEntryBytes counts it as 32.
tl::expected<parser::ContentHash, std::string> read_content_hash(Reader& r) {
  parser::ContentHash hash{};
  if (auto got = r.read_exact(reinterpret_cast<char*>(hash.data()), hash.size()); !got) {
    return tl::unexpected(fmt::format("failed to read symbol content hash: {}", got.error()));
  }
  return hash;
}

// Unlike read_string this makes no UTF-8 check; the bytes go on to decode_symbols as they are.
tl::expected<std::string, std::string> read_payload(Reader& r, std::uint32_t n) {
  std::string out;
  if (auto got = r.read_into(out, n); !got) {
    return tl::unexpected(fmt::format("failed to read symbol payload: {}", got.error()));
  }
  return out;
}

// --- Payload decoding -----------------------------------------------------------------------------

constexpr const char* kRangeKeys[4] = {"start_line", "start_col", "end_line", "end_col"};

// Faults carry the reader's position, as every JSON fault of the program does.
struct Decoder {
  // Shared by all the methods: a fault is recorded here, each caller passes the false upwards, and
  // decode_symbols takes the error text from it.
  json_reader::Cursor cur;

  bool fail(std::string description) { return cur.fail(std::move(description)); }
  bool invalid_type(const json& value, std::string_view expected) {
    return fail(json_reader::invalid_type_text(value, expected));
  }

  // The limit given to unsigned_value is what keeps the cast below from cutting off high bits.
  bool to_u32(const json& v, std::uint32_t& out) {
    auto n = json_reader::unsigned_value(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n) return fail(n.error());
    out = static_cast<std::uint32_t>(*n);
    return true;
  }

  // Stored ranges are 1-based; 0 stays 0.
  static std::uint32_t lower(std::uint32_t v) { return v == 0 ? 0 : v - 1; }

  bool range_from_array(const json& v, parser::SymbolRange& out) {
    if (v.size() != 4) return fail(fmt::format("invalid length {}, expected struct SerializedRange with 4 elements", v.size()));
    std::uint32_t n[4];
    for (std::size_t i = 0; i < 4; ++i)
      if (!to_u32(v[i], n[i])) return false;
    out = {lower(n[0]), lower(n[1]), lower(n[2]), lower(n[3])};
    return true;
  }

  // A range inside a symbol given as an array: already read as a value.
  bool range_from_json(const json& v, parser::SymbolRange& out) {
    // Takes both forms. Keys other than the four are ignored, and a repeated key can no longer be
    // noticed once the object is a json value.
    if (v.is_array()) return range_from_array(v, out);
    if (!v.is_object()) return invalid_type(v, "struct SerializedRange");
    std::uint32_t n[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
      auto it = v.find(kRangeKeys[i]);
      if (it == v.end()) return fail(fmt::format("missing field `{}`", kRangeKeys[i]));
      if (!to_u32(*it, n[i])) return false;
    }
    out = {lower(n[0]), lower(n[1]), lower(n[2]), lower(n[3])};
    return true;
  }

  // Reads an object member by member straight from the cursor, so that duplicate keys are seen and
  // a fault is reported near where it occurs. Anything else is read whole and left to
  // range_from_json.
  bool read_range(parser::SymbolRange& out) {
    cur.skip_ws();
    if (cur.peek() != '{') {
      json v;
      return cur.read_value(v) && range_from_json(v, out);
    }
    std::uint32_t n[4] = {};
    bool seen[4] = {};
    bool ok = cur.read_members([&](std::string& key) {
      json v;
      // Read before the key is looked up, since an unknown member's value must be consumed too for
      // the cursor to reach the next one.
      if (!cur.read_value(v)) return false;
      for (std::size_t i = 0; i < 4; ++i) {
        if (key != kRangeKeys[i]) continue;
        if (seen[i]) return fail(fmt::format("duplicate field `{}`", key));
        seen[i] = true;
        return to_u32(v, n[i]);
      }
      return true;
    });
    if (!ok) return false;
    for (std::size_t i = 0; i < 4; ++i)
      if (!seen[i]) return fail(fmt::format("missing field `{}`", kRangeKeys[i]));
    out = {lower(n[0]), lower(n[1]), lower(n[2]), lower(n[3])};
    return true;
  }

  // Accepts a bare name such as "function", which is what encode_symbols writes, or an object with
  // that name as its single key and null as the value.
  bool to_kind(const json& v, parser::SymbolKind& out) {
    std::string name;
    if (v.is_string()) {
      name = v.get<std::string>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
      name = v.begin().key();
    } else {
      return invalid_type(v, "enum SymbolKind");
    }
    auto kind = parser::symbol_kind_from_name(name);
    if (!kind) {
      return fail(fmt::format(
          "unknown variant `{}`, expected one of `function`, `class`, `method`, `struct`, `interface`, `enum`, "
          "`type_alias`, `variable`, `heading`, `file_summary`",
          name));
    }
    out = *kind;
    return true;
  }

  // An explicit null clears the value; a field that is absent never gets here and leaves `out` as
  // it was.
  bool to_optional_string(const json& v, std::optional<std::string>& out) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return true;
  }

  // The names are gathered apart, so a bad element leaves `out` untouched.
  bool to_scope_chain(const json& v, parser::ScopeChain& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<std::string> names;
    names.reserve(v.size());
    for (const json& part : v) {
      if (!part.is_string()) return invalid_type(part, "a string");
      names.push_back(part.get<std::string>());
    }
    out = std::move(names);
    return true;
  }

  // The positional form of a symbol. Signature and parent cannot be left out here: their places
  // must be filled, with null when there is no value.
  bool symbol_from_array(const json& v, Symbol& out) {
    if (v.size() != 7) return fail(fmt::format("invalid length {}, expected struct Symbol with 7 elements", v.size()));
    if (!v[0].is_string()) return invalid_type(v[0], "a string");
    out.name = v[0].get<std::string>();
    if (!to_kind(v[1], out.kind)) return false;
    if (!range_from_json(v[2], out.range)) return false;
    if (!to_optional_string(v[3], out.signature)) return false;
    if (!to_scope_chain(v[4], out.scope_chain)) return false;
    if (!v[5].is_boolean()) return invalid_type(v[5], "a boolean");
    out.exported = v[5].get<bool>();
    return to_optional_string(v[6], out.parent);
  }

  // Reads an object with its keys in any order, or hands an array to symbol_from_array. `out` may
  // be half filled on failure; read_symbols then drops it.
  bool read_symbol(Symbol& out) {
    cur.skip_ws();
    if (cur.peek() != '{') {
      json v;
      if (!cur.read_value(v)) return false;
      if (!v.is_array()) return invalid_type(v, "struct Symbol");
      return symbol_from_array(v, out);
    }
    // The values index both kKeys and `seen`, so the enum and the key list must keep the same
    // order. kCount stays last because it gives their size.
    enum Field { kName, kKind, kRange, kSignature, kScope, kExported, kParent, kCount };
    static constexpr std::string_view kKeys[kCount] = {"name", "kind", "range", "signature", "scope_chain",
                                                       "exported", "parent"};
    bool seen[kCount] = {};
    bool ok = cur.read_members([&](std::string& key) {
      int field = -1;
      for (int i = 0; i < kCount; ++i)
        if (key == kKeys[i]) field = i;
      // Unknown fields are consumed and ignored rather than refused.
      if (field < 0) {
        json skipped;
        return cur.read_value(skipped);
      }
      if (seen[field]) return fail(fmt::format("duplicate field `{}`", key));
      seen[field] = true;
      // The range is read from the cursor, not through a json value, so that read_range can notice
      // duplicate keys inside it.
      if (field == kRange) return read_range(out.range);
      json v;
      if (!cur.read_value(v)) return false;
      switch (field) {
        case kName:
          if (!v.is_string()) return invalid_type(v, "a string");
          out.name = v.get<std::string>();
          return true;
        case kKind: return to_kind(v, out.kind);
        case kSignature: return to_optional_string(v, out.signature);
        case kScope: return to_scope_chain(v, out.scope_chain);
        case kExported:
          if (!v.is_boolean()) return invalid_type(v, "a boolean");
          out.exported = v.get<bool>();
          return true;
        // Only kParent is left at this point: the range returned above and the other fields have
        // their own cases.
        default: return to_optional_string(v, out.parent);
      }
    });
    if (!ok) return false;
    // Signature and parent are missing from this list because encode_symbols omits them when they
    // have no value. The scope chain is required even when empty, as it is then written as [].
    for (int i : {kName, kKind, kRange, kScope, kExported})
      if (!seen[i]) return fail(fmt::format("missing field `{}`", kKeys[i]));
    return true;
  }

  // Walks the list one symbol at a time, so the payload is never held as a whole json tree.
  bool read_symbols(std::vector<Symbol>& out) {
    cur.skip_ws();
    if (cur.peek() != '[') {
      json v;
      // The value is read first so that malformed JSON reports its own fault; only well-formed
      // JSON of another type gets the type error.
      if (!cur.read_value(v)) return false;
      return invalid_type(v, "a sequence");
    }
    cur.bump();
    cur.skip_ws();
    // The empty list is handled apart, since the loop below expects a symbol right away.
    if (cur.peek() == ']') {
      cur.bump();
      return finish();
    }
    for (;;) {
      Symbol s;
      if (!read_symbol(s)) return false;
      out.push_back(std::move(s));
      cur.skip_ws();
      // Tested before the next character is taken, so a payload cut off after a symbol reports the
      // end of input and not a missing comma.
      if (cur.at_end()) return fail("EOF while parsing a list");
      char c = cur.peek();
      cur.bump();
      if (c == ']') return finish();
      if (c != ',') return fail("expected `,` or `]`");
      cur.skip_ws();
      // Without this check, "[{...},]" would go on to read_symbol and report a less fitting fault
      // at the bracket.
      if (cur.peek() == ']') return fail("trailing comma");
    }
  }

  // Only white space may follow the closing bracket, so a payload with anything after the list is
  // refused.
  bool finish() {
    cur.skip_ws();
    if (!cur.at_end()) return cur.fail("trailing characters", true);
    return true;
  }
};

}  // namespace

// --- Public ---------------------------------------------------------------------------------------

std::string path_escape_error() { return "cached symbol path escapes project root"; }

// Accepts 999999999 and refuses 1000000000. The nanoseconds count forward from the second, also
// before the epoch: -1 and 500000000 mean half a second before it.
tl::expected<parser::Mtime, std::string> mtime_from_parts(std::int64_t seconds, std::uint32_t nanos) {
  if (nanos >= kNanosPerSecond) {
    return tl::unexpected(fmt::format("invalid symbol cache mtime nanos: {} >= 1_000_000_000", nanos));
  }
  // Seconds and nanoseconds are kept as stored (floor seconds, like timespec), so every i64 value
  // is a representable time.
  return parser::Mtime{seconds, nanos};
}

// Writes the object form that read_symbol takes. An empty list gives "[]", which read_symbols
// accepts.
std::string encode_symbols(const std::vector<Symbol>& symbols) {
  std::string out = "[";
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const Symbol& s = symbols[i];
    if (i > 0) out += ',';
    out += "{\"name\":";
    put_json_string(out, s.name);
    out += ",\"kind\":\"";
    out += parser::symbol_kind_name(s.kind);
    out += fmt::format("\",\"range\":{{\"start_line\":{},\"start_col\":{},\"end_line\":{},\"end_col\":{}}}",
                       std::uint64_t{s.range.start_line} + 1, std::uint64_t{s.range.start_col} + 1,
                       std::uint64_t{s.range.end_line} + 1, std::uint64_t{s.range.end_col} + 1);
    if (s.signature) {
      out += ",\"signature\":";
      put_json_string(out, *s.signature);
    }
    out += ",\"scope_chain\":[";
    for (std::size_t j = 0; j < s.scope_chain.size(); ++j) {
      if (j > 0) out += ',';
      put_json_string(out, s.scope_chain[j]);
    }
    out += "],\"exported\":";
    out += s.exported ? "true" : "false";
    if (s.parent) {
      out += ",\"parent\":";
      put_json_string(out, *s.parent);
    }
    out += '}';
  }
  out += ']';
  return out;
}

// Gives all symbols or none: on a fault the partly filled list is dropped and the fault's text
// returned.
tl::expected<std::vector<Symbol>, std::string> decode_symbols(std::string_view payload) {
  Decoder d{json_reader::Cursor(payload)};
  std::vector<Symbol> out;
  if (!d.read_symbols(out)) return tl::unexpected(d.cur.fault().text());
  return out;
}

// Lays out the header (magic, two versions, root length, entry count, root) and then the entries,
// in exactly the order read_file takes them. A change on one side needs the same change on the
// other. Lengths are checked before they are narrowed to 32 bits, since a cut length would shift
// everything after it.
tl::expected<std::string, std::string> encode_file(std::string_view root, const std::vector<EncodeEntry>& entries) {
  constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  if (root.size() > kU32Max) return tl::unexpected(std::string("project root too large to cache"));
  if (entries.size() > kU32Max) return tl::unexpected(std::string("too many symbol cache entries"));
  std::string out;
  out.append(kMagic);
  // put_le writes as many bytes as the constant's type has, so both version constants must stay 32
  // bits wide for read_u32.
  put_le(out, kFormatVersion);
  put_le(out, kSchemaVersion);
  put_le(out, static_cast<std::uint32_t>(root.size()));
  put_le(out, static_cast<std::uint32_t>(entries.size()));
  out.append(root);
  // Each entry points to its stamp and symbols; both pointers must be non-null and stay valid
  // during the call.
  for (const EncodeEntry& e : entries) {
    if (e.relative_path.size() > kU32Max) return tl::unexpected(std::string(storage::kCachedPathTooLarge));
    std::string payload = encode_symbols(*e.symbols);
    if (payload.size() > kU32Max) return tl::unexpected(std::string("cached symbol payload too large"));
    put_le(out, static_cast<std::uint32_t>(e.relative_path.size()));
    out.append(e.relative_path);
    put_le(out, e.stamp->mtime.sec);
    put_le(out, e.stamp->mtime.nsec);
    put_le(out, e.stamp->size);
    out.append(reinterpret_cast<const char*>(e.stamp->content_hash.data()), e.stamp->content_hash.size());
    put_le(out, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
  }
  return out;
}

// Checks each length against its limit before reading the bytes it announces, and returns the
// first error without any partial result.
tl::expected<CacheFile, std::string> read_file(const fs::path& path) {
  auto opened = fs_atomic::open_regular_file(path);
  if (!opened) return tl::unexpected(opened.error().message());
  // The Reader borrows the descriptor, so `opened` has to live until the last read.
  Reader r(opened->fd.get(), static_cast<std::uint64_t>(opened->status.st_size));

  char magic[8];
  if (auto got = r.read_exact(magic, sizeof magic); !got) {
    return tl::unexpected(fmt::format("failed to read symbol cache magic: {}", got.error()));
  }
  // The array has no terminating zero, so the comparison gives its length explicitly.
  if (std::string_view(magic, sizeof magic) != kMagic) return tl::unexpected(std::string("invalid symbol cache magic"));
  auto format = read_u32(r);
  if (!format) return tl::unexpected(format.error());
  // Both versions must match exactly. Older files are not converted: load reports the error and
  // starts without them.
  if (*format != kFormatVersion) {
    return tl::unexpected(fmt::format("unsupported symbol cache format version: {} (expected 3)", *format));
  }
  auto schema = read_u32(r);
  if (!schema) return tl::unexpected(schema.error());
  if (*schema != kSchemaVersion) {
    return tl::unexpected(fmt::format("unsupported symbol cache schema version: {} (expected 3)", *schema));
  }
  auto root_len = read_u32(r);
  if (!root_len) return tl::unexpected(root_len.error());
  auto count = read_u32(r);
  if (!count) return tl::unexpected(count.error());
  if (*root_len > kMaxRootBytes) return tl::unexpected(fmt::format("project root path too large: {} bytes", *root_len));
  if (*count > kMaxEntries) return tl::unexpected(fmt::format("too many symbol cache entries: {}", *count));

  CacheFile file;
  auto root = read_string(r, *root_len);
  if (!root) return tl::unexpected(root.error());
  file.root = std::move(*root);

  // Never more than the bytes left could hold: a short damaged file must not reserve much.
  file.entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, r.remaining_hint() / kMinEntryBytes)));
  // The count only drives the loop; a file that ends early stops it with a read error. The
  // reservation above is bounded apart: with 600 bytes left and 60 as the least per entry, it
  // makes room for at most 10 entries.
  for (std::uint32_t i = 0; i < *count; ++i) {
    CachedSymbolEntry entry;
    auto path_len = read_u32(r);
    if (!path_len) return tl::unexpected(path_len.error());
    if (*path_len > kMaxPathBytes) return tl::unexpected(fmt::format("cached path too large: {} bytes", *path_len));
    auto rel = read_string(r, *path_len);
    if (!rel) return tl::unexpected(rel.error());
    // Stored paths must stay relative to the root. One that the sanitizer refuses fails the whole
    // file, not just its entry.
    auto clean = storage::sanitize_relative_path(fs::path(*rel));
    if (!clean) return tl::unexpected(path_escape_error());
    entry.relative_path = clean->generic_string();
    auto secs = read_i64(r);
    if (!secs) return tl::unexpected(secs.error());
    auto nanos = read_u32(r);
    if (!nanos) return tl::unexpected(nanos.error());
    auto file_size = read_u64(r);
    if (!file_size) return tl::unexpected(file_size.error());
    auto hash = read_content_hash(r);
    if (!hash) return tl::unexpected(hash.error());
    auto payload_len = read_u32(r);
    if (!payload_len) return tl::unexpected(payload_len.error());
    if (*payload_len > kMaxPayloadBytes) {
      return tl::unexpected(fmt::format("cached symbol payload too large: {} bytes", *payload_len));
    }
    auto payload = read_payload(r, *payload_len);
    if (!payload) return tl::unexpected(payload.error());
    auto symbols = decode_symbols(*payload);
    if (!symbols) return tl::unexpected(fmt::format("failed to decode cached symbols: {}", symbols.error()));
    // Checked only after the payload has been consumed and decoded, so when both are bad the
    // payload's error is the one returned.
    auto mtime = mtime_from_parts(*secs, *nanos);
    if (!mtime) return tl::unexpected(mtime.error());
    entry.stamp = parser::FileStamp{*mtime, *file_size, *hash};
    entry.symbols = std::move(*symbols);
    file.entries.push_back(std::move(entry));
  }
  return file;
}

// The caller must hold the cache's lock for the whole call, as the pre-warm does with with_read,
// because the snapshot points into `state`. An empty cache is a success with nothing written and
// leaves an existing symbols.bin alone.
tl::expected<PersistReport, std::string> persist(const parser::SymbolCache::State& state, const fs::path& storage_dir,
                                                 std::string_view project_key) {
  PersistReport report;
  if (state.entries.empty()) {
    log::info(kLogTarget, "skipping symbol cache persistence (0 entries)");
    return report;
  }
  if (!state.root) return tl::unexpected(std::string("symbol cache project root is not set; cannot persist relative paths"));
  const fs::path& root = *state.root;

  // The cache legitimately holds files outside the project (a tool may read any path): they are
  // left out of the file rather than costing the whole snapshot.
  std::vector<EncodeEntry> snapshot;
  snapshot.reserve(state.entries.size());
  for (const auto& [path, entry] : state.entries) {
    auto rel = storage::relative_cache_path(root, fs::path(path));
    if (!rel) {
      ++report.skipped_outside_root;
      continue;
    }
    // Borrows the stamp and symbols instead of copying them. The path is made valid UTF-8 because
    // read_string would otherwise refuse the whole file later.
    snapshot.push_back(EncodeEntry{text::to_utf8_lossy(rel->generic_string()), &entry.stamp, entry.symbols.get()});
  }
  if (report.skipped_outside_root > 0) {
    log::debug(kLogTarget, "left {} symbol cache entries outside the project root out of symbols.bin",
               report.skipped_outside_root);
  }
  // Reached when every cached file lies outside the root; the file on disk then stays as it is.
  if (snapshot.empty()) {
    log::info(kLogTarget, "skipping symbol cache persistence (0 entries)");
    return report;
  }

  const fs::path dir = storage::symbol_cache_dir(storage_dir, project_key);
  std::error_code ec;
  // The directory must exist before the lock can be taken, because symbols.lock lies inside it.
  fs::create_directories(dir, ec);
  if (ec) return tl::unexpected(ec.message());

  // Declared outside the block so that the file lock lasts until the function returns, past the
  // replace, while the mutex is released at the end of the block.
  std::optional<fs_lock::FsLock> lock;
  {
    std::lock_guard guard(acquisition_mutex());
    auto acquired = fs_lock::FsLock::acquire(dir / "symbols.lock", kLockWait);
    if (!acquired) {
      if (acquired.error().is_timed_out()) return tl::unexpected(std::string("timed out acquiring symbol cache lock"));
      return tl::unexpected(acquired.error().message());
    }
    lock.emplace(std::move(*acquired));
  }

  fs::create_directories(dir, ec);  // it may have been removed meanwhile
  if (ec) return tl::unexpected(ec.message());
  auto bytes = encode_file(text::to_utf8_lossy(root.native()), snapshot);
  if (!bytes) return tl::unexpected(bytes.error());
  // The bytes are complete before this point, so an encoding error leaves the old symbols.bin in
  // place.
  if (auto written = fs_atomic::replace_file(dir / "symbols.bin", *bytes, temp_file_path(dir)); !written) {
    return tl::unexpected(written.error().message());
  }
  report.written = snapshot.size();
  return report;
}

// Needs write access to `state`. Returns how many entries were restored; 0 also stands for a
// missing or unreadable file.
std::size_t load(parser::SymbolCache::State& state, const fs::path& storage_dir, std::string_view project_key,
                 const fs::path& project_root) {
  const fs::path path = storage::symbol_cache_dir(storage_dir, project_key) / "symbols.bin";
  struct stat st;
  // A project without a saved cache is normal, so this returns quietly and does not reach the
  // warning below.
  if (::stat(path.c_str(), &st) != 0) return 0;
  auto file = read_file(path);
  if (!file) {
    log::warn(kLogTarget, "corrupt symbol cache at {}: {}, rebuilding", text::to_utf8_lossy(path.native()), file.error());
    return 0;
  }

  // Cleared only now that the whole file has been read, so a damaged one leaves the entries in
  // memory untouched.
  state.entries.clear();
  std::size_t loaded = 0;
  for (CachedSymbolEntry& entry : file->entries) {
    auto absolute = storage::resolve_cached_path(project_root, fs::path(entry.relative_path));
    // An entry whose path does not resolve under the root costs only itself.
    if (!absolute) continue;
    auto fresh = parser::check_file_freshness(*absolute, entry.stamp, false);
    using Kind = parser::FileFreshness::Kind;
    if (fresh.kind == Kind::Touched) {
      // The symbols are kept and the stamp takes the file's present mtime, so that the pre-warm's
      // comparison finds the entry current instead of parsing the file again.
      entry.stamp.mtime = fresh.mtime;
    } else if (fresh.kind != Kind::Unchanged) {
      // Entries in any other state are left out, and the pre-warm parses those files again if its
      // list names them.
      continue;
    }
    // The list is moved out of the entry and shared as const, so holders of the pointer can read
    // it without copying.
    auto list = std::make_shared<const std::vector<Symbol>>(std::move(entry.symbols));
    state.entries.insert_or_assign(absolute->native(), parser::SymbolCacheEntry{std::move(list), entry.stamp});
    ++loaded;
  }
  return loaded;
}

}  // namespace qor::symbol_cache_disk

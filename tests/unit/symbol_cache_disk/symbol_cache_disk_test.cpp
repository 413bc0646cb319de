// symbols.bin: the exact bytes the writer produces (checked against an independent BLAKE3 tool),
// the payload's accepted shapes, every way a file is rejected whole (magic, versions, limits,
// escaping paths, truncation, bad times), what loading keeps (unchanged and touched files) and
// skips (changed, deleted, linked outside), and the writer's refusals, lock and outside entries.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "bridge_test_support.h"
#include "parser/file_parser.h"
#include "parser/symbol_cache.h"
#include "parser_test_support.h"
#include "support/process.h"
#include "support/protocol.h"
#include "symbol_cache_disk/symbol_cache_disk.h"

// The sanitizer runtime's allocation hook, present in the sanitizer builds the tests run in.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace qor::symbol_cache_disk {
namespace {

namespace fs = std::filesystem;
using parser::Symbol;
using parser::SymbolKind;
using test::TempDir;

// Builds images of symbols.bin by hand, field by field, and holds them against what persist writes
// and what read_file, decode_symbols and load accept. One golden image is the base: the damage
// tests overwrite single fields of it or cut it short, and the fixture tests then parse real
// files, save them and load them into a fresh state. The key names the directory under
// storage/symbols in which the file lies, so saving and loading must use the same one.
constexpr std::string_view kKey = "0123456789abcdef";

// Lowest byte first whatever the machine's own order: 3 becomes 03 00 00 00.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
// Also carries seconds before 1970, cast to unsigned: -2 becomes fe followed by seven ff bytes.
std::string le64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

std::vector<Symbol> golden_symbols() {
  Symbol method{"a\"b\xc3\xa9", SymbolKind::Method, {2, 4, 9, 1}, "run(x) {", {"Outer", "Inner"}, true, "Inner"};
  Symbol variable{"z", SymbolKind::Variable, {0, 0, 0, 7}, std::nullopt, {}, false, std::nullopt};
  return {method, variable};
}

// Each byte equals its index, so a hash that is shifted, reversed or cut shows up in the
// comparison.
parser::ContentHash counting_hash() {
  parser::ContentHash h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i);
  return h;
}

// The test creates neither this root nor this file; the writer gets all it needs from the state.
// The stamp is 1.5 seconds before 1970, as nanoseconds count forward from the second: -2 + 0.5.
parser::SymbolCache::State golden_state() {
  parser::SymbolCache::State state;
  state.root = "/qor-golden/app";
  auto list = std::make_shared<const std::vector<Symbol>>(golden_symbols());
  state.entries["/qor-golden/app/src/a.ts"] = {list, parser::FileStamp{{-2, 500'000'000}, 27, counting_hash()}};
  return state;
}

// The accented letter stands in an ordinary literal of its own because a raw string would keep
// \xc3 as four plain characters.
const std::string kGoldenPayload =
    R"([{"name":"a\"b)"
    "\xc3\xa9"
    R"(","kind":"method","range":{"start_line":3,"start_col":5,"end_line":10,"end_col":2},)"
    R"("signature":"run(x) {","scope_chain":["Outer","Inner"],"exported":true,"parent":"Inner"},)"
    R"({"name":"z","kind":"variable","range":{"start_line":1,"start_col":1,"end_line":1,"end_col":8},)"
    R"("scope_chain":[],"exported":false}])";

// A 24-byte header holds the magic, format version, schema version, root length and entry count;
// the root follows. The entry is path length, path, seconds, nanoseconds, file size, 32 hash
// bytes, payload length and payload. The offsets in the damage tests rely on this order and on the
// 15-byte root and 8-byte path.
std::string golden_bytes() {
  const auto hash = counting_hash();
  return std::string("QORSYM1\0", 8) + le32(3) + le32(3) + le32(15) + le32(1) + "/qor-golden/app" + le32(8) +
         "src/a.ts" + le64(static_cast<std::uint64_t>(-2)) + le32(500'000'000) + le64(27) +
         std::string(reinterpret_cast<const char*>(hash.data()), hash.size()) +
         le32(static_cast<std::uint32_t>(kGoldenPayload.size())) + kGoldenPayload;
}

TEST(SymbolsBin, WritesTheGoldenBytes) {
  TempDir storage;
  auto report = persist(golden_state(), storage.path(), kKey);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->written, 1u);
  const fs::path file = storage / "symbols" / std::string(kKey) / "symbols.bin";
  const std::string bytes = test::read_file(file);
  EXPECT_EQ(bytes, golden_bytes());
  // 24 header bytes, 15 of root, 68 of entry fields and path, and 317 of payload.
  EXPECT_EQ(bytes.size(), 424u);

  // Needs the b3sum program on the path. The fixed digest also guards golden_bytes itself:
  // changing the writer and the helper in the same way still fails here.
  auto b3 = process::run("b3sum", {"--no-names", file.string()});
  ASSERT_TRUE(b3) << b3.error().message;
  EXPECT_EQ(b3->out, "e5cace2447e5658a2512de119946f8c370099c665a9e98343fd5737d37aa98b5\n");

  // Nothing but the file remains: the lock is released and no temporary file is left.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"symbols.bin"});

  // Reading back must undo the conversions: the path stays relative to the root, the seconds are
  // negative again and the positions count from zero.
  auto read = read_file(file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->root, "/qor-golden/app");
  ASSERT_EQ(read->entries.size(), 1u);
  EXPECT_EQ(read->entries[0].relative_path, "src/a.ts");
  EXPECT_EQ(read->entries[0].stamp, (parser::FileStamp{{-2, 500'000'000}, 27, counting_hash()}));
  EXPECT_EQ(read->entries[0].symbols, golden_symbols());
}

// Every control character, quote and backslash is escaped as standard JSON writers do, and reads
// back unchanged.
TEST(SymbolsBin, PayloadStringsUseStandardEscaping) {
  std::string name;
  // Starts at 1, so NUL is not covered; 0x7f, which JSON need not escape, is.
  for (int c = 1; c < 0x80; ++c) name.push_back(static_cast<char>(c));
  // Adds one two-byte and one four-byte character to the ASCII range.
  name += "\xc3\xa9\xf0\x9f\x98\x80";
  // The same string fills the name, signature, scope and parent, so each place that holds text is
  // escaped and read back.
  const std::vector<Symbol> symbols = {Symbol{name, SymbolKind::Function, {}, name, {name}, false, name}};
  const std::string payload = encode_symbols(symbols);
  EXPECT_NE(payload.find("{\"name\":" + protocol::dump_json(name) + ","), std::string::npos);
  auto back = decode_symbols(payload);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, symbols);
}

struct DecodeCase {
  const char* label;
  const char* payload;
  const char* error;  // a prefix of the error, or null when it decodes to `expected`
  std::vector<Symbol> expected;
};

class DecodePayload : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodePayload, Decodes) {
  const DecodeCase& c = GetParam();
  auto got = decode_symbols(c.payload);
  if (c.error) {
    ASSERT_FALSE(got) << c.payload;
    EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
  } else {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expected);
  }
}

// Four different numbers, stored as 1, 2, 3 and 4, so that two swapped range fields cannot go
// unseen.
const Symbol kPlain{"f", SymbolKind::Function, {0, 1, 2, 3}, std::nullopt, {}, false, std::nullopt};

// Symbols and ranges may be objects with keys in any order or arrays in field order. Reading takes
// one off each position but leaves zero alone: [0,0,1,1] gives {0, 0, 0, 0} instead of wrapping
// round. A null signature or parent equals a missing one, while a missing required key or a
// repeated key is an error that names it. A kind may also be an object such as {"method":null},
// but only with null as its value.
INSTANTIATE_TEST_SUITE_P(
    SymbolsBin, DecodePayload,
    ::testing::Values(
        DecodeCase{"any_key_order_and_unknown_keys",
                   R"([{"exported":false,"x":{"a":[1,{"b":2}]},"scope_chain":[],"range":{"end_col":4,"start_line":1,"end_line":3,"start_col":2,"y":0},"kind":"function","name":"f"}])",
                   nullptr, {kPlain}},
        DecodeCase{"nulls_are_absent",
                   R"([{"name":"f","kind":"function","range":{"start_line":1,"start_col":2,"end_line":3,"end_col":4},"signature":null,"scope_chain":[],"exported":false,"parent":null}])",
                   nullptr, {kPlain}},
        DecodeCase{"zero_stays_zero", R"([["f","function",[0,0,1,1],null,[],false,null]])", nullptr,
                   {Symbol{"f", SymbolKind::Function, {0, 0, 0, 0}, std::nullopt, {}, false, std::nullopt}}},
        DecodeCase{"array_symbol_and_kind_object",
                   R"x([["m",{"method":null},{"start_line":5,"start_col":1,"end_line":6,"end_col":1},"m()",["C"],true,"C"]])x",
                   nullptr, {Symbol{"m", SymbolKind::Method, {4, 0, 5, 0}, "m()", {"C"}, true, "C"}}},
        DecodeCase{"empty", " [ ] ", nullptr, {}},
        DecodeCase{"missing_name", R"([{"kind":"function","range":[1,1,1,1],"scope_chain":[],"exported":false}])",
                   "missing field `name`", {}},
        DecodeCase{"missing_exported", R"([{"name":"f","kind":"function","range":[1,1,1,1],"scope_chain":[]}])",
                   "missing field `exported`", {}},
        DecodeCase{"missing_range_key",
                   R"([{"name":"f","kind":"function","range":{"start_line":1,"start_col":1,"end_line":1},"scope_chain":[],"exported":false}])",
                   "missing field `end_col`", {}},
        DecodeCase{"duplicate_key",
                   R"([{"name":"f","name":"g","kind":"function","range":[1,1,1,1],"scope_chain":[],"exported":false}])",
                   "duplicate field `name`", {}},
        DecodeCase{"duplicate_range_key",
                   R"([{"name":"f","kind":"function","range":{"start_line":1,"start_line":1,"start_col":1,"end_line":1,"end_col":1},"scope_chain":[],"exported":false}])",
                   "duplicate field `start_line`", {}},
        DecodeCase{"kind_object_with_value", R"([["f",{"function":1},[1,1,1,1],null,[],false,null]])",
                   "invalid type: map, expected enum SymbolKind", {}},
        DecodeCase{"unknown_kind", R"([["f","lambda",[1,1,1,1],null,[],false,null]])", "unknown variant `lambda`", {}},
        DecodeCase{"wrong_type", R"([["f","function",[1,1,1,1],null,[],"yes",null]])",
                   "invalid type: string \"yes\", expected a boolean", {}},
        DecodeCase{"negative_range", R"([["f","function",[1,-1,1,1],null,[],false,null]])",
                   "invalid value: integer `-1`, expected u32", {}},
        DecodeCase{"not_a_list", R"({"name":"f"})", "invalid type: map, expected a sequence", {}},
        DecodeCase{"trailing_text", R"([] x)", "trailing characters", {}}),
    [](const auto& info) { return std::string(info.param.label); });

// A file made of `golden_bytes()` with one field replaced.
std::string patched(std::size_t offset, std::string_view bytes, std::string base = golden_bytes()) {
  // Replaces as many bytes as it is given, so the length and all later offsets stay the same:
  // offset 8 with le32(2) changes only the format version.
  base.replace(offset, bytes.size(), bytes);
  return base;
}

// The golden file with its one entry's path replaced (lengths adjusted).
std::string with_entry_path(std::string_view path) {
  std::string base = golden_bytes();
  // The entry starts after the 24-byte header and the 15-byte root, at 39.
  const std::size_t at = 24 + 15;
  // Skips the old 4-byte length and 8-byte path and keeps the rest, so only the path rule can
  // reject the result.
  return base.substr(0, at) + le32(static_cast<std::uint32_t>(path.size())) + std::string(path) + base.substr(at + 4 + 8);
}

struct CorruptCase {
  const char* label;
  std::string bytes;
  const char* error;
};

// The oversized lengths stand in a file of only 424 bytes, yet the size error is expected, so each
// limit must be checked before the reader tries to read that much. With two entries claimed, the
// reader finishes the first and runs out at the path length of the second, hence the u32 error.
TEST(SymbolsBin, RejectsDamagedFilesWhole) {
  const std::size_t entry = 24 + 15;                   // offset of the entry
  const std::size_t after_path = entry + 4 + 8;        // its seconds
  // Works out at 103: the path ends at 51, then come seconds, nanoseconds, file size and hash.
  const std::size_t payload_len = after_path + 8 + 4 + 8 + 32;
  const CorruptCase cases[] = {
      {"magic", patched(6, "2"), "invalid symbol cache magic"},
      {"format_2", patched(8, le32(2)), "unsupported symbol cache format version: 2 (expected 3)"},
      {"format_4", patched(8, le32(4)), "unsupported symbol cache format version: 4 (expected 3)"},
      {"schema_2", patched(12, le32(2)), "unsupported symbol cache schema version: 2 (expected 3)"},
      {"schema_4", patched(12, le32(4)), "unsupported symbol cache schema version: 4 (expected 3)"},
      {"root_too_long", patched(16, le32(16385)), "project root path too large: 16385 bytes"},
      {"too_many_entries", patched(20, le32(2'000'001)), "too many symbol cache entries: 2000001"},
      {"path_too_long", patched(entry, le32(16385)), "cached path too large: 16385 bytes"},
      {"payload_too_long", patched(payload_len, le32(16'777'217)), "cached symbol payload too large: 16777217 bytes"},
      {"parent_component", with_entry_path("src/../a.ts"), "cached symbol path escapes project root"},
      {"absolute_path", with_entry_path("/etc/passwd"), "cached symbol path escapes project root"},
      {"empty_path", with_entry_path(""), "cached symbol path escapes project root"},
      {"only_dot", with_entry_path("./."), "cached symbol path escapes project root"},
      {"nanos", patched(after_path + 8, le32(1'000'000'000)), "invalid symbol cache mtime nanos: 1000000000 >= 1_000_000_000"},
      {"root_not_utf8", patched(24, "\xff"), "invalid utf-8 string: "},
      {"payload_not_symbols", patched(payload_len + 4, "{"), "failed to decode cached symbols: "},
      {"one_more_entry_claimed", patched(20, le32(2)), "failed to read u32: failed to fill whole buffer"},
      {"empty_file", "", "failed to read symbol cache magic: "},
  };
  TempDir dir;
  for (const auto& c : cases) {
    test::write_file(dir / "symbols.bin", c.bytes);
    auto got = read_file(dir / "symbols.bin");
    ASSERT_FALSE(got) << c.label;
    EXPECT_TRUE(got.error().starts_with(c.error)) << c.label << ": " << got.error();
  }
}

// Cut anywhere before its end, the file is rejected; bytes after the last entry are ignored; a
// current-directory component is read without it.
TEST(SymbolsBin, TruncatedAnywhereIsRejectedAndTrailingBytesIgnored) {
  TempDir dir;
  const std::string full = golden_bytes();
  // Covers lengths 0 to 423, so the cut falls inside each field as well as between fields.
  for (std::size_t len = 0; len < full.size(); ++len) {
    test::write_file(dir / "symbols.bin", full.substr(0, len));
    EXPECT_FALSE(read_file(dir / "symbols.bin")) << "length " << len;
  }
  // The entry count decides where reading ends, so what follows the last payload is never looked
  // at.
  test::write_file(dir / "symbols.bin", full + "extra");
  EXPECT_TRUE(read_file(dir / "symbols.bin"));
  // Dropping the dots leaves src/a.ts here; the path "./." in the damage cases leaves nothing and
  // is refused.
  test::write_file(dir / "symbols.bin", with_entry_path("./src/./a.ts"));
  auto dotted = read_file(dir / "symbols.bin");
  ASSERT_TRUE(dotted) << dotted.error();
  EXPECT_EQ(dotted->entries[0].relative_path, "src/a.ts");
}

// Limits the record to the one call under test, since the hook stays installed afterwards and sees
// the allocations of the whole process.
std::atomic<bool> g_watch_allocations{false};
// The largest single request, not a total.
std::atomic<std::size_t> g_largest_allocation{0};

// Called from inside the allocator and possibly on several threads, so it uses only atomics and
// must not allocate, or it would call itself.
void note_allocation(const volatile void*, std::size_t size) {
  if (!g_watch_allocations.load(std::memory_order_relaxed)) return;
  std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
  // A failed exchange loads the current value into seen, so the loop ends once size is stored or
  // another thread has recorded one at least as large.
  while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size)) {
  }
}
void note_free(const volatile void*) {}

// A 24-byte header claiming the most entries (or a payload of the largest size) must not make the
// reader reserve memory for them before any of them is read.
TEST(SymbolsBin, ShortFilesClaimingMuchAllocateLittle) {
  // The declaration is weak, so the address is null when the program is built without the
  // sanitizer runtime.
  if (!__sanitizer_install_malloc_and_free_hooks) GTEST_SKIP() << "needs the sanitizer runtime";
  // Static, so that repeating the test in one process does not install the hooks again.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(&note_allocation, &note_free) != 0;
  ASSERT_TRUE(installed);
  TempDir dir;
  // An empty root and the highest accepted entry count, with no entry behind it.
  const std::string header = std::string("QORSYM1\0", 8) + le32(3) + le32(3) + le32(0) + le32(2'000'000);
  // Keeps the first 103 golden bytes, up to the payload length, then claims 16,777,216 bytes of
  // payload and supplies none.
  const std::string big_payload = golden_bytes().substr(0, 24 + 15 + 4 + 8 + 8 + 4 + 8 + 32) + le32(16'777'216);
  for (const std::string& bytes : {header, big_payload}) {
    test::write_file(dir / "symbols.bin", bytes);
    g_largest_allocation = 0;
    // Switched on only after the file is written and the record reset, and off again before the
    // checks, whose own allocations would otherwise count.
    g_watch_allocations = true;
    auto got = read_file(dir / "symbols.bin");
    g_watch_allocations = false;
    EXPECT_FALSE(got);
    // Either claim, if reserved up front, would need megabytes; 64 KiB leaves room for ordinary
    // buffers and messages.
    EXPECT_LT(g_largest_allocation.load(), 64u * 1024) << bytes.size();
  }
}

// --- Against a real project ----------------------------------------------------------------------

struct ProjectFixture : ::testing::Test {
  // Holds the project, the storage and the files meant to lie outside the project.
  TempDir base;
  fs::path root;
  fs::path storage;
  std::shared_ptr<parser::SymbolCache> cache = std::make_shared<parser::SymbolCache>();

  void SetUp() override {
    // Resolved first, so that a temporary directory reached through a link cannot make the paths
    // the tests expect differ from resolved ones.
    root = fs::canonical(base.path()) / "project";
    storage = fs::canonical(base.path()) / "storage";
    fs::create_directories(root / "src");
    fs::create_directories(storage);
    // Without a root persist refuses to write, as the refusal test shows.
    cache->with_write([&](parser::SymbolCache::State& s) { s.root = root; });
  }
  // Returns the full path, whose native form is the key under which the tests look up the entry.
  fs::path write(std::string_view rel, std::string_view text) {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    test::write_file(p, text);
    return p;
  }
  // Each call uses a new parser over the shared cache, so the result stays in the cache for save.
  // A failed assertion ends only this helper; the test itself goes on.
  void parse(const fs::path& p) {
    parser::FileParser parser(cache);
    auto got = parser::SymbolCache::symbols_for_file(parser, p);
    ASSERT_TRUE(got) << got.error().message();
  }
  tl::expected<PersistReport, std::string> save() {
    return cache->with_read([&](const parser::SymbolCache::State& s) { return persist(s, storage, kKey); });
  }
  // Loads into a fresh cache; returns the count and the cache's state.
  std::pair<std::size_t, parser::SymbolCache::State> load_fresh() {
    // Takes nothing from the fixture's cache, so every entry in the result was read from disk.
    parser::SymbolCache::State state;
    state.root = root;
    std::size_t n = load(state, storage, kKey, root);
    return {n, std::move(state)};
  }
  fs::path file() const { return storage / "symbols" / std::string(kKey) / "symbols.bin"; }
};

// Six files are saved, then all but two are made unfit in different ways before the load.
TEST_F(ProjectFixture, LoadKeepsUnchangedAndTouchedFilesOnly) {
  auto same = write("src/same.ts", "export function same() {}\n");
  auto touched = write("src/touched.ts", "export function touched() {}\n");
  auto resized = write("src/resized.ts", "export function resized() {}\n");
  auto rewritten = write("src/rewritten.ts", "export function aaaa() {}\n");
  auto deleted = write("src/deleted.ts", "export function deleted() {}\n");
  fs::create_directories(base / "outside");
  test::write_file(base / "outside" / "x.ts", "export function x() {}\n");
  // The path linked/x.ts lies under the root by name but leads outside it.
  fs::create_directory_symlink(base / "outside", root / "linked");
  for (const auto& p : {same, touched, resized, rewritten, deleted, root / "linked" / "x.ts"}) parse(p);
  // The time changes after the first parse, so the file is parsed again to put the new time into
  // the saved stamp.
  parser::test::set_mtime(same, {1'000'000, 5});
  parse(same);
  auto report = save();
  ASSERT_TRUE(report) << report.error();
  // Five files under src and the linked one: the writer accepts a path that is inside by name, and
  // the loader later drops it because of where it leads.
  EXPECT_EQ(report->written, 6u);

  // Only the time changes; the content still matches the saved hash, so the entry is kept.
  parser::test::set_mtime(touched, {2'000'000, 7});
  test::write_file(resized, "export function resized2() {}\n");
  // With the size equal, aaaa against bbbb can be told apart only by content.
  test::write_file(rewritten, "export function bbbb() {}\n");  // same size, other bytes
  parser::test::set_mtime(rewritten, parser::test::mtime_of(rewritten));
  fs::remove(deleted);

  auto [count, state] = load_fresh();
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(state.entries.size(), 2u);
  ASSERT_TRUE(state.entries.count(same.native()));
  ASSERT_TRUE(state.entries.count(touched.native()));
  EXPECT_EQ(state.entries.at(same.native()).stamp.mtime, (parser::Mtime{1'000'000, 5}));
  // The entry carries the file's present time, not the saved one, so the next lookup finds a
  // matching stamp and need not parse.
  EXPECT_EQ(state.entries.at(touched.native()).stamp.mtime, (parser::Mtime{2'000'000, 7}));
  EXPECT_EQ(state.entries.at(touched.native()).symbols->at(0).name, "touched");

  // What was loaded serves the next request without a parse.
  parser::SymbolCache warm;
  warm.with_write([&](parser::SymbolCache::State& s) { s = std::move(state); });
  // The deleter does nothing because the cache is a local variable. It is declared before the
  // parser and so outlives it.
  auto shared = std::shared_ptr<parser::SymbolCache>(&warm, [](parser::SymbolCache*) {});
  parser::FileParser parser(shared);
  ASSERT_TRUE(parser::SymbolCache::symbols_for_file(parser, touched));
  EXPECT_EQ(parser.parse_count(), 0u);
}

TEST_F(ProjectFixture, TimesBefore1970SurviveAWriteAndARead) {
  // Nanoseconds are added to the second even when that is negative: {-1, 999'999'999} is one
  // nanosecond before 1970, and {-3, 0} is a whole second.
  const parser::Mtime times[] = {{-2, 500'000'000}, {-3, 0}, {-1, 999'999'999}};
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < std::size(times); ++i) {
    files.push_back(write(fmt::format("old{}.ts", i), fmt::format("export const v{} = 1;\n", i)));
    parser::test::set_mtime(files.back(), times[i]);
    parse(files.back());
  }
  ASSERT_TRUE(save());
  auto [count, state] = load_fresh();
  EXPECT_EQ(count, std::size(times));
  for (std::size_t i = 0; i < std::size(times); ++i) EXPECT_EQ(state.entries.at(files[i].native()).stamp.mtime, times[i]);
}

TEST_F(ProjectFixture, CorruptFileIsLoggedOnceAndLeavesTheCacheAlone) {
  fs::create_directories(file().parent_path());
  // The file ends right after the version, at 12 bytes. The version message is expected, so the
  // version must be checked before the next field is read.
  test::write_file(file(), std::string("QORSYM1\0", 8) + le32(2));
  parser::SymbolCache::State state;
  // An entry already present must survive a failed load.
  state.entries["/kept"] = {std::make_shared<const std::vector<Symbol>>(), {}};
  test::LogCapture logs("info");
  EXPECT_EQ(load(state, storage, kKey, root), 0u);
  EXPECT_EQ(state.entries.size(), 1u);
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(fmt::format("corrupt symbol cache at {}: unsupported symbol cache format version: 2 "
                                      "(expected 3), rebuilding",
                                      file().string())),
            std::string::npos)
      << lines[0];

  // No file: nothing loaded, nothing logged.
  fs::remove(file());
  EXPECT_EQ(load(state, storage, kKey, root), 0u);
  // The capture still holds the earlier line, so a count of one means the second load added none.
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(ProjectFixture, EmptyCacheLeavesAnExistingFileAlone) {
  parse(write("a.ts", "export const a = 1;\n"));
  ASSERT_TRUE(save());
  const std::string before = test::read_file(file());
  // Has a root, so the call succeeds with nothing written instead of being refused, and the good
  // file from the earlier save stays.
  parser::SymbolCache::State empty;
  empty.root = root;
  auto report = persist(empty, storage, kKey);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->written, 0u);
  EXPECT_EQ(test::read_file(file()), before);
}

// The cache holds files outside the project too (any path a tool read): they are left out and
// counted, and the rest is written.
TEST_F(ProjectFixture, EntriesOutsideTheRootAreSkippedAndCounted) {
  auto inside = write("a.ts", "export const a = 1;\n");
  fs::create_directories(base / "elsewhere");
  test::write_file(base / "elsewhere" / "b.ts", "export const b = 1;\n");
  parse(inside);
  parse(base / "elsewhere" / "b.ts");
  // Starts with the root by name but climbs out of it. The cache keeps it apart from the direct
  // path to the same file, so one file accounts for two skipped entries.
  parse(root / ".." / "elsewhere" / "b.ts");
  auto report = save();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->written, 1u);
  EXPECT_EQ(report->skipped_outside_root, 2u);
  auto read = read_file(file());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->entries.size(), 1u);
  EXPECT_EQ(read->entries[0].relative_path, "a.ts");

  // Only outside entries: nothing is written over the previous file.
  parser::SymbolCache::State outside_only;
  // With src as the root, a.ts is outside as well, which makes three skipped entries and none to
  // write.
  outside_only.root = root / "src";
  outside_only.entries = cache->with_read([](const parser::SymbolCache::State& s) { return s.entries; });
  auto none = persist(outside_only, storage, kKey);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->written, 0u);
  EXPECT_EQ(none->skipped_outside_root, 3u);
  EXPECT_EQ(read_file(file())->entries.size(), 1u);
}

TEST_F(ProjectFixture, WriterRefusals) {
  parse(write("a.ts", "export const a = 1;\n"));
  // A copy, so the fixture's cache keeps its root for the saves further down.
  parser::SymbolCache::State no_root = cache->with_read([](const parser::SymbolCache::State& s) { return s; });
  no_root.root.reset();
  auto refused = persist(no_root, storage, kKey);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "symbol cache project root is not set; cannot persist relative paths");

  // Another process holds the lock for longer than the writer waits.
  fs::create_directories(file().parent_path());
  test::LockHolder holder(file().parent_path() / "symbols.lock", 1000);
  // Waits until the other process reports that it has the lock; otherwise save could get there
  // first and succeed.
  ASSERT_EQ(holder.next_line(), "acquired");
  auto timed_out = save();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "timed out acquiring symbol cache lock");
  EXPECT_FALSE(fs::exists(file()));
  holder.release();
  // Once the lock is free the same save works, so the timed-out attempt left nothing behind that
  // blocks a later one.
  EXPECT_TRUE(save());
}

}  // namespace
}  // namespace qor::symbol_cache_disk

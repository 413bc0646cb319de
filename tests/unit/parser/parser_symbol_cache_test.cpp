// The shared symbol cache: when it answers from memory and when it extracts again, its generation
// and what a clear does to work in flight, the cheap count for scans, big files without a hash,
// and, above all, that no answer ever describes other bytes than the file holds: not after a
// same-size rewrite, not while another thread rewrites the file, not from several threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "parser/file_parser.h"
#include "parser/symbol_cache.h"
#include "parser_test_support.h"

namespace qor::parser {
namespace {

using test::TempDir;

std::vector<Symbol> expected_symbols(std::string_view file, std::string_view text) {
  auto symbols = test::extract_text(file, text);
  if (!symbols) throw std::runtime_error(symbols.error().message());
  return *symbols;
}

TEST(SymbolCache, AnswersAnUnchangedFileFromMemory) {
  TempDir dir;
  auto path = dir / "a.ts";
  test::write_file(path, "export function alpha() {}\nclass B { run() {} }\n");
  FileParser parser;
  auto first = SymbolCache::symbols_for_file(parser, path);
  auto second = SymbolCache::symbols_for_file(parser, path);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 3u);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(parser.parse_count(), 1u);
  EXPECT_EQ(parser.symbol_cache()->size(), 1u);

  // Another spelling of the path is another entry.
  ASSERT_TRUE(SymbolCache::symbols_for_file(parser, dir.path() / "." / "a.ts"));
  EXPECT_EQ(parser.symbol_cache()->size(), 2u);
}

// The shared form hands out the stored list itself; a later store replaces it and leaves the list
// a reader holds as it was.
TEST(SymbolCache, SharedListsAreImmutableSnapshots) {
  TempDir dir;
  auto path = dir / "a.ts";
  test::write_file(path, "function alpha() {}\n");
  FileParser parser;
  auto first = SymbolCache::shared_symbols_for_file(parser, path);
  auto hit = SymbolCache::shared_symbols_for_file(parser, path);
  ASSERT_TRUE(first && hit);
  EXPECT_EQ(first->get(), hit->get());
  test::write_file(path, "function gamma() {}\nfunction delta() {}\n");
  auto changed = SymbolCache::shared_symbols_for_file(parser, path);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)->size(), 2u);
  ASSERT_EQ((*first)->size(), 1u);
  EXPECT_EQ((**first)[0].name, "alpha");
}

TEST(SymbolCache, TouchKeepsTheEntryAndAnyChangedByteReplacesIt) {
  TempDir dir;
  auto path = dir / "a.ts";
  test::write_file(path, "function alpha() {}\n");
  Mtime fixed{1'700'000'000, 0};
  test::set_mtime(path, fixed);
  FileParser parser;
  ASSERT_TRUE(SymbolCache::symbols_for_file(parser, path));

  test::set_mtime(path, Mtime{1'700'000'500, 7});
  auto touched = SymbolCache::symbols_for_file(parser, path);
  ASSERT_TRUE(touched);
  EXPECT_EQ(parser.parse_count(), 1u);
  EXPECT_TRUE(parser.symbol_cache()->get_fresh(path, Mtime{}).has_value());

  // One byte changed, size and time stamp kept.
  test::write_file(path, "function alphb() {}\n");
  test::set_mtime(path, Mtime{1'700'000'500, 7});
  EXPECT_FALSE(parser.symbol_cache()->get_fresh(path, Mtime{}).has_value());
  auto changed = SymbolCache::symbols_for_file(parser, path);
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ((*changed)[0].name, "alphb");
}

TEST(SymbolCache, DeletedFileIsAnErrorEvenWithAnEntry) {
  TempDir dir;
  auto path = dir / "a.ts";
  test::write_file(path, "function alpha() {}\n");
  FileParser parser;
  ASSERT_TRUE(SymbolCache::symbols_for_file(parser, path));
  std::filesystem::remove(path);
  auto gone = SymbolCache::symbols_for_file(parser, path);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), "file_not_found");
  EXPECT_EQ(gone.error().message(), "file not found: " + path.string() + ": No such file or directory");
  EXPECT_FALSE(parser.symbol_cache()->get_fresh(path, Mtime{}).has_value());

  test::write_file(dir / "notes.txt", "x");
  auto unsupported = SymbolCache::symbols_for_file(parser, dir / "notes.txt");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().code(), "invalid_request");
}

TEST(SymbolCache, ClearBumpsTheGenerationAndKeepsOlderWorkOut) {
  TempDir dir;
  auto path = dir / "a.ts";
  test::write_file(path, "function alpha() {}\n");
  auto cache = std::make_shared<SymbolCache>();
  EXPECT_EQ(cache->generation(), 0u);
  FileParser main_parser(cache);
  ASSERT_TRUE(SymbolCache::symbols_for_file(main_parser, path));
  cache->with_write([&](SymbolCache::State& state) { state.root = dir.path(); });

  // A pre-warm recorded generation 0, then a configure cleared the cache.
  FileParser prewarm(cache, cache->generation());
  cache->clear();
  EXPECT_EQ(cache->generation(), 1u);
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_FALSE(cache->with_read([](const SymbolCache::State& state) { return state.root.has_value(); }));
  EXPECT_FALSE(cache->get_fresh(path, Mtime{}).has_value());

  auto late = SymbolCache::symbols_for_file(prewarm, path);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->size(), 1u);
  EXPECT_EQ(cache->size(), 0u);

  // A parser that expects the current generation, or none, stores.
  FileParser current(cache, cache->generation());
  ASSERT_TRUE(SymbolCache::symbols_for_file(current, path));
  EXPECT_EQ(cache->size(), 1u);
}

TEST(SymbolCache, FreshSymbolCountComparesTimeAndSizeOnly) {
  TempDir dir;
  auto path = dir / "a.ts";
  test::write_file(path, "function a() {}\nfunction b() {}\n");
  Mtime fixed{1'700'000'000, 42};
  test::set_mtime(path, fixed);
  FileParser parser;
  ASSERT_TRUE(SymbolCache::symbols_for_file(parser, path));
  const auto& cache = *parser.symbol_cache();
  const std::uint64_t size = 32;
  EXPECT_EQ(cache.fresh_symbol_count(path, fixed, size), std::optional<std::size_t>(2));
  EXPECT_EQ(cache.fresh_symbol_count(path, Mtime{1'700'000'000, 43}, size), std::nullopt);
  EXPECT_EQ(cache.fresh_symbol_count(path, fixed, size + 1), std::nullopt);
  EXPECT_EQ(cache.fresh_symbol_count(dir / "other.ts", fixed, size), std::nullopt);
}

TEST(SymbolCache, FileAboveFourMebibytesIsStoredWithoutHash) {
  TempDir dir;
  auto path = dir / "big.js";
  std::string text = "export function head() {}\n";
  text += std::string((5u << 20) - text.size(), ' ');
  test::write_file(path, text);
  Mtime fixed{1'700'000'000, 9};
  test::set_mtime(path, fixed);
  FileParser parser;
  auto first = SymbolCache::symbols_for_file(parser, path);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  auto stamp = parser.symbol_cache()->with_read(
      [&](const SymbolCache::State& state) { return state.entries.at(path.native()).stamp; });
  EXPECT_EQ(stamp.content_hash, ContentHash{});
  EXPECT_EQ(stamp.size, text.size());

  // Size and time unchanged: fresh without a read, whatever the bytes.
  text[16] = 'X';
  test::write_file(path, text);
  test::set_mtime(path, fixed);
  ASSERT_TRUE(SymbolCache::symbols_for_file(parser, path));
  EXPECT_EQ(parser.parse_count(), 1u);
  EXPECT_TRUE(parser.symbol_cache()->get_fresh(path, fixed).has_value());

  test::set_mtime(path, Mtime{1'700'000'001, 9});
  EXPECT_FALSE(parser.symbol_cache()->get_fresh(path, fixed).has_value());
}

// Rewrites that keep size and time stamp, in place or by rename: every answer is of the new bytes.
TEST(SymbolCache, NeverAnswersWithSymbolsOfOlderContent) {
  TempDir dir;
  auto path = dir / "a.ts";
  FileParser parser;
  Mtime fixed{1'700'000'000, 0};
  for (int round = 0; round < 12; ++round) {
    std::string text = "export function name" + std::to_string(round % 10) + "() {}\n";
    if (round % 2) {
      test::write_file(path, text);
    } else {
      test::replace_file(path, text);
    }
    test::set_mtime(path, fixed);
    auto symbols = SymbolCache::symbols_for_file(parser, path);
    ASSERT_TRUE(symbols);
    EXPECT_EQ(*symbols, expected_symbols("a.ts", text)) << "round " << round;
  }
}

// The file is replaced after its tree was cached: the answer is of the bytes now on disk.
TEST(SymbolCache, FileReplacedAfterItsTreeWasCached) {
  TempDir dir;
  auto path = dir / "a.ts";
  const std::string before =
      "export function a_rather_long_function_name(first: number, second: number) {}\n"
      "export class SomeLongClassName { method_with_long_name() {} }\n";
  const std::string after = "function f() {}\n";
  test::write_file(path, before);
  FileParser parser;
  ASSERT_TRUE(parser.parse_file_cached(path));
  test::replace_file(path, after);
  auto symbols = SymbolCache::symbols_for_file(parser, path);
  ASSERT_TRUE(symbols);
  EXPECT_EQ(*symbols, expected_symbols("a.ts", after));
}

TEST(SymbolCache, ConcurrentGetsOfOnePathAgree) {
  TempDir dir;
  auto path = dir / "a.ts";
  std::string text;
  for (int i = 0; i < 40; ++i) text += "export function f" + std::to_string(i) + "(x: number) { return x; }\n";
  test::write_file(path, text);
  const auto expected = expected_symbols("a.ts", text);
  auto cache = std::make_shared<SymbolCache>();
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      FileParser parser(cache);  // one per thread; the cache is what they share
      for (int i = 0; i < 25; ++i) {
        auto symbols = SymbolCache::symbols_for_file(parser, path);
        if (!symbols || *symbols != expected) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(cache->size(), 1u);
}

// Readers race a writer that keeps replacing the file: every answer is exactly the symbols of one
// of the versions, and once the writer stops the answer is of the last one.
TEST(SymbolCache, ReadersRacingAWriterSeeWholeVersionsOnly) {
  TempDir dir;
  auto path = dir / "a.ts";
  std::string long_version;
  for (int i = 0; i < 30; ++i) long_version += "export function long_function_name_" + std::to_string(i) + "() {}\n";
  const std::string short_version = "function tiny() {}\n";
  const auto long_symbols = expected_symbols("a.ts", long_version);
  const auto short_symbols = expected_symbols("a.ts", short_version);
  test::write_file(path, long_version);

  auto cache = std::make_shared<SymbolCache>();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread writer([&] {
    // By rename, so every read sees one whole version.
    for (int i = 0; i < 200; ++i) test::replace_file(path, i % 2 ? long_version : short_version);
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      FileParser parser(cache);
      while (!stop) {
        auto symbols = SymbolCache::symbols_for_file(parser, path);
        if (!symbols) continue;  // the rename window may briefly hide the file
        if (*symbols != long_symbols && *symbols != short_symbols) ++bad;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);

  FileParser parser(cache);
  auto last = SymbolCache::symbols_for_file(parser, path);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, long_symbols);
}

}  // namespace
}  // namespace qor::parser

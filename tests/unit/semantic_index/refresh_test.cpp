// Incremental and invalidated-file refreshes of the semantic index against a counting fake
// embedder: what is read again, what is embedded again, and what a failure leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "parser_test_support.h"
#include "semantic_index/refresh.h"

namespace qor::semantic_index {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;

// Embeds each text as a vector of `dimension` values derived from the text; remembers every text
// it was sent. `fail_with` makes every call fail with that text.
struct FakeEmbedder {
  // Read when a batch runs, not when batch() is called, so a test can change it between refreshes.
  // It must be at least 2, because each vector has its first two elements written.
  std::size_t dimension = 4;
  std::vector<std::string> sent;
  std::vector<std::size_t> batch_sizes;
  std::string fail_with;

  // The callable captures this, so the fake must outlive it, and a later change to dimension or
  // fail_with also affects a callable already handed out.
  EmbedBatch batch() {
    return [this](const std::vector<std::string>& texts) -> tl::expected<std::vector<std::vector<float>>, std::string> {
      // A failing call returns before anything is recorded, so it leaves no trace in sent or
      // batch_sizes.
      if (!fail_with.empty()) return tl::unexpected(fail_with);
      batch_sizes.push_back(texts.size());
      std::vector<std::vector<float>> out;
      for (const auto& text : texts) {
        sent.push_back(text);
        std::vector<float> v(dimension, 0.0f);
        // Length and last byte are the whole fingerprint: two texts that agree in both get equal
        // vectors. A test that expects a different vector must therefore change the length, and a
        // text must not be empty because back() is taken from it.
        v[0] = static_cast<float>(text.size());
        v[1] = static_cast<float>(static_cast<unsigned char>(text.back()));
        out.push_back(std::move(v));
      }
      return out;
    };
  }
};

struct Project {
  test::TempDir dir;
  const fs::path& root() const { return dir.path(); }
  // Returns the full path under the temporary directory, the same form the tests use as the key
  // into the index maps. Parent directories are created first so that a nested name works.
  fs::path write(const std::string& name, std::string_view content) {
    fs::path p = dir.path() / name;
    fs::create_directories(p.parent_path());
    test::write_file(p, content);
    return p;
  }
};

// Yields three texts to embed: the file summary, f and g. The entry counts in the tests below
// build on that number.
const char* kTwoFunctions = "function f() {\n  return 1;\n}\nfunction g() {\n  return 2;\n}\n";

// A project of three files (a with two functions, b and c with one) and an index of none of them.
class RefreshTest : public ::testing::Test {
 protected:
  // Writes the files but indexes nothing; each test picks what goes into the index through build()
  // or its own first refresh.
  void SetUp() override {
    index.project_root = p.root();
    a = p.write("a.ts", kTwoFunctions);
    b = p.write("b.ts", "function h() {\n}\n");
    c = p.write("c.ts", "function k() {\n}\n");
  }
  // Indexes `files` from scratch and forgets what the fake was sent.
  void build(const std::vector<fs::path>& files) {
    // ASSERT_TRUE leaves just this helper on failure, so the calling test would run on with an
    // incomplete index. The records are cleared afterwards so that later checks on the fake count
    // the refresh under test alone.
    auto built = refresh_incremental(index, p.root(), files, fake.batch(), 8);
    ASSERT_TRUE(built) << built.error();
    fake.sent.clear();
    fake.batch_sizes.clear();
  }
  Project p;
  FakeEmbedder fake;
  SemanticIndex index;
  fs::path a, b, c;
};

TEST_F(RefreshTest, RefreshIncremental_BuildsFromNothingThenSkipsTouchedFiles) {
  auto first = refresh_incremental(index, p.root(), {a, b}, fake.batch(), 2);
  ASSERT_TRUE(first) << first.error();
  // The four numbers are changed, new and deleted files, then the distinct paths looked at. Here
  // both files are new and nothing was indexed before.
  EXPECT_EQ(*first, (RefreshSummary{0, 2, 0, 2}));
  EXPECT_EQ(fake.sent.size(), 5u);  // a: summary, f, g; b: summary, h
  // Batches run across file borders: five texts at a limit of 2 give 2, 2, 1, whereas batching
  // each file separately would give 2, 1, 2.
  EXPECT_EQ(fake.batch_sizes, (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(index.entries.size(), 5u);
  EXPECT_EQ(index.dimension, 4u);

  // Changes the time stamp but not the content, so a differs from its record in mtime while its
  // hash still matches.
  parser::test::set_mtime(a, {1000, 5});
  fake.sent.clear();
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  auto second = refresh_incremental(index, p.root(), {a, b}, fake.batch(), 2,
                                    [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); });
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, (RefreshSummary{0, 0, 0, 2}));
  EXPECT_TRUE(fake.sent.empty());
  // Progress is reported once even when there is nothing to embed, as 0 of 0.
  EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}}));
  // The new mtime is stored although the file counts as neither changed nor new.
  EXPECT_EQ(index.file_mtimes[a], (parser::Mtime{1000, 5}));
}

TEST_F(RefreshTest, RefreshIncremental_EditingOneFunctionReembedsOnlyItsChunk) {
  build({a});
  // A copy is needed because the refresh edits the index in place.
  const std::vector<SemanticEntry> before = index.entries;
  // The extra digit makes the chunk of g one character longer. Swapping one digit for another
  // would leave length and last byte equal, and the fake would return the old vector for g.
  p.write("a.ts", "function f() {\n  return 1;\n}\nfunction g() {\n  return 22;\n}\n");
  auto summary = refresh_incremental(index, p.root(), {a}, fake.batch(), 8);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, (RefreshSummary{1, 0, 0, 1}));
  ASSERT_EQ(fake.sent.size(), 1u);
  EXPECT_NE(fake.sent[0].find("return 22;"), std::string::npos);
  ASSERT_EQ(index.entries.size(), 3u);
  EXPECT_EQ(index.entries[0].vector, before[0].vector);  // the summary
  EXPECT_EQ(index.entries[1].vector, before[1].vector);  // f
  EXPECT_NE(index.entries[2].vector, before[2].vector);  // g
  EXPECT_EQ(index.file_hashes[a], parser::content_hash_of(test::read_file(a)));
}

TEST_F(RefreshTest, RefreshIncremental_DroppedAndVanishedFilesCountAsDeleted) {
  build({a, b, c});
  // One deferred path is in the list passed below and the other is not, to show that the refresh
  // keeps the first and drops the second.
  index.deferred_files = {a, p.root() / "elsewhere.ts"};
  fs::remove(b);  // still in the list the caller walked a moment ago
  auto summary = refresh_incremental(index, p.root(), {a, b}, fake.batch(), 8);
  ASSERT_TRUE(summary) << summary.error();
  // b is listed but gone from disk, c is on disk but not listed, and both count as deleted. The
  // total of 3 covers listed and previously indexed paths together, not just the two in the list.
  EXPECT_EQ(*summary, (RefreshSummary{0, 0, 2, 3}));
  EXPECT_EQ(index.file_mtimes.size(), 1u);
  EXPECT_EQ(index.entries.size(), 3u);
  for (const auto& e : index.entries) EXPECT_EQ(e.file, a);
  EXPECT_EQ(index.deferred_files, (std::set<fs::path>{a}));

  // An empty list is taken at its word and clears the index, the deferred set included, rather
  // than being treated as nothing to do.
  auto emptied = refresh_incremental(index, p.root(), {}, fake.batch(), 8);
  ASSERT_TRUE(emptied);
  EXPECT_EQ(*emptied, (RefreshSummary{0, 0, 1, 1}));
  EXPECT_TRUE(index.entries.empty());
  EXPECT_TRUE(index.file_mtimes.empty());
  EXPECT_TRUE(index.deferred_files.empty());
}

TEST_F(RefreshTest, RefreshIncremental_FileOverTheHashLimitIsReadAgainButReusesItsVectors) {
  // The comment line alone exceeds the limit, so the file gets no real content hash.
  const fs::path big = p.write("big.ts", "// " + std::string(parser::kContentHashLimit, 'a') + "\nfunction f() {\n}\n");
  build({big});
  EXPECT_EQ(index.file_hashes[big], parser::ContentHash{});
  auto summary = refresh_incremental(index, p.root(), {big}, fake.batch(), 8);
  ASSERT_TRUE(summary) << summary.error();
  // A default hash cannot prove the content unchanged, so the untouched file counts as changed.
  // Its chunk texts still equal the indexed ones, which is why nothing is sent to the embedder.
  EXPECT_EQ(*summary, (RefreshSummary{1, 0, 0, 1}));
  EXPECT_TRUE(fake.sent.empty());
  EXPECT_EQ(index.entries.size(), 2u);
}

TEST_F(RefreshTest, RefreshIncremental_AnotherDimensionFailsWithTheExactText) {
  fake.dimension = 384;
  build({a});
  EXPECT_EQ(index.dimension, 384u);
  // The edit is needed to produce a text without a reusable vector; otherwise the embedder would
  // not be called and the new dimension would go unnoticed.
  p.write("a.ts", "function f() {\n  return 3;\n}\n");
  fake.dimension = 768;
  auto failed = refresh_incremental(index, p.root(), {a}, fake.batch(), 8);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "embedding dimension changed during incremental refresh: cached index uses 384, new vectors use 768");
  // The mismatch is found before any new vector is stored, so the index keeps one dimension
  // throughout.
  EXPECT_EQ(index.dimension, 384u);
  for (const auto& e : index.entries) EXPECT_EQ(e.vector.size(), 384u);
}

TEST_F(RefreshTest, RefreshIncremental_FailedEmbedKeepsOnlyTheChangesBeforeIt) {
  build({a, b, c});
  const auto old_a_stamp = index.file_hashes[a];
  p.write("a.ts", "function f() {\n  return 5;\n}\n");  // stale
  parser::test::set_mtime(b, {2000, 0});                  // touched
  fake.fail_with = "[transient] endpoint busy";
  // Each file takes a different route: a is stale, b is touched, and c is deleted because the list
  // omits it. Deletions and touched stamps are applied before embedding, so they survive the
  // failure.
  auto failed = refresh_incremental(index, p.root(), {a, b}, fake.batch(), 8);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "[transient] endpoint busy");
  EXPECT_FALSE(index.file_mtimes.contains(c));                 // deleted: removed
  EXPECT_EQ(index.file_mtimes[b], (parser::Mtime{2000, 0}));  // touched: recorded
  EXPECT_EQ(index.file_hashes[a], old_a_stamp);                // stale: untouched
  // These are the old summary, f and g, although the file on disk now holds just f.
  EXPECT_EQ(std::count_if(index.entries.begin(), index.entries.end(), [&](const auto& e) { return e.file == a; }), 3);
}

TEST_F(RefreshTest, RefreshInvalidated_CapDefersNewFilesAndALaterRefreshRetriesThem) {
  const fs::path n1 = p.write("n1.ts", "function n1() {\n}\n");
  const fs::path n2 = p.write("n2.ts", "function n2() {\n}\n");
  build({a});

  LogCapture capture("warn");
  p.write("a.ts", "function f() {\n  return 9;\n}\n");
  // a is already indexed and fills the cap of 1, so it is refreshed while n1 and n2 have to wait.
  // Its second mention adds nothing: four paths are passed and three are counted.
  auto delta = refresh_invalidated(index, p.root(), {n2, a, n1, a}, fake.batch(), 8, 1);
  ASSERT_TRUE(delta) << delta.error();
  EXPECT_EQ(delta->summary, (RefreshSummary{1, 0, 0, 3}));
  // Lists every path handled, sorted and without duplicates, including the deferred files that had
  // no entries.
  EXPECT_EQ(delta->removed_files, (std::vector<fs::path>{a, n1, n2}));
  ASSERT_EQ(delta->stamps.size(), 1u);
  EXPECT_EQ(delta->stamps[0].first, a);
  for (const auto& e : delta->entries) EXPECT_EQ(e.file, a);
  EXPECT_EQ(index.deferred_files, (std::set<fs::path>{n1, n2}));
  EXPECT_TRUE(LogCapture::has_line("[qor] semantic refresh deferred 2 new file(s): indexed-file cap 1 is reached\n"));

  // No paths are passed, so the work comes from the deferred set alone. A cap of 2 leaves one free
  // place beside a, and n1 takes it because it sorts before n2.
  auto retried = refresh_invalidated(index, p.root(), {}, fake.batch(), 8, 2);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(retried->summary, (RefreshSummary{0, 1, 0, 2}));
  EXPECT_TRUE(index.file_mtimes.contains(n1));
  EXPECT_FALSE(index.file_mtimes.contains(n2));
  EXPECT_EQ(index.deferred_files, (std::set<fs::path>{n2}));
}

TEST_F(RefreshTest, RefreshInvalidated_DeltaBringsACopyToTheSameState) {
  build({a, b});
  // Taken before the refresh, so the copy can reach the new state through the delta alone.
  SemanticIndex copy = index;
  p.write("a.ts", "function f() {\n  return 7;\n}\n");
  fs::remove(b);
  auto delta = refresh_invalidated(index, p.root(), {a, b, c}, fake.batch(), 8, 100);
  ASSERT_TRUE(delta) << delta.error();
  // One file of each sort: a changed, c is new because build() left it out, and b is deleted.
  EXPECT_EQ(delta->summary, (RefreshSummary{1, 1, 1, 3}));
  // a's summary text is unchanged and reused; f changed; c is new (summary and k).
  EXPECT_EQ(fake.sent.size(), 3u);
  apply_delta(copy, *delta);
  // Compares whole entry lists, so the order of the entries has to match as well as their content.
  EXPECT_EQ(copy.entries, index.entries);
  EXPECT_EQ(copy.file_mtimes, index.file_mtimes);
  EXPECT_EQ(copy.file_sizes, index.file_sizes);
  EXPECT_EQ(copy.file_hashes, index.file_hashes);
}

TEST_F(RefreshTest, RefreshInvalidated_GoneFilesOnlyAndAFailedEmbed) {
  build({a, b});

  fs::remove(b);
  // never.ts is neither on disk nor in the index. It appears in removed_files and in the total of
  // 2, but not in the deleted count of 1.
  auto gone = refresh_invalidated(index, p.root(), {b, p.root() / "never.ts"}, fake.batch(), 8, 100);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_TRUE(gone->entries.empty());
  EXPECT_TRUE(gone->stamps.empty());
  EXPECT_EQ(gone->removed_files.size(), 2u);
  EXPECT_EQ(gone->summary, (RefreshSummary{0, 0, 1, 2}));

  // The work files are out of the index before the embedding step; a failure leaves them out.
  p.write("a.ts", "function f() {\n  return 8;\n}\n");
  fake.fail_with = "backend refused";
  auto failed = refresh_invalidated(index, p.root(), {a}, fake.batch(), 8, 100);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "backend refused");
  // a was the last file left, so the index is now empty. This differs from refresh_incremental,
  // which keeps the old entries of a stale file when embedding fails.
  EXPECT_TRUE(index.entries.empty());
  EXPECT_FALSE(index.file_mtimes.contains(a));
}

}  // namespace
}  // namespace qor::semantic_index

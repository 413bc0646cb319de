/*
 * Writes the index of a small project to a cache file and checks what comes back: an equal index
 * when the file is intact and current, nothing when it is damaged, out of range or made under
 * other ignore rules. The tests that go on after a restart hand the index read back to the
 * reconcile step and compare the outcome with a cold build of the same tree. The tests that patch
 * bytes rely on one layout: a 16-byte header with the index section's length at offset 8, then the
 * index section and the lookup section, both ending in a 4-byte checksum.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "search_index/cache_file.h"
#include "search_index/ignore_fingerprint.h"
#include "search_index/index.h"
#include "search_index/reconcile.h"
#include "search_index_test_support.h"
#include "support/hash.h"

namespace qor::search_index {
namespace {

namespace fs = std::filesystem;
using qor::test::read_file;
using test::TempDir;
using test::view;
using test::write_file;
using test::write_tree;

// The files cover a CRLF line end, NUL bytes and a byte that is not valid UTF-8. The blob's length
// is given explicitly, 3 control bytes plus 6 letters, because a plain C string would end at its
// first NUL.
const std::map<std::string, std::string> kTree = {
    {"src/main.c", "int main(void) { return helper(); }\n"},
    {"src/helper.c", "int helper(void) { return 42; }\r\n"},
    {"docs/readme.md", "# Readme\nSome words.\n"},
    {"bin/blob.dat", std::string("\0\1\2binary", 9)},
    {"latin1.txt", "caf\xE9\n"},
};

// Index and cache directory of one fixture project.
struct Project {
  // The project and the cache lie side by side in here, so writing the cache adds no file to the
  // tree that gets indexed.
  TempDir dir;
  fs::path root() const { return dir / "proj"; }
  fs::path cache() const { return dir / "cache"; }
  // Only the project directory is made. The cache directory does not exist yet, so the first write
  // has to create it.
  Project() {
    fs::create_directory(root());
    write_tree(root(), kTree);
  }
};

// Updating a file retires its old id, so the index in memory holds more slots than live files. The
// written form numbers the live files anew, and the number of files read back must equal the size
// of the tree.
TEST(SearchIndexCache, RoundTripCompactsIds) {
  Project p;
  SearchIndex index = SearchIndex::cold_build(p.root(), kDefaultMaxFileSize);
  index.update_file(p.root() / "src/main.c");  // leaves a tombstone
  index.write_cache(p.cache(), std::optional<std::string>("0123abcd"));
  auto back = SearchIndex::read_cache(p.cache(), p.root());
  ASSERT_TRUE(back);
  // A cached index may be out of date, so it is not marked ready until it has been reconciled with
  // the disk.
  EXPECT_FALSE(back->ready);
  EXPECT_EQ(back->git_head, std::optional<std::string>("0123abcd"));
  EXPECT_EQ(back->files.size(), kTree.size());
  EXPECT_EQ(view(*back), view(index));
  for (const auto& f : back->files) {
    // Looked up by path, because compaction may have given the file another id.
    const auto& original = index.files[index.path_ids.at(f.path)];
    EXPECT_EQ(f.mtime, original.mtime);
    EXPECT_EQ(f.content_hash, original.content_hash);
  }
  // Nothing left behind but the file itself.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(p.cache())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"cache.bin"});
}

// Pins the exact size of a cache without files, so that a change of layout cannot pass unnoticed.
TEST(SearchIndexCache, EmptyIndexLayout) {
  Project p;
  SearchIndex index(p.root(), ignore_fingerprint(p.root()), 7);
  index.write_cache(p.cache(), std::nullopt);
  const std::string bytes = read_file(p.cache() / "cache.bin");
  const std::size_t root_len = p.root().native().size();
  // The fixed fields come to 112 bytes and the root path adds its own length. With the 16-byte
  // header and the 20 bytes of an empty lookup section, a root of 20 bytes gives a file of 168.
  const std::size_t index_len = 8 + 4 + 4 + 4 + 4 + 8 + 4 + root_len + 64 + 8 + 4;
  EXPECT_EQ(bytes.size(), 16 + index_len + 20);
  EXPECT_EQ(bytes.substr(0, 4), "XID1");
  auto back = SearchIndex::read_cache(p.cache(), p.root());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->files.empty());
  // An absent head must come back as absent, not as an empty string.
  EXPECT_FALSE(back->git_head);
  EXPECT_EQ(back->max_file_size, 7u);
}

TEST(SearchIndexCache, EveryDamagedOrShortenedFileIsRejected) {
  Project p;
  SearchIndex index = SearchIndex::cold_build(p.root(), kDefaultMaxFileSize);
  index.write_cache(p.cache(), std::nullopt);
  const std::string good = read_file(p.cache() / "cache.bin");
  // The untouched file has to be readable first, or the rejections below would prove nothing.
  ASSERT_TRUE(SearchIndex::read_cache(p.cache(), p.root()));
  // Decoding from memory spares a file write for each of the many variants.
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    // XOR with a nonzero value changes the byte whatever it was, so no round tests the good file
    // by accident.
    bad[i] = static_cast<char>(bad[i] ^ 0x5A);
    ASSERT_FALSE(cache_file::decode(bad, p.root())) << "flipped byte " << i;
  }
  // Starts at length 0, so an empty file is covered, and stops one byte short of the full file.
  for (std::size_t n = 0; n < good.size(); ++n) {
    ASSERT_FALSE(cache_file::decode(std::string_view(good).substr(0, n), p.root())) << "cut at " << n;
  }
  write_file(p.cache() / "cache.bin", good.substr(0, good.size() / 2));
  EXPECT_FALSE(SearchIndex::read_cache(p.cache(), p.root()));
}

// A section patched and given a fresh checksum: what a reader must reject by its ceilings alone.
std::string with_field(std::string file, std::size_t offset, std::uint64_t value, int width) {
  // Writes the lowest byte first: the value 5 at width 4 becomes 05 00 00 00.
  for (int i = 0; i < width; ++i) file[offset + i] = static_cast<char>(value >> (8 * i));
  std::uint64_t index_len = 0;
  // The section length is read after the patch, and it decides where both checksums are placed.
  std::memcpy(&index_len, file.data() + 8, 8);
  const std::size_t idx_end = 16 + index_len;
  // A section's last four bytes hold the CRC-32 of everything before them in that section, so the
  // sum leaves its own place out.
  auto fix = [&](std::size_t begin, std::size_t end) {
    const std::uint32_t crc = hash::crc32(std::string_view(file).substr(begin, end - 4 - begin));
    std::memcpy(file.data() + end - 4, &crc, 4);
  };
  // The sums start after the header, so a patched header field is not covered by either of them.
  fix(16, idx_end);
  fix(idx_end, file.size());
  return file;
}

TEST(SearchIndexCache, CeilingsRejectBeforeAllocating) {
  Project p;
  SearchIndex index = SearchIndex::cold_build(p.root(), kDefaultMaxFileSize);
  index.write_cache(p.cache(), std::nullopt);
  const std::string good = read_file(p.cache() / "cache.bin");
  // The file already begins with 'X', so this patch changes nothing. Equality then shows that the
  // checksums computed here match those of the writer.
  ASSERT_EQ(with_field(good, 0, 'X', 1), good);  // the patcher keeps a good file good
  const std::size_t file_count_at = 16 + 8 + 4 + 4 + 4 + 4 + 8;
  std::uint64_t index_len = 0;
  std::memcpy(&index_len, good.data() + 8, 8);
  // The lookup section starts right where the index section ends, and its entry count follows 12
  // bytes in.
  const std::size_t lookup_count_at = 16 + index_len + 8 + 4;
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint64_t value;
    int width;
  };
  // The counts are one above their ceilings, the smallest values that must be refused. The
  // checksums are valid again by then, so they cannot be the reason for the refusal.
  const Case cases[] = {
      {"file_count", file_count_at, cache_file::kMaxFiles + 1, 4},
      {"lookup_count", lookup_count_at, cache_file::kMaxLookupEntries + 1, 4},
      {"first_posting_count", lookup_count_at + 4 + 4 + 8, cache_file::kMaxPostingsPerKey + 1, 4},
      {"container_version", 4, 5, 4},
      {"section_version", 16 + 8, 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(p.cache() / "cache.bin", with_field(good, c.offset, c.value, c.width));
    EXPECT_FALSE(SearchIndex::read_cache(p.cache(), p.root()));
  }
}

// A file with NUL bytes keeps its id and its entry but has no indexed content, and that state must
// survive the round trip.
TEST(SearchIndexCache, UnindexedFlagAndOtherFlagValues) {
  Project p;
  SearchIndex index = SearchIndex::cold_build(p.root(), kDefaultMaxFileSize);
  index.write_cache(p.cache(), std::nullopt);
  auto back = SearchIndex::read_cache(p.cache(), p.root());
  ASSERT_TRUE(back);
  // The key is the full native path. `at` throws if the file was dropped from the index
  // altogether.
  const auto blob = back->path_ids.at((p.root() / "bin/blob.dat").native());
  EXPECT_TRUE(back->unindexed.contains(blob));
  EXPECT_EQ(back->files[blob].content_hash, parser::ContentHash{});
}

TEST(SearchIndexCache, IgnoreRuleChangeInvalidatesTheCache) {
  const std::pair<const char*, const char*> edits[] = {
      {".gitignore", "*.md\n"},
      {"src/.qorignore", "x\n"},
  };
  // Each edit gets a new project, so the first change cannot be what rejects the second cache.
  for (const auto& [file, content] : edits) {
    SCOPED_TRACE(file);
    Project p;
    SearchIndex::cold_build(p.root(), kDefaultMaxFileSize).write_cache(p.cache(), std::nullopt);
    // An ignore file inside node_modules must leave the cache valid, which the read after it
    // confirms before the real edit is made.
    fs::create_directories(p.root() / "node_modules");
    write_file(p.root() / "node_modules/.gitignore", "heavy dirs do not count\n");
    ASSERT_TRUE(SearchIndex::read_cache(p.cache(), p.root()));
    write_file(p.root() / file, content);
    EXPECT_FALSE(SearchIndex::read_cache(p.cache(), p.root()));
  }
}

TEST(SearchIndexCache, RestartRefreshEqualsAFreshBuild) {
  Project p;
  SearchIndex::cold_build(p.root(), kDefaultMaxFileSize).write_cache(p.cache(), std::nullopt);
  // Between runs: one file edited, one created, one deleted, one renamed, one only touched.
  write_file(p.root() / "src/main.c", "int main(void) { return other(); }\n");
  write_file(p.root() / "src/new.c", "void fresh_function(void) {}\n");
  fs::remove(p.root() / "docs/readme.md");
  fs::rename(p.root() / "src/helper.c", p.root() / "src/helper2.c");
  // A full hour ahead makes the time differ from the cached one however coarse the file system's
  // clock is, while the content stays the same.
  fs::last_write_time(p.root() / "latin1.txt", fs::file_time_type::clock::now() + std::chrono::hours(1));
  auto cached = SearchIndex::read_cache(p.cache(), p.root());
  ASSERT_TRUE(cached);
  // This project is no git repository, so without a head the changes have to be found on the disk.
  SearchIndex refreshed = reconcile_or_build(std::move(cached), p.root(), std::nullopt, kDefaultMaxFileSize);
  EXPECT_TRUE(refreshed.ready);
  SearchIndex fresh = SearchIndex::cold_build(p.root(), kDefaultMaxFileSize);
  EXPECT_EQ(view(refreshed), view(fresh));
  // The touched file has unchanged content, so its stored time is checked on its own. A stale one
  // would make the file look changed again at the next start.
  const auto touched = refreshed.path_ids.at((p.root() / "latin1.txt").native());
  EXPECT_EQ(refreshed.files[touched].mtime, fresh.files[fresh.path_ids.at((p.root() / "latin1.txt").native())].mtime);
}

TEST(SearchIndexCache, BranchSwitchIsPatchedFromGit) {
  Project p;
  test::init_repo(p.root());
  test::commit_all(p.root(), "one");
  SearchIndex first = SearchIndex::cold_build(p.root(), kDefaultMaxFileSize);
  ASSERT_TRUE(first.git_head);
  // The cache is stored under the first commit, and the edits are committed afterwards, so the two
  // heads differ and span a rename, a deletion and an edit.
  first.write_cache(p.cache(), first.git_head);
  fs::rename(p.root() / "src/helper.c", p.root() / "src/helper_moved.c");
  fs::remove(p.root() / "docs/readme.md");
  write_file(p.root() / "src/main.c", "int main(void) { return changed(); }\n");
  test::commit_all(p.root(), "two");
  const auto head = qor::git::output(p.root(), {"rev-parse", "HEAD"});
  auto cached = SearchIndex::read_cache(p.cache(), p.root());
  ASSERT_TRUE(cached);
  SearchIndex patched = reconcile_or_build(std::move(cached), p.root(), head, kDefaultMaxFileSize);
  // The head has to advance along with the content, or the next refresh would compare from the old
  // commit.
  EXPECT_EQ(patched.git_head, head);
  EXPECT_EQ(view(patched), view(SearchIndex::cold_build(p.root(), kDefaultMaxFileSize)));
}

// Git reads an argument that starts with dashes as an option, and --output would make it write a
// file. Stored heads are therefore checked for the form of a commit id, and the missing file shows
// that the text never took effect.
TEST(SearchIndexCache, OnlyCommitIdsReachGit) {
  EXPECT_TRUE(is_commit_id("0123456789abcdef0123456789abcdef01234567"));
  EXPECT_FALSE(is_commit_id("--output=/tmp/pwned"));
  EXPECT_FALSE(is_commit_id("HEAD"));
  EXPECT_FALSE(is_commit_id(""));
  Project p;
  test::init_repo(p.root());
  test::commit_all(p.root(), "one");
  SearchIndex index = SearchIndex::cold_build(p.root(), kDefaultMaxFileSize);
  // Copied out now, because the index's own head is overwritten and the index moved away further
  // down.
  const auto head = *index.git_head;
  EXPECT_FALSE(apply_git_changes(index, p.root(), "--output=" + (p.dir / "pwned").native(), head));
  EXPECT_FALSE(fs::exists(p.dir / "pwned"));
  // A stored head that is not a commit id falls back to a fresh build.
  index.git_head = "--output=" + (p.dir / "pwned").native();
  SearchIndex rebuilt = reconcile_or_build(std::move(index), p.root(), head, kDefaultMaxFileSize);
  EXPECT_EQ(rebuilt.git_head, head);
  EXPECT_FALSE(fs::exists(p.dir / "pwned"));
}

}  // namespace
}  // namespace qor::search_index

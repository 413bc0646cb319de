/*
 * Checks the bulk build of the trigram index against two independent ways to the same result:
 * adding the files one at a time, and applying the extraction rule to each file's content. Both
 * comparisons use the generated tree, and they run from file entries and posting lists up to the
 * encoded cache bytes. The remaining tests work on posting lists alone: they start from one packed
 * block, add and remove ids, and check that keys and ids stay sorted and that neighbouring lists
 * are left as they were.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ignore/project_walk.h"
#include "search_index/cache_file.h"
#include "search_index/index.h"
#include "search_index/posting_lists.h"
#include "search_index/trigram.h"
#include "search_index_test_support.h"

namespace qor::search_index {
namespace {

using test::TempDir;
using test::write_tree;

using Masks = std::pair<int, int>;  // next mask, loc mask

// A file's postings as the extraction rule defines them, one window at a time.
std::map<std::uint32_t, Masks> expected_postings(std::string_view content) {
  std::map<std::uint32_t, Masks> out;
  // A trigram that occurs several times keeps one entry whose masks gather a bit from every
  // occurrence.
  for_each_trigram(content, [&](std::uint32_t key, std::uint8_t following, std::size_t i) {
    out[key].first |= next_byte_bit(following);
    // Positions count modulo 8: a trigram at 0 and 3 gets the mask 1 | 8 = 9, and one at 2 and 10
    // sets the same bit twice.
    out[key].second |= 1 << (i % 8);
  });
  return out;
}

// Every file's postings, by file id.
std::map<std::uint32_t, std::map<std::uint32_t, Masks>> postings_by_file(const SearchIndex& index) {
  // Turns the index around, from key to files into file to keys. A file without postings gets no
  // entry here.
  std::map<std::uint32_t, std::map<std::uint32_t, Masks>> out;
  for (const auto& [key, list] : index.postings) {
    for (const Posting& p : list) out[p.file_id][key] = {p.next_mask, p.loc_mask};
  }
  return out;
}

// Contents that stress the extraction: case folding, short files, one repeated trigram, binary and
// oversized files, bytes above 0x7F, and files with more distinct keys than the collector's first
// table holds, plus enough files that the build splits the keys into several ranges.
std::map<std::string, std::string> tricky_tree() {
  // The shortest files lie around the limit of three bytes: "abc" has exactly one trigram, "ab"
  // and "a" have none. The binary file needs its explicit length, or it would end at the NUL.
  std::map<std::string, std::string> files = {
      {"upper.txt", "HeLLo WORLD hello world"},
      {"one_byte", "a"},
      {"two_bytes", "ab"},
      {"three", "abc"},
      {"empty", ""},
      {"repeated", std::string(5000, 'z')},
      {"binary.bin", std::string("ab\0cd", 5)},
      {"too_large.txt", std::string(5000, 'q')},
      {"high_bytes", "\xC3\xA9t\xC3\xA9 \xFF\xFE\x80 CAF\xC3\x89"},
      {"sub/dir/nested.c", "int Main(void) { return 0; }\n"},
  };
  // The fixed seed yields the same bytes on every run, which the comparison of two builds of this
  // tree depends on.
  std::mt19937 rng(7);
  for (int f = 0; f < 120; ++f) {
    std::string content;
    // Files 0, 40 and 80 get 6000 bytes and the others between 101 and 219.
    const int n = f % 40 == 0 ? 6000 : 100 + f;
    // The values run from 1 to 255. Leaving out 0 keeps these files from being taken for binary
    // ones.
    for (int i = 0; i < n; ++i) content.push_back(static_cast<char>(1 + rng() % 255));
    files["gen/f" + std::to_string(f)] = content;
  }
  return files;
}

TEST(SearchIndexColdBuild, EqualsIndexingEachFileInWalkOrder) {
  TempDir dir;
  const auto tree = tricky_tree();
  write_tree(dir.path(), tree);
  const std::uint64_t max_size = 4096 * 10;
  SearchIndex cold = SearchIndex::cold_build(dir.path(), max_size);
  // Takes over the root and fingerprint of the bulk build, so the two indexes differ only in how
  // their files were added.
  SearchIndex one_by_one(cold.root, cold.ignore_fingerprint, max_size);
  // Ids are given out in the order files are added. Following the walk's order makes them equal on
  // both sides, so the loop below can compare by id.
  for (const std::string& path : ignore::list_project_files(cold.root)) one_by_one.update_file(path);

  ASSERT_EQ(cold.files.size(), one_by_one.files.size());
  for (std::size_t id = 0; id < cold.files.size(); ++id) {
    SCOPED_TRACE(cold.files[id].path);
    EXPECT_EQ(cold.files[id].path, one_by_one.files[id].path);
    EXPECT_EQ(cold.files[id].size, one_by_one.files[id].size);
    EXPECT_EQ(cold.files[id].mtime, one_by_one.files[id].mtime);
    EXPECT_EQ(cold.files[id].content_hash, one_by_one.files[id].content_hash);
    EXPECT_EQ(cold.file_trigrams[id], one_by_one.file_trigrams[id]);
  }
  EXPECT_EQ(cold.path_ids, one_by_one.path_ids);
  EXPECT_EQ(cold.unindexed, one_by_one.unindexed);
  ASSERT_EQ(cold.postings.size(), one_by_one.postings.size());
  // The sizes were asserted equal just before, so the second iterator cannot run past its end.
  for (auto a = cold.postings.begin(), b = one_by_one.postings.begin(); a != cold.postings.end(); ++a, ++b) {
    ASSERT_EQ((*a).first, (*b).first);
    ASSERT_TRUE(std::ranges::equal((*a).second, (*b).second)) << "key " << (*a).first;
  }
  // Both sides are encoded with the same head, since the index built file by file was never given
  // one.
  EXPECT_EQ(cache_file::encode(cold, cold.git_head), cache_file::encode(one_by_one, cold.git_head));

  // Against the rule itself, file by file.
  auto by_file = postings_by_file(cold);
  for (const auto& [rel, content] : tree) {
    SCOPED_TRACE(rel);
    const std::string path = (cold.root / rel).native();
    ASSERT_TRUE(cold.path_ids.contains(path));
    const std::uint32_t id = cold.path_ids.at(path);
    // Restates the rule for indexing content: no larger than the limit and free of NUL bytes.
    // Other files still have an id but are listed as unindexed.
    const bool indexed = content.size() <= max_size && content.find('\0') == std::string::npos;
    EXPECT_EQ(cold.unindexed.contains(id), !indexed);
    const auto want = indexed ? expected_postings(content) : std::map<std::uint32_t, Masks>{};
    // For a file without postings the lookup creates an empty map, which is what is expected of
    // short and unindexed files.
    EXPECT_EQ(by_file[id], want);
    std::vector<std::uint32_t> keys;
    // The map hands out its keys sorted and without repeats, so the stored trigram list must be
    // both as well.
    for (const auto& [key, masks] : want) keys.push_back(key);
    EXPECT_EQ(cold.file_trigrams[id], keys);
  }
}

TEST(SearchIndexColdBuild, SameTreeGivesTheSameCacheBytes) {
  TempDir dir;
  write_tree(dir.path(), tricky_tree());
  const SearchIndex first = SearchIndex::cold_build(dir.path(), kDefaultMaxFileSize);
  const SearchIndex second = SearchIndex::cold_build(dir.path(), kDefaultMaxFileSize);
  const auto a = cache_file::encode(first, first.git_head);
  // Two failed encodings would compare equal, so a real result is required first.
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a, cache_file::encode(second, second.git_head));
  const SearchIndex copy = first;  // a copy packs its lists anew and must say the same
  EXPECT_EQ(a, cache_file::encode(copy, copy.git_head));
}

std::vector<std::uint32_t> ids(PostingLists::List list) {
  std::vector<std::uint32_t> out;
  for (const Posting& p : list) out.push_back(p.file_id);
  return out;
}

// Lists 10 -> {1, 3, 5, 7} and 20 -> {3}, laid out in one block as a cold build leaves them.
PostingLists packed() {
  // The lists lie back to back in the order of their keys, and the counts 4 and 1 cut the five
  // postings into slots 0 to 3 for key 10 and slot 4 for key 20.
  PostingLists::Block block(5);
  const Posting all[] = {{1, 1, 1}, {3, 2, 2}, {5, 3, 3}, {7, 4, 4}, {3, 9, 9}};
  std::copy(std::begin(all), std::end(all), block.data());
  return PostingLists({10, 20}, {4, 1}, std::move(block));
}

TEST(PostingLists, RemovalAndInsertionKeepListsSortedAndNeighboursIntact) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> remove;  // file ids removed from key 10, in turn
    std::vector<std::uint32_t> add;     // then added to key 10, in turn
    std::vector<std::uint32_t> want;
  };
  // In the last case removing 1 and 5 leaves {3, 7}. Then 8 goes to the end, 2 sorts in at the
  // front and 12 goes to the end, giving {2, 3, 7, 8, 12}.
  const Case cases[] = {
      {"front", {1}, {}, {3, 5, 7}},
      {"middle", {5}, {}, {1, 3, 7}},
      {"end", {7}, {}, {1, 3, 5}},
      {"absent", {4}, {}, {1, 3, 5, 7}},
      {"taken_back_in_place", {3}, {3}, {1, 3, 5, 7}},
      {"appended_past_its_place", {}, {9, 11}, {1, 3, 5, 7, 9, 11}},
      {"smaller_id_sorts_in", {}, {4, 0}, {0, 1, 3, 4, 5, 7}},
      {"out_then_new_at_end", {1, 5}, {8, 2, 12}, {2, 3, 7, 8, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PostingLists lists = packed();
    const std::uint32_t key10[] = {10};
    // Only the ids are compared for key 10, so the masks can stay empty.
    const std::uint8_t mask[] = {0};
    for (std::uint32_t id : c.remove) lists.remove(id, key10);
    for (std::uint32_t id : c.add) lists.add(id, key10, mask, mask);
    EXPECT_EQ(ids(lists.find(10)), c.want);
    // The next list in the block is untouched by its neighbour's changes.
    ASSERT_EQ(lists.find(20).size(), 1u);
    // This posting directly follows the list of key 10 in the block. A list that grew in place
    // beyond its four slots would overwrite it.
    EXPECT_EQ(lists.find(20)[0], (Posting{3, 9, 9}));
    // A copy is packed anew, so it must show the edited list and not the original block.
    EXPECT_EQ(ids(PostingLists(lists).find(10)), c.want);
  }
}

TEST(PostingLists, KeysComeAndGoInOrder) {
  PostingLists lists = packed();
  const std::uint32_t keys[] = {5, 10, 15, 30};
  const std::uint8_t next[] = {1, 2, 3, 4}, loc[] = {5, 6, 7, 8};
  // The arrays run in parallel: the third key, 15, takes the third entry of both, which gives the
  // posting {9, 3, 7}. New keys have to appear between the old ones in sorted order.
  lists.add(9, keys, next, loc);
  std::vector<std::uint32_t> seen;
  for (const auto& [key, list] : lists) seen.push_back(key);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{5, 10, 15, 20, 30}));
  EXPECT_EQ(lists.find(15)[0], (Posting{9, 3, 7}));
  EXPECT_EQ(ids(lists.find(10)), (std::vector<std::uint32_t>{1, 3, 5, 7, 9}));

  const std::uint32_t of_3[] = {10, 20};
  // Id 3 was the only posting of key 20, and id 9 the only one of 5, 15 and 30. A key whose list
  // runs empty must vanish from the iteration, leaving only 10.
  lists.remove(3, of_3);
  lists.remove(9, keys);
  seen.clear();
  for (const auto& [key, list] : lists) seen.push_back(key);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{10}));
  // The two lookups treat a missing key differently: `find` gives an empty list, `at` throws.
  EXPECT_TRUE(lists.find(20).empty());
  EXPECT_THROW(lists.at(20), std::out_of_range);
  EXPECT_EQ(ids(lists.at(10)), (std::vector<std::uint32_t>{1, 5, 7}));
  PostingLists moved = std::move(lists);
  EXPECT_EQ(moved.size(), 1u);
}

}  // namespace
}  // namespace qor::search_index

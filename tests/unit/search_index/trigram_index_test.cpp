/*
 * Checks what the trigram index stores for files on disk. update_file gives a file a fresh id in
 * files and path_ids, then either adds a posting per trigram or marks the id in unindexed;
 * remove_file undoes this by path, and cold_build fills an index from a walk of the project.
 * Postings refer to files by id, so the tests look at these containers together. The last test
 * covers the query side, where a literal is split into the same keys.
 */
#include <gtest/gtest.h>

#include <string>

#include "search_index/index.h"
#include "search_index/trigram.h"
#include "search_index_test_support.h"

namespace qor::search_index {
namespace {

using test::TempDir;
using test::view;
using test::write_tree;

// Reads the first three bytes of s, so s must have at least that many.
std::uint32_t key(const char* s) {
  return trigram_key(reinterpret_cast<const unsigned char*>(s));
}

TEST(TrigramIndex, PostingsCarryNextByteAndOffsetMasks) {
  TempDir dir;
  write_tree(dir.path(), {{"a.txt", "abCD"}});
  SearchIndex index(dir.path(), "", kDefaultMaxFileSize);
  index.update_file(dir / "a.txt");
  // Four bytes hold two overlapping trigrams, stored under lower-case keys.
  ASSERT_EQ(index.postings.size(), 2u);
  const auto& abc = index.postings.at(key("abc"));
  ASSERT_EQ(abc.size(), 1u);
  EXPECT_EQ(abc[0].next_mask, 1u << 4);  // 'D' = 0x44: (8 - 4) % 8
  EXPECT_EQ(abc[0].loc_mask, 1u << 0);
  const auto& bcd = index.postings.at(key("bcd"));
  EXPECT_EQ(bcd[0].next_mask, 1u << 0);  // the last trigram: following byte 0
  EXPECT_EQ(bcd[0].loc_mask, 1u << 1);
  EXPECT_EQ(key("ABC"), key("abc"));
  // The first byte sits in the top bits of the key. The literal is split because "\xC3bc" would
  // read b and c as further hex digits.
  EXPECT_EQ(key("\xC3" "bc") >> 16, 0xC3u);
}

TEST(TrigramIndex, WhatIsIndexedListedOrLeftOut) {
  struct Case {
    const char* name;
    std::string content;
    bool listed;
    bool unindexed;
  };
  // Exactly the size limit passed to the index below: 4096 bytes are still indexed, 4097 are not.
  const std::string limit(4096, 'x');
  // A NUL marks a file as binary only within its first 1024 bytes, offsets 0 to 1023. The UTF-16
  // case has NULs early on but is indexed thanks to its byte order mark.
  std::string nul_1023(2000, 'a'), nul_1024(2000, 'a');
  nul_1023[1023] = '\0';
  nul_1024[1024] = '\0';
  const Case cases[] = {
      {"two_bytes", "ab", true, false},
      {"empty", "", true, false},
      {"at_limit", limit, true, false},
      {"above_limit", limit + "x", true, true},
      {"nul_at_1023", nul_1023, true, true},
      {"nul_at_1024", nul_1024, true, false},
      {"utf16_bom", std::string("\xFF\xFE" "a\0b\0c\0", 8), true, false},
      {"png", "\x89PNG\r\n\x1a\n....", true, true},
      {"latin1", "caf\xE9 cr\xE8me", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_tree(dir.path(), {{"f", c.content}});
    SearchIndex index(dir.path(), "", 4096);
    index.update_file(dir / "f");
    ASSERT_EQ(index.path_ids.contains((dir / "f").native()), c.listed);
    const auto id = index.path_ids.at((dir / "f").native());
    EXPECT_EQ(index.unindexed.contains(id), c.unindexed);
    EXPECT_EQ(index.files[id].size, c.content.size());
    // The hash is zero exactly for the unindexed files; even the empty file has a real one. The
    // size is recorded in both cases.
    EXPECT_EQ(index.files[id].content_hash == parser::ContentHash{}, c.unindexed);
  }
  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  SearchIndex index(dir.path(), "", 64);
  // Neither a directory nor a missing path gets an entry.
  index.update_file(dir / "sub");
  index.update_file(dir / "missing");
  EXPECT_TRUE(index.path_ids.empty());
}

TEST(TrigramIndex, ReindexingLeavesTombstonesAndSortedLists) {
  TempDir dir;
  write_tree(dir.path(), {{"a", "hello world"}, {"b", "hello there"}});
  SearchIndex index(dir.path(), "", kDefaultMaxFileSize);
  index.update_file(dir / "a");
  index.update_file(dir / "b");
  // Ids are not reused: a gets 0, b gets 1, and the two further updates give a the ids 2 and 3.
  // Slots 0 and 2 stay in files as dead entries, and their postings are gone from the lists.
  index.update_file(dir / "a");
  index.update_file(dir / "a");
  EXPECT_EQ(index.files.size(), 4u);
  EXPECT_EQ(index.path_ids.at((dir / "a").native()), 3u);
  EXPECT_FALSE(index.files[0].live());
  EXPECT_FALSE(index.files[2].live());
  const auto& hel = index.postings.at(key("hel"));
  ASSERT_EQ(hel.size(), 2u);
  EXPECT_EQ(hel[0].file_id, 1u);
  EXPECT_EQ(hel[1].file_id, 3u);
  view(index);  // checks order and liveness of every list
}

TEST(TrigramIndex, RemovingADeletedFileFindsItThroughItsDirectory) {
  TempDir dir;
  write_tree(dir.path(), {{"d/a.txt", "content here"}});
  std::filesystem::create_directory_symlink(dir / "d", dir / "link");
  SearchIndex index(dir.path(), "", kDefaultMaxFileSize);
  index.update_file(dir / "d/a.txt");
  std::filesystem::remove(dir / "d/a.txt");
  // The file is gone and can no longer be resolved itself, but its directory can: link leads to d,
  // which gives the path the index knows.
  index.remove_file(dir / "link/a.txt");
  EXPECT_TRUE(index.path_ids.empty());
  // A key is erased together with its last posting, so no empty list remains.
  EXPECT_TRUE(index.postings.empty());
  index.remove_file(dir / "never");  // changes nothing
}

// node_modules and build are left out without any rule, skip.log by the rule in .qorignore. That
// file is itself indexed as a hidden entry.
TEST(TrigramIndex, ColdBuildFollowsTheProjectWalk) {
  TempDir dir;
  write_tree(dir.path(), {{"src/a.c", "int main() {}"},
                          {"node_modules/x/i.js", "ignored"},
                          {"build/out.o", "ignored"},
                          {".hidden/h", "hidden"},
                          {"skip.log", "ignored by rule"},
                          {".qorignore", "*.log\n"}});
  SearchIndex index = SearchIndex::cold_build(dir.path(), kDefaultMaxFileSize);
  EXPECT_TRUE(index.ready);
  EXPECT_EQ(index.ignore_fingerprint.size(), 64u);
  std::set<std::string> paths;
  for (const auto& [p, id] : index.path_ids) paths.insert(p);
  // Grep's walk: hidden entries are read, heavy directories and ignored files are not.
  EXPECT_EQ(paths, (std::set<std::string>{(dir / "src/a.c").native(), (dir / ".hidden/h").native(),
                                          (dir / ".qorignore").native()}));
}

// abcabc holds four trigrams but three keys, listed in order of first appearance. abc occurs at
// offsets 0 and 3, and only the first is followed by a byte.
TEST(TrigramIndex, LiteralTrigramsMergeMasksPerKey) {
  const auto t = literal_trigrams("abcabc");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].first, key("abc"));
  EXPECT_EQ(t[0].second, next_byte_bit('a'));  // its second occurrence ends the literal
  EXPECT_EQ(t[1].first, key("bca"));
  EXPECT_EQ(t[2].first, key("cab"));
  EXPECT_TRUE(literal_trigrams("ab").empty());
  // The explicit length keeps the NUL in the string. A NUL after the trigram sets no bit, so it
  // asks nothing of the next byte.
  EXPECT_EQ(literal_trigrams(std::string("abc\0", 4))[0].second, 0);
  EXPECT_EQ(next_byte_bit('A'), next_byte_bit('a'));
}

}  // namespace
}  // namespace qor::search_index

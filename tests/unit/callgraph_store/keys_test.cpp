/*
 * Checks how the store turns files into the values it keys and compares them by: hex digests,
 * absolute paths, root-relative keys and stamps. Real files and directory symlinks in a temporary
 * directory back the cases that depend on resolving a path, while the rest are plain strings. A
 * stamp carries size, time and content hash, and its hash is compared in the same hex form that
 * the first test pins down.
 */
#include "callgraph_store/keys.h"

#include <gtest/gtest.h>

#include "storage_test_support.h"

namespace qor::callgraph_store {
namespace {

namespace fs = std::filesystem;
using qor::test::TempDir;
using qor::test::write_file;

TEST(CallgraphStoreKeys, HexIsTwoLowerCaseDigitsPerByteFirstByteFirst) {
  parser::ContentHash digest{};
  digest[0] = 0xAB;
  digest[1] = 0x01;
  digest[31] = 0xF0;
  // Bytes 0 and 1 give "ab01", the 29 zero bytes between give 58 digits and byte 31 gives "f0", 64
  // digits in all.
  EXPECT_EQ(to_hex(digest), "ab01" + std::string(58, '0') + "f0");
  EXPECT_EQ(to_hex(parser::ContentHash{}), kZeroHashHex);
}

TEST(CallgraphStoreKeys, AbsolutePathJoinsRelativePathsAndResolvesWhatExists) {
  TempDir dir;
  fs::create_directories(dir / "p" / "src");
  write_file(dir / "p" / "src" / "a.ts", "");
  fs::create_directory_symlink(dir / "p", dir / "link");
  const fs::path root = dir / "p";
  EXPECT_EQ(absolute_path(root, "src/a.ts"), root / "src" / "a.ts");
  EXPECT_EQ(absolute_path(root, "./src/../src/a.ts"), root / "src" / "a.ts");
  // The root itself is a link here, yet the result lies under its target, so both spellings of a
  // root lead to one path.
  EXPECT_EQ(absolute_path(dir / "link", "src/a.ts"), root / "src" / "a.ts");
  EXPECT_EQ(absolute_path(root, "src/gone.ts"), root / "src/gone.ts");  // left as joined
  EXPECT_EQ(absolute_path(root, "/elsewhere/x.ts"), fs::path("/elsewhere/x.ts"));
}

TEST(CallgraphStoreKeys, RelativePathIsTheKeyBelowTheRootEvenThroughLinks) {
  TempDir dir;
  fs::create_directories(dir / "q" / "src");
  write_file(dir / "q" / "src" / "a.ts", "");
  fs::create_directory_symlink(dir / "q", dir / "p");
  const fs::path link_root = dir / "p";
  struct Case {
    fs::path root, path;
    std::string key;
  };
  // A path outside the root keeps its full form as key. Backslashes turn into slashes, and the
  // byte 0xFF, which is not valid UTF-8, becomes U+FFFD (EF BF BD), so a key is always text.
  const Case cases[] = {
      {link_root, link_root / "src" / "a.ts", "src/a.ts"},
      {link_root, dir / "q" / "src" / "a.ts", "src/a.ts"},  // only the canonical forms agree
      {dir / "q", link_root / "src" / "a.ts", "src/a.ts"},
      {"/p", "/p/src/a.ts", "src/a.ts"},
      {"/p", "/project/a.ts", "/project/a.ts"},  // a sibling with a longer name is not below
      {"/p", "/other/x.ts", "/other/x.ts"},
      {"/p", "/p/dir\\name.ts", "dir/name.ts"},
      {"/p", "/p/bad\xff.ts", "bad\xEF\xBF\xBD.ts"},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_path(c.root, c.path), c.key) << c.root << " " << c.path;
}

TEST(CallgraphStoreKeys, StampHashesUpToFourMiBAndNoFurther) {
  TempDir dir;
  const auto exact = dir / "exact.bin";
  const auto over = dir / "over.bin";
  write_file(exact, std::string(4 * 1024 * 1024, 'x'));
  write_file(over, std::string(4 * 1024 * 1024 + 1, 'x'));
  auto a = file_stamp(exact);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->size, 4u * 1024 * 1024);
  EXPECT_EQ(to_hex(a->content_hash), qor::test::b3sum_file(exact));
  auto b = file_stamp(over);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size, 4u * 1024 * 1024 + 1);
  // One byte past 4194304 the hash stays zero, the same value as an empty digest, so only size and
  // time describe such a file.
  EXPECT_EQ(to_hex(b->content_hash), kZeroHashHex);
  EXPECT_NE(b->mtime, parser::Mtime{});
}

TEST(CallgraphStoreKeys, StampOfWhatCannotBeReadIsAnIoError) {
  TempDir dir;
  auto missing = file_stamp(dir / "missing.ts");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "I/O error: No such file or directory");
  ASSERT_EQ(::mkfifo((dir / "fifo.ts").c_str(), 0600), 0);
  auto fifo = file_stamp(dir / "fifo.ts");  // refused at once rather than blocking on the open
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().as<CallgraphStoreError::Io>(), nullptr);
}

}  // namespace
}  // namespace qor::callgraph_store

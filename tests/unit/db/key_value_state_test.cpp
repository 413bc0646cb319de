// The atomic replacement of the state's fallback files.
#include "db/key_value_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "storage_test_support.h"

namespace qor::db {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Checks that write_file_atomic makes missing parent directories, swaps in the new content byte
// for byte and leaves no other file beside the target.
TEST(WriteFileAtomic, CreatesDirectoriesAndReplacesWholeFiles) {
  TempDir dir;
  const auto target = dir / "x" / "y" / "state.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  ASSERT_TRUE(write_file_atomic(target, std::string("se\0cond", 7)));
  EXPECT_EQ(read_file(target), std::string("se\0cond", 7));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1);
  write_file(dir / "blocker", "");
  // "blocker" is a regular file, so no directory can be made there and the write must report
  // failure.
  EXPECT_FALSE(write_file_atomic(dir / "blocker" / "state.json", "v"));
}

}  // namespace
}  // namespace qor::db

#include "storage/path_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::storage {
namespace {

namespace fs = std::filesystem;

TEST(PathHash, FirstEightBytesOfSha256) {
  EXPECT_EQ(path_hash(""), "e3b0c44298fc1c14");
  EXPECT_EQ(path_hash("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(path_hash(std::string(10000, 'x')).size(), 16u);
  // A path that is no valid UTF-8 hashes its U+FFFD rendering.
  EXPECT_EQ(path_hash_of(fs::path("/p/\xff.txt")), path_hash("/p/\xEF\xBF\xBD.txt"));
}

}  // namespace
}  // namespace qor::storage

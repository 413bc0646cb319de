// Helpers for the trigram index tests: a project tree in a scratch directory, an index's content in
// a form that ignores file ids, and git in a fixture repository.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "search_index/index.h"
#include "storage_test_support.h"
#include "support/git.h"

namespace qor::search_index::test {

using qor::test::TempDir;
using qor::test::write_file;

inline void write_tree(const std::filesystem::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, bytes] : files) {
    std::filesystem::create_directories((root / rel).parent_path());
    write_file(root / rel, bytes);
  }
}

// What an index says about each live file, independent of the ids it gave them.
struct FileView {
  bool unindexed = false;
  std::uint64_t size = 0;
  std::vector<std::tuple<std::uint32_t, int, int>> postings;  // key, next mask, loc mask
  friend bool operator==(const FileView&, const FileView&) = default;
};

inline std::map<std::string, FileView> view(const SearchIndex& index) {
  std::map<std::string, FileView> out;
  for (const auto& [path, id] : index.path_ids) {
    FileView& f = out[path];
    f.unindexed = index.unindexed.contains(id);
    f.size = index.files.at(id).size;
    EXPECT_EQ(index.files.at(id).path, path);
  }
  for (const auto& [key, list] : index.postings) {
    EXPECT_FALSE(list.empty());
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(list[i - 1].file_id, list[i].file_id) << "posting list out of order";
      }
      const auto& path = index.files.at(list[i].file_id).path;
      EXPECT_FALSE(path.empty()) << "posting of a removed file";
      out[path].postings.emplace_back(key, list[i].next_mask, list[i].loc_mask);
    }
  }
  for (auto& [path, f] : out) std::sort(f.postings.begin(), f.postings.end());
  return out;
}

inline void git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto out = qor::git::run(dir, args);
  ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->err : std::string("spawn failed"));
}

inline void init_repo(const std::filesystem::path& dir) {
  git(dir, {"init", "-q", "-b", "main"});
  git(dir, {"config", "user.email", "t@example.com"});
  git(dir, {"config", "user.name", "t"});
  git(dir, {"config", "commit.gpgsign", "false"});
}

inline void commit_all(const std::filesystem::path& dir, const std::string& message) {
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", message});
}

}  // namespace qor::search_index::test

// The contribution-set hash (against b3sum over the bytes it is defined on), stored hashes, the
// relative file key, stamp encodings and the type-reference member of contributions.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "callgraph_store/keys.h"
#include "inspect/cache/stored_values.h"
#include "inspect/scanners/shared.h"
#include "inspect/run/manager_test_support.h"
#include "storage_test_support.h"

namespace qor::inspect::manager {
namespace {

namespace fs = std::filesystem;
using ::qor::test::b3sum_file;
using ::qor::test::make_tree;
using ::qor::test::TempDir;
using ::qor::test::write_file;

const std::string kZeroHex(64, '0');
const std::string kFixed = std::string("tier2-contributions\0", 20) + std::string("\x0c\0\0\0", 4) +
                           std::string(1, '\0');
const std::string kManifestsTag = std::string("entry-point-manifests\0", 22);

// b3sum over exactly these bytes, written to a file.
std::string b3sum_of(const TempDir& dir, const std::string& bytes) {
  const fs::path file = dir / "hashed.bin";
  write_file(file, bytes);
  std::string out = b3sum_file(file);
  fs::remove(file);
  return out;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

std::string hash_of(const Rows& stored, const fs::path& root) {
  std::vector<StoredHashRow> rows;
  for (const auto& [path, hash] : stored) rows.push_back({path, hash});
  auto h = compute_contribution_set_hash(rows, root);
  EXPECT_TRUE(h) << h.error().message();
  return h ? *h : "";
}

TEST(ContributionSetHash, FixedVectorsAgreeWithB3sum) {
  TempDir dir;
  const fs::path root = dir / "empty";
  fs::create_directories(root);
  const std::string none = hash_of({}, root);
  EXPECT_EQ(none, "69799cd834ab9aa9ccbc35931f41ab3d03909fe3b09d74826cda9ce02f21f2e3");
  EXPECT_EQ(none, b3sum_of(dir, kFixed + kManifestsTag));

  const std::string one = hash_of({{"a.ts", kZeroHex}}, root);
  EXPECT_EQ(one, "5c2ade512c67dd993e93f841179a8234ad598f41733937a3ebdb15aa36744051");
  const std::string bytes = kFixed + "a.ts" + '\0' + kZeroHex + '\0' + kManifestsTag;
  EXPECT_EQ(bytes.size(), 117u);
  EXPECT_EQ(one, b3sum_of(dir, bytes));

  // A root that does not canonicalise is used as given: no manifests, no failure.
  EXPECT_EQ(hash_of({}, dir / "missing"), none);
}

TEST(ContributionSetHash, ManifestsEnterByRelativePathAndContent) {
  TempDir dir;
  const fs::path root = dir / "p";
  make_tree(root, {"package.json={\"name\":\"p\"}", "crates/x/Cargo.toml=[package]\n", "src/a.ts"});
  const Rows rows = {{"src/a.ts", std::string(64, 'a')}};
  const std::string before = hash_of(rows, root);

  // The layout, rebuilt by hand: manifests in path order, each with the raw digest of its content.
  std::string bytes = kFixed + "src/a.ts" + '\0' + std::string(64, 'a') + '\0' + kManifestsTag;
  for (const char* rel : {"crates/x/Cargo.toml", "package.json"}) {
    bytes += std::string(rel) + '\0' + test::unhex(b3sum_file(root / rel)) + '\0';
  }
  EXPECT_EQ(before, b3sum_of(dir, bytes));

  // Reached through a symbolic link, the root is canonicalised first.
  fs::create_directory_symlink(root, dir / "link");
  EXPECT_EQ(hash_of(rows, dir / "link"), before);

  // Touched without a change of content: same hash.
  fs::last_write_time(root / "package.json", fs::last_write_time(root / "package.json") + std::chrono::hours(1));
  EXPECT_EQ(hash_of(rows, root), before);

  // A manifest in a skipped directory is not one of the project's.
  make_tree(root, {"node_modules/dep/package.json={}"});
  EXPECT_EQ(hash_of(rows, root), before);

  make_tree(root, {"packages/new/package.json={}"});
  const std::string added = hash_of(rows, root);
  EXPECT_NE(added, before);

  write_file(root / "package.json", "{\"name\":\"q\"}");
  EXPECT_NE(hash_of(rows, root), added);

  // A changed stored hash or stored path changes it.
  EXPECT_NE(hash_of({{"src/a.ts", std::string(64, 'b')}}, root), hash_of(rows, root));
  EXPECT_NE(hash_of({{"src/b.ts", std::string(64, 'a')}}, root), hash_of(rows, root));
}

TEST(ContributionSetHash, UnreadableManifestFailsWithTheIoKind) {
  TempDir dir;
  const fs::path root = dir / "p";
  make_tree(root, {"package.json={}"});
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(root, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  ::chmod((root / "package.json").c_str(), 0);
  const int code = test::run_unprivileged([&] {
    auto h = compute_contribution_set_hash({}, root);
    if (h) return 1;
    if (h.error().kind() != InspectCacheError::Kind::Io) return 2;
    return h.error().message() == "inspect cache io error: Permission denied" ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
}

TEST(StoredHash, ParsesHexPiecesOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string lower = "00ff10abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {lower, true},
      {upper, true},
      {lower.substr(1), false},             // 63 characters
      {lower + "0", false},                 // 65
      {"g" + lower.substr(1), false},       // not a digit
      {"-1" + lower.substr(2), false},      // a sign other than "+"
      {"++" + lower.substr(2), false},      // "+" with no digit
      // "é" is two bytes; at an odd offset it is split across two pieces.
      {"0\xc3\xa9" + lower.substr(3), false},
      {"\xc3\xa9" + lower.substr(2), false},  // whole, but no digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_stored_hash(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(parsed.error().kind(), InspectCacheError::Kind::InvalidHash);
      EXPECT_EQ(parsed.error().message(), "inspect cache invalid blake3 hash: " + c.text);
    }
  }
  // Upper case reads as the same bytes.
  EXPECT_EQ(*parse_stored_hash(upper), *parse_stored_hash(lower));
  EXPECT_EQ(callgraph_store::to_hex(*parse_stored_hash(upper)), lower);
  // A "+" and one digit read as that digit.
  auto plus = parse_stored_hash("+f" + lower.substr(2));
  ASSERT_TRUE(plus);
  EXPECT_EQ((*plus)[0], 15);
  EXPECT_EQ((*plus)[1], 0xff);
}

TEST(StoredHash, UpperCaseRowsHashAsStored) {
  TempDir dir;
  std::string upper(64, 'A');
  std::string lower(64, 'a');
  EXPECT_EQ(*parse_stored_hash(upper), *parse_stored_hash(lower));
  EXPECT_NE(hash_of({{"a.ts", upper}}, dir.path()), hash_of({{"a.ts", lower}}, dir.path()));
}

TEST(RelativeFileKey, StripsTheRootByWholeComponents) {
  struct Case {
    fs::path root, path;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"/w/p", "/w/p/src/a.ts", "src/a.ts"},
      {"/w/p/", "/w/p/src/a.ts", "src/a.ts"},
      {"/w/p", "/w/p", ""},
      {"/w/p", "/w/pb/a.ts", "/w/pb/a.ts"},  // a character prefix is no component prefix
      {"/w/p", "/x/a.ts", "/x/a.ts"},
      {"/w/p", "/w/p/dir\\name.ts", "dir\\name.ts"},  // separators left as they are
      {"/w/p", "/w/p/bad\xff.ts", "bad\xef\xbf\xbd.ts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(relative_file_key(c.root, c.path), c.key);
  }
}

TEST(StoredStamp, TimesAndSizesSaturate) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(encode_mtime_ns({-5, 10}), 0);
  EXPECT_EQ(encode_mtime_ns({1'700'000'000, 123}), 1'700'000'000'000'000'123);
  EXPECT_EQ(encode_mtime_ns({9'223'372'036, 854'775'807}), kMax);
  EXPECT_EQ(encode_mtime_ns({9'223'372'036, 854'775'808}), kMax);  // beyond 2262
  EXPECT_EQ(encode_mtime_ns({kMax, 0}), kMax);
  EXPECT_EQ(decode_mtime_ns(-1), (parser::Mtime{0, 0}));
  EXPECT_EQ(decode_mtime_ns(1'700'000'000'000'000'123), (parser::Mtime{1'700'000'000, 123}));
  EXPECT_EQ(encode_size(std::numeric_limits<std::uint64_t>::max()), kMax);
  EXPECT_EQ(decode_size(-7), 0u);
}

TEST(TypeRefNames, WrittenSortedOrRemoved) {
  using nlohmann::json;
  const json with = {{"file", "a.ts"}, {"type_ref_names", {"Old"}}};
  EXPECT_EQ(scanners::write_type_ref_names(with, {"Zed", "Alpha"}),
            (json{{"file", "a.ts"}, {"type_ref_names", {"Alpha", "Zed"}}}));
  EXPECT_EQ(scanners::write_type_ref_names(with, {}), (json{{"file", "a.ts"}}));
  EXPECT_EQ(scanners::write_type_ref_names(json::array({1}), {"A"}), json::array({1}));
  EXPECT_EQ(compact_json(json{{"b", 1}, {"a", {{"d", "x y"}, {"c", nullptr}}}}), R"({"a":{"c":null,"d":"x y"},"b":1})");
}

}  // namespace
}  // namespace qor::inspect::manager

// The scope of an inspection request: paths written several ways give one scope and one label,
// the project root alone is the whole project, and the label is SipHash-1-3 under a zero key
// (checked against Python 3.11's bytes hash with PYTHONHASHSEED=0, which is that function).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "inspect/run/scope.h"
#include "support/hash.h"
#include "support/process.h"

namespace qor::inspect::manager {
namespace {

namespace fs = std::filesystem;

// Python's hash of `bytes` as an unsigned 64-bit number. It answers -2 for a hash of -1 (which
// means "error" there) and 0 for empty bytes, neither of which the cases below meet.
std::uint64_t python_bytes_hash(const std::string& bytes) {
  std::string literal;
  for (const unsigned char c : bytes) literal += fmt::format("\\x{:02x}", c);
  process::Options options;
  options.env = {{"PYTHONHASHSEED", "0"}};
  auto out = process::run("/usr/bin/python3",
                          {"-c", fmt::format("print(hash(b'{}') & 0xFFFFFFFFFFFFFFFF)", literal)}, options);
  EXPECT_TRUE(out && out->success());
  return out ? std::stoull(out->out) : 0;
}

TEST(SipHash13, MatchesPythonBytesHash) {
  // Every tail length (0 to 7 bytes after the last full word) and bytes above 0x7f.
  const std::vector<std::string> inputs = {
      "a", "abcdefg", "abcdefgh", "abcdefghi", std::string("/p/src\xFF\x00\xFF", 9), std::string(63, '\xFE'), "0123456789abcdef"};
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in.size());
    EXPECT_EQ(hash::siphash13(in), python_bytes_hash(in));
  }
}

TEST(InspectScope, OneDirectoryWrittenThreeWaysIsOneScope) {
  const fs::path root = "/p";
  const InspectScope plain = make_scope(root, {"/p/src"});
  const InspectScope dotted = make_scope(root, {"/p/./src"});
  const InspectScope slashed = make_scope(root, {"/p/src/"});
  EXPECT_EQ(plain.paths, std::vector<fs::path>{"/p/src"});
  EXPECT_EQ(dotted.paths, plain.paths);
  EXPECT_EQ(slashed.paths, plain.paths);
  EXPECT_EQ(dotted.label, plain.label);
  EXPECT_EQ(slashed.label, plain.label);
  EXPECT_EQ(make_scope(root, {"/p/src", "/p/lib/../src", "/p/src/"}).paths, plain.paths);
  EXPECT_EQ(plain.label.size(), 16u);
  EXPECT_EQ(plain.label.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(InspectScope, LabelIsTheHashOfTheSortedPaths) {
  const InspectScope s = make_scope("/p", {"/p/b.ts", "/p/a/x.ts", "/p/a.ts"});
  // Component order: the directory a sorts before a.ts although '.' < '/' in bytes.
  EXPECT_EQ(s.paths, (std::vector<fs::path>{"/p/a/x.ts", "/p/a.ts", "/p/b.ts"}));
  std::string bytes;
  for (const char* p : {"/p/a/x.ts", "/p/a.ts", "/p/b.ts"}) {
    bytes += p;
    bytes.append({'\xFF', '\x00', '\xFF'});
  }
  EXPECT_EQ(s.label, fmt::format("{:016x}", python_bytes_hash(bytes)));
  EXPECT_NE(make_scope("/p", {"/p/a.ts"}).label, s.label);
}

TEST(InspectScope, NothingOrTheRootAloneIsTheWholeProject) {
  for (const std::vector<fs::path>& paths :
       {std::vector<fs::path>{}, std::vector<fs::path>{"/p"}, std::vector<fs::path>{"/p/", "/p/x/.."}}) {
    const InspectScope s = make_scope("/p", paths);
    EXPECT_TRUE(s.paths.empty());
    EXPECT_EQ(s.label, "project");
    EXPECT_EQ(s.root, fs::path("/p"));
  }
  // The root beside another path is a scope of its own, not the whole project.
  EXPECT_EQ(make_scope("/p", {"/p", "/p/src"}).paths.size(), 2u);
}

}  // namespace
}  // namespace qor::inspect::manager

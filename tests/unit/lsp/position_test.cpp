// Paths to file URIs and back, and one-based tool positions to the protocol's zero-based ones.

#include "lsp/position.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "temp_dir.h"

namespace qor::lsp {
namespace {

TEST(PathToFileUri, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/my file.ts", "file:///home/u/my%20file.ts"},
      {"/a/b#c?.ts", "file:///a/b%23c%3F.ts"},
      {"/x/\xc3\xa4.rs", "file:///x/%C3%A4.rs"},
      {"/a//b/./c/", "file:///a/b/c"},
      {"/a/b/../c", "file:///a/b/../c"},
      {"/", "file:///"},
      {"/p/app/[id]/page.tsx", "file:///p/app/%5Bid%5D/page.tsx"},
      {"/a^b|c", "file:///a%5Eb%7Cc"},
      {"C:\\Users\\me\\a b.ts", "file:///C:/Users/me/a%20b.ts"},
      {"\\\\server\\share\\x.ts", "file://server/share/x.ts"},
      {"\\\\?\\C:\\x.ts", "file:///C:/x.ts"},
      {"\\\\?\\UNC\\server\\share\\x.ts", "file://server/share/x.ts"},
  };
  for (const auto& [path, uri] : cases) {
    auto got = manager::uri_from_path(path);
    ASSERT_TRUE(got) << path << ": " << got.error().message();
    EXPECT_EQ(*got, uri) << path;
  }
  // A relative path, an empty one and a drive without a separator are not absolute, so they give
  // an error that quotes the path as it was passed.
  for (const char* bad : {"src/main.rs", "", "C:"}) {
    auto got = manager::path_to_file_uri(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), std::string("not found: failed to convert '") + bad + "' to file URI");
  }
}

// The host localhost is dropped, while another host turns into a share path with backslashes. An
// escape that is not valid hex, as in 100%zz, is kept as written instead of failing the URI. Other
// schemes and plain text give nothing.
TEST(UriToPath, Table) {
  // The Unix rows use names that do not exist, because a path that exists is canonicalized and
  // could come back different from the text in the URI.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"file:///nonexistent-q/my%20file.ts", "/nonexistent-q/my file.ts"},
      {"file://localhost/nonexistent-q/x", "/nonexistent-q/x"},
      {"file:///C:/x/y", "C:\\x\\y"},
      {"file://srv/share/x", "\\\\srv\\share\\x"},
      {"https://example.com/x", std::nullopt},
      {"not a uri", std::nullopt},
      {"file:///nonexistent-q/100%zz", "/nonexistent-q/100%zz"},
  };
  for (const auto& [uri, path] : cases) {
    auto got = position::uri_to_path(uri);
    if (!path) {
      EXPECT_FALSE(got) << uri;
      continue;
    }
    ASSERT_TRUE(got) << uri;
    EXPECT_EQ(got->string(), *path) << uri;
  }
  EXPECT_EQ(position::uri_to_path("file:///tmp/../tmp")->string(), "/tmp");  // canonicalized when it exists
}

// The converter of one answer's many URIs resolves directories once and lists the busy ones; it
// must answer what `uri_to_path` answers for every kind of entry, before and after a listing.
TEST(UriPaths, AnswersAsUriToPath) {
  namespace fs = std::filesystem;
  test::TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "real" / "sub");
  fs::create_directory_symlink(root / "real", root / "linked_dir");
  // Forty files in one directory provide the many lookups that make it a busy one.
  for (int i = 0; i < 40; ++i) std::ofstream(root / "real" / ("f" + std::to_string(i) + ".ts")) << "x";
  std::ofstream(root / "real" / "my file.ts") << "x";
  fs::create_symlink(root / "real" / "f0.ts", root / "real" / "link.ts");
  // The target is never created, so this link exists but cannot be resolved.
  fs::create_symlink(root / "real" / "absent.ts", root / "real" / "dangling.ts");
  // A relative target is resolved from the link's own directory, so this leads to real/sub.
  fs::create_symlink("sub", root / "real" / "sub_link");

  const std::string base = "file://" + root.string();
  std::vector<std::string> uris;
  // Read twice: first file by file, then from the listing of the busy directory.
  for (int round = 0; round < 2; ++round) {
    for (const char* name : {"/real/link.ts", "/real/dangling.ts", "/real/absent.ts", "/real/my%20file.ts",
                             "/real/sub", "/real/sub/", "/real/sub_link", "/real/.", "/real/..", "/real/sub/../f1.ts",
                             "/linked_dir/f2.ts", "/linked_dir/link.ts", "/nowhere/f.ts", "/real/f3.ts/x"})
      uris.push_back(base + name);
    for (int i = 0; i < 40; ++i) uris.push_back(base + "/real/f" + std::to_string(i) + ".ts");
  }
  for (const char* other : {"file:///", "file:///C:/x/y", "file://srv/share/x", "https://example.com/x", "not a uri"})
    uris.push_back(other);

  // One converter serves the whole list, because what it remembers must carry over from one URI to
  // the next; a new one for each URI would never answer from a listing.
  position::UriPaths paths;
  for (const auto& uri : uris) {
    const auto want = position::uri_to_path(uri);
    // The plain function is asked for each URI as the reference answer, so no expected paths need
    // to be written out.
    const auto& got = paths.to_path(uri);
    ASSERT_EQ(got.has_value(), want.has_value()) << uri;
    if (want) {
      // Comparing native() compares the exact text; path equality works by components and would
      // let "a//b" pass for "a/b".
      EXPECT_EQ(got->native(), want->native()) << uri;
    }
  }
}

TEST(TextDocumentPosition, OneBasedToZeroBased) {
  auto p = position::text_document_position("/a/b.ts", 10, 5);
  ASSERT_TRUE(p);
  EXPECT_EQ(encode_notification("m", *p),
            R"({"jsonrpc":"2.0","method":"m","params":{"textDocument":{"uri":"file:///a/b.ts"},"position":{"line":9,"character":4}}})");
}

}  // namespace
}  // namespace qor::lsp

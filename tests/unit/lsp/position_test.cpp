// Paths to file URIs and back, and one-based tool positions to the protocol's zero-based ones.

#include "lsp/position.h"

#include <gtest/gtest.h>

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
  for (const char* bad : {"src/main.rs", "", "C:"}) {
    auto got = manager::path_to_file_uri(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), std::string("not found: failed to convert '") + bad + "' to file URI");
  }
}

TEST(UriToPath, Table) {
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

TEST(TextDocumentPosition, OneBasedToZeroBased) {
  auto p = position::text_document_position("/a/b.ts", 10, 5);
  ASSERT_TRUE(p);
  EXPECT_EQ(encode_notification("m", *p),
            R"({"jsonrpc":"2.0","method":"m","params":{"textDocument":{"uri":"file:///a/b.ts"},"position":{"line":9,"character":4}}})");
}

}  // namespace
}  // namespace qor::lsp

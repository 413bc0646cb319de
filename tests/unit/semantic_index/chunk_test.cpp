// Chunking of source files into the semantic index's chunk texts, and the index operations the
// build and the refresh use (removal, vector reuse, stamp backfill).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "parser/file_stamp.h"
#include "semantic_index/index.h"
#include "storage_test_support.h"

namespace qor::semantic_index {
namespace {

using parser::SymbolKind;
namespace fs = std::filesystem;

// Lines count from 0 and end_line is inclusive; a file summary has 0 for both. An unset optional
// skips its check, whereas an empty string demands an empty text.
struct ExpectedChunk {
  SymbolKind kind;
  std::string name;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  std::optional<std::string> embed_text;  // checked when given
  std::optional<std::string> snippet;     // checked when given
};

// expected lists the chunks in the order chunk_file returns them. An empty list still means
// success, with a stamp but no chunks.
struct ChunkCase {
  std::string label;
  std::string file;  // relative to the project root
  std::string content;
  std::vector<ExpectedChunk> expected;
};

// std::string(n, c) repeats a single byte; the two-byte "\xC3\xA9" needs whole sequences repeated.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<ChunkCase> chunk_cases() {
  // 15 bytes for the first line with its newline, 5 for "} // ", 278 letters and a two-byte
  // character make 300, the longest body that stays whole.
  const std::string long_tail_300 = "function f() {\n} // " + std::string(278, 'a') + "\xC3\xA9";
  // One letter more puts the two-byte character at offsets 299 and 300. A cut at 300 would split
  // it, so the expected text ends after 299 bytes, followed by "...".
  const std::string long_tail_301 = "function f() {\n} // " + std::string(279, 'a') + "\xC3\xA9";
  return {
      {"no_exports_one_line_function_against_variable", "src/a.ts",
       "function one() { return 1; }\nconst v = 1;\nfunction two() {\n  return 2;\n}\n",
       {{SymbolKind::FileSummary, "a", 0, 0, "file:src/a.ts kind:file-summary name:a parent:src doc: exports:", ""},
        {SymbolKind::Variable, "v", 1, 1, std::nullopt, "const v = 1;"},
        {SymbolKind::Function, "two", 2, 4,
         "name:two file:src/a.ts kind:function name:two signature:function two() body:function two() {\n  return 2;\n}",
         "function two() {\n  return 2;\n}"}}},
      {"one_export_doc_falls_back_to_signature", "b.ts", "export function f() {\n  return 1;\n}\n",
       {{SymbolKind::FileSummary, "b", 0, 0,
         "file:b.ts kind:file-summary name:b parent: doc:function f() exports:f", "function f()"},
        {SymbolKind::Function, "f", 0, 2, std::nullopt, std::nullopt}}},
      {"two_exports", "c.ts", "export function f() {\n}\nexport function g() {\n}\n",
       {{SymbolKind::FileSummary, "c", 0, 0,
         "file:c.ts kind:file-summary name:c parent: doc:function f() exports:f,g", std::nullopt},
        {SymbolKind::Function, "f", 0, 1, std::nullopt, std::nullopt},
        {SymbolKind::Function, "g", 2, 3, std::nullopt, std::nullopt}}},
      {"three_exports_no_summary", "d.ts", "export function f() {\n}\nexport function g() {\n}\nexport function h() {\n}\n",
       {{SymbolKind::Function, "f", 0, 1, std::nullopt, std::nullopt},
        {SymbolKind::Function, "g", 2, 3, std::nullopt, std::nullopt},
        {SymbolKind::Function, "h", 4, 5, std::nullopt, std::nullopt}}},
      {"doc_block_on_one_line", "e.ts", "\n  /** Adds. */ \nfunction f() {\n}\n",
       {{SymbolKind::FileSummary, "e", 0, 0, std::nullopt, "  /** Adds. */ "},
        {SymbolKind::Function, "f", 1, 3, std::nullopt, std::nullopt}}},
      {"doc_block_over_lines_cut_at_200_characters", "f.ts",
       "/**\n * " + repeat("\xC3\xA9", 300) + "\n */\nfunction f() {\n}\n",
       {{SymbolKind::FileSummary, "f", 0, 0, std::nullopt, "/**\n * " + repeat("\xC3\xA9", 193)},
        {SymbolKind::Function, "f", 0, 4, std::nullopt, std::nullopt}}},
      // "/**" opens no comment in a shell script, so the block runs to the end of the file.
      {"doc_block_unterminated", "g.sh", "/** start\nf() {\n  echo hi\n}\n",
       {{SymbolKind::FileSummary, "g", 0, 0, std::nullopt, "/** start\nf() {\n  echo hi\n}"},
        {SymbolKind::Function, "f", 1, 3, std::nullopt, std::nullopt}}},
      {"doc_lines_triple_slash_and_bang", "h.rs", "/// Adds one.\n  //! inner\n// plain\nfn add_one() -> i32 {\n    1\n}\n",
       {{SymbolKind::FileSummary, "h", 0, 0, std::nullopt, "/// Adds one.\n  //! inner"},
        {SymbolKind::Function, "add_one", 3, 5, std::nullopt, std::nullopt}}},
      {"hash_comment_is_no_doc", "i.py", "# comment\ndef _f():\n    return 1\n",
       {{SymbolKind::FileSummary, "i", 0, 0, std::nullopt, ""},
        {SymbolKind::Function, "_f", 1, 2, std::nullopt, std::nullopt}}},
      {"double_slash_is_no_doc", "j.ts", "// plain\nfunction g() {\n}\n",
       {{SymbolKind::FileSummary, "j", 0, 0, std::nullopt, ""},
        {SymbolKind::Function, "g", 1, 2, std::nullopt, std::nullopt}}},
      {"five_line_snippet_has_no_marker", "k.ts", "function f() {\n  a();\n  b();\n  c();\n}\n",
       {{SymbolKind::FileSummary, "k", 0, 0, std::nullopt, std::nullopt},
        {SymbolKind::Function, "f", 0, 4, std::nullopt, "function f() {\n  a();\n  b();\n  c();\n}"}}},
      {"six_line_snippet_has_marker", "l.ts", "function f() {\n  a();\n  b();\n  c();\n  d();\n}\n",
       {{SymbolKind::FileSummary, "l", 0, 0, std::nullopt, std::nullopt},
        {SymbolKind::Function, "f", 0, 5,
         "name:f file:l.ts kind:function name:f signature:function f() body:function f() {\n  a();\n  b();\n  c();\n  "
         "d();\n}",
         "function f() {\n  a();\n  b();\n  c();\n  d();\n  ..."}}},
      {"body_of_300_bytes_stays_whole", "m.ts", long_tail_300 + "\n",
       {{SymbolKind::FileSummary, "m", 0, 0, std::nullopt, std::nullopt},
        {SymbolKind::Function, "f", 0, 1, "name:f file:m.ts kind:function name:f signature:function f() body:" + long_tail_300,
         long_tail_300}}},
      {"body_of_301_bytes_cut_before_multibyte_character", "n.ts", long_tail_301 + "\n",
       {{SymbolKind::FileSummary, "n", 0, 0, std::nullopt, std::nullopt},
        {SymbolKind::Function, "f", 0, 1,
         "name:f file:n.ts kind:function name:f signature:function f() body:" + long_tail_301.substr(0, 299) + "...",
         long_tail_301.substr(0, 299) + "..."}}},
      {"crlf_lines", "o.ts", "function f() {\r\n  a();\r\n}\r\n",
       {{SymbolKind::FileSummary, "o", 0, 0, std::nullopt, std::nullopt},
        {SymbolKind::Function, "f", 0, 2, std::nullopt, "function f() {\n  a();\n}"}}},
      {"no_symbols_no_chunks", "p.ts", "// nothing here\n", {}},
  };
}

class ChunkFileTest : public ::testing::TestWithParam<ChunkCase> {};

// Writes the case's file into a project of its own and compares what chunk_file returns field by
// field. The stamp must describe the raw bytes of the file, with "\r" and everything outside the
// chunks included.
TEST_P(ChunkFileTest, MakesExactChunks) {
  const ChunkCase& c = GetParam();
  test::TempDir dir;
  const fs::path file = dir.path() / c.file;
  // Only a.ts lies in a subdirectory; for the others the parent is the scratch directory, which
  // already exists.
  fs::create_directories(file.parent_path());
  test::write_file(file, c.content);
  auto result = chunk_file(dir.path(), file);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stamp.size, c.content.size());
  EXPECT_EQ(result->stamp.content_hash, parser::content_hash_of(c.content));
  // Stops on a different count, since the loop indexes both lists with the same i.
  ASSERT_EQ(result->chunks.size(), c.expected.size());
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    const SemanticChunk& got = result->chunks[i];
    const ExpectedChunk& want = c.expected[i];
    SCOPED_TRACE("chunk " + std::to_string(i) + " " + got.name);
    // A chunk carries the full path, while its embed text names the file relative to the root, as
    // in "file:src/a.ts".
    EXPECT_EQ(got.file, file);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.start_line, want.start_line);
    EXPECT_EQ(got.end_line, want.end_line);
    if (want.embed_text) {
      EXPECT_EQ(got.embed_text, *want.embed_text);
    }
    if (want.snippet) {
      EXPECT_EQ(got.snippet, *want.snippet);
    }
    // kMaxEmbedChars counts characters, and one takes up to four bytes in UTF-8.
    EXPECT_LE(got.embed_text.size(), kMaxEmbedChars * 4);
  }
}

// The labels become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ChunkFileTest, ::testing::ValuesIn(chunk_cases()),
                         [](const auto& info) { return info.param.label; });

// Three ways to be refused with the same error: an extension that is not supported, a name that is
// only a dot and letters and so has no extension for std::filesystem, and a link whose target lies
// outside the root.
TEST(ChunkFile, UnsupportedFilesAndLinksOutOfTheRootAreSilentlySkipped) {
  test::TempDir outside;
  test::write_file(outside.path() / "secret.ts", "export const key = 'hunter2';\n");
  test::TempDir dir;
  const fs::path root = dir.path();
  // The text is a function that would give a chunk in a .ts file, so the refusal comes from the
  // name and not from the content.
  test::write_file(root / "notes.txt", "function f() {\n}\n");
  test::write_file(root / ".ts", "function f() {\n}\n");
  test::write_file(root / "inside.ts", "export const inside = 1;\n");
  fs::create_symlink(outside.path() / "secret.ts", root / "notes.ts");
  fs::create_symlink(root / "inside.ts", root / "alias.ts");
  for (const char* name : {"notes.txt", ".ts", "notes.ts"}) {
    auto result = chunk_file(root, root / name);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), kUnsupportedExtension) << name;
  }
  // A link that stays inside the project is chunked like any file.
  auto alias = chunk_file(root, root / "alias.ts");
  ASSERT_TRUE(alias) << alias.error();
  ASSERT_FALSE(alias->chunks.empty());
  // The last chunk, because the file summary comes before the symbols.
  EXPECT_EQ(alias->chunks.back().name, "inside");

  test::LogCapture capture("warn");
  // The same three files together with one that does not exist. None of them yields a chunk or a
  // stamp, but only the missing one is worth a warning.
  auto collected = collect_chunks_parallel(root, {root / "notes.txt", root / ".ts", root / "notes.ts", root / "gone.ts"});
  EXPECT_TRUE(collected.chunks.empty());
  EXPECT_TRUE(collected.stamps.empty());
  // Neither the skipped files nor the target of the link may be named in the log. The file called
  // .ts has no check of its own, since its name also ends the path of gone.ts, which must be
  // logged.
  for (const std::string& line : test::LogCapture::lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("notes"), std::string::npos) << line;
  }
  EXPECT_TRUE(test::LogCapture::any_contains("failed to collect semantic chunks for " + (root / "gone.ts").string() + ": "));
}

// The size in the stamp stays exact, but the hash is left at its default, which stands for "not
// hashed". The long comment line brings the file over the limit while leaving just one symbol to
// chunk.
TEST(ChunkFile, FileOverTheHashLimitIsChunkedWithAZeroHash) {
  test::TempDir dir;
  const std::string content = "// " + std::string(5 * 1024 * 1024, 'a') + "\nfunction f() {\n}\n";
  test::write_file(dir.path() / "big.ts", content);
  auto result = chunk_file(dir.path(), dir.path() / "big.ts");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stamp.size, content.size());
  EXPECT_EQ(result->stamp.content_hash, parser::ContentHash{});
  // The summary and f, the same as for a small file.
  ASSERT_EQ(result->chunks.size(), 2u);
  EXPECT_EQ(result->chunks[1].name, "f");
}

TEST(ChunkFile, EmbedTextIsCutAt1600Characters) {
  // The name has 900 characters but 1800 bytes, so a limit counted in bytes would already end
  // inside its first copy.
  test::TempDir dir;
  // A long signature is cut at 400 characters, a long body at 300 bytes; a long name is not.
  const std::string name = repeat("\xC3\xA9", 900);
  test::write_file(dir.path() / "q.ts", "function " + name + "() {\n}\n");
  auto result = chunk_file(dir.path(), dir.path() / "q.ts");
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->chunks.size(), 2u);
  const std::string& embed = result->chunks[1].embed_text;
  // The embed text holds the name twice, and the cut falls into the second copy. The signature and
  // the body therefore do not appear at all.
  const std::string expected_start = "name:" + name + " file:q.ts kind:function name:";
  ASSERT_TRUE(embed.starts_with(expected_start));
  // 5 + 900 + 30 characters before the second name, so 665 of its 900 characters remain.
  EXPECT_EQ(embed, expected_start + repeat("\xC3\xA9", 1600 - 5 - 900 - 30));
}

// Each of the 40 files gives two chunks, its summary and its function, so file i must own the
// positions 2i and 2i + 1 however the parallel work was divided. That makes 80 chunks.
TEST(CollectChunks, KeepsTheOrderOfTheListAndStampsEveryChunkedFile) {
  test::TempDir dir;
  std::vector<fs::path> files;
  for (int i = 0; i < 40; ++i) {
    files.push_back(dir.path() / ("f" + std::to_string(i) + ".ts"));
    test::write_file(files.back(), "function g" + std::to_string(i) + "() {\n}\n");
  }
  // An empty file has no symbols and so no chunks, but it still gets a stamp: 41 stamps for 40
  // files with chunks.
  test::write_file(dir.path() / "empty.ts", "");
  files.push_back(dir.path() / "empty.ts");
  auto collected = collect_chunks_parallel(dir.path(), files);
  ASSERT_EQ(collected.chunks.size(), 80u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(collected.chunks[2 * i].file, files[i]);
    EXPECT_EQ(collected.chunks[2 * i + 1].name, "g" + std::to_string(i));
  }
  EXPECT_EQ(collected.stamps.size(), 41u);
  EXPECT_TRUE(collected.stamps.contains(dir.path() / "empty.ts"));
}

// Uses one text as name and embed text, so a test can tell entries apart by name. The name must be
// copied before text is moved from.
SemanticEntry entry(const fs::path& file, std::string text, std::vector<float> vector) {
  SemanticEntry e;
  e.file = file;
  e.name = text;
  e.embed_text = std::move(text);
  e.vector = std::move(vector);
  return e;
}

// The file is never created, so its path through the link cannot be resolved as a whole.
// remove_file has to resolve the directory via and append the name to reach the path the entries
// are stored under.
TEST(SemanticIndexOps, RemoveFileAlsoMatchesTheCanonicalFormOfAGoneFile) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "via");
  // fs::canonical throws for a path that does not exist, so only the directory goes through it.
  const fs::path canonical = fs::canonical(dir.path() / "real") / "gone.ts";
  SemanticIndex index;
  // The two entries of the gone file stand on both sides of the kept one, so removal must not stop
  // at the first match.
  index.entries = {entry(canonical, "a", {1}), entry(dir.path() / "real/kept.ts", "b", {2}), entry(canonical, "c", {3})};
  index.record_stamp(canonical, {});
  index.record_stamp(dir.path() / "real/kept.ts", {});
  index.remove_file(dir.path() / "via" / "gone.ts");
  ASSERT_EQ(index.entries.size(), 1u);
  EXPECT_EQ(index.entries[0].name, "b");
  // Times, sizes and hashes are separate maps under the same path and must lose it together; the
  // stamp of the kept file stays.
  EXPECT_FALSE(index.file_mtimes.contains(canonical));
  EXPECT_FALSE(index.file_sizes.contains(canonical));
  EXPECT_FALSE(index.file_hashes.contains(canonical));
  EXPECT_TRUE(index.file_mtimes.contains(dir.path() / "real/kept.ts"));
}

// /p/b has two entries that are not neighbours, and both must go while 1 and 3 keep their order.
TEST(SemanticIndexOps, RemoveFilesKeepsTheOrderOfTheOthers) {
  SemanticIndex index;
  index.entries = {entry("/p/a", "1", {}), entry("/p/b", "2", {}), entry("/p/c", "3", {}), entry("/p/b", "4", {}),
                   entry("/p/d", "5", {})};
  for (const char* p : {"/p/a", "/p/b", "/p/c", "/p/d"}) index.record_stamp(p, {});
  // Removal drops the entries and stamps of /p/b but leaves its mark in deferred_files, so a
  // caller that wants the mark gone must erase it itself.
  index.deferred_files.insert("/p/b");
  index.remove_files({"/p/b", "/p/d"});
  std::vector<std::string> names;
  for (const auto& e : index.entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(index.file_mtimes.size(), 2u);
  EXPECT_TRUE(index.deferred_files.contains("/p/b"));
}

// A vector is found by file and embed text together, and the text must match byte for byte. The
// chunks set nothing but these two fields, so name, kind and lines play no part.
TEST(SemanticIndexOps, ReuseTakesOnlyAnExactTextOfTheSameFile) {
  const std::vector<SemanticEntry> entries = {entry("/p/a", "alpha", {1, 2}), entry("/p/a", "beta", {3, 4}),
                                              entry("/p/b", "gamma", {5, 6})};
  // Only /p/a is offered, so the vector of /p/b stays out of reach although its file and text
  // match exactly.
  const ReusableEmbeddings reusable = reusable_embeddings(entries, {"/p/a"});
  struct Case {
    const char* file;
    const char* text;
    std::optional<std::vector<float>> want;
  } cases[] = {
      {"/p/a", "alpha", std::vector<float>{1, 2}},
      {"/p/a", "beta", std::vector<float>{3, 4}},
      {"/p/a", "alpha ", std::nullopt},  // one byte more
      {"/p/b", "gamma", std::nullopt},   // its file was not offered
      {"/p/c", "alpha", std::nullopt},   // another file with the same text
  };
  for (const Case& c : cases) {
    SemanticChunk chunk;
    chunk.file = c.file;
    chunk.embed_text = c.text;
    EXPECT_EQ(reuse_embedding(reusable, chunk), c.want) << c.file << " " << c.text;
  }
}

// file_mtimes decides which files are visited. Each of the four paths stands for one outcome:
// completed, left alone, too large to hash, or gone from disk.
TEST(SemanticIndexOps, BackfillCompletesSizesAndHashesOnlyWhereMissing) {
  test::TempDir dir;
  const fs::path small = dir.path() / "small.ts";
  const fs::path known = dir.path() / "known.ts";
  const fs::path big = dir.path() / "big.ts";
  test::write_file(small, "abc");
  test::write_file(known, "xyz");
  // One byte over the limit: the size is filled in, the hash is not.
  test::write_file(big, std::string(parser::kContentHashLimit + 1, 'b'));
  SemanticIndex index;
  for (const auto& p : {small, known, big}) index.file_mtimes[p] = {};
  index.file_mtimes[dir.path() / "gone.ts"] = {};
  // Deliberately not the real size, which is 3, so a rewrite would show.
  index.file_sizes[known] = 99;
  index.backfill_file_stamps();
  EXPECT_EQ(index.file_sizes[small], 3u);
  EXPECT_EQ(index.file_hashes[small], parser::content_hash_of("abc"));
  EXPECT_EQ(index.file_sizes[known], 99u);
  // A recorded size also keeps the hash from being filled in. Absence is tested with contains,
  // because operator[] would insert the key it looks for.
  EXPECT_FALSE(index.file_hashes.contains(known));
  EXPECT_EQ(index.file_sizes[big], parser::kContentHashLimit + 1);
  EXPECT_FALSE(index.file_hashes.contains(big));
  // A file that cannot be read gets no size, not even 0.
  EXPECT_FALSE(index.file_sizes.contains(dir.path() / "gone.ts"));
}

}  // namespace
}  // namespace qor::semantic_index

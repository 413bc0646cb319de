/*
 * Cuts source files into chunks of text for embedding, and keeps an index's entries and file
 * stamps in step. One file or a parallel batch takes the same path through chunk_one: path checks,
 * read, parse, symbol extraction, then one chunk per qualifying symbol and sometimes a summary of
 * the file. Parsers belong to a single worker and results go into one slot per path, so workers
 * share only the cursor that hands out work. The remaining functions edit the entries and the
 * three stamp maps, and find vectors of earlier entries whose embedding text is unchanged, so that
 * those need not be embedded again.
 */
#include "semantic_index/index.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>

#include "parser/extract.h"
#include "parser/languages.h"
#include "support/blake3.h"
#include "support/data_parallel.h"
#include "support/fs_atomic.h"
#include "support/log.h"
#include "support/paths.h"
#include "support/text.h"

namespace qor::semantic_index {

namespace {

constexpr std::string_view kLogTarget = "qor::semantic_index";
// The doc and signature limits count Unicode scalar values, whereas kMaxBodyBytes counts bytes.
constexpr std::size_t kDocChars = 200;
constexpr std::size_t kSignatureChars = 400;
constexpr std::size_t kMaxBodyLines = 15;
constexpr std::size_t kMaxSnippetLines = 5;
constexpr std::size_t kMaxBodyBytes = 300;

// One tree-sitter parser per language, made on first need; owned by one worker.
class WorkerParsers {
 public:
  WorkerParsers() = default;
  // A copy would hold the same raw pointers and delete each parser a second time.
  WorkerParsers(const WorkerParsers&) = delete;
  WorkerParsers& operator=(const WorkerParsers&) = delete;
  ~WorkerParsers() {
    for (TSParser* parser : parsers_) {
      if (parser) ts_parser_delete(parser);
    }
  }

  // The returned parser stays owned by this object and must not outlive it. A failure leaves the
  // slot null, so the next file of that language tries again and gets its own error.
  tl::expected<TSParser*, std::string> get(parser::LangId lang) {
    TSParser*& slot = parsers_[parser::lang_index(lang)];
    if (slot) return slot;
    const TSLanguage* grammar = parser::grammar_for_lang(lang);
    std::string error;
    if (!parser::grammar_abi_supported(grammar, &error)) return tl::unexpected(error);
    TSParser* made = ts_parser_new();
    if (!ts_parser_set_language(made, grammar)) {
      ts_parser_delete(made);
      return tl::unexpected(std::string("failed to set tree-sitter language"));
    }
    slot = made;
    return slot;
  }

 private:
  // Value-initialised to null, which marks a language whose parser has not been made; both get and
  // the destructor depend on that.
  std::array<TSParser*, parser::kLangCount> parsers_{};
};

// Frees the tree on each way out of chunk_one, including a failed symbol extraction. Null is
// allowed because a parse may yield no tree.
struct TreeOwner {
  TSTree* tree;
  ~TreeOwner() {
    if (tree) ts_tree_delete(tree);
  }
};

// The first `max_chars` Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) {
    std::size_t len = text::utf8_sequence_length(s, i);
    // A length of zero still moves one byte, so the loop makes progress; the min below covers a
    // last sequence that claims more bytes than remain.
    i += len ? len : 1;
  }
  return s.substr(0, std::min(i, s.size()));
}

std::string_view trim_start(std::string_view s) {
  std::string_view trimmed = text::trim_whitespace(s);
  if (trimmed.empty()) return trimmed;
  // The offset is taken by pointer difference, so the trimmed view must point into `s`. Trailing
  // whitespace is kept.
  return s.substr(static_cast<std::size_t>(trimmed.data() - s.data()));
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return s.starts_with(p); });
}

// A leading doc block: "/** ... */" from the first non-blank line, or a run of "///" / "//!"
// lines. Markers and indentation stay.
std::optional<std::string> doc_block(const std::vector<std::string_view>& lines) {
  auto first = std::find_if(lines.begin(), lines.end(),
                            [](std::string_view line) { return !text::trim_whitespace(line).empty(); });
  if (first == lines.end()) return std::nullopt;
  std::string_view head = trim_start(*first);
  auto end = first;
  if (head.starts_with("/**")) {
    end = std::find_if(first, lines.end(), [](std::string_view line) { return line.find("*/") != line.npos; });
    if (end != lines.end()) ++end;
  } else if (starts_with_any(head, {"///", "//!"})) {
    // A blank line ends the run, since it starts with neither marker.
    end = std::find_if(first + 1, lines.end(),
                       [](std::string_view line) { return !starts_with_any(trim_start(line), {"///", "//!"}); });
  } else {
    return std::nullopt;
  }
  std::string joined;
  for (auto it = first; it != end; ++it) {
    if (it != first) joined += '\n';
    joined += *it;
  }
  return std::string(first_chars(joined, kDocChars));
}

std::string cut_body_bytes(std::string joined) {
  if (joined.size() <= kMaxBodyBytes) return joined;
  std::string cut(text::truncate_utf8(joined, kMaxBodyBytes));
  // Added after the cut, so a result can be three bytes longer than kMaxBodyBytes.
  cut += "...";
  return cut;
}

// Joins the half-open range [begin, end); the caller keeps `end` within the lines.
std::string join_lines(const std::vector<std::string_view>& lines, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (i != begin) out += '\n';
    out += lines[i];
  }
  return out;
}

// These labels become part of the embedding text, so changing one makes the stored vectors of that
// kind unusable for reuse_embedding.
std::string_view kind_label(parser::SymbolKind kind) {
  using K = parser::SymbolKind;
  switch (kind) {
    case K::Function: return "function";
    case K::Class: return "class";
    case K::Method: return "method";
    case K::Struct: return "struct";
    case K::Interface: return "interface";
    case K::Enum: return "enum";
    case K::TypeAlias: return "type";
    case K::Variable: return "variable";
    case K::Heading: return "heading";
    case K::FileSummary: return "file-summary";
  }
  return "function";
}

// Paths may hold bytes that are not UTF-8, while the embedding text they go into is handled as
// UTF-8.
std::string lossy(const std::filesystem::path& path) { return text::to_utf8_lossy(path.native()); }

// The file stem, empty when the path ends in no normal name ("..", "." or nothing).
std::string summary_name(const std::filesystem::path& path) {
  std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return {};
  // Only the last extension goes: "app.test.ts" gives "app.test".
  return lossy(name.stem());
}

// Describes the file as a whole. The doc text is the leading doc block, else the signature of the
// first top-level export, else empty, and it doubles as the snippet.
SemanticChunk file_summary(const std::filesystem::path& path, const std::filesystem::path& display,
                           const std::vector<std::string_view>& lines,
                           const std::vector<const parser::Symbol*>& exports) {
  std::string doc;
  if (auto block = doc_block(lines)) {
    doc = std::move(*block);
  } else if (!exports.empty() && exports.front()->signature) {
    doc = first_chars(*exports.front()->signature, kDocChars);
  }
  std::string export_names;
  for (const parser::Symbol* symbol : exports) {
    if (!export_names.empty()) export_names += ',';
    export_names += symbol->name;
  }
  std::string name = summary_name(path);
  // The exports come last, so they are what the kMaxEmbedChars cut removes first. The name is read
  // here and may be moved away only afterwards.
  std::string embed = "file:" + lossy(display) + " kind:file-summary name:" + name +
                      " parent:" + lossy(display.parent_path()) + " doc:" + doc + " exports:" + export_names;
  SemanticChunk chunk;
  chunk.file = path;
  chunk.name = std::move(name);
  chunk.embed_text = std::string(first_chars(embed, kMaxEmbedChars));
  chunk.snippet = std::move(doc);
  chunk.kind = parser::SymbolKind::FileSummary;
  return chunk;
}

// Builds the embedding text from name, path, kind, signature and the first lines of the body. It
// holds no line numbers, so a symbol that merely moves within its file keeps the same text and can
// reuse its vector.
SemanticChunk symbol_chunk(const std::filesystem::path& path, const std::string& display,
                           const std::vector<std::string_view>& lines, const parser::Symbol& symbol) {
  std::string embed = "name:" + symbol.name + " file:" + display + " kind:" + std::string(kind_label(symbol.kind)) +
                      " name:" + symbol.name;
  if (symbol.signature) {
    embed += " signature:";
    embed += first_chars(*symbol.signature, kSignatureChars);
  }
  const std::size_t start = symbol.range.start_line;
  const std::size_t k = std::min<std::size_t>(lines.size(), std::size_t{symbol.range.end_line} + 1);
  std::string snippet;
  // A range that starts past the last line yields a chunk without body or snippet.
  if (start < k) {
    embed += " body:" + cut_body_bytes(join_lines(lines, start, std::min(k, start + kMaxBodyLines)));
    snippet = join_lines(lines, start, std::min(k, start + kMaxSnippetLines));
    if (k - start > kMaxSnippetLines) snippet += "\n  ...";
    // The cut follows the marker, so a snippet of long lines may lose it and end in the plain
    // "..." instead.
    snippet = cut_body_bytes(std::move(snippet));
  }
  SemanticChunk chunk;
  chunk.file = path;
  chunk.name = symbol.name;
  chunk.embed_text = std::string(first_chars(embed, kMaxEmbedChars));
  chunk.snippet = std::move(snippet);
  chunk.start_line = symbol.range.start_line;
  chunk.end_line = symbol.range.end_line;
  chunk.exported = symbol.exported;
  chunk.kind = symbol.kind;
  return chunk;
}

bool spans_two_lines(const parser::Symbol& symbol) {
  const auto& r = symbol.range;
  return r.end_line >= r.start_line && r.end_line - r.start_line + 1 >= 2;
}

std::vector<SemanticChunk> chunks_of(const std::filesystem::path& path, const std::filesystem::path& display,
                                     std::string_view text, const std::vector<parser::Symbol>& symbols) {
  using K = parser::SymbolKind;
  std::vector<std::string_view> lines = text::split_lines(text);
  std::vector<const parser::Symbol*> exports;
  bool any_code_symbol = false;
  for (const parser::Symbol& symbol : symbols) {
    if (symbol.kind == K::Heading) continue;
    any_code_symbol = true;
    // Only top-level exports count, so exported members of a class do not affect whether the file
    // gets a summary. The pointers refer into `symbols`, which must stay unchanged while they are
    // used.
    if (symbol.exported && !symbol.parent) exports.push_back(&symbol);
  }
  std::vector<SemanticChunk> chunks;
  // Two exports, or none beside a private function, give a summary; three give none. A file with
  // headings only gets no chunks.
  if (any_code_symbol && exports.size() < 3) chunks.push_back(file_summary(path, display, lines, exports));
  const std::string display_text = lossy(display);
  for (const parser::Symbol& symbol : symbols) {
    if (symbol.kind == K::Heading) continue;
    // Variables are exempt from the two-line minimum, so a one-line constant still gets its chunk
    // while a one-line function does not.
    if (symbol.kind != K::Variable && !spans_two_lines(symbol)) continue;
    chunks.push_back(symbol_chunk(path, display_text, lines, symbol));
  }
  return chunks;
}

// A link inside the project may point anywhere; only files that really live under the root may
// put their text into the index (and from there into results and embedding requests).
bool resolves_under_root(const std::filesystem::path& canonical_root, const std::filesystem::path& path) {
  // Resolving the path follows its links, so the root passed in must be canonical too or the
  // comparison fails. A path that cannot be resolved counts as outside.
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  return !ec && paths::is_under(resolved, canonical_root);
}

tl::expected<ChunkedFile, std::string> chunk_one(const std::filesystem::path& root,
                                                 const std::filesystem::path& canonical_root,
                                                 const std::filesystem::path& path, WorkerParsers& parsers) {
  // Every outcome of an unsupported file is the same error, so the cheap path checks come before
  // the read.
  std::optional<parser::LangId> lang;
  if (parser::is_semantic_source_path(path.native())) lang = parser::detect_lang_from_path(path.native());
  if (!lang) {
    // Still report a file that cannot be read at all with its own error.
    auto meta = parser::stat_file(path);
    if (!meta) return tl::unexpected(meta.error());
    return tl::unexpected(std::string(kUnsupportedExtension));
  }
  if (!resolves_under_root(canonical_root, path)) {
    auto meta = parser::stat_file(path);
    if (!meta) return tl::unexpected(meta.error());
    // A file outside the root gets the same error as an unsupported one, which the parallel
    // collection skips without a warning.
    return tl::unexpected(std::string(kUnsupportedExtension));
  }
  auto source = parser::read_source_file(path);
  if (!source) return tl::unexpected(source.error());
  const std::string& bytes = source->bytes;
  // Checked before parsing because the chunk texts are cut by UTF-8 sequence further on.
  if (!text::is_valid_utf8(bytes)) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  auto ts_parser = parsers.get(*lang);
  if (!ts_parser) return tl::unexpected(ts_parser.error());
  TreeOwner tree{ts_parser_parse_string(*ts_parser, nullptr, bytes.data(), static_cast<std::uint32_t>(bytes.size()))};
  if (!tree.tree) return tl::unexpected("tree-sitter parse returned None for " + lossy(path));
  auto symbols = parser::extract_symbols(bytes, tree.tree, *lang);
  if (!symbols) return tl::unexpected(symbols.error().message());
  // The path relative to the root goes into the embedding text, while each chunk's `file` keeps
  // the path as it was given.
  std::filesystem::path display = paths::relative_below(path, root).value_or(path);
  // The stamp comes from the same read as the text, not from a later look at the file, so it
  // describes the content that was chunked.
  return ChunkedFile{source->stamp, chunks_of(path, display, bytes, *symbols)};
}

}  // namespace

parser::ContentHash text_digest(std::string_view text) { return hash::Blake3().update(text).digest(); }

tl::expected<ChunkedFile, std::string> chunk_file(const std::filesystem::path& project_root,
                                                  const std::filesystem::path& path) {
  // Parsers last for this one call; for many files collect_chunks_parallel reuses them across a
  // worker's share.
  WorkerParsers parsers;
  return chunk_one(project_root, paths::canonical_or_normalized(project_root), path, parsers);
}

CollectedChunks collect_chunks_parallel(const std::filesystem::path& project_root,
                                        const std::vector<std::filesystem::path>& paths) {
  const auto started = std::chrono::steady_clock::now();
  const std::filesystem::path canonical_root = paths::canonical_or_normalized(project_root);
  // One slot per path: each worker writes only the slots it drew, so no lock is needed.
  std::vector<std::optional<tl::expected<ChunkedFile, std::string>>> results(paths.size());
  std::atomic<std::size_t> cursor{0};
  data_parallel::run_workers([&](std::size_t) {
    WorkerParsers parsers;
    // The atomic increment gives each index to exactly one worker; a worker stops at its first
    // index past the end.
    for (std::size_t i = cursor.fetch_add(1); i < paths.size(); i = cursor.fetch_add(1)) {
      results[i] = chunk_one(project_root, canonical_root, paths[i], parsers);
    }
  });
  CollectedChunks collected;
  // Merging in the order of `paths`, after the workers are done, makes the order of the chunks
  // independent of scheduling.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto& result = *results[i];
    if (!result) {
      if (result.error() != kUnsupportedExtension) {
        log::warn(kLogTarget, "failed to collect semantic chunks for {}: {}", lossy(paths[i]), result.error());
      }
      continue;
    }
    // A file that produced no chunks is still stamped, so it stays known as processed. Paths
    // should be distinct: a repeated one keeps one stamp but adds its chunks twice.
    collected.stamps.insert_or_assign(paths[i], result->stamp);
    std::move(result->chunks.begin(), result->chunks.end(), std::back_inserter(collected.chunks));
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log::info(kLogTarget, "semantic collect: {} chunks from {} files in {} ms", collected.chunks.size(),
            collected.stamps.size(), elapsed);
  return collected;
}

// Writes all three maps together, replacing earlier values, so that a path's time, size and hash
// come from the same stamp.
void SemanticIndex::record_stamp(const std::filesystem::path& path, const parser::FileStamp& stamp) {
  file_mtimes.insert_or_assign(path, stamp.mtime);
  file_sizes.insert_or_assign(path, stamp.size);
  file_hashes.insert_or_assign(path, stamp.content_hash);
}

void SemanticIndex::remove_file(const std::filesystem::path& path) {
  // Entries and stamps may be filed under the given spelling or the resolved one, so both are
  // removed. When they are equal, the second erase finds nothing.
  const std::filesystem::path canonical = paths::canonical_or_parent_joined(path);
  std::erase_if(entries, [&](const SemanticEntry& entry) { return entry.file == path || entry.file == canonical; });
  for (const std::filesystem::path* key : {&path, &canonical}) {
    file_mtimes.erase(*key);
    file_sizes.erase(*key);
    file_hashes.erase(*key);
  }
}

void SemanticIndex::remove_files(const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) return;
  // One pass over the entries serves all the paths. Unlike remove_file, this matches only the
  // exact spelling given, so callers must pass paths as the index stores them.
  const std::set<std::filesystem::path> gone(paths.begin(), paths.end());
  std::erase_if(entries, [&](const SemanticEntry& entry) { return gone.contains(entry.file); });
  for (const std::filesystem::path& path : gone) {
    file_mtimes.erase(path);
    file_sizes.erase(path);
    file_hashes.erase(path);
  }
}

void SemanticIndex::backfill_file_stamps() {
  for (const auto& [path, mtime] : file_mtimes) {
    // The size marks a file as done. If the status cannot be read, no size is stored and a later
    // call tries again.
    if (file_sizes.contains(path)) continue;
    auto meta = parser::stat_file(path);
    if (!meta) continue;
    file_sizes.emplace(path, meta->size);
    // A file over the limit keeps its size without a new hash, and so does one whose content
    // cannot be read; neither is visited again, since the size is now present.
    if (meta->size > parser::kContentHashLimit) continue;
    auto bytes = fs_atomic::read_file(path);
    if (bytes) file_hashes.insert_or_assign(path, parser::content_hash_of(*bytes));
  }
}

// Groups the vectors of the wanted files by path, then by digest of the embedding text. The texts
// and vectors are copied, so the entries may be removed afterwards.
ReusableEmbeddings reusable_embeddings(const std::vector<SemanticEntry>& entries,
                                       const std::vector<std::filesystem::path>& paths) {
  ReusableEmbeddings reusable;
  if (paths.empty()) return reusable;
  const std::set<std::filesystem::path> wanted(paths.begin(), paths.end());
  for (const SemanticEntry& entry : entries) {
    if (!wanted.contains(entry.file)) continue;
    reusable[entry.file][text_digest(entry.embed_text)].emplace_back(entry.embed_text, entry.vector);
  }
  return reusable;
}

// Looks only among earlier entries of the chunk's own file, and returns a copy of the vector or
// nothing when the text is new.
std::optional<std::vector<float>> reuse_embedding(const ReusableEmbeddings& reusable, const SemanticChunk& chunk) {
  auto file = reusable.find(chunk.file);
  if (file == reusable.end()) return std::nullopt;
  auto bucket = file->second.find(text_digest(chunk.embed_text));
  if (bucket == file->second.end()) return std::nullopt;
  for (const auto& [text, vector] : bucket->second) {
    // The digest only narrows the search; the full text decides, so a digest collision cannot hand
    // back another chunk's vector. Of several equal texts the first entry wins.
    if (text == chunk.embed_text) return vector;
  }
  return std::nullopt;
}

}  // namespace qor::semantic_index

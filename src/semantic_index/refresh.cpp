/*
 * Brings an index up to date in place: choose the files to read again, chunk them, give each chunk
 * an old or a new vector, then exchange entries and stamps. Both refreshes share embed_chunks but
 * differ in when old entries go: the stamp comparison replaces them after embedding has succeeded,
 * the invalidated path removes them before chunking. In both, reusable vectors are gathered before
 * the entries of the work files are removed, and that order must hold. apply_delta replays the
 * result of the invalidated path on a second copy.
 */
#include "semantic_index/refresh.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>

#include "parser/freshness.h"
#include "support/log.h"

namespace qor::semantic_index {

namespace {

constexpr std::string_view kLogTarget = "qor::semantic_index";

using PathSet = std::set<std::filesystem::path>;

bool file_exists(const std::filesystem::path& path) { return parser::stat_file(path).has_value(); }

struct Embedded {
  std::vector<SemanticEntry> entries;  // in chunk order
  std::optional<std::uint32_t> dimension;  // known beforehand or taken from the first batch
};

// Gives every chunk a vector: the old one when its file had a chunk of exactly this text, else a
// new one from the backend, in batches of `max_batch_size`.
tl::expected<Embedded, std::string> embed_chunks(std::vector<SemanticChunk> chunks, const ReusableEmbeddings& reusable,
                                                 const EmbedBatch& embed, std::size_t max_batch_size,
                                                 std::optional<std::uint32_t> known_dimension,
                                                 std::string_view stage, const RefreshProgress& progress) {
  Embedded out;
  out.dimension = known_dimension;
  const std::size_t total = chunks.size();
  if (total == 0) {
    if (progress) progress(0, 0);
    return out;
  }
  if (progress) progress(0, total);
  std::vector<std::optional<SemanticEntry>> slots(total);
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < total; ++i) {
    if (auto vector = reuse_embedding(reusable, chunks[i])) {
      slots[i] = SemanticEntry{std::move(chunks[i]), std::move(*vector)};
    } else {
      pending.push_back(i);
    }
  }
  // Reused chunks count as done at once. With 10 chunks, 3 of them reused, and a batch size of 4,
  // progress reports (0, 10), (3, 10), (7, 10) and (10, 10).
  std::size_t done = total - pending.size();
  if (progress && done > 0) progress(done, total);
  // A batch size of 0 is raised to 1, since the loop below would otherwise never advance.
  const std::size_t batch_size = std::max<std::size_t>(max_batch_size, 1);
  for (std::size_t start = 0; start < pending.size(); start += batch_size) {
    const std::size_t end = std::min(pending.size(), start + batch_size);
    std::vector<std::string> texts;
    texts.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) texts.push_back(chunks[pending[i]].embed_text);
    auto vectors = embed(texts);
    if (!vectors) return tl::unexpected(vectors.error());
    if (vectors->size() != texts.size()) break;  // caught by the accounting below
    if (!vectors->empty()) {
      const auto length = static_cast<std::uint32_t>(vectors->front().size());
      // Without a known dimension the first new vector sets it, and the vectors after it, in this
      // batch and in later ones, must have the same length.
      if (!out.dimension) out.dimension = length;
      for (const auto& vector : *vectors) {
        if (vector.size() != *out.dimension) {
          return tl::unexpected(fmt::format("embedding dimension changed during {}: cached index uses {}, new vectors use {}",
                                            stage, *out.dimension, vector.size()));
        }
      }
    }
    for (std::size_t i = start; i < end; ++i) {
      const std::size_t slot = pending[i];
      slots[slot] = SemanticEntry{std::move(chunks[slot]), std::move((*vectors)[i - start])};
    }
    done += end - start;
    if (progress) progress(done, total);
  }
  out.entries.reserve(total);
  for (auto& slot : slots) {
    // A slot is still empty when a batch returned another number of vectors than texts; the step
    // then fails as a whole instead of giving a partial result.
    if (!slot) return tl::unexpected(std::string("semantic refresh accounted for every chunk"));
    out.entries.push_back(std::move(*slot));
  }
  return out;
}

std::vector<std::filesystem::path> read_files_of(const FileStampMap& stamps) {
  std::vector<std::filesystem::path> read;
  read.reserve(stamps.size());
  for (const auto& [path, stamp] : stamps) read.push_back(path);
  return read;
}

void set_dimension(SemanticIndex& index, const Embedded& embedded) {
  if (embedded.dimension) index.dimension = *embedded.dimension;
}

}  // namespace

// Sorts stamped files into deleted, stale and unchanged, and adds listed files that have no stamp.
// If embedding fails, the stale files that still exist keep their old entries and stamps, so a
// later call can compare them anew; the removal of deleted files stays done. No file cap applies
// here.
tl::expected<RefreshSummary, std::string> refresh_incremental(SemanticIndex& index, const std::filesystem::path& root,
                                                              const std::vector<std::filesystem::path>& files,
                                                              const EmbedBatch& embed, std::size_t max_batch_size,
                                                              const RefreshProgress& progress) {
  index.backfill_file_stamps();
  const PathSet current(files.begin(), files.end());
  std::erase_if(index.deferred_files, [&](const std::filesystem::path& path) { return !current.contains(path); });

  std::vector<std::filesystem::path> deleted;
  std::vector<std::filesystem::path> stale;
  for (auto& [path, mtime] : index.file_mtimes) {
    if (!current.contains(path)) {
      deleted.push_back(path);
      continue;
    }
    auto size = index.file_sizes.find(path);
    auto hash = index.file_hashes.find(path);
    if (size == index.file_sizes.end() || hash == index.file_hashes.end()) {
      stale.push_back(path);
      continue;
    }
    const parser::FileFreshness freshness =
        parser::check_file_freshness(path, {mtime, size->second, hash->second}, true);
    switch (freshness.kind) {
      case parser::FileFreshness::Kind::Unchanged:
        break;
      case parser::FileFreshness::Kind::Touched:
        // A touched file keeps its entries: mtime and size are rewritten in the maps through the
        // references, the hash stays, and nothing is embedded.
        mtime = freshness.mtime;
        size->second = freshness.size;
        break;
      case parser::FileFreshness::Kind::Changed:
      case parser::FileFreshness::Kind::Missing:
        stale.push_back(path);
        break;
    }
  }
  std::vector<std::filesystem::path> added;
  for (const std::filesystem::path& path : files) {
    if (!index.file_mtimes.contains(path)) added.push_back(path);
  }
  RefreshSummary summary;
  // Taken before the deleted files are removed, so they count too: 10 stamped files of which 2 are
  // gone, plus 3 new ones, give 13.
  summary.total_processed = index.file_mtimes.size() + added.size();
  index.remove_files(deleted);
  if (stale.empty() && added.empty()) {
    if (progress) progress(0, 0);
    summary.deleted = deleted.size();
    return summary;
  }

  std::vector<std::filesystem::path> work = stale;
  work.insert(work.end(), added.begin(), added.end());
  const ReusableEmbeddings reusable = reusable_embeddings(index.entries, stale);
  CollectedChunks collected = collect_chunks_parallel(root, work);

  std::vector<std::filesystem::path> vanished;
  // A stale file without a new stamp either disappeared meanwhile and is removed now, or still
  // exists and keeps its old entries and stamps, because the replacement below covers stamped
  // files only.
  for (const std::filesystem::path& path : stale) {
    if (!collected.stamps.contains(path) && !file_exists(path)) vanished.push_back(path);
  }
  index.remove_files(vanished);
  deleted.insert(deleted.end(), vanished.begin(), vanished.end());

  std::optional<std::uint32_t> known;
  // An index without entries takes its dimension from the first new vectors; otherwise they must
  // fit the vectors it already holds.
  if (!index.entries.empty()) known = index.dimension;
  auto embedded = embed_chunks(std::move(collected.chunks), reusable, embed, max_batch_size, known,
                               "incremental refresh", progress);
  if (!embedded) return tl::unexpected(embedded.error());

  for (const auto& [path, stamp] : collected.stamps) index.deferred_files.erase(path);
  // The erase goes by file, so it has to run before the append; afterwards it would drop the new
  // entries as well.
  std::erase_if(index.entries, [&](const SemanticEntry& entry) { return collected.stamps.contains(entry.file); });
  std::move(embedded->entries.begin(), embedded->entries.end(), std::back_inserter(index.entries));
  for (const auto& [path, stamp] : collected.stamps) index.record_stamp(path, stamp);
  set_dimension(index, *embedded);

  summary.changed = static_cast<std::size_t>(
      std::count_if(stale.begin(), stale.end(), [&](const auto& path) { return collected.stamps.contains(path); }));
  summary.added = static_cast<std::size_t>(
      std::count_if(added.begin(), added.end(), [&](const auto& path) { return collected.stamps.contains(path); }));
  summary.deleted = deleted.size();
  return summary;
}

// Takes every work file out of the index first, then adds back those that exist and fit under the
// cap. Content is not compared, so an unchanged file is chunked again too, but its chunks find
// their old vectors by text.
tl::expected<RefreshDelta, std::string> refresh_invalidated(SemanticIndex& index, const std::filesystem::path& root,
                                                            const std::vector<std::filesystem::path>& files,
                                                            const EmbedBatch& embed, std::size_t max_batch_size,
                                                            std::size_t max_files) {
  index.backfill_file_stamps();
  std::erase_if(index.deferred_files, [](const std::filesystem::path& path) { return !file_exists(path); });

  // Sorted by path and without duplicates: a file given twice is refreshed once.
  PathSet work_set(files.begin(), files.end());
  // Files deferred earlier join the work on each call, which is how they enter the index once
  // there is room.
  work_set.insert(index.deferred_files.begin(), index.deferred_files.end());
  const std::vector<std::filesystem::path> work(work_set.begin(), work_set.end());
  RefreshDelta delta;
  if (work.empty()) return delta;

  // Recorded before remove_files, because it later tells changed files from added ones and exempts
  // returning files from the cap.
  PathSet previously_indexed;
  for (const auto& path : work) {
    if (index.file_mtimes.contains(path)) previously_indexed.insert(path);
  }
  // Must precede remove_files, which takes away the entries whose vectors are to be reused.
  const ReusableEmbeddings reusable = reusable_embeddings(index.entries, work);
  index.remove_files(work);

  std::vector<std::filesystem::path> existing;
  std::size_t deleted = 0;
  for (const auto& path : work) {
    if (file_exists(path)) {
      existing.push_back(path);
    } else if (previously_indexed.contains(path)) {
      ++deleted;
    }
  }
  // Lists the whole work set and not just the deleted files, because a copy must drop the old
  // entries of a changed file before it appends the new ones.
  delta.removed_files = work;
  delta.summary.deleted = deleted;
  delta.summary.total_processed = work.size();
  if (existing.empty()) {
    for (const auto& path : work) index.deferred_files.erase(path);
    return delta;
  }

  CollectedChunks collected = collect_chunks_parallel(root, existing);

  // Indexed-file cap: files already indexed always come back; new ones only while there is room.
  std::size_t already_indexed = index.file_mtimes.size();
  // With a cap of 100, 97 files left after the removal and 2 returning ones, already_indexed
  // becomes 99 and room 1: of three new files the first by path enters and the other two are
  // deferred. Files that got no stamp take no room.
  for (const auto& path : existing) {
    if (previously_indexed.contains(path) && collected.stamps.contains(path)) {
      already_indexed = already_indexed == std::numeric_limits<std::size_t>::max() ? already_indexed : already_indexed + 1;
    }
  }
  std::size_t room = max_files > already_indexed ? max_files - already_indexed : 0;
  PathSet deferred_now;
  for (const auto& path : existing) {
    if (previously_indexed.contains(path) || !collected.stamps.contains(path)) continue;
    if (room > 0) {
      --room;
      continue;
    }
    deferred_now.insert(path);
  }
  if (!deferred_now.empty()) {
    for (const auto& path : deferred_now) {
      collected.stamps.erase(path);
      index.deferred_files.insert(path);
    }
    std::erase_if(collected.chunks, [&](const SemanticChunk& chunk) { return deferred_now.contains(chunk.file); });
    log::warn(kLogTarget, "semantic refresh deferred {} new file(s): indexed-file cap {} is reached",
              deferred_now.size(), max_files);
  }

  for (const auto& [path, stamp] : collected.stamps) index.deferred_files.erase(path);
  const std::vector<std::filesystem::path> read = read_files_of(collected.stamps);
  delta.summary.changed = static_cast<std::size_t>(
      std::count_if(read.begin(), read.end(), [&](const auto& path) { return previously_indexed.contains(path); }));
  delta.summary.added = read.size() - delta.summary.changed;

  std::optional<std::uint32_t> known;
  // When the work covered every indexed file, the entries are all gone by now, yet the old
  // dimension still binds, since reused vectors may stand beside new ones.
  if (!previously_indexed.empty() || !index.entries.empty()) known = index.dimension;
  auto embedded = embed_chunks(std::move(collected.chunks), reusable, embed, max_batch_size, known,
                               "invalidated-file refresh", {});
  if (!embedded) return tl::unexpected(embedded.error());

  // Copied first, because the next line moves the entries out.
  delta.entries = embedded->entries;
  std::move(embedded->entries.begin(), embedded->entries.end(), std::back_inserter(index.entries));
  for (const auto& path : existing) {
    auto stamp = collected.stamps.find(path);
    if (stamp == collected.stamps.end()) continue;
    index.record_stamp(path, stamp->second);
    delta.stamps.emplace_back(path, stamp->second);
  }
  set_dimension(index, *embedded);
  return delta;
}

// The removal must come first: removed_files also names the files whose new entries and stamps are
// added next.
void apply_delta(SemanticIndex& index, const RefreshDelta& delta) {
  index.remove_files(delta.removed_files);
  index.entries.insert(index.entries.end(), delta.entries.begin(), delta.entries.end());
  for (const auto& [path, stamp] : delta.stamps) index.record_stamp(path, stamp);
}

}  // namespace qor::semantic_index

/*
 * Builds the semantic index on a detached thread and hands it on together with a refresh worker.
 * spawn_build starts build_with_retry, which repeats build_worker until it succeeds, fails for
 * good or finds that nobody is listening. An attempt makes and probes a model, derives the
 * fingerprint, then tries the stored index through refresh_loaded before turning to full_build.
 * Errors travel as text, and is_transient on that text decides between another attempt and giving
 * up. Progress and the final result go out on separate channels.
 */
#include "semantic_index/build.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include "embedding/base_url.h"
#include "embedding/replies.h"
#include "ignore/project_walk.h"
#include "parser/languages.h"
#include "semantic_index/index_file.h"
#include "support/log.h"

namespace qor::semantic_index {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qor::commands::configure";
constexpr std::string_view kIndexTarget = "qor::semantic_index";
constexpr std::string_view kProbeText = "semantic index fingerprint probe";

// The result of the send is ignored here; only the retry loop acts on a progress channel that
// nobody reads.
void send_progress(const Sender<SemanticBuildMessage>& tx, std::string stage, std::optional<std::uint64_t> files = {},
                   std::optional<std::uint64_t> done = {}, std::optional<std::uint64_t> total = {}) {
  tx.send(SemanticBuildProgress{std::move(stage), files, done, total});
}

void report_symbol_progress(const Sender<SemanticBuildMessage>& tx, std::uint64_t files, std::uint64_t done,
                            std::uint64_t total) {
  send_progress(tx, "embedding_symbols", files, done, total);
}

// Gives "none" both when no URL is configured and when the URL cannot be normalised, so those two
// cases share a fingerprint value.
std::string fingerprint_base_url(const config::SemanticConfig& semantic) {
  if (!semantic.base_url) return "none";
  auto normalized = embedding::normalize_base_url(*semantic.base_url);
  return normalized ? *normalized : std::string("none");
}

// Vectors embedded by earlier attempts of one build thread, by file and embed text: a retry after a
// transient failure embeds only what is missing.
using KnownVectors = std::map<std::pair<fs::path, parser::ContentHash>, std::vector<float>>;

// The model travels with the index because start_worker passes it on to the refresh worker.
struct Built {
  SemanticIndex index;
  embedding::EmbeddingModel model;
};

std::string skip_warning(std::uint64_t max_files) {
  return fmt::format(
      "skipping semantic index: more than {} files exceeds limit of {}. Raise semantic.max_files or open a specific "
      "project directory.",
      max_files, max_files);
}

// Embeds one fixed text to learn the vector size, which goes into the fingerprint, and to find a
// failing backend before any file is scanned. The empty check protects the call to front().
tl::expected<std::vector<float>, std::string> probe(embedding::EmbeddingModel& model) {
  tl::expected<std::vector<embedding::Vector>, std::string> vectors;
  const std::vector<std::string> texts{std::string(kProbeText)};
  if (const auto* local = model.local_embedder()) {
    vectors = local->embed(texts);
  } else {
    vectors = model.embed(texts);
  }
  if (!vectors) return tl::unexpected(vectors.error());
  if (vectors->empty()) return tl::unexpected(std::string("embedding backend returned no vectors"));
  return std::move(vectors->front());
}

// Full build from the file list: chunk, embed in batches (reusing what earlier attempts embedded),
// assemble, write.
tl::expected<SemanticIndex, std::string> full_build(const BuildInputs& in, embedding::EmbeddingModel& model,
                                                    const SemanticIndexFingerprint& fingerprint, KnownVectors& known) {
  SemanticFiles found = collect_semantic_files(in.root, in.max_files);
  if (found.too_many) {
    // The count is reported before the error, so the receiver still sees how many files were
    // found.
    send_progress(in.progress_tx, "scanned_project_files", found.found);
    log::warn(kTarget, "{}", skip_warning(in.max_files));
    return tl::unexpected(too_many_files_text(in.max_files));
  }
  const std::uint64_t n = found.files.size();
  send_progress(in.progress_tx, "scanned_project_files", n);
  send_progress(in.progress_tx, "extracting_symbols", n);
  CollectedChunks collected = collect_chunks_parallel(in.root, found.files);
  // A configured 0 becomes 1, since a step of 0 would keep the batch loop below from ever
  // advancing.
  const std::size_t batch = in.semantic.max_batch_size == 0 ? 1 : static_cast<std::size_t>(in.semantic.max_batch_size);
  const std::size_t total = collected.chunks.size();
  report_symbol_progress(in.progress_tx, n, 0, total);

  // vectors and digests run parallel to collected.chunks, and missing holds the indices of chunks
  // that still need embedding.
  std::vector<std::optional<std::vector<float>>> vectors(total);
  std::vector<parser::ContentHash> digests(total);
  std::vector<std::size_t> missing;
  std::optional<std::size_t> dimension;
  for (std::size_t i = 0; i < total; ++i) {
    digests[i] = text_digest(collected.chunks[i].embed_text);
    // Looked up by file and by digest of the embed text, so a chunk edited between two attempts is
    // not given its old vector.
    auto it = known.find({collected.chunks[i].file, digests[i]});
    if (it == known.end()) {
      missing.push_back(i);
    } else {
      // Copied, not moved: if this attempt fails too, the next one needs the map intact.
      vectors[i] = it->second;
      // A reused vector fixes the expected size, so new batches are checked against it as well.
      if (!dimension) dimension = it->second.size();
    }
  }
  // Progress starts at the reused chunks. With 10 chunks, 4 of them known, and a batch size of 4,
  // done goes 4, 8, 10.
  std::size_t done = total - missing.size();
  std::size_t batches = 0;
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t from = 0; from < missing.size(); from += batch) {
    const std::size_t to = std::min(missing.size(), from + batch);
    std::vector<std::string> texts;
    texts.reserve(to - from);
    for (std::size_t k = from; k < to; ++k) texts.push_back(collected.chunks[missing[k]].embed_text);
    auto got = model.embed(texts);
    // Leaving here loses nothing already embedded: earlier batches are in known, which the caller
    // owns.
    if (!got) return tl::unexpected(got.error());
    if (auto ok = embedding::validate_embeddings(*got, texts.size()); !ok) return tl::unexpected(ok.error());
    ++batches;
    // front() is valid because the loop condition makes each batch at least one text long and the
    // validation has been given that count.
    const std::size_t got_dim = got->front().size();
    if (!dimension) {
      dimension = got_dim;
    } else if (got_dim != *dimension) {
      return tl::unexpected(
          fmt::format("embedding dimension changed across batches: expected {}, got {}", *dimension, got_dim));
    }
    for (std::size_t k = from; k < to; ++k) {
      const std::size_t i = missing[k];
      // The copy into known must come before the move on the next step, which empties the source.
      known[{collected.chunks[i].file, digests[i]}] = (*got)[k - from];
      vectors[i] = std::move((*got)[k - from]);
    }
    done += to - from;
    report_symbol_progress(in.progress_tx, n, done, total);
  }
  if (total > 0) {
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    // Reused chunks are part of the total. The test for 0 ms avoids a division by zero; 500 chunks
    // in 2000 ms are logged as 250 per second.
    log::info(kIndexTarget, "semantic embed: {} chunks in {} batches, {} ms ({} chunks/s)", total, batches, ms,
              ms == 0 ? 0 : total * 1000 / ms);
  }

  SemanticIndex index;
  index.entries.reserve(total);
  for (std::size_t i = 0; i < total; ++i) {
    SemanticEntry e;
    // Moves only the chunk part of the entry; the vector is filled in separately.
    static_cast<SemanticChunk&>(e) = std::move(collected.chunks[i]);
    // Each slot is set by now: a chunk was either found in known or listed in missing, and a batch
    // that failed has already returned.
    e.vector = std::move(*vectors[i]);
    index.entries.push_back(std::move(e));
  }
  index.project_root = in.root;
  index.fingerprint = fingerprint;
  for (const auto& [path, stamp] : collected.stamps) index.record_stamp(path, stamp);
  // With no chunks there is no vector to take a size from, and 384 is stored.
  index.dimension = dimension ? static_cast<std::uint32_t>(*dimension) : 384;
  log::info(kTarget, "built semantic index: {} files, {} entries", n, index.entries.size());
  send_progress(in.progress_tx, "persisting_index", n, index.entries.size(), index.entries.size());
  // Persisting relies on the cache lock that build_worker took under this same condition.
  if (in.storage_dir && !in.no_write) index.persist(*in.storage_dir, in.project_key);
  return index;
}

// Ready means the loaded index is to be used, even if its refresh was put off; Rebuild sends
// build_worker on to full_build. Hard failures are reported as an error instead.
enum class LoadedOutcome { Ready, Rebuild };

// Brings a loaded index up to date; Rebuild when the refresh failed for good.
tl::expected<LoadedOutcome, std::string> refresh_loaded(const BuildInputs& in, embedding::EmbeddingModel& model,
                                                        const SemanticIndexFingerprint& fingerprint,
                                                        SemanticIndex& index) {
  SemanticFiles found = collect_semantic_files(in.root, in.max_files);
  if (found.too_many) {
    log::warn(kTarget, "{}", skip_warning(in.max_files));
    // An error and not Rebuild, because a full build would run into the same file limit.
    return tl::unexpected(too_many_files_text(in.max_files));
  }
  send_progress(in.progress_tx, "refreshing_stale_files");
  const std::size_t batch = in.semantic.max_batch_size == 0 ? 1 : static_cast<std::size_t>(in.semantic.max_batch_size);
  const Sender<SemanticBuildMessage>& tx = in.progress_tx;
  auto summary = refresh_incremental(index, in.root, found.files, embed_batch(model), batch,
                                     [&tx](std::size_t done, std::size_t total) {
                                       send_progress(tx, "embedding_stale_symbols", std::nullopt, done, total);
                                     });
  if (!summary) {
    // A backend that is down for a while would stop a full rebuild too, so the cached index is
    // kept. Nothing is persisted on this path.
    if (is_transient(summary.error())) {
      log::warn(kTarget,
                "incremental refresh hit a transient backend error ({}); keeping the cached index instead of "
                "full-rebuilding",
                strip_transient(summary.error()));
      return LoadedOutcome::Ready;
    }
    log::warn(kTarget, "incremental refresh failed ({}), falling back to full rebuild", summary.error());
    return LoadedOutcome::Rebuild;
  }
  const RefreshSummary& s = *summary;
  // When nothing changed, the stored file is not written again.
  if (s.changed == 0 && s.added == 0 && s.deleted == 0) {
    log::info(kTarget, "semantic index: cached index is current ({} entries)", index.entries.size());
  } else {
    log::info(kTarget,
              "semantic index: refreshed incrementally \u2014 {} changed, {} new, {} deleted, {} total processed (kept "
              "{} cached)",
              s.changed, s.added, s.deleted, s.total_processed, index.entries.size());
    index.fingerprint = fingerprint;
    if (in.storage_dir && !in.no_write) index.persist(*in.storage_dir, in.project_key);
  }
  send_progress(in.progress_tx, "loaded_cached_index", std::nullopt, index.entries.size(), index.entries.size());
  return LoadedOutcome::Ready;
}

// One attempt: model, probe, fingerprint, lock, load or scan, embed, persist, release.
tl::expected<Built, std::string> build_worker(const BuildInputs& in, KnownVectors& known) {
  send_progress(in.progress_tx, "initializing_embedding_model");
  auto model = embedding::EmbeddingModel::from_config(in.semantic);
  if (!model) return tl::unexpected(model.error());
  auto probed = probe(*model);
  if (!probed) return tl::unexpected(probed.error());

  SemanticIndexFingerprint fingerprint;
  fingerprint.backend = std::string(config::semantic_backend_name(in.semantic.backend));
  fingerprint.model = in.semantic.model;
  fingerprint.base_url = fingerprint_base_url(in.semantic);
  // The size comes from the probe's actual reply, not from the configuration.
  fingerprint.dimension = probed->size();
  fingerprint.chunking_version = 2;
  const std::string fingerprint_json = fingerprint.to_json();

  // Taken before the load and held until this function returns, so reading, refreshing and writing
  // the cache happen under one lock. A build that may not write takes none.
  std::optional<fs_lock::FsLock> lock;
  if (in.storage_dir && !in.no_write) lock = lock_semantic_cache(*in.storage_dir, in.project_key);

  if (in.storage_dir) {
    // The fingerprint goes into the load as JSON, which is why the probe has to come first.
    if (auto loaded = SemanticIndex::load(*in.storage_dir, in.project_key, in.root, fingerprint_json, in.no_write)) {
      auto outcome = refresh_loaded(in, *model, fingerprint, *loaded);
      if (!outcome) return tl::unexpected(outcome.error());
      if (*outcome == LoadedOutcome::Ready) return Built{std::move(*loaded), std::move(*model)};
    }
  }
  // Reached when there is no storage directory, when nothing could be loaded, or when the refresh
  // asked for a rebuild.
  auto index = full_build(in, *model, fingerprint, known);
  if (!index) return tl::unexpected(index.error());
  return Built{std::move(*index), std::move(*model)};
}

// Starts the worker with the model and a copy of the index; false when no thread could be made.
bool start_worker(BuildInputs& in, Built& built) {
  // The model and both channel ends are moved out, so neither can be used through in or built
  // afterwards. The index is copied, because the caller still has to send its own.
  WorkerState state{std::move(built.model),
                    built.index,
                    in.root,
                    in.max_files,
                    std::max<std::uint64_t>(in.semantic.max_batch_size, 1),
                    log_ctx::current_session(),
                    std::move(in.request_rx),
                    std::move(in.event_tx)};
  try {
    // The lambda is mutable so that the captured state can be moved on into the worker.
    std::thread t([state = std::move(state)]() mutable { corpus_refresh_worker(std::move(state)); });
    // With a slot, the thread is handed over to it; without one it is detached, since destroying a
    // joinable std::thread ends the process.
    if (in.worker_slot) {
      in.worker_slot->put(std::move(t));
    } else {
      t.detach();
    }
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace

std::string too_many_files_text(std::uint64_t max_files) {
  return fmt::format("too many files (>{}) for semantic indexing (max {})", max_files, max_files);
}

SemanticFiles collect_semantic_files(const fs::path& root, std::uint64_t max_files) {
  ignore::Walker walker(root, ignore::search_walk_options());
  SemanticFiles out;
  walker.run([&](const ignore::Entry& e) {
    if (e.type != ignore::FileType::File || !parser::is_semantic_source_path(e.path)) return true;
    ++out.found;
    // Exactly max_files is accepted. With a limit of 2, the third source file sets too_many and
    // the list is emptied below, so callers get no partial list.
    if (out.found > max_files) {
      out.too_many = true;
      return false;
    }
    out.files.emplace_back(e.path);
    return true;
  });
  if (out.too_many) out.files.clear();
  return out;
}

// The returned function holds the model by reference and must not outlive it. It checks the reply
// against the number of texts sent, as full_build does for its own batches.
EmbedBatch embed_batch(embedding::EmbeddingModel& model) {
  return [&model](const std::vector<std::string>& texts) -> tl::expected<std::vector<std::vector<float>>, std::string> {
    auto vectors = model.embed(texts);
    if (!vectors) return tl::unexpected(vectors.error());
    if (auto ok = embedding::validate_embeddings(*vectors, texts.size()); !ok) return tl::unexpected(ok.error());
    return std::move(*vectors);
  };
}

void build_with_retry(BuildInputs in) {
  // Covers the whole loop, including start_worker, which passes the current session on to the
  // worker.
  log_ctx::SessionScope scope(in.session);
  // Lives outside the loop so that vectors survive from one attempt to the next.
  KnownVectors known;
  for (std::uint64_t attempt = 0;; ++attempt) {
    // Declared outside the try block so that the result can still be used after it.
    std::optional<tl::expected<Built, std::string>> attempted;
    try {
      attempted.emplace(build_worker(in, known));
    } catch (...) {
      const std::string text = "semantic index build panicked";
      log::warn(kTarget, "{}", text);
      in.result_tx.send(BuildFailed{text});
      return;
    }
    tl::expected<Built, std::string>& built = *attempted;
    if (built) {
      // The worker starts before the index is moved into the result message, because it takes its
      // copy from built.
      if (!start_worker(in, *built)) return;  // the receiver reports the disconnection
      in.result_tx.send(BuildReady{std::move(built->index)});
      return;
    }
    const std::string& error = built.error();
    // Only transient errors are retried, with no limit on the number of attempts; all others end
    // the build with one BuildFailed.
    if (!is_transient(error)) {
      log::warn(kTarget, "failed to build semantic index: {}", error);
      in.result_tx.send(BuildFailed{error});
      return;
    }
    const std::string cleaned = strip_transient(error);
    // The attempt number, counted from 0, is what sets the length of the pause.
    const auto pause = retry_backoff(attempt);
    log::warn(kTarget, "semantic index build: embedding backend unavailable ({}); retrying in {}s", cleaned,
              pause.count() / 1000);
    // Nobody receives this build any more (a later configure replaced it): waiting for the backend
    // would only keep a thread polling it for the life of the process.
    if (!in.progress_tx.send(SemanticBuildProgress{"waiting_for_embedding_backend: " + cleaned, {}, {}, {}})) {
      log::info(kTarget,
                "semantic index build abandoned: its configure was superseded while the embedding backend "
                "was unavailable");
      return;
    }
    std::this_thread::sleep_for(pause);
  }
}

// The inputs are moved into the thread, which therefore owns them and depends on nothing of the
// caller's stack.
void spawn_build(BuildInputs in) {
  std::thread([in = std::move(in)]() mutable { build_with_retry(std::move(in)); }).detach();
}

}  // namespace qor::semantic_index

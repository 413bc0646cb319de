// Where the embedding model's files live on disk, and the client that fetches them from the model
// hub when they are not there yet.
//
// The cache uses the hub's own layout, so a cache filled by another tool is found as well:
//   <cache>/models--<owner>--<name>/blobs/<etag>            the file contents
//   <cache>/models--<owner>--<name>/snapshots/<commit>/<f>  links into blobs/
//   <cache>/models--<owner>--<name>/refs/main               the commit "main" pointed to
// A download goes to a temporary file in blobs/ and is renamed into place, and each snapshot link
// is made under a temporary name and renamed too: a download that is killed, or that races another
// process or thread doing the same, never leaves a partial file under a final name.
//
// Stateless; safe from any thread. Downloads block the caller, bounded by DownloadLimits.
#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::local_embed {

inline constexpr std::string_view kModelRepo = "Qdrant/all-MiniLM-L6-v2-onnx";
inline constexpr std::string_view kModelFile = "model.onnx";
inline constexpr std::string_view kTokenizerFile = "tokenizer.json";

struct ModelFiles {
  std::filesystem::path model, tokenizer;
};

// FASTEMBED_CACHE_DIR when set and not empty (an empty value would put the model below the
// working directory, often the user's project), else <HOME|USERPROFILE|TMPDIR|/tmp>/.cache/fastembed.
std::filesystem::path model_cache_dir();

// "<cache>/models--Qdrant--all-MiniLM-L6-v2-onnx".
std::filesystem::path repo_dir(const std::filesystem::path& cache_dir, std::string_view repo);

// The newest snapshot directory that holds both files as regular files (links followed).
std::optional<ModelFiles> find_cached_model(const std::filesystem::path& cache_dir);

struct DownloadLimits {
  // No body data for this long ends the transfer.
  std::chrono::milliseconds stall{30'000};
  // The whole transfer of one file, redirects included.
  std::chrono::milliseconds deadline{std::chrono::minutes(30)};
  // Bigger bodies are refused (the model file is about 90 MB).
  std::uint64_t max_bytes = 1ull << 30;
};

// Fetches the hub's endpoint from HF_ENDPOINT, else the public hub.
std::string hub_endpoint();

// Fetches `<endpoint>/<repo>/resolve/<revision>/<file>` (redirects followed) into the cache layout
// and returns the snapshot path of the file. The error is the client's message.
tl::expected<std::filesystem::path, std::string> hub_download(const std::filesystem::path& cache_dir,
                                                              std::string_view endpoint, std::string_view repo,
                                                              std::string_view revision, std::string_view file,
                                                              const DownloadLimits& limits = {});

}  // namespace qor::local_embed

/*
 * Turns texts into unit-length sentence vectors with a local ONNX model. LocalEmbedder::create
 * checks the runtime, finds or downloads the model files, then opens the session and the
 * tokenizer. embed tokenizes all texts at once, lets plan_chunks cut them into consecutive groups
 * of bounded cost, and sends each group through padding, inference and mean pooling. Results keep
 * the order of the input, and the first error ends the call without partial results.
 */
#include "local_embed/embedder.h"

#include <sched.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>

#include "local_embed/model_cache.h"
#include "local_embed/runtime_check.h"
#include "support/log.h"

namespace qor::local_embed {

namespace {

constexpr std::string_view kLogTarget = "qor::local_embed";
constexpr std::string_view kInstallHint =
    "ONNX Runtime not found. Install via: brew install onnxruntime (macOS), apt install libonnxruntime (Linux), or "
    "place onnxruntime.dll in your PATH (Windows). QOR can auto-download ONNX Runtime — run `npx @quillbern/qor "
    "doctor` to diagnose.";

// Stops at the largest value, so an overflowing cost in plan_chunks cannot wrap round to a small
// one and pass the limit.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

// CPUs allowed by a cgroup v2 quota ("max 100000" means no quota).
std::optional<int> cgroup_cpu_limit() {
  std::ifstream in("/sys/fs/cgroup/cpu.max");
  std::string quota;
  long long period = 0;
  // A missing or unreadable file also ends here and counts as no quota.
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
  long long q = std::atoll(quota.c_str());
  if (q <= 0) return std::nullopt;
  // Rounds up to whole CPUs: a quota of 150000 in a period of 100000 gives 2.
  return static_cast<int>(std::max(1LL, (q + period - 1) / period));
}

// Widens a half-precision number bit by bit: sign to the top bit, exponent rebiased from 15 to
// 127, the 10-bit mantissa shifted up by 13 to fill 23 bits. No value is rounded, since single
// precision holds every half.
float half_to_float(std::uint16_t h) {
  std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
  std::uint32_t exp = (h >> 10) & 0x1F;
  std::uint32_t mant = h & 0x3FF;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // Subnormal: scale into a normal single-precision number.
      int e = -1;
      // Shifts the mantissa until its leading one reaches bit 10, counting the shifts. The
      // smallest subnormal, 0x0001, takes ten shifts and leaves e at 9, so the exponent field is
      // 103, which is 2^-24.
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400) == 0);
      bits = sign | static_cast<std::uint32_t>(127 - 15 - e) << 23 | (mant & 0x3FF) << 13;
    }
  } else if (exp == 0x1F) {
    // Infinity and NaN keep an all-ones exponent; the shifted mantissa stays zero for infinity and
    // non-zero for NaN.
    bits = sign | 0x7F800000u | mant << 13;
  } else {
    // For 0x3C00 the exponent is 15, which becomes 127 and gives 1.0.
    bits = sign | (exp + 127 - 15) << 23 | mant << 13;
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Returns cached files without going to the network. Otherwise both files must download; if either
// fails, the whole call fails.
tl::expected<ModelFiles, std::string> model_files() {
  auto cache = model_cache_dir();
  if (auto cached = find_cached_model(cache)) return *cached;
  log::info(kLogTarget, "downloading all-MiniLM-L6-v2 ({}) to {}", kModelRepo, cache.string());
  std::error_code ec;
  // An existing directory is not an error here, so only a real failure to create it sets ec.
  std::filesystem::create_directories(cache, ec);
  if (ec) {
    return tl::unexpected(
        fmt::format("failed to initialize model hub client: cannot create {}: {}", cache.string(), ec.message()));
  }
  std::string endpoint = hub_endpoint();
  ModelFiles files;
  for (auto [name, out] : {std::pair{kModelFile, &files.model}, std::pair{kTokenizerFile, &files.tokenizer}}) {
    auto path = hub_download(cache, endpoint, kModelRepo, "main", name);
    if (!path) return tl::unexpected(fmt::format("failed to download {}: {}", name, path.error()));
    *out = *path;
  }
  return files;
}

// A chunk as the model's inputs: token ids and attention masks, each row padded with zeros to the
// longest one. The tensors made over these buffers reference them, so the batch outlives the run.
struct Batch {
  std::size_t rows = 0, width = 1;
  std::vector<std::int64_t> ids, mask, types;
  std::vector<std::int64_t> shape() const { return {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(width)}; }
};

// Lays the rows out one after another, so token t of row i sits at i * width + t. Lengths 2 and 4
// give width 4 and 8 cells, with the last two cells of the first row left as padding.
tl::expected<Batch, std::string> pad_batch(const Encoding* encodings, std::size_t count) {
  Batch b;
  b.rows = count;
  for (std::size_t i = 0; i < count; ++i) b.width = std::max(b.width, encodings[i].size());
  std::size_t cells = 0;
  // Each cell is an 8-byte integer, so the byte size must fit as well as the cell count.
  if (__builtin_mul_overflow(b.rows, b.width, &cells) || cells > std::numeric_limits<std::size_t>::max() / 8) {
    return tl::unexpected(
        fmt::format("build input_ids tensor: {} × {} elements overflow the address range", b.rows, b.width));
  }
  b.ids.assign(cells, 0);
  // Padding keeps mask 0, which is how mean_pool later leaves it out of the average.
  b.mask.assign(cells, 0);
  for (std::size_t i = 0; i < b.rows; ++i) {
    const auto& e = encodings[i];
    for (std::size_t t = 0; t < e.size(); ++t) {
      b.ids[i * b.width + t] = e.ids[t];
      b.mask[i * b.width + t] = e.attention_mask[t];
    }
  }
  return b;
}

// Runs the model over the batch (with all-zero token types when the model takes them); its first
// output is there whenever this succeeds.
tl::expected<std::vector<ort::Value>, std::string> run_model(const ort::Runtime* rt, const ort::Session& session,
                                                             Batch& batch, bool token_types) {
  const std::vector<std::int64_t> shape = batch.shape();
  std::vector<ort::Value> inputs;
  std::vector<const char*> names;
  // Pushes the name and the tensor together, as run takes them as parallel lists. The tensor
  // refers to the batch's buffer, so that vector must not be resized afterwards.
  auto add = [&](const char* name, std::vector<std::int64_t>& data) -> tl::expected<void, std::string> {
    auto v = ort::int64_tensor(rt, data.data(), data.size(), shape);
    if (!v) return tl::unexpected(fmt::format("{}: {}", name, v.error()));
    inputs.push_back(std::move(*v));
    names.push_back(name);
    return {};
  };
  if (auto r = add("input_ids", batch.ids); !r) return tl::unexpected(r.error());
  if (auto r = add("attention_mask", batch.mask); !r) return tl::unexpected(r.error());
  if (token_types) {
    // Filled before its tensor is made, since assign may move the buffer.
    batch.types.assign(batch.ids.size(), 0);
    if (auto r = add("token_type_ids", batch.types); !r) return tl::unexpected(r.error());
  }
  auto outputs = session.run(names, inputs);
  if (!outputs) return tl::unexpected(fmt::format("ONNX inference failed: {}", outputs.error()));
  if (outputs->empty() || !(*outputs)[0].get()) return tl::unexpected(std::string("ONNX model produced no output"));
  return outputs;
}

// The model's last hidden states, [batch, seq, dim] in single or half precision.
struct Hidden {
  const float* f32 = nullptr;  // set for single precision
  const std::uint16_t* f16 = nullptr;
  std::size_t seq = 0, dim = 0;
};

// Checks the output's type and shape before handing out raw pointers. Those point into the output
// value, which must stay alive as long as the Hidden is read; embed_chunk holds it until pooling
// is done.
tl::expected<Hidden, std::string> hidden_states(const ort::Value& out, const Batch& batch) {
  auto type = out.element_type();
  if (!type) return tl::unexpected(fmt::format("extract output tensor: {}", type.error()));
  if (*type != ort::ElementType::Float && *type != ort::ElementType::Float16) {
    return tl::unexpected(fmt::format("extract output tensor: Data type mismatch: expected float16, got element type {}",
                                      static_cast<int>(*type)));
  }
  auto dims = out.shape();
  if (!dims) return tl::unexpected(fmt::format("extract output tensor: {}", dims.error()));
  if (dims->size() != 3) {
    return tl::unexpected(fmt::format("unexpected ONNX output rank {} (expected 3: [batch, seq, dim])", dims->size()));
  }
  auto rows = (*dims)[0], seq = (*dims)[1], dim = (*dims)[2];
  // mean_pool uses these sizes as loop bounds: fewer rows than the batch would make it read past
  // the data, and a seq above width would make it read the next row's mask. Surplus rows are
  // accepted and ignored.
  if (rows < static_cast<std::int64_t>(batch.rows) || seq < 0 || seq > static_cast<std::int64_t>(batch.width) ||
      dim < 0) {
    return tl::unexpected(fmt::format("unexpected ONNX output shape [{}, {}, {}] for {} rows of width {}", rows, seq,
                                      dim, batch.rows, batch.width));
  }
  auto data = out.data();
  if (!data) return tl::unexpected(fmt::format("extract output tensor: {}", data.error()));
  Hidden h;
  h.f32 = *type == ort::ElementType::Float ? static_cast<const float*>(*data) : nullptr;
  // Set for both types; readers must test f32 first, as mean_pool does.
  h.f16 = static_cast<const std::uint16_t*>(*data);
  h.seq = static_cast<std::size_t>(seq);
  h.dim = static_cast<std::size_t>(dim);
  return h;
}

// Each row's hidden states averaged over its attended tokens, then scaled to unit length.
std::vector<Vector> mean_pool(const Hidden& h, const Batch& batch) {
  const std::size_t S = h.seq, D = h.dim, width = batch.width;
  std::vector<Vector> result(batch.rows, Vector(D, 0.0f));
  for (std::size_t i = 0; i < batch.rows; ++i) {
    Vector& s = result[i];
    float counted = 0.0f;
    for (std::size_t t = 0; t < S; ++t) {
      if (batch.mask[i * width + t] != 1) continue;
      // Hidden rows are spaced by the output's own seq, mask rows by the batch width, and the two
      // may differ. With S = 4 and D = 3, row 1 token 2 starts at (4 + 2) * 3 = 18.
      std::size_t base = (i * S + t) * D;
      if (h.f32) {
        for (std::size_t d = 0; d < D; ++d) s[d] += h.f32[base + d];
      } else {
        for (std::size_t d = 0; d < D; ++d) s[d] += half_to_float(h.f16[base + d]);
      }
      counted += 1.0f;
    }
    // A row with no attended token is divided by 1 and stays all zeros, where dividing by 0 would
    // give NaN.
    float divisor = counted > 0.0f ? counted : 1.0f;
    float sq = 0.0f;
    for (float& x : s) {
      x /= divisor;
      sq += x * x;
    }
    // The small term keeps the division defined for an all-zero vector. A mean of (3, 4) has norm
    // 5 and becomes (0.6, 0.8).
    float norm = std::sqrt(sq) + 1e-12f;
    for (float& x : s) x /= norm;
  }
  return result;
}

}  // namespace

// Groups neighbouring texts greedily. A group costs rows times width squared, where width is its
// longest text, because every row is padded to it. Three texts of length 10 cost 300; adding one
// of length 20 raises that to 4 * 20 * 20 = 1600. The spans cover every index once and in order,
// which embed relies on, and an empty list gives no spans.
std::vector<ChunkSpan> plan_chunks(const std::vector<std::size_t>& lengths) {
  std::vector<ChunkSpan> spans;
  ChunkSpan cur{0, 0};
  std::uint64_t width = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // An empty encoding counts as length 1, matching the minimum width in pad_batch.
    std::uint64_t l = std::max<std::uint64_t>(1, lengths[i]);
    std::uint64_t w = std::max(width, l);
    std::uint64_t cost = saturating_mul(saturating_mul(cur.count + 1, w), w);
    // The cost includes the candidate text. A text too costly by itself still gets a chunk of its
    // own, so none is dropped.
    if (cur.count == 0 || cost <= kChunkCostLimit) {
      ++cur.count;
      width = w;
    } else {
      spans.push_back(cur);
      cur = ChunkSpan{i, 1};
      width = l;
    }
  }
  // The last group is still open when the loop ends.
  if (cur.count > 0) spans.push_back(cur);
  return spans;
}

// Takes half the usable CPUs, rounded up and at least 1. With 8 CPUs in the affinity mask and a
// quota of 3, p becomes 3 and the result is 2.
int intra_op_threads() {
  int p = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the call fails, p stays 1, and the quota below can only lower p, so the result is then 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) p = std::max(1, CPU_COUNT(&set));
  if (auto quota = cgroup_cpu_limit()) p = std::min(p, *quota);
  return std::max(1, (p + 1) / 2);
}

// The steps run from cheap to costly: an unknown model name or a failed runtime check returns
// before model_files can start a download.
tl::expected<LocalEmbedder, std::string> LocalEmbedder::create(const std::string& model_name) {
  if (model_name != "all-MiniLM-L6-v2" && model_name != "all-minilm-l6-v2") {
    return tl::unexpected(fmt::format("unsupported local embedding model '{}'. Supported: all-MiniLM-L6-v2", model_name));
  }
  if (auto ok = check_runtime(); !ok) return tl::unexpected(ok.error());
  auto files = model_files();
  if (!files) return tl::unexpected(files.error());
  int threads = intra_op_threads();

  auto rt = ort::load_runtime(runtime_library_path());
  if (!rt) return tl::unexpected(fmt::format("failed to create ONNX session builder: {}", rt.error()));
  auto session = ort::Session::create(*rt, files->model.string(), ort::SessionOptions{3, threads});
  if (!session) {
    // The session reports the stage it failed in, which selects the message the caller sees.
    const auto& m = session.error().message;
    switch (session.error().stage) {
      case ort::Session::Stage::Builder:
        return tl::unexpected(fmt::format("failed to create ONNX session builder: {}", m));
      case ort::Session::Stage::OptimizationLevel:
        return tl::unexpected(fmt::format("failed to set ONNX optimization level: {}", m));
      case ort::Session::Stage::IntraThreads:
        return tl::unexpected(fmt::format("failed to set ONNX intra-op threads: {}", m));
      case ort::Session::Stage::Create:
        // A load failure that reads like a missing library gets the install advice, with the
        // original text kept behind it.
        if (looks_like_missing_runtime(m)) return tl::unexpected(fmt::format("{} Original error: {}", kInstallHint, m));
        return tl::unexpected(fmt::format("failed to initialize semantic embedding model: {}", m));
    }
  }
  auto tokenizer = Tokenizer::from_file(files->tokenizer);
  if (!tokenizer) {
    return tl::unexpected(fmt::format("failed to load tokenizer {}: {}", files->tokenizer.string(), tokenizer.error()));
  }
  // Set while the tokenizer is still a local, since embed is const and only reads it afterwards.
  if (auto t = tokenizer->set_truncation(kMaxTokens); !t) {
    return tl::unexpected(fmt::format("failed to set tokenizer truncation: {}", t.error()));
  }
  const auto& inputs = session->input_names();
  // Models differ in whether they declare this input, so it is looked up once here and run_model
  // adds the tensor only when it is declared.
  bool token_types = std::find(inputs.begin(), inputs.end(), "token_type_ids") != inputs.end();
  log::info(kLogTarget, "local embedder ready: model=all-MiniLM-L6-v2 intra_threads={} token_type_ids={}", threads,
            token_types);
  return LocalEmbedder(std::move(*session), std::move(*tokenizer), *rt, token_types);
}

tl::expected<std::vector<Vector>, std::string> LocalEmbedder::embed(const std::vector<std::string>& texts) const {
  if (texts.empty()) return std::vector<Vector>{};
  // All texts are encoded before any inference because plan_chunks needs every length first.
  auto encodings = tokenizer_.encode_batch(texts);
  if (!encodings) return tl::unexpected(fmt::format("tokenize batch: {}", encodings.error()));
  std::vector<std::size_t> lengths;
  lengths.reserve(encodings->size());
  for (const auto& e : *encodings) lengths.push_back(e.size());
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (const auto& span : plan_chunks(lengths)) {
    // The span indexes straight into encodings, which stays alive and unchanged through the loop.
    auto vectors = embed_chunk(encodings->data() + span.start, span.count);
    if (!vectors) return tl::unexpected(vectors.error());
    for (auto& v : *vectors) out.push_back(std::move(v));
  }
  return out;
}

// Runs one group through the model. batch and outputs are locals that live to the end of the call,
// because the input tensors refer to the first and hidden points into the second; mean_pool copies
// its results out before both are released.
tl::expected<std::vector<Vector>, std::string> LocalEmbedder::embed_chunk(const Encoding* encodings,
                                                                          std::size_t count) const {
  auto batch = pad_batch(encodings, count);
  if (!batch) return tl::unexpected(batch.error());
  auto outputs = run_model(rt_, session_, *batch, has_token_type_ids_);
  if (!outputs) return tl::unexpected(outputs.error());
  auto hidden = hidden_states(outputs->front(), *batch);
  if (!hidden) return tl::unexpected(hidden.error());
  return mean_pool(*hidden, *batch);
}

}  // namespace qor::local_embed

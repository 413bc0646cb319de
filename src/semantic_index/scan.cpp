// Compiled with -ffp-contract=off (src/CMakeLists.txt): a fused multiply-add rounds once where the
// scores are defined with two roundings.
#include "semantic_index/scan.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "semantic_index/index.h"
#include "support/data_parallel.h"

namespace qor::semantic_index {

namespace {

using v8f = float __attribute__((vector_size(32)));

constexpr std::size_t kLanes = 8;
// Below this many entries the pool's hand-over costs more than it saves.
constexpr std::size_t kParallelMinEntries = 8192;

// Sums start from -0, which leaves the first product exactly as it is (0 + -0 would not).
constexpr float kSumStart = -0.0f;

// The three steps of an 8x8 transpose: interleave single lanes, pairs, then halves of two vectors.
// __builtin_shufflevector takes constant lane numbers and builds with both GCC and clang. Macros,
// not functions: a 32-byte vector passed to a function built without AVX changes the calling
// convention under the AVX2 clone.
#define QOR_SINGLE_LO(a, b) __builtin_shufflevector(a, b, 0, 8, 1, 9, 4, 12, 5, 13)
#define QOR_SINGLE_HI(a, b) __builtin_shufflevector(a, b, 2, 10, 3, 11, 6, 14, 7, 15)
#define QOR_PAIR_LO(a, b) __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13)
#define QOR_PAIR_HI(a, b) __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15)
#define QOR_HALF_LO(a, b) __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11)
#define QOR_HALF_HI(a, b) __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15)

// Loads components k to k + 7 of rows[0] to rows[7] and transposes them in registers: c0 to c7
// then hold components k to k + 7, lane j of each from rows[j].
#define QOR_COLUMNS8(rows, k, c0, c1, c2, c3, c4, c5, c6, c7)         \
  v8f c0, c1, c2, c3, c4, c5, c6, c7;                                 \
  {                                                                   \
    v8f r0, r1, r2, r3, r4, r5, r6, r7;                               \
    std::memcpy(&r0, (rows)[0] + (k), sizeof r0);                     \
    std::memcpy(&r1, (rows)[1] + (k), sizeof r1);                     \
    std::memcpy(&r2, (rows)[2] + (k), sizeof r2);                     \
    std::memcpy(&r3, (rows)[3] + (k), sizeof r3);                     \
    std::memcpy(&r4, (rows)[4] + (k), sizeof r4);                     \
    std::memcpy(&r5, (rows)[5] + (k), sizeof r5);                     \
    std::memcpy(&r6, (rows)[6] + (k), sizeof r6);                     \
    std::memcpy(&r7, (rows)[7] + (k), sizeof r7);                     \
    const v8f t0 = QOR_SINGLE_LO(r0, r1), t1 = QOR_SINGLE_HI(r0, r1); \
    const v8f t2 = QOR_SINGLE_LO(r2, r3), t3 = QOR_SINGLE_HI(r2, r3); \
    const v8f t4 = QOR_SINGLE_LO(r4, r5), t5 = QOR_SINGLE_HI(r4, r5); \
    const v8f t6 = QOR_SINGLE_LO(r6, r7), t7 = QOR_SINGLE_HI(r6, r7); \
    const v8f u0 = QOR_PAIR_LO(t0, t2), u1 = QOR_PAIR_HI(t0, t2);     \
    const v8f u2 = QOR_PAIR_LO(t1, t3), u3 = QOR_PAIR_HI(t1, t3);     \
    const v8f u4 = QOR_PAIR_LO(t4, t6), u5 = QOR_PAIR_HI(t4, t6);     \
    const v8f u6 = QOR_PAIR_LO(t5, t7), u7 = QOR_PAIR_HI(t5, t7);     \
    c0 = QOR_HALF_LO(u0, u4), c4 = QOR_HALF_HI(u0, u4);               \
    c1 = QOR_HALF_LO(u1, u5), c5 = QOR_HALF_HI(u1, u5);               \
    c2 = QOR_HALF_LO(u2, u6), c6 = QOR_HALF_HI(u2, u6);               \
    c3 = QOR_HALF_LO(u3, u7), c7 = QOR_HALF_HI(u3, u7);               \
  }

// Adds components k to k + 7 of q times the columns to the eight sums in acc, in component order.
#define QOR_ADD_COLUMNS8(acc, q, k, c0, c1, c2, c3, c4, c5, c6, c7) \
  acc = acc + c0 * q[k];                                            \
  acc = acc + c1 * q[k + 1];                                        \
  acc = acc + c2 * q[k + 2];                                        \
  acc = acc + c3 * q[k + 3];                                        \
  acc = acc + c4 * q[k + 4];                                        \
  acc = acc + c5 * q[k + 5];                                        \
  acc = acc + c6 * q[k + 6];                                        \
  acc = acc + c7 * q[k + 7];

// The components of a dim that is no multiple of eight, added in order to the eight sums of rows.
inline void add_tail(const float* const* rows, const float* q, std::size_t from, std::size_t dim, float* sums) {
  for (std::size_t k = from; k < dim; ++k) {
    for (std::size_t j = 0; j < kLanes; ++j) sums[j] = sums[j] + q[k] * rows[j][k];
  }
}

// Dot products of q with eight rows of length dim: lane j sums row j's products in component order,
// so each vector operation advances all eight sums by one component.
__attribute__((target_clones("avx2", "default"))) void dot8(const float* const* rows, const float* q, std::size_t dim,
                                                             float* out) {
  v8f acc = {kSumStart, kSumStart, kSumStart, kSumStart, kSumStart, kSumStart, kSumStart, kSumStart};
  std::size_t k = 0;
  for (; k + kLanes <= dim; k += kLanes) {
    QOR_COLUMNS8(rows, k, c0, c1, c2, c3, c4, c5, c6, c7)
    QOR_ADD_COLUMNS8(acc, q, k, c0, c1, c2, c3, c4, c5, c6, c7)
  }
  std::memcpy(out, &acc, sizeof acc);
  add_tail(rows, q, k, dim, out);
}

// dot8 over sixteen rows, two groups of eight side by side. Each sum waits on its previous addition,
// so one group leaves the adder idle between steps; two keep it busy. Only where AVX-512 gives the
// thirty-two vector registers that the two groups' columns need without spilling.
__attribute__((target("avx2,avx512f,avx512vl"))) void dot16(const float* const* rows, const float* q, std::size_t dim,
                                                              float* out) {
  v8f a = {kSumStart, kSumStart, kSumStart, kSumStart, kSumStart, kSumStart, kSumStart, kSumStart};
  v8f b = a;
  const float* const* second = rows + kLanes;
  std::size_t k = 0;
  for (; k + kLanes <= dim; k += kLanes) {
    QOR_COLUMNS8(rows, k, a0, a1, a2, a3, a4, a5, a6, a7)
    QOR_COLUMNS8(second, k, b0, b1, b2, b3, b4, b5, b6, b7)
    QOR_ADD_COLUMNS8(a, q, k, a0, a1, a2, a3, a4, a5, a6, a7)
    QOR_ADD_COLUMNS8(b, q, k, b0, b1, b2, b3, b4, b5, b6, b7)
  }
  std::memcpy(out, &a, sizeof a);
  std::memcpy(out + kLanes, &b, sizeof b);
  add_tail(rows, q, k, dim, out);
  add_tail(second, q, k, dim, out + kLanes);
}

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  return yes;
}

}  // namespace

float sequential_dot(std::span<const float> x, std::span<const float> y) {
  float sum = kSumStart;
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t k = 0; k < n; ++k) sum = sum + x[k] * y[k];
  return sum;
}

std::vector<float> entry_norms(const SemanticIndex& index) {
  std::vector<float> norms(index.entries.size());
  for_each_slice(norms.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::vector<float>& v = index.entries[i].vector;
      norms[i] = std::sqrt(sequential_dot(v, v));
    }
  });
  return norms;
}

void for_each_slice(std::size_t n, const std::function<void(std::size_t worker, std::size_t begin, std::size_t end)>& body) {
  if (n < kParallelMinEntries) {
    for (std::size_t at = 0; at < n; at += kSliceEntries) body(0, at, std::min(n, at + kSliceEntries));
    return;
  }
  std::atomic<std::size_t> cursor{0};
  data_parallel::run_workers([&](std::size_t worker) {
    for (std::size_t at; (at = cursor.fetch_add(kSliceEntries)) < n;) body(worker, at, std::min(n, at + kSliceEntries));
  });
}

void dot_slice(const SemanticIndex& index, std::size_t begin, std::size_t end, std::span<const float> q, float* out) {
  // Offsets in the slice of the entries of q's length, taken by the kernels sixteen or eight at a time.
  std::size_t eligible[kSliceEntries];
  std::size_t m = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (index.entries[i].vector.size() == q.size()) {
      eligible[m++] = i - begin;
    } else {
      out[i - begin] = 0.0f;
    }
  }
  const float* rows[2 * kLanes];
  float sums[2 * kLanes];
  const auto take = [&](std::size_t j, std::size_t count) {
    for (std::size_t l = 0; l < count; ++l) rows[l] = index.entries[begin + eligible[j + l]].vector.data();
  };
  const auto put = [&](std::size_t j, std::size_t count) {
    for (std::size_t l = 0; l < count; ++l) out[eligible[j + l]] = sums[l];
  };
  std::size_t j = 0;
  if (has_avx512()) {
    for (; j + 2 * kLanes <= m; j += 2 * kLanes) {
      take(j, 2 * kLanes);
      dot16(rows, q.data(), q.size(), sums);
      put(j, 2 * kLanes);
    }
  }
  for (; j + kLanes <= m; j += kLanes) {
    take(j, kLanes);
    dot8(rows, q.data(), q.size(), sums);
    put(j, kLanes);
  }
  for (; j < m; ++j) out[eligible[j]] = sequential_dot(q, index.entries[begin + eligible[j]].vector);
}

}  // namespace qor::semantic_index

// The exhaustive cosine scan of a semantic query: one dot product per entry, each the sequential
// single-precision sum of the component products taken from the first component on, and the
// entries' norms, computed the same way once per index.
//
// Speed without changing a bit: eight entries are summed side by side, one vector lane per entry
// (two such groups at once where the processor has AVX-512), so every lane still adds its
// products in component order; the file is compiled without multiply-add contraction, and large
// indexes are split between the data-parallel pool's workers by entry, which cannot change any sum.
//
// Pure functions of their input; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace qor::semantic_index {

class SemanticIndex;

// The most entries one slice of a scan holds: callers size their per-slice buffers by it.
inline constexpr std::size_t kSliceEntries = 1024;

// Σ x[k]·y[k] for k from 0 on, in single precision, one rounding per product and per sum.
float sequential_dot(std::span<const float> x, std::span<const float> y);

// sqrt(Σ v[k]²) of every entry, in index order; sums as sequential_dot.
std::vector<float> entry_norms(const SemanticIndex& index);

// Calls body(worker, begin, end) once for each slice of consecutive positions covering [0, n), at
// most kSliceEntries long: on the data-parallel pool for a large n, each worker number in
// [0, data_parallel::concurrency()) used by one thread at a time; else on the calling thread as
// worker 0. Slices come in no particular order.
void for_each_slice(std::size_t n, const std::function<void(std::size_t worker, std::size_t begin, std::size_t end)>& body);

// The dot product of q with every entry in [begin, end) whose vector has q's length, written at
// out[i - begin]; entries of another length get 0. At most kSliceEntries entries.
void dot_slice(const SemanticIndex& index, std::size_t begin, std::size_t end, std::span<const float> q, float* out);

}  // namespace qor::semantic_index

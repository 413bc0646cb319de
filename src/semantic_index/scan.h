// The exhaustive cosine scan of a semantic query: one dot product per entry, each the sequential
// single-precision sum of the component products taken from the first component on, and the
// entries' norms, computed the same way once per index.
//
// Speed without changing a bit: eight entries are summed side by side, one vector lane per entry,
// so every lane still adds its products in component order; the file is compiled without
// multiply-add contraction, and large indexes are split between the data-parallel pool's workers
// by entry, which cannot change any sum.
//
// Pure functions of their input; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace qor::semantic_index {

class SemanticIndex;

// Σ x[k]·y[k] for k from 0 on, in single precision, one rounding per product and per sum.
float sequential_dot(std::span<const float> x, std::span<const float> y);

// sqrt(Σ v[k]²) of every entry, in index order; sums as sequential_dot.
std::vector<float> entry_norms(const SemanticIndex& index);

// The dot product of q with every entry whose vector has q's length, written at the entry's
// position in `out` (resized to the entry count); entries of another length get 0.
void dot_all(const SemanticIndex& index, std::span<const float> q, std::vector<float>& out);

}  // namespace qor::semantic_index

// Embedding arithmetic and the small arrays the components build for their
// models. Sums are computed in single precision and rounded to half once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "speech/components/EmbedTypes.h"

namespace speech::EmbedUtilities {

// `dim` half-float zeros.
Embedding zeroEmbed(int64_t dim);

// Element-wise a + b. The widths must be equal (std::invalid_argument
// otherwise; every caller passes equal widths).
Embedding addEmbeddings(const Embedding& a, const Embedding& b);

// Element-wise sum of all embeddings, accumulated in single precision and
// rounded once. Empty input gives an empty embedding; unequal widths throw
// std::invalid_argument.
Embedding sumEmbeddings(std::span<const Embedding> embeddings);

// The embedding a model gave: for a rank-4 array, shape[1] values read with
// stride strides[1]; otherwise every element in order. Single-precision
// arrays are rounded to half; integer arrays throw std::invalid_argument.
Embedding extractEmbed(const runtime::MultiArray& array);

// A [count] array of 32-bit integers holding `ids`.
runtime::MultiArray makeInt32Array(std::span<const int32_t> ids);

// A [1, n, 1, 1] half-float array holding `embedding`.
runtime::MultiArray createEmbedMLArray(const Embedding& embedding);

}  // namespace speech::EmbedUtilities

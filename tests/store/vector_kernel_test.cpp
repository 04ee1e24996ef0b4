// The vectorised kernels against the products and differences summed one by
// one, over lengths around the kernels' 8- and 16-value steps.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "store/vector_matrix.hpp"

namespace tovimar {
namespace {

TEST(VectorKernels, DotProductsAndDistancesMatchTheOrderedSumsWithinRounding) {
  for (std::size_t dim : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 24u, 383u, 384u, 768u}) {
    SCOPED_TRACE(dim);
    constexpr std::size_t rows = 5;
    std::vector<float> query(dim), data(rows * dim);
    for (std::size_t i = 0; i < dim; ++i) query[i] = std::sin(0.7f * static_cast<float>(i) + 0.3f);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::cos(0.13f * static_cast<float>(i * i % 977));
    std::vector<float> dots(rows, -1.0f);
    dot_products(query.data(), data.data(), rows, dim, dots.data());
    for (std::size_t r = 0; r < rows; ++r) {
      double dot = 0, l2 = 0, size = 0;
      for (std::size_t i = 0; i < dim; ++i) {
        const double a = query[i], b = data[r * dim + i];
        dot += a * b;
        l2 += (a - b) * (a - b);
        size += std::abs(a * b) + (a - b) * (a - b);
      }
      EXPECT_NEAR(dots[r], dot, 1e-6 * (1 + size)) << r;
      EXPECT_NEAR(squared_l2(query.data(), data.data() + r * dim, dim), l2, 1e-6 * (1 + size)) << r;
    }
  }
  // A product that is not a number makes the sum not a number.
  std::vector<float> q(16, 1.0f), x(16, 0.5f);
  x[11] = NAN;
  float out = 0;
  dot_products(q.data(), x.data(), 1, 16, &out);
  EXPECT_TRUE(std::isnan(out));
}

}  // namespace
}  // namespace tovimar

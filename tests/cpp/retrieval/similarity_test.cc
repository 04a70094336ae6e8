// The mock embedding and cosine similarity.
#include <gtest/gtest.h>

#include "retrieval/similarity.h"

namespace quennal::retrieval {
namespace {

TEST(EmbeddingTest, MockEmbedAndCosine) {
  EXPECT_EQ(mock_embed("ab"), (std::vector<double>{0, 1, 1, 0}));
  EXPECT_EQ(mock_embed("é€"), (std::vector<double>{1, 1, 0, 0}));  // U+E9, U+20AC
  const std::vector<double> zero = mock_embed("");
  EXPECT_EQ(zero, (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(cosine_similarity(zero, mock_embed("abc")), 0);
  // Empty vectors, like a zero vector, give 0 rather than dividing by a zero norm.
  EXPECT_EQ(cosine_similarity({}, {}), 0);
  // Vectors of different lengths are accepted, and {1,0} against {2} scores as parallel.
  EXPECT_DOUBLE_EQ(cosine_similarity(std::vector<double>{1, 0}, std::vector<double>{2}), 1);
  EXPECT_DOUBLE_EQ(cosine_similarity(std::vector<double>{1, 1}, std::vector<double>{1, -1}), 0);
}

}  // namespace
}  // namespace quennal::retrieval

#include "quelm/support/shared_chunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "quelm/support/debug.h"

namespace quelm {
namespace {

using Chunks = SharedChunks<std::string>;

std::vector<std::string> contents(const Chunks& chunks) { return {chunks.begin(), chunks.end()}; }

// A draw in [0, bound).
std::size_t below(std::mt19937_64& random, std::size_t bound) { return static_cast<std::size_t>(random() % bound); }

// Copies that write (append, grow, overwrite, truncate) never change each other, checked against plain
// vectors over random runs that cross chunk boundaries.
TEST(SharedChunks, CopiesAreIndependentLikeVectors) {
  std::mt19937_64 random(7);
  std::vector<Chunks> copies(1);
  std::vector<std::vector<std::string>> models(1);
  for (int round = 0; round < 2000; ++round) {
    const std::size_t c = below(random, copies.size());
    Chunks& chunks = copies[c];
    std::vector<std::string>& model = models[c];
    switch (below(random, 6)) {
      case 0:
      case 1: {
        const std::string element = std::to_string(round);
        chunks.push_back(element);
        model.push_back(element);
        break;
      }
      case 2:
        if (!model.empty()) {
          const std::size_t index = below(random, model.size());
          chunks.mutable_at(index) += "x";
          model[index] += "x";
        }
        break;
      case 3: {
        const std::size_t count = below(random, model.size() + 1);
        chunks.truncate(count);
        model.resize(count);
        break;
      }
      case 4: {
        const std::size_t count = model.size() + below(random, 40);
        chunks.grow_to(count, "g" + std::to_string(round));
        model.resize(count, "g" + std::to_string(round));
        break;
      }
      default:
        if (copies.size() < 8) {
          copies.push_back(chunks);
          models.push_back(model);
        } else {
          const std::size_t target = below(random, copies.size());
          copies[target] = copies[c];
          models[target] = models[c];
        }
    }
    for (std::size_t k = 0; k < copies.size(); ++k) {
      ASSERT_EQ(contents(copies[k]), models[k]) << "round " << round << " copy " << k;
      ASSERT_EQ(copies[k].size(), models[k].size());
    }
  }
}

TEST(SharedChunks, EqualityReverseOrderAndPlainVector) {
  Chunks a;
  for (int k = 0; k < 40; ++k) a.push_back(std::to_string(k));
  Chunks b = a;
  EXPECT_EQ(a, b);
  b.mutable_at(33) = "changed";
  EXPECT_NE(a, b);
  EXPECT_EQ(a[33], "33");
  EXPECT_EQ(std::find(a.rbegin(), a.rend(), "5")->size(), 1u);
  EXPECT_EQ(a.back(), "39");
  EXPECT_EQ(debug(Chunks{"p", "q"}), R"(["p", "q"])");

  std::vector<std::string> moved = std::move(b).to_vector();
  ASSERT_EQ(moved.size(), 40u);
  EXPECT_EQ(moved[33], "changed");
  EXPECT_EQ(a[33], "33");
  EXPECT_TRUE(std::equal(moved.begin(), moved.begin() + 33, a.begin()));
}

}  // namespace
}  // namespace quelm

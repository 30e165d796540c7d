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

// Copies that write (append, append over a kept element, grow, overwrite, truncate) never change each other, checked
// against plain vectors over random runs that cross chunk boundaries.
TEST(SharedChunks, CopiesAreIndependentLikeVectors) {
  std::mt19937_64 random(7);
  std::vector<Chunks> copies(1);
  std::vector<std::vector<std::string>> models(1);
  for (int round = 0; round < 2000; ++round) {
    const std::size_t c = below(random, copies.size());
    Chunks& chunks = copies[c];
    std::vector<std::string>& model = models[c];
    switch (below(random, 7)) {
      case 0:
      case 1: {
        const std::string element = std::to_string(round);
        chunks.push_back(element);
        model.push_back(element);
        break;
      }
      case 6: {
        // Written in full over whatever element it hands out.
        const std::string element = "a" + std::to_string(round);
        chunks.append_reused() = element;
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

// A working copy assigned over again and again reuses the chunks it wrote (its spare) and still
// reads and writes like a fresh copy; its sources and its own copies never change.
TEST(SharedChunks, WorkingCopyAssignedOverAndOver) {
  std::vector<Chunks> sources(3);
  for (std::size_t s = 0; s < sources.size(); ++s) {
    for (std::size_t i = 0; i < 20 + 9 * s; ++i) sources[s].push_back(std::to_string(s) + ":" + std::to_string(i));
  }
  const std::vector<Chunks> originals = sources;
  std::vector<std::vector<std::string>> expected;
  for (const Chunks& source : sources) expected.push_back(contents(source));
  Chunks working;
  for (std::size_t round = 0; round < 12; ++round) {
    const std::size_t s = round % sources.size();
    working = sources[s];
    std::vector<std::string> model = expected[s];
    working.mutable_at(round % model.size()) += "w";
    model[round % model.size()] += "w";
    for (std::size_t i = 0; i < round * 3; ++i) {
      working.push_back("r" + std::to_string(i));
      model.push_back("r" + std::to_string(i));
    }
    const Chunks copy = working;
    working.mutable_back() += "!";
    ASSERT_EQ(contents(copy), model) << "round " << round;
    model.back() += "!";
    ASSERT_EQ(contents(working), model) << "round " << round;
    for (std::size_t k = 0; k < sources.size(); ++k) ASSERT_EQ(contents(sources[k]), expected[k]);
  }
  EXPECT_EQ(sources, originals);
}

// A working copy assigned over again hands the elements its last writes dropped back out in the
// order it appended them, storage and all, and a default element once none is left; a copy of it
// shares none of them.
TEST(SharedChunks, AppendReusedHandsOutDroppedElementsInOrder) {
  Chunks source;
  for (int i = 0; i < 5; ++i) source.push_back("source element " + std::to_string(i));
  Chunks working = source;
  const std::vector<std::string> appended = {"first appended, beyond small strings",
                                             "second appended, beyond small strings",
                                             "third appended, beyond small strings"};
  for (const std::string& element : appended) working.push_back(element);
  const char* first_storage = working[5].data();

  working = source;
  Chunks copy = working;
  EXPECT_EQ(copy.append_reused(), "");
  for (const std::string& element : appended) {
    std::string& slot = working.append_reused();
    EXPECT_EQ(slot, element);
    slot = "w";
  }
  EXPECT_EQ(working[5].data(), first_storage);
  EXPECT_EQ(working.append_reused(), "");
  EXPECT_EQ(contents(working).size(), 9u);
  EXPECT_EQ(contents(source).size(), 5u);
  EXPECT_EQ(copy.size(), 6u);
}

// A working copy assigned the same vector again keeps the chunk it copied from it, cut to the
// copied elements, unless it wrote over or cut off one of them or shares the chunk with a copy.
TEST(SharedChunks, WorkingCopyTakesBackItsUnchangedCopies) {
  Chunks source;
  for (int i = 0; i < 21; ++i) source.push_back("s" + std::to_string(i));
  const std::vector<std::string> expected = contents(source);
  const auto write_over = [](Chunks& working) { working.mutable_at(18) = "changed"; };
  const auto cut_off = [](Chunks& working) { working.truncate(18); };
  const auto append = [](Chunks& working) { working.push_back("appended"); };
  for (const auto& change : {+write_over, +cut_off, +append}) {
    Chunks working = source;
    working.push_back("w");
    change(working);
    // A copy made meanwhile shares the working copy's chunks and must not see them cut.
    const Chunks copy = working;
    const std::vector<std::string> copied = contents(copy);
    working = source;
    EXPECT_EQ(contents(copy), copied);
    EXPECT_EQ(contents(working), expected);
    working = source;
    EXPECT_EQ(contents(working), expected);
    working.push_back("again");
    std::vector<std::string> model = expected;
    model.push_back("again");
    EXPECT_EQ(contents(working), model);
    working = source;
    working.mutable_at(20) = "last";
    model = expected;
    model[20] = "last";
    EXPECT_EQ(contents(working), model);
    EXPECT_EQ(contents(source), expected);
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

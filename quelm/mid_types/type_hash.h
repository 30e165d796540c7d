// A quick hash of a tensor type, for lookup tables that compare the type in full on a match.
#pragma once

#include "quelm/mid_types/layout.h"
#include "quelm/support/word_hash.h"

namespace quelm::mid {

// Feeds a type's shape and format into a quick hash: equal types feed equal words.
void add_words(WordHasher& hasher, const TensorType& type);

}  // namespace quelm::mid

// What the pages of real text and of punctuation say: English prose, and
// words full of dots, accents and marks.
#pragma once

#include "page_drawing.h"

#include <string>
#include <vector>

namespace page_drawing {

// Words of English prose in reading order, from a sentence drawn from `rng`
// on, at least `count` of them and ending with a sentence.
std::vector<std::string> prose_words(random_source& rng, size_t count);

// A word with i or j dots or with accents and diacritics (acute, grave,
// circumflex, diaeresis, cedilla, tilde, ring, caron, ogonek), UTF-8, often
// followed by a period, comma, colon, semicolon or another mark.
std::string punctuated_word(random_source& rng);

}  // namespace page_drawing

/*
 * Supplies the words that generated pages show, either as running prose or as single words rich in
 * dots, accents and marks. Both kinds come from fixed tables in this unit, and the caller's random
 * source picks the entries, so the same generator state gives the same text. Prose needs one draw
 * for its starting sentence and then follows table order, while a marked word takes separate draws
 * for the word, an opening bracket and a trailing mark. The only state that carries over between
 * calls is the generator's, so adding, dropping or reordering draws changes whatever the caller
 * draws from it afterwards.
 */
#include "training_texts.h"

#include <sstream>

namespace page_drawing {

namespace {

// Plain prose about paper and its keeping, written for these pages.
const char* const sentences[] = {
    "The letters had been kept in a wooden box under the stairs for nearly a century.",
    "When the box was opened, the paper smelled of dust, smoke and old glue.",
    "Most of the pages were folded twice; a few had been torn along the folds.",
    "The ink, once black, had turned a soft brown where the light had reached it.",
    "Each sheet was numbered in pencil by a later hand, though not always in order.",
    "A clerk wrote in the margin: received on the fourth of May, answered at once.",
    "Nobody knows who sent the parcel, or why it was never claimed at the station.",
    "The weather that spring was cold and wet, and the roads were often closed.",
    "She wrote that the harvest had failed again, and that prices were rising.",
    "His reply was short: he would come in June, if the ship sailed on time.",
    "Water had stained the lower corner of several pages, blurring a few words.",
    "Some lines can still be read against the light, where the pen pressed hard.",
    "The archive asked for copies of every page before the originals were moved.",
    "Scanning took three weeks, since each sheet had to be flattened by hand.",
    "A page that curls in the scanner casts a shadow along its edge.",
    "Later readers added notes of their own, in blue ink and in a smaller hand.",
    "The family name appears on the first page, then never again.",
    "Was the writer a teacher, a merchant, or a soldier far from home?",
    "The postmarks suggest that most letters travelled for two or three weeks.",
    "In one letter the writer apologises for the poor paper, the only kind left.",
    "Several words are underlined twice, as if the writer feared being misread.",
    "The last letter is unfinished; it stops in the middle of a sentence.",
    "Historians value such papers because they record ordinary lives in detail.",
    "A good copy keeps every mark, even the faint ones that seem to mean nothing.",
    "The catalogue lists each item by date, sender, and the number of its pages.",
    "Readers are asked to wear gloves and to turn the pages slowly.",
    "The reading room opens at nine and closes at five, except on Sundays.",
    "Printed forms were used for the accounts, filled in with a steel pen.",
    "A column of figures runs down the right side, added up at the foot.",
    "The total does not match the sum of the items, which puzzled the auditors.",
    "In the winter of that year the river froze, and the mill stood still.",
    "Children were sent to fetch wood from the forest before the snow came.",
    "The doctor visited twice a week, riding a grey horse through the village.",
    "Every Sunday the whole family walked to church along the same narrow lane.",
    "The bells could be heard from the hill, three miles away across the fields.",
    "Her brother had left for the city, where he found work in a printing shop.",
    "He set type by hand, letter by letter, from early morning until late at night.",
    "The shop printed notices, tickets, and a weekly paper of four pages.",
    "Mistakes were common, and the corrections were printed in the next issue.",
    "Old newspapers fade quickly, because their paper was made from cheap wood pulp.",
};

// Entries are picked with equal chance, so listing a word twice would double its share. Accented
// letters take more than one byte in UTF-8: "Öl" is two letters but three bytes, so the size of
// the resulting string is not its letter count.
const char* const marked_words[] = {
    "café",    "naïve",   "façade",  "élève",    "crème",   "brûlée",  "garçon",   "Noël",
    "über",    "Mädchen", "Größe",   "señor",    "niño",    "São",     "coração",  "déjà",
    "hôtel",   "fiancée", "résumé",  "piñata",   "jalapeño", "Zürich", "Köln",     "Ärger",
    "Öl",      "città",   "perché",  "così",     "più",     "où",      "île",      "forêt",
    "Ångström", "Tromsø", "Dvořák",  "Škoda",    "čaj",     "żółw",    "Łódź",     "się",
    "Gdańsk",  "Erdős",   "Mühle",   "Straße",   "Ça",      "reçu",    "leçon",    "Françoise",
    "jiffy",   "fjord",   "jinx",    "ninja",    "skiing",  "Fiji",    "Hawaii",   "bijou",
    "minimum", "initial", "illicit", "civilian", "jujitsu", "pijama",  "hijinks",  "Beijing",
    "jig",     "jigsaw",  "mini",    "quilt",    "inject",  "join",    "jury",     "ivy",
    "is",      "in",      "if",      "it",       "i",       "j",       "ij",       "Iñigo",
};

// A mark after a word, or none; the dotted ones most often.
const char* trailing_mark(random_source& rng) {
  // Repeats act as weights: the period and the comma fill two of the ten slots each. With the 0.55
  // chance below, a word gets a plain period about 11% of the time and a colon about 5.5%.
  static const char* const marks[] = {".", ",", ",", ";", ":", ".", "!", "?", "...", ".)"};
  return rng.chance(0.55) ? marks[rng.below(static_cast<int>(std::size(marks)))] : "";
}

}  // namespace

// Splits whole sentences at whitespace, so punctuation stays attached, as in "opened,". The single
// draw happens even when `count` is 0, which returns an empty list.
std::vector<std::string> prose_words(random_source& rng, size_t count) {
  std::vector<std::string> words;
  const int n = static_cast<int>(std::size(sentences));
  // The count is tested only between sentences, so the result may overshoot: asking for 20 words
  // from the first sentence on gives 16 + 14 = 30. The modulo wraps from the last sentence to the
  // first, so a large count repeats the table.
  for (int s = rng.below(n); words.size() < count; s = (s + 1) % n) {
    std::istringstream in(sentences[s]);
    for (std::string w; in >> w;) words.push_back(w);
  }
  return words;
}

// Uses three draws, or four when a mark follows.
std::string punctuated_word(random_source& rng) {
  std::string w = marked_words[rng.below(static_cast<int>(std::size(marked_words)))];
  // Drawn independently of the mark, so "(" does not imply a closing ".)" and either can appear
  // alone.
  if (rng.chance(0.08)) w = "(" + w;
  return w + trailing_mark(rng);
}

}  // namespace page_drawing

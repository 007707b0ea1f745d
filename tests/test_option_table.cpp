// The option table that tovri_batch's parser, --help and completion are made
// from: faults a new row could bring that neither the parse nor the manual
// page would show at once.
#include "option_table.h"
#include "options.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

TEST(OptionTable, NamesLettersAndRefusalsAreEachTakenOnce) {
  // The parse takes the last row of a name and the first of a letter: a
  // second one would be ignored without a word.
  std::set<std::string> names;
  std::set<char> letters;
  for (const option_name& option : option_names()) {
    EXPECT_TRUE(names.insert(option.name).second) << "--" << option.name;
    if (option.short_name) {
      EXPECT_TRUE(letters.insert(option.short_name).second) << option.short_name;
    }
    EXPECT_EQ(option.kind == value_kind::words, option.words != nullptr) << "--" << option.name;
  }
  std::set<int> orders;
  for (const option_row& row : option_table) {
    if (row.role == row_role::more_help) {
      EXPECT_EQ(names.count(row.name), 1u) << row.name;
    }
    if (row.search_refused) {
      EXPECT_TRUE(orders.insert(row.refusal_order).second) << row.name;
    }
    // A flag sets its member, a value is read by its function: never both.
    if (row.role == row_role::option) {
      EXPECT_NE(row.flag == nullptr, row.set == nullptr) << row.name;
      EXPECT_EQ(row.takes_value(), row.set != nullptr) << row.name;
    }
  }
}

TEST(OptionTable, HelpEntriesFitTheirColumns) {
  // The text starts at column 22 after at least one space, and ends by 80;
  // a term too long for that has the line above its text to itself.
  const std::string help_text = batch_help();
  for (const option_row& row : option_table) {
    if (row.role != row_role::option && row.role != row_role::more_help) continue;
    const std::string term =
        (row.short_name ? std::string("  -") + row.short_name + ", --" : std::string("  --")) +
        row.name + (row.value ? std::string(" ") + row.value : "");
    EXPECT_LE(term.size(), 80u) << term;
    if (term.size() >= 22) {
      EXPECT_NE(help_text.find("\n" + term + "\n" + std::string(22, ' ') + row.help[0]),
                std::string::npos)
          << term;
    }
    const std::string help = row.help;
    for (std::size_t start = 0, end; start <= help.size(); start = end + 1) {
      end = std::min(help.find('\n', start), help.size());
      EXPECT_LE(22 + end - start, 80u) << help.substr(start, end - start);
    }
  }
}

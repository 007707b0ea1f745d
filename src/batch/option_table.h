// tovri_batch's own options, each declared once: the parser, --help and the
// bash completion are made from option_table. The seven stage parameters and
// their --tune- lists stay in parameter_table; two rows of this table say
// where they are joined in.
#pragma once

#include "options.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// What the value is, for the completion to offer: names of files, of
// directories, one of a few fixed words, or nothing (a number, size or list).
enum class value_kind { none, file, directory, number, words };

// The parts of --help, in order; each but the first opens with a heading.
enum class help_category { stage, page, output, input, scoring, search, general };

enum class row_role {
  option,            // an option of tovri_batch's own
  more_help,         // a second help entry of an option: --shard auto
  stage_parameters,  // parameter_table's options go here
  tune_lists,        // the --tune- list of every parameter with search values
};

// What a parse keeps beside batch_options until every option is read.
struct parse_state {
  batch_options& options;
  std::uint64_t shard_count = 0;  // --shard-count, for --shard auto
  bool shard_auto = false;
  // The first operand came right after -q: "-q 3 out" meant --q 3.
  bool operand_after_quiet = false;
};

// Reads an option's value into the state: empty on success, else the line
// that says what is wrong.
using option_setter = std::string (*)(const std::string& value, parse_state& state);

// The searches an option is refused with.
enum search_modes : unsigned { with_tune = 1, with_fit_auto = 2, with_search = 3 };

struct option_row {
  row_role role;
  help_category category;
  const char* name;            // without "--"; "" for the rows that join parameter_table in
  char short_name;             // 0: none
  const char* value;           // what the help calls its value; nullptr: a flag
  value_kind kind;             // a file or directory must not be empty either
  const char* words;           // what the completion offers for value_kind::words
  const char* help;            // its lines as shown, without their indent
  bool batch_options::*flag;   // what a flag sets
  option_setter set;           // how a value is read
  bool answers_alone = false;  // --help and --version: the rest is not read
  // With --tune or --fit-auto (search_refused), checked in refusal_order.
  unsigned search_refused = 0;
  int refusal_order = 0;

  bool takes_value() const { return value != nullptr; }
};

extern const std::array<option_row, 43> option_table;

// An option as the completion and the manual page know it: the table's own,
// the stage parameters and their lists joined in, in the order of --help.
struct option_name {
  std::string name;  // without "--"
  char short_name;   // 0: none
  value_kind kind;
  const char* words;  // for value_kind::words
};
std::vector<option_name> option_names();

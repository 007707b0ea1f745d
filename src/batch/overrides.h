// --overrides FILE: the pages that take other options than the run's, from
// a CSV (RFC 4180) whose header is input,page,options. `input` is a file's
// path as the run finds it (as --list-inputs prints it) or its name under
// its folder or --input-root without extension (as its outputs are named);
// `page` is 1-based, empty for every page of the file; `options` is what
// differs, as on the command line ("--q 1.7 --region-size 2.6mm").
#pragma once

#include "options.h"
#include "pages.h"
#include "parameters.h"
#include "region_length.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The settings of an overridden page: the run's, with its row's applied.
struct page_override {
  std::string where;  // "overrides.csv:7", for the page's record and provenance
  parameters values;
  region_length region;
  bool automatic = false;
  std::vector<std::string> given_parameters;  // the run's and the row's, which --auto keeps
  std::optional<ink_polarity> polarity;       // the row's --polarity; none: the run's
};

class page_overrides {
 public:
  // Reads `file` against the run's `options`. Empty on success, else the
  // line that says what is wrong: "overrides.csv:7: unknown option "--foo"".
  std::string read(const std::string& file, const batch_options& options);
  bool empty() const { return rows_.empty(); }

  // Called for every file of the run's whole list (before --sample and
  // --shard take their part), with its path and name: marks the rows that
  // name it, and keeps the first clash, two rows for the same page of one
  // file.
  void see_listed(std::string_view path, const std::string& name);
  // Once the list is seen: the first row that names no file of it, or the
  // first clash; empty when there is none.
  std::string unknown_or_clashing() const;
  // A row whose page the file has not (of the files whose pages this run
  // counted); empty when there is none.
  std::string pages_beyond(const std::vector<page_ref>& pages) const;

  // The page's override: its file's row for its page, else its file's row
  // for every page; nullptr when it has none.
  const page_override* find(const page_ref& page) const;

 private:
  struct row {
    std::string input;
    int page = 0;  // 1-based; 0: every page
    std::size_t line = 0;
    page_override settings;
    bool listed = false;
  };
  std::string place(const row& r) const { return file_ + ":" + std::to_string(r.line); }
  std::string read_row(const std::vector<std::string>& fields, std::size_t line,
                       const batch_options& options);
  void rows_named(std::string_view input, std::vector<std::size_t>& found) const;

  std::string file_;
  std::vector<row> rows_;
  std::multimap<std::string, std::size_t, std::less<>> by_input_;  // row indexes
  std::string clash_;
};

// The name of a page's file as rows may give it: its relative name, without
// the "-p<N>" of a page of a multi-page file.
std::string file_name_of(const page_ref& page);

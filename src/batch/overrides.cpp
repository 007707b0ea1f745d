/*
 * Reads settings for single pages from a CSV and finds the row that applies to a page. read splits
 * the text into records, checks the header and has read_row parse a row's options over the run's
 * settings. rows_ keeps the rows in file order and by_input_ maps an input's text to indexes into
 * it, so a lookup by path and one by name can meet on the same row. see_listed must have been
 * called for the run's files, after read, before unknown_or_clashing can report from the marks and
 * the clash it left. Page references count pages from 0, rows from 1.
 */
#include "overrides.h"

#include "messages.h"
#include "outputs.h"
#include "parameters.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

const char* const header[] = {"input", "page", "options"};

struct csv_record {
  std::size_t line = 0;  // where it begins
  std::vector<std::string> fields;
};

// RFC 4180 records: fields split by commas, records by CRLF or LF; a field
// in double quotes may hold commas, line breaks and "" for a quote. Empty
// on success, else "<line>: <reason>".
std::string read_csv(const std::string& text, std::vector<csv_record>& records) {
  // Left in, the mark would become part of the first field and read would not recognise the
  // header.
  std::size_t line = 1, i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;  // a spreadsheet's BOM
  while (i < text.size()) {
    // Starts with one empty field, since the loop appends to fields.back(); "a,,b" thus gives
    // three fields, the second empty.
    csv_record record{line, {{}}};
    bool quoted = false, was_quoted = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (quoted) {
        // Counted inside quotes too, so that the records after a field of several lines still
        // report the line they begin on.
        if (c == '\n') ++line;
        if (c != '"') record.fields.back() += c;
        else if (i + 1 < text.size() && text[i + 1] == '"') record.fields.back() += text[++i];
        else quoted = false;
      } else if (c == '"') {
        if (!record.fields.back().empty() || was_quoted)
          return std::to_string(line) + ": a quote inside a field that is not quoted as a whole";
        quoted = was_quoted = true;
      } else if (c == ',') {
        record.fields.emplace_back();
        was_quoted = false;
      } else if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
        // The break skips the loop's own ++i, so the line break is stepped over here. A CR without
        // an LF after it is no line break and stays in the field.
        i += c == '\r' ? 2 : 1;
        break;
      } else if (was_quoted) {
        return std::to_string(line) + ": text after a quoted field";
      } else {
        record.fields.back() += c;
      }
    }
    // Names the line where the record begins, as line has by now moved past the breaks the open
    // field took in.
    if (quoted) return std::to_string(record.line) + ": a quoted field is not closed";
    ++line;
    // An empty line is no row.
    if (record.fields.size() > 1 || !record.fields[0].empty() || was_quoted)
      records.push_back(std::move(record));
  }
  return {};
}

// The words of an options field, split at spaces and tabs.
std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

}  // namespace

std::string file_name_of(const page_ref& page) {
  return page.page_count > 1 ? multipage_name(page) : page.relative;
}

std::string page_overrides::read(const std::string& file, const batch_options& options) {
  // Set before the rows are read, as read_row builds each row's settings.where from it.
  file_ = file;
  std::ifstream in(file, std::ios::binary);
  const std::string text = in ? std::string(std::istreambuf_iterator<char>(in), {}) : "";
  if (!in.is_open() || in.bad())
    return "cannot read the overrides " + quote(file) + ": " + std::strerror(errno);
  std::vector<csv_record> records;
  if (const std::string problem = read_csv(text, records); !problem.empty())
    return file + ":" + problem;
  // The four-iterator form compares the lengths too, so a missing or an extra column fails as a
  // wrong name does.
  if (records.empty() || !std::equal(records[0].fields.begin(), records[0].fields.end(),
                                     std::begin(header), std::end(header)))
    return file + ":1: the first row must be the header input,page,options";
  for (std::size_t r = 1; r < records.size(); ++r)
    if (std::string problem = read_row(records[r].fields, records[r].line, options);
        !problem.empty())
      return file + ":" + std::to_string(records[r].line) + ": " + problem;
  return {};
}

// Checks one record and stores it as its last step, so a row that fails leaves rows_ and by_input_
// as they were. The reason comes back without file and line, which read puts in front.
std::string page_overrides::read_row(const std::vector<std::string>& fields, std::size_t line,
                                     const batch_options& options) {
  if (fields.size() != std::size(header))
    return std::to_string(fields.size()) + " fields, not 3 (input,page,options)";
  row r;
  r.input = fields[0];
  r.line = line;
  if (r.input.empty()) return "no input named";
  std::int64_t page = 0;
  if (!fields[1].empty()) {
    // The upper bound INT_MAX makes the cast to int below lossless. An empty field skips this and
    // leaves page at 0, which stands for the whole file.
    if (read_integer_strict(fields[1], 1, INT_MAX, page) != strict_number::ok)
      return "the page must be a whole number from 1, or empty for every page, not \"" +
             fields[1] + "\"";
    r.page = static_cast<int>(page);
  }
  const std::vector<std::string> words = words_of(fields[2]);
  if (words.empty()) return "no options given";
  // The run's settings of a page, without the rest of its options (its
  // inputs may be many), for the row to change.
  batch_options page_options;
  page_options.values = options.values;
  page_options.region = options.region;
  page_options.automatic = options.automatic;
  page_options.given_parameters = options.given_parameters;
  bool polarity_given = false;
  if (std::string problem = parse_page_options(words, page_options, polarity_given);
      !problem.empty())
    return problem;
  // Left unset otherwise, so that the page falls back to the run's polarity.
  if (polarity_given) r.settings.polarity = page_options.polarity;
  r.settings.where = file_ + ":" + std::to_string(line);
  r.settings.values = page_options.values;
  r.settings.region = page_options.region;
  r.settings.automatic = page_options.automatic;
  r.settings.given_parameters = page_options.given_parameters;
  // Finds an earlier row with the same input text and page. A row by path and one by name differ
  // in text, so that clash is left to see_listed. A row for page 3 beside one for the whole file
  // (0) is no duplicate.
  for (auto [at, end] = by_input_.equal_range(r.input); at != end; ++at)
    if (rows_[at->second].page == r.page)
      return "the same page as line " + std::to_string(rows_[at->second].line);
  // The size before push_back is the index the row is about to get.
  by_input_.emplace(r.input, rows_.size());
  rows_.push_back(std::move(r));
  return {};
}

// Adds to found and skips indexes already in it, so callers can look up a path and then a name and
// still get a row once when both lead to it.
void page_overrides::rows_named(std::string_view input, std::vector<std::size_t>& found) const {
  for (auto [at, end] = by_input_.equal_range(input); at != end; ++at)
    if (std::find(found.begin(), found.end(), at->second) == found.end())
      found.push_back(at->second);
}

void page_overrides::see_listed(std::string_view path, const std::string& name) {
  if (rows_.empty()) return;
  std::vector<std::size_t> found;
  rows_named(path, found);
  rows_named(name, found);
  // One row by its path and one by its name, for the same page.
  std::sort(found.begin(), found.end());
  for (std::size_t a = 0; a < found.size(); ++a) {
    rows_[found[a]].listed = true;
    for (std::size_t b = 0; b < a && clash_.empty(); ++b)
      if (rows_[found[a]].page == rows_[found[b]].page)
        clash_ = place(rows_[found[a]]) + ": the same page of " + quote(std::string(path)) +
                 " as line " + std::to_string(rows_[found[b]].line);
  }
}

std::string page_overrides::unknown_or_clashing() const {
  for (const row& r : rows_)
    if (!r.listed)
      return place(r) + ": " + quote(r.input) +
             " is none of the run's input files (give its path as --list-inputs prints it, "
             "or its name as its outputs are named, without extension)";
  return clash_;
}

std::string page_overrides::pages_beyond(const std::vector<page_ref>& pages) const {
  for (const page_ref& page : pages) {
    if (page.page != 0 || page.problem) continue;  // each file once, by its first page
    std::vector<std::size_t> found;
    rows_named(page.path, found);
    rows_named(file_name_of(page), found);
    // A whole-file row has page 0 and is not beyond any count; a row for page 5 of a 3-page file
    // is.
    for (const std::size_t r : found)
      if (rows_[r].page > page.page_count)
        return place(rows_[r]) + ": " + quote(page.path) + " has " +
               std::to_string(page.page_count) + (page.page_count == 1 ? " page" : " pages") +
               ", not " + std::to_string(rows_[r].page);
  }
  return {};
}

// A row for the exact page wins at once, and a whole-file row is only remembered in case none
// follows: page.page 2 looks for a row with page 3. The result points into rows_, so adding rows
// later can invalidate it.
const page_override* page_overrides::find(const page_ref& page) const {
  if (rows_.empty()) return nullptr;
  std::vector<std::size_t> found;
  rows_named(page.path, found);
  rows_named(file_name_of(page), found);
  const page_override* whole = nullptr;
  for (const std::size_t r : found) {
    if (rows_[r].page == page.page + 1) return &rows_[r].settings;
    if (rows_[r].page == 0) whole = &rows_[r].settings;
  }
  return whole;
}

// Writes tovri_batch's bash completion: the template's shell functions with
// the option lists made from option_table put in for its @PLACEHOLDERS@.
// Usage: make_completion TEMPLATE OUTPUT
#include "option_table.h"

#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Words separated by spaces, over lines of at most 79 columns (the closing
// quote makes 80) when the first starts at `column`; the lines after the
// first indented by four.
std::string wrapped(const std::vector<std::string>& words, std::size_t column) {
  std::string text;
  for (const std::string& word : words) {
    if (text.empty()) {
    } else if (column + 1 + word.size() > 79) {
      text += "\n    ";
      column = 4;
    } else {
      text += ' ';
      ++column;
    }
    text += word;
    column += word.size();
  }
  return text;
}

std::string joined(const std::vector<std::string>& words, const std::string& separator) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
  return text;
}

std::map<std::string, std::string> placeholders() {
  std::map<value_kind, std::vector<std::string>> by_kind;
  std::vector<std::string> shorts, longs;
  std::string short_flags, short_valued, word_cases;
  for (const option_name& option : option_names()) {
    const std::string name = "--" + option.name;
    by_kind[option.kind].push_back(name);
    longs.push_back(name);
    if (option.short_name) {
      shorts.push_back(std::string("-") + option.short_name);
      (option.kind == value_kind::none ? short_flags : short_valued) += option.short_name;
    }
    if (option.kind == value_kind::words)
      word_cases += "        " + name + ") mapfile -t COMPREPLY < <(compgen -W '" + option.words +
                    "' -- \"$cur\") ;;\n";
  }
  shorts.insert(shorts.end(), longs.begin(), longs.end());
  word_cases.pop_back();  // the template's line ends it
  const auto list = [&](value_kind kind, std::size_t column) {
    return wrapped(by_kind[kind], column);
  };
  return {
      {"GENERATED", "Made by make_completion from tovri_batch.in and tovri_batch's options."},
      {"FILE_OPTIONS", list(value_kind::file, 20)},
      {"DIRECTORY_OPTIONS", list(value_kind::directory, 19)},
      {"NUMBER_OPTIONS", list(value_kind::number, 22)},
      {"WORD_OPTIONS", list(value_kind::words, 20)},
      {"OPTIONS", wrapped(shorts, 22)},
      {"SHORT_FLAGS", short_flags},
      {"SHORT_VALUED", short_valued},
      {"WORD_CASES", word_cases},
      {"FILE_PATTERN", joined(by_kind[value_kind::file], " | ")},
      {"DIRECTORY_PATTERN", joined(by_kind[value_kind::directory], " | ")},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_completion TEMPLATE OUTPUT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream read;
  read << in.rdbuf();
  if (!in) {
    std::cerr << "make_completion: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string text = read.str();
  for (const auto& [name, value] : placeholders()) {
    const std::string mark = "@" + name + "@";
    bool found = false;
    for (std::size_t at; (at = text.find(mark)) != std::string::npos; found = true)
      text.replace(at, mark.size(), value);
    if (!found) {
      std::cerr << "make_completion: " << argv[1] << " has no " << mark << "\n";
      return 1;
    }
  }
  // One left is a placeholder this program does not know ("${a[@]}" is no
  // placeholder).
  std::smatch left;
  if (std::regex_search(text, left, std::regex("@[A-Z_]+@"))) {
    std::cerr << "make_completion: " << argv[1] << " has " << left[0] << ", unknown\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::cerr << "make_completion: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}

// The manual pages against the tools themselves: every option of tovri_batch's
// option table has its entry, every option a page names exists, and the pages
// are written so that man renders options as typed.
#include "cli_fixture.h"
#include "option_table.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A page's text with fonts, quotes and escapes taken out: what it shows.
std::string unescaped(std::string roff) {
  roff = std::regex_replace(roff, std::regex(R"(\\f[BIRP])"), "");
  roff = std::regex_replace(roff, std::regex(R"(\\&)"), "");
  return std::regex_replace(roff, std::regex(R"(\\-)"), "-");
}

// One line as shown: a font macro's arguments joined as man joins them,
// with spaces by .B and .I, without by the alternating ones such as .BR.
std::string shown_line(const std::string& line) {
  const std::regex font_macro(R"(^\.([BI]|[BIR][BIR]) (.*)$)");
  std::smatch macro;
  if (!std::regex_match(line, macro, font_macro)) return unescaped(line);
  std::vector<std::string> arguments;
  const std::string rest = macro[2];
  const std::regex argument(R"re("([^"]*)"|(\S+))re");
  for (std::sregex_iterator it(rest.begin(), rest.end(), argument), end; it != end; ++it)
    arguments.push_back((*it)[1].matched ? (*it)[1] : (*it)[2]);
  std::string text;
  for (const std::string& a : arguments)
    text += (text.empty() || macro[1].length() == 2 ? "" : " ") + a;
  return unescaped(text);
}

std::string shown(const std::string& roff) {
  std::istringstream lines(roff);
  std::string line, text;
  while (std::getline(lines, line)) text += shown_line(line) + "\n";
  return text;
}

struct man_page {
  std::string text;                             // the source, as installed
  std::vector<std::string> tags;                // of every .TP and .TQ entry, as shown
  std::vector<std::string> italic_tags;         // those written .I, as arguments are
  std::map<std::string, std::string> sections;  // .SH name: its source
};

man_page read_page(const fs::path& path) {
  man_page page;
  page.text = cli::read_file(path);
  std::istringstream lines(page.text);
  std::string line, section;
  bool tag_next = false;
  while (std::getline(lines, line)) {
    if (line.rfind(".SH ", 0) == 0) section = shown_line(line.substr(4));
    page.sections[section] += line + "\n";
    if (tag_next) {
      page.tags.push_back(shown_line(line));
      if (line.rfind(".I ", 0) == 0) page.italic_tags.push_back(page.tags.back());
    }
    tag_next = line == ".TP" || line == ".TQ";
  }
  return page;
}

// The long options named in a text, _ spelled -.
std::set<std::string> long_options(const std::string& text) {
  std::set<std::string> names;
  const std::regex option("--([a-z0-9][a-z0-9_-]*)");
  for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
    std::string name = (*it)[1];
    std::replace(name.begin(), name.end(), '_', '-');
    names.insert(name);
  }
  return names;
}

// Each "-x, --name" of a text, as x to name.
std::map<std::string, std::string> short_options(const std::string& text) {
  std::map<std::string, std::string> pairs;
  const std::regex pair("(^|\\s)-([A-Za-z]), --([a-z0-9-]+)");
  for (std::sregex_iterator it(text.begin(), text.end(), pair), end; it != end; ++it)
    pairs[(*it)[2]] = (*it)[3];
  return pairs;
}

std::set<std::string> long_options(const std::vector<std::string>& tags) {
  std::string all;
  for (const std::string& tag : tags) all += tag + "\n";
  return long_options(all);
}

class ManPages : public testing::Test {
 protected:
  const temporary_folder folder_{"tovri_man"};

  cli::run_result run(const char* tool, const std::vector<std::string>& args) {
    const fs::path& root = folder_.path();
    return cli::run_process(tool, args, root, root / "stdout", root / "stderr");
  }
};

// What every page has: the sections, the version and date, and option dashes
// written \- so that they show as the ASCII ones a reader types.
void check_form(const man_page& page, const std::string& tool) {
  EXPECT_EQ(
      page.text.rfind(".TH " + std::string(tool == "tovri_thres" ? "TOVRI_THRES" : "TOVRI_BATCH") +
                          " 1 2026-12-22 \"" + tool + " " TOVRI_VERSION "\" \"User Commands\"\n",
                      0),
      0u)
      << page.text.substr(0, page.text.find('\n'));
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES",
                              "EXAMPLES", "SEE ALSO"})
    EXPECT_EQ(page.sections.count(section), 1u) << section;
  EXPECT_EQ(page.text.find('@'), std::string::npos) << "an unconfigured @VARIABLE@";
  std::istringstream lines(page.text);
  std::string line;
  const std::regex bare_dash(R"((^|[\s(\["|/])-+[A-Za-z0-9.])");
  while (std::getline(lines, line)) {
    if (line.rfind(".\\\"", 0) == 0) continue;  // a comment
    EXPECT_FALSE(std::regex_search(line, bare_dash)) << "write \\- for an option's dash: " << line;
  }
}

}  // namespace

TEST_F(ManPages, TovriBatchHasAnEntryForEveryOptionOfItsTableAndNoOther) {
  const man_page page = read_page(MAN_DIR "/tovri_batch.1");
  ASSERT_FALSE(page.text.empty()) << MAN_DIR "/tovri_batch.1";
  check_form(page, "tovri_batch");
  const cli::run_result help = run(TOVRI_BATCH_PATH, {"--help"});
  ASSERT_EQ(help.status, 0);

  // The option table, with the stage parameters and their lists joined in.
  std::set<std::string> in_table;
  std::map<std::string, std::string> short_in_table;
  for (const option_name& option : option_names()) {
    in_table.insert(option.name);
    if (option.short_name) short_in_table[std::string(1, option.short_name)] = option.name;
  }
  ASSERT_GT(in_table.size(), 30u);
  EXPECT_EQ(long_options(page.tags), in_table);
  EXPECT_EQ(short_options(shown(page.sections.at("OPTIONS"))), short_in_table);
  EXPECT_EQ(short_in_table.size(), 5u);
  // Named anywhere in the page, an option is one of the tool's, or sbatch's;
  // the help's prose names none that is gone either.
  for (const std::string& name : long_options(shown(page.text)))
    if (name != "array") {
      EXPECT_EQ(in_table.count(name), 1u) << "--" << name;
    }
  for (const std::string& name : long_options(help.out))
    EXPECT_EQ(in_table.count(name), 1u) << "--" << name << " in --help";

  // The exit statuses are those the help lists.
  std::set<std::string> statuses, listed;
  const std::regex status_tag("^(\\d+(\\+N)?)$");
  for (const std::string& tag : page.tags)
    if (std::regex_match(tag, status_tag)) statuses.insert(tag);
  const std::string exits = help.out.substr(help.out.find("Exit status:"));
  const std::regex status_item("(?:: |; )(\\d+(?:\\+N)?) ");
  for (std::sregex_iterator it(exits.begin(), exits.end(), status_item), end; it != end; ++it)
    listed.insert((*it)[1]);
  EXPECT_EQ(statuses, (std::set<std::string>{"0", "1", "2", "75", "128+N"}));
  EXPECT_EQ(statuses, listed) << exits;

  // --shard auto reads these, and the page says so.
  for (const char* variable :
       {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN", "SLURM_ARRAY_TASK_COUNT",
        "SLURM_ARRAY_TASK_STEP", "JOB_COMPLETION_INDEX"})
    EXPECT_NE(std::find(page.tags.begin(), page.tags.end(), variable), page.tags.end()) << variable;
}

TEST_F(ManPages, TovriThresHasItsArgumentsInOrderAndOptionsItAnswers) {
  const man_page page = read_page(MAN_DIR "/tovri_thres.1");
  ASSERT_FALSE(page.text.empty()) << MAN_DIR "/tovri_thres.1";
  check_form(page, "tovri_thres");
  const cli::run_result usage = run(TOVRI_THRES_PATH, {"--help"});
  ASSERT_EQ(usage.status, 0);

  std::vector<std::string> in_usage;
  const std::regex argument("<([a-z0-9_]+)");
  for (std::sregex_iterator it(usage.out.begin(), usage.out.end(), argument), end; it != end; ++it)
    in_usage.push_back((*it)[1]);
  ASSERT_EQ(in_usage.size(), 8u) << usage.out;
  // The synopsis and the entries, each in the usage line's order.
  EXPECT_EQ(page.italic_tags, in_usage);
  std::string synopsis;
  for (const std::string& name : in_usage) synopsis += (synopsis.empty() ? "" : " ") + name;
  EXPECT_NE(page.sections.at("SYNOPSIS").find(".I " + synopsis + "\n"), std::string::npos)
      << page.sections.at("SYNOPSIS");

  // Every option the page names is answered alone, with status 0.
  std::set<std::string> options;
  const std::regex option("(^|[\\s,|])(--?[a-z]+)");
  const std::string shown_options = shown(page.sections.at("OPTIONS"));
  for (std::sregex_iterator it(shown_options.begin(), shown_options.end(), option), end; it != end;
       ++it)
    options.insert((*it)[2]);
  EXPECT_EQ(options, (std::set<std::string>{"--help", "-h", "--version"}));
  for (const std::string& name : options)
    EXPECT_EQ(run(TOVRI_THRES_PATH, {name}).status, 0) << name;
}

// The review's HTML: index.html (the run's summary, the table per folder, the
// spot-check sample and the first page of the contact sheet) and
// page-N.html for the sheet's further pages. Plain inline CSS and
// JavaScript, nothing fetched: it opens from file:// on a machine without a
// network.
#include "review.h"

#include "atomic_file.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace {

using text = std::string;

// The format must take exactly one double. snprintf cuts the text at 47 characters, so a huge
// value under "%.1f" loses its tail rather than overrunning the buffer.
std::string number(const char* format, double value) {
  char out[48];
  std::snprintf(out, sizeof out, format, value);
  return out;
}

// A value in a link's fragment, as decodeURIComponent reads it back: the
// printable text's bytes, all but the unreserved ones as %XX.
std::string link_value(const std::string& value) {
  std::string out;
  for (const char c : printable(value)) {
    // isalnum is undefined for negative values, which a plain char holds for bytes above 0x7F, so
    // the byte is widened as unsigned.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || std::strchr("-_.~", c)) {
      out += c;
    } else {
      // Three characters and the terminator: '/' becomes "%2F", so "scans/vol2" comes out as
      // "scans%2Fvol2".
      char code[4];
      std::snprintf(code, sizeof code, "%%%02X", byte);
      out += code;
    }
  }
  return out;
}

// Pages count from 0 here and from 1 in names and headings: page 0 is index.html, page 1 is
// page-2.html, and there is no page-1.html. The navigation links, the writing loop and the removal
// of old pages all take their names from here, so they have to agree.
std::string sheet_file(std::size_t page) {
  return page == 0 ? "index.html" : "page-" + std::to_string(page + 1) + ".html";
}

// The selectors match class names written by card(), filters() and folder_table(), so a class
// renamed there must be renamed here too. ".status-failed" is met by card() joining "status-" and
// the entry's status.
const char* style =
    "body{font:14px sans-serif;margin:1em;background:#f4f4f4;color:#222}"
    "h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.5em}"
    ".cards{display:flex;flex-wrap:wrap;gap:8px}"
    ".card{background:#fff;border:1px solid #ccc;padding:6px;width:504px;font-size:12px}"
    ".card.flagged{border-color:#c60}.card img{display:inline-block;vertical-align:top;"
    "margin:0 4px 4px 0;border:1px solid #ddd}"
    ".label{font-weight:bold;word-break:break-all}.flag{background:#c60;color:#fff;"
    "padding:0 4px;margin-right:3px;border-radius:3px}.status-failed{color:#b00}"
    ".note{color:#555;word-break:break-word}.none{color:#888;padding:2em 0}"
    ".override{width:100%;font:11px monospace;box-sizing:border-box}"
    "table{border-collapse:collapse;background:#fff}td,th{border:1px solid #ccc;"
    "padding:2px 6px;text-align:right}td:first-child,th:first-child{text-align:left}"
    "nav a{margin-right:6px}.filters{margin:1em 0}";

// Shows the cards whose flags and folder match the two selections: "" any,
// "*" any flag, "-" none. A link may choose them: page-2.html#flag=warning,
// index.html#folder=scans%2Fvol2 (the folder table's links).
const char* script =
    "function applyFilters(){var f=document.getElementById('flag-filter').value,"
    "d=document.getElementById('folder-filter').value;"
    "document.querySelectorAll('.card').forEach(function(c){"
    "var fl=(c.getAttribute('data-flags')||'').split(' ').filter(Boolean);"
    "var flagOk=f===''||(f==='*'?fl.length>0:f==='-'?fl.length===0:fl.indexOf(f)>=0);"
    "var folderOk=d===''||c.getAttribute('data-folder')===d;"
    "c.style.display=flagOk&&folderOk?'':'none';});}"
    "function filtersFromLink(){location.hash.slice(1).split('&').forEach(function(p){"
    "var kv=p.split('='),s=document.getElementById(kv[0]+'-filter');"
    "if(s&&kv.length===2)try{s.value=decodeURIComponent(kv[1]);}catch(e){}});applyFilters();}"
    "window.addEventListener('DOMContentLoaded',filtersFromLink);"
    "window.addEventListener('hashchange',filtersFromLink);";

// Builds one entry's card. The data-flags and data-folder attributes are what applyFilters() in
// the script compares with the selections, so they carry the same texts that options_of() offers
// as values.
std::string card(const review_entry& e) {
  std::string flags;
  // Joined by single spaces because the script splits the attribute at spaces; a flag's name that
  // held a space would be taken for two flags.
  for (const std::string& f : e.flags) flags += (flags.empty() ? "" : " ") + f;
  // The conditional gives a plain character pointer, which cannot be added to a literal; wrapping
  // it in a string makes the concatenation possible.
  std::string out = "<div class=\"card" + text(e.flags.empty() ? "" : " flagged") +
                    "\" data-flags=\"" + html_escape(flags) + "\" data-folder=\"" +
                    html_escape(e.folder) + "\">";
  // The thumbnail decides for both images: when it is set the crop is shown beside it, otherwise
  // the entry's no_thumbnail text takes their place.
  if (!e.thumbnail.empty())
    out += "<img class=\"thumb\" loading=\"lazy\" alt=\"page and result\" src=\"" +
           html_escape(e.thumbnail) + "\"><img class=\"crop\" loading=\"lazy\" alt=\"densest "
           "region, page and result\" src=\"" + html_escape(e.crop) + "\">";
  else
    out += "<div class=\"none\">" + html_escape(e.no_thumbnail) + "</div>";
  // A space would split the class attribute into two classes, so "not started" becomes
  // "status-not-started"; the visible text keeps the space.
  out += "<div class=\"label\">" + html_escape(e.label) + "</div><div class=\"status-" +
         html_escape(e.status == "not started" ? "not-started" : e.status) + "\">" +
         html_escape(e.status) + ", " + number("%.2f s", e.seconds);
  // Three significant digits: 0.12345 is shown as 0.123.
  for (const auto& [name, value] : e.measures)
    out += ", " + html_escape(name) + " " + number("%.3g", value);
  out += "</div><div class=\"flags\">";
  for (const std::string& f : e.flags) out += "<span class=\"flag\">" + html_escape(f) + "</span>";
  out += "</div>";
  if (!e.note.empty()) out += "<div class=\"note\">" + html_escape(e.note) + "</div>";
  // A text field rather than plain text, so that focusing it selects the whole row for copying.
  // Edits stay in the browser; nothing here stores them.
  return out + "<input class=\"override\" title=\"a row for --overrides: edit the options\" "
               "value=\"" + html_escape(e.override_row) + "\" onfocus=\"this.select()\"></div>";
}

// Cards for the positions from (included) to to (excluded) of `which`, whose elements are indices
// into entries. Nothing is checked here: the caller keeps to within which.size().
std::string cards(const std::vector<review_entry>& entries, const std::vector<std::size_t>& which,
                  std::size_t from, std::size_t to) {
  std::string out = "<div class=\"cards\">";
  for (std::size_t i = from; i < to; ++i) out += card(entries[which[i]]);
  return out + "</div>";
}

// The set makes the choices sorted and free of duplicates.
std::string options_of(const std::set<std::string>& values) {
  std::string out;
  for (const std::string& v : values)
    out += "<option value=\"" + html_escape(v) + "\">" + html_escape(v) + "</option>";
  return out;
}

// The script finds the selections by these ids, and filtersFromLink() forms them as the link's key
// plus "-filter", so "#folder=..." sets folder-filter. The values "", "*" and "-" are the ones
// applyFilters() treats apart from flag names.
std::string filters(const std::set<std::string>& flags, const std::set<std::string>& folders) {
  return "<div class=\"filters\">Flag: <select id=\"flag-filter\" onchange=\"applyFilters()\">"
         "<option value=\"\">all pages</option><option value=\"*\">any flag</option>"
         "<option value=\"-\">no flag</option>" + options_of(flags) +
         "</select> Folder: <select id=\"folder-filter\" onchange=\"applyFilters()\">"
         "<option value=\"\">all folders</option>" + options_of(folders) + "</select></div>";
}

// Links to the first and last pages of the sheet and to those near this one:
// 500 pages of a 100,000-page run need not each list all 500.
std::string navigation(std::size_t pages, std::size_t current) {
  std::string out = "<nav>Contact sheet: ";
  for (std::size_t p = 0; p < pages; ++p) {
    // Written as sums because the numbers are unsigned: current - 5 would wrap round to a huge
    // value on the first five pages.
    const bool near = p + 5 >= current && p <= current + 5;
    if (!near && p != 0 && p + 1 != pages) {
      // Only the skipped page exactly six away writes the dots, so each gap gets one mark however
      // long it is. With 500 pages and current 250 the line reads 1, dots, 246 to 256, dots, 500.
      if (p + 6 == current || p == current + 6) out += "&hellip; ";
      continue;
    }
    out += p == current ? "<b>" + std::to_string(p + 1) + "</b> "
                        : "<a href=\"" + sheet_file(p) + "\">" + std::to_string(p + 1) + "</a>";
  }
  return out + "</nav>";
}

// A folder's row of the table: its pages, flags, mean measures and time.
struct folder_totals {
  std::size_t pages = 0, flagged = 0, failed = 0;
  std::map<std::string, std::size_t> flags;
  // For each measure the sum of its values and how many entries had it, so that the mean is taken
  // over those entries and not over the folder's pages.
  std::map<std::string, std::pair<double, std::size_t>> measures;
  double seconds = 0;
};

// Two passes: the first adds up the totals per folder and collects every measure's name, the
// second writes the rows. The columns can only be known once all entries have been seen.
std::string folder_table(const std::vector<review_entry>& entries) {
  std::map<std::string, folder_totals> folders;
  std::set<std::string> measure_names;
  for (const review_entry& e : entries) {
    // The first entry of a folder creates its totals, all zero; the map also puts the rows in the
    // order of the folders' names.
    folder_totals& t = folders[e.folder];
    ++t.pages;
    // The comparison adds 1 or 0, so an entry with several flags counts once as flagged, while
    // each of its flags is counted below.
    t.flagged += !e.flags.empty();
    t.failed += e.status == "failed";
    for (const std::string& f : e.flags) ++t.flags[f];
    for (const auto& [name, value] : e.measures) {
      measure_names.insert(name);
      t.measures[name].first += value;
      ++t.measures[name].second;
    }
    t.seconds += e.seconds;
  }
  std::string out = "<table class=\"folders\"><tr><th>folder</th><th>pages</th><th>failed</th>"
                    "<th>flagged</th><th>flags</th>";
  for (const std::string& m : measure_names) out += "<th>mean " + html_escape(m) + "</th>";
  out += "<th>time (s)</th></tr>";
  for (const auto& [name, t] : folders) {
    std::string flags;
    // Escaped here, name by name, so the finished text goes into the cell without being escaped
    // again.
    for (const auto& [f, n] : t.flags) flags += html_escape(f) + " " + std::to_string(n) + " ";
    // The link has only a fragment, so it stays on the index and fires hashchange, on which the
    // script sets the folder filter.
    out += "<tr><td><a href=\"#folder=" + link_value(name) + "\">" + html_escape(name) +
           "</a></td><td>" + std::to_string(t.pages) + "</td><td>" +
           std::to_string(t.failed) + "</td><td>" + std::to_string(t.flagged) + "</td><td>" +
           flags + "</td>";
    for (const std::string& m : measure_names) {
      const auto found = t.measures.find(m);
      // A folder without this measure gets an empty cell, which keeps later columns under their
      // headings. A measure that is found was counted at least once, so the division is never by
      // zero.
      out += "<td>" + (found == t.measures.end() ? std::string()
                                                 : number("%.4g", found->second.first /
                                                                      found->second.second)) +
             "</td>";
    }
    out += "<td>" + number("%.1f", t.seconds) + "</td></tr>";
  }
  return out + "</table>";
}

// One sentence of totals, such as "3 pages, 1 failed, 2 not started; 0 flagged." The status counts
// add up to the pages; the flag counts may exceed the flagged pages, as a page can carry several
// flags.
std::string summary(const std::vector<review_entry>& entries) {
  std::map<std::string, std::size_t> status, flags;
  std::size_t flagged = 0;
  for (const review_entry& e : entries) {
    ++status[e.status];
    flagged += !e.flags.empty();
    for (const std::string& f : e.flags) ++flags[f];
  }
  std::string out = "<p class=\"summary\">" + std::to_string(entries.size()) + " pages";
  for (const auto& [s, n] : status) out += ", " + std::to_string(n) + " " + html_escape(s);
  out += "; " + std::to_string(flagged) + " flagged";
  for (const auto& [f, n] : flags) out += ", " + std::to_string(n) + " " + html_escape(f);
  return out + ".</p>";
}

// Wraps the body in a full document with the style and script inline. The title is escaped here,
// but the body goes in as it is, so callers must have escaped every text within it.
failure write_html(const std::string& path, const std::string& title, const std::string& body) {
  atomic_file file(path);
  const std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                           "<title>" + html_escape(title) + "</title><style>" + style +
                           "</style><script>" + script + "</script></head><body>\n" + body +
                           "\n</body></html>\n";
  // Each step runs only if the one before it succeeded; otherwise the file's own reason and error
  // number make up the failure.
  if (file.ok() && file.write(html) && file.commit(true)) return {};
  return failure::from_errno("cannot write the review page " + quote(path) + ": " + file.reason(),
                             file.error());
}

// What a sheet's filters offer: the flags of the run, the folders of the
// cards shown.
std::set<std::string> flags_of(const std::vector<review_entry>& entries) {
  std::set<std::string> flags;
  for (const review_entry& e : entries) flags.insert(e.flags.begin(), e.flags.end());
  return flags;
}

std::string index_head(const std::vector<review_entry>& entries) {
  return "<h1>tovri_batch review</h1>" + summary(entries) + "<h2>Folders</h2>" +
         folder_table(entries);
}

// These cards have the same class as the sheet's, so the index's two filters hide and show them as
// well. An entry drawn here may also appear in the sheet above.
std::string sample_section(const std::vector<review_entry>& entries) {
  const std::vector<std::size_t> sample = review_sample(entries, 50);
  return "<h2 id=\"sample\">Spot checks</h2><p>" + std::to_string(sample.size()) +
         " pages drawn at random (seed " + std::to_string(review_sample_seed) +
         "), in the run's order.</p><div class=\"sample\">" +
         cards(entries, sample, 0, sample.size()) + "</div>";
}

}  // namespace

failure write_review(const std::string& folder, const std::vector<review_entry>& entries) {
  const std::vector<std::size_t> order = review_order(entries);
  const std::set<std::string> flags = flags_of(entries);
  const std::size_t per = review_cards_per_page;
  // Rounded up, and at least 1 so that a run without entries still gets its index. At 200 cards a
  // page, 401 entries give (401 + 199) / 200 = 3 pages.
  const std::size_t pages = std::max<std::size_t>(1, (entries.size() + per - 1) / per);
  for (std::size_t p = 0; p < pages; ++p) {
    const std::size_t from = p * per, to = std::min(entries.size(), from + per);
    // The index offers every folder, as its table links to each; a further
    // page those of its own cards.
    std::set<std::string> folders;
    // On the index i runs over the entries themselves, where order does not matter; on a further
    // page it runs over positions of the sheet, which order turns into entries.
    for (std::size_t i = p == 0 ? 0 : from; i < (p == 0 ? entries.size() : to); ++i)
      folders.insert(entries[p == 0 ? i : order[i]].folder);
    std::string body = p == 0 ? index_head(entries) : "<h1>tovri_batch review</h1>";
    body += "<h2>Contact sheet, page " + std::to_string(p + 1) + " of " + std::to_string(pages) +
            "</h2><p>Flagged pages first, then by how far their measures lie from their "
            "folder's.</p>" + navigation(pages, p) + filters(flags, folders) + "<div class=\"sheet\">" +
            cards(entries, order, from, to) + "</div>";
    if (p == 0) body += sample_section(entries);
    // The first failure ends the writing: later pages are not written, and old further pages are
    // left in place.
    if (failure failed = write_html((fs::path(folder) / sheet_file(p)).string(),
                                    "tovri_batch review, page " + std::to_string(p + 1), body))
      return failed;
  }
  // An earlier, longer run's further pages would link to cards of its own.
  for (std::size_t p = pages;; ++p) {
    std::error_code error;
    // Goes up from the first unused number, so after a run of 3 pages it begins with page-4.html,
    // and stops at the first name that is not there or cannot be removed. As pages is at least 1,
    // index.html is never reached.
    if (!fs::remove(fs::path(folder) / sheet_file(p), error)) break;
  }
  return {};
}

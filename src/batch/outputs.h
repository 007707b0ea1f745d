// A page's outputs: their names (single page, multi-page file,
// intermediates, PNG), the checks that keep two pages, the report and the
// inputs from sharing a name, and writing a page's files.
#pragma once

#include "filter_sizes.h"

#include "failure.h"
#include "g4_tiff.h"
#include "inputs.h"
#include "options.h"
#include "pages.h"
#include "provenance.h"

#include <FreeImage.h>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// True when the page goes into one output with the other pages of its file.
bool in_multipage_output(const batch_options& options, const page_ref& page);
// That output's name under the output folder, without ".tif": the file's
// relative name, without "-p<N>".
std::string multipage_name(const page_ref& page);

// The names a page writes under the output folder, in the --format: the
// result, then with --keep-intermediate the rough mask and the background
// surface. A page of a multi-page output names that file.
std::vector<std::string> output_names(const batch_options& options, const page_ref& page);

// Whether `rest` is the start of what a page's output names put after its
// file's name: "-p<N>" (a page of a multi-page TIFF), ".rough" or
// ".background" (its intermediates), or "-p<N>" and then one of those.
bool starts_an_output_ending(std::string_view rest);

// The files a page is to write, as planned before any work.
struct page_plan {
  std::vector<std::string> targets;  // in the order of output_names, under the output folder
  failure refused;                   // its names clash, or one would replace an input
};

// Every name a page will write, checked before any work: against every other
// page's names and the report's, and against the inputs of the run. The
// pages of other shards' files that may share names (`rivals`) take part in
// the list's order, as on one machine, so every shard fails the page that
// the one-machine run fails; only this shard's pages get plans.
std::vector<page_plan> plan_outputs(const batch_options& options,
                                    const std::vector<page_ref>& pages,
                                    const std::vector<page_ref>& rivals,
                                    const std::set<file_id>& inputs);

// Whether a file or a link of that name is there.
bool exists(const std::string& path);
// The failure of a page, or the report, whose file is there.
std::string already_exists(const std::string& target);
// The input that a file of this name would replace, if any: the name itself,
// or what a link there points to.
bool replaces_an_input(const std::string& path, const std::set<file_id>& inputs);
std::string is_an_input(const std::string& path);

// Whether a page failed because its output is there already.
bool failed_as_existing(const failure& failed);

// How many images the folder and its subfolders hold that tovri_batch did
// not write, as the tool's name in each file says (written_by). The first
// 64 images found decide: when all are tovri_batch's, the folder is taken as
// an earlier run's (0), so that a resumed run of a million pages reads no
// more than these; otherwise every image is counted.
std::size_t images_not_written_here(const std::string& folder);

// Makes the folder a page's outputs go into, and checks once more, just
// before they are written, that none would replace an input: a file may
// have been put there meanwhile.
failure prepare_outputs(const std::vector<std::string>& targets, const std::set<file_id>& inputs);

// What each of a page's outputs says of what made it: "tovri_batch <version>",
// and that followed by ": " and the seven stage parameters the page used, in
// the table's order, as name=value with the log's numbers ("region_size=31
// sensitivity=0.6 ..."), the speck filter in the page's pixels
// (" despeckle=32,6": area and distance, or " despeckle=off"), then
// " polarity=light-ink" for a page inverted before the stages. Nothing of
// the run, so a rerun writes the same bytes. A page of an --overrides row
// says which: " override=overrides.csv:7" follows.
provenance output_provenance(const parameters& used, const page_specks& specks,
                             bool inverted = false, const std::string& override_at = {});

// Writes a page's files, each with `texts`: `images[i]` as `targets[i]` where `wanted[i]` (on
// resume, the others are there), the result (the first) put in place last,
// so that a page stopped between its files never shows a result without its
// intermediates. Every file is tried; the first failure is the page's.
// Without --overwrite nothing is put over an existing name, not even one a
// concurrent run made after the plan's check: on resume such a file is that
// run's whole copy, and `taken` is set.
struct written_page {
  failure failed;
  bool taken = false;
};
written_page write_page(const batch_options& options, const std::vector<std::string>& targets,
                        const std::vector<bool>& wanted, FIBITMAP* const images[],
                        const std::set<file_id>& inputs, const provenance& texts);

// tovri_thres: binarizes one 8-bit greyscale page into three TIFF files in the
// current directory.
#include "atomic_file.h"
#include "binarize.h"
#include "decoder_process.h"
#include "interrupts.h"
#include "load.h"
#include "machine.h"
#include "messages.h"
#include "parameters.h"
#include "provenance.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string usage_line() {
  std::string line = "Usage : tovri_thres <input_file>";
  for (const parameter_info& info : parameter_table)
    line += std::string(" <") + info.name + (info.integer ? " (int)>" : " (double)>");
  return line + "\n";
}

// The traditional lines for a page that did not load: FreeImage's diagnostics
// as they were raised, then the not-found line; besides, one line on standard
// error for what standard output does not say.
void report_load_failure(const char* path, const loaded_page& loaded) {
  std::fputs(loaded.messages.framed().c_str(), stdout);
  switch (loaded.problem) {
    case load_problem::unknown_format: report_error(quote(path) + ": " + loaded.detail); break;
    case load_problem::too_large:
    case load_problem::never_fits:
      report_error("not enough memory to binarize " + quote(path) + " (" + loaded.detail + ")");
      break;
    case load_problem::unreadable:
      std::printf("%s%s%s\n", "File \"", printable(path).c_str(), "\" not found.");
      // A missing file is what the line says; any other cause is named.
      if (!loaded.missing && !loaded.system_reason.empty())
        report_error(quote(path) + ": " + loaded.system_reason);
      else if (!loaded.messages.tiff_error.empty())
        report_error(quote(path) + ": " + loaded.messages.tiff_error);
      break;
    case load_problem::damaged:
      report_error(quote(path) + ": damaged file: " + loaded.detail);
      break;
    case load_problem::decoder_failed: report_error(quote(path) + ": " + loaded.detail); break;
    case load_problem::unsupported:  // reported after the parameters are checked
    case load_problem::none: break;
  }
}

std::string page_size(FIBITMAP* image) {
  return std::to_string(FreeImage_GetWidth(image)) + " x " +
         std::to_string(FreeImage_GetHeight(image));
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = serve_as_decoder_if_asked(argc, argv); status >= 0) return status;
  fit_allocator_to_address_limit();
  // Past a file-size limit a write then fails with EFBIG, reported as a failed
  // save, instead of the signal killing the run and leaving its temporaries.
  std::signal(SIGXFSZ, SIG_IGN);
  // Stopped by SIGINT, SIGTERM or SIGHUP, it leaves no temporary file behind.
  install_interrupt_handlers(on_interrupt::clean_up_and_exit);
  install_message_handlers(uncaptured_messages::framed_on_stdout);
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(usage_line().c_str(), stdout);
    return exit_success;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs(("tovri_thres " TOVRI_VERSION "\n" + library_versions() + "\n").c_str(), stdout);
    return exit_success;
  }
  if (argc != 1 + 1 + static_cast<int>(parameter_table.size())) {
    std::fputs(usage_line().c_str(), stdout);
    return exit_usage;
  }

  // The page is loaded first, then the numbers are read and checked.
  const char* const path = argv[1];
  loaded_page loaded = load_page_isolated(path, -1, 0);
  report_load_failure(path, loaded);
  parameters values;
  bool valid = true;
  for (std::size_t i = 0; i < parameter_table.size(); ++i) {
    const std::string problem = read_parameter(parameter_table[i], argv[2 + i], values);
    if (!problem.empty()) report_error(problem);
    valid = valid && problem.empty();
  }
  if (!valid) return exit_usage;
  if (loaded.problem == load_problem::unsupported) {
    std::printf("%s\n", "Unsupported color mode.");
    report_error(quote(path) + ": " + loaded.detail + "; an 8-bit greyscale bitmap is needed");
    return exit_failure;
  }
  if (!loaded.image) return exit_failure;

  FIBITMAP* const source = loaded.image.get();
  stage_results stages;
  if (!binarize_page(source, values, usable_cores(), stages)) {
    report_error("not enough memory to binarize " + quote(path) + " (" + page_size(source) +
                 " pixels)");
    return exit_failure;
  }

  const FREE_IMAGE_FORMAT tiff = FreeImage_GetFIFFromFilename("filtered.tif");
  if (tiff == FIF_UNKNOWN) {
    report_error("this FreeImage cannot write TIFF files; nothing written");
    return exit_failure;
  }
  // Encoded at once, put in place in this order; what each save said is
  // printed whole, in the same order.
  const std::vector<save_request> requests = {{stages.rough_mask.get(), "niblack_treshold.tif"},
                                              {stages.background.get(), "tovri_background.tif"},
                                              {stages.result.get(), "filtered.tif"}};
  const std::vector<saved_file> saved = save_images(requests, tiff, 0);
  bool all_saved = true;
  for (std::size_t i = 0; i < saved.size(); ++i) {
    std::fputs(saved[i].messages.framed().c_str(), stdout);
    if (saved[i].reason.empty()) continue;
    report_error("cannot write " + quote(requests[i].name) + ": " + saved[i].reason);
    all_saved = false;
  }
  return all_saved ? exit_success : exit_failure;
}

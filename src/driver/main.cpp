// tovri_thres: binarizes one 8-bit greyscale page into three TIFF files in the
// current directory.
#include "arguments.h"
#include "image_input.h"
#include "messages.h"
#include "output.h"
#include "pipeline.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string describe(FIBITMAP* image) {
  static const char* const types[] = {"unknown", "bitmap", "16-bit integer", "16-bit signed",
                                      "32-bit integer", "32-bit signed", "float", "double",
                                      "complex", "16-bit RGB", "16-bit RGBA", "float RGB",
                                      "float RGBA"};
  const unsigned type = FreeImage_GetImageType(image);
  const std::string name = type < sizeof types / sizeof *types ? types[type] : "unknown";
  return name + " image of " + std::to_string(FreeImage_GetBPP(image)) + " bits per pixel";
}

std::string page_size(FIBITMAP* image) {
  return std::to_string(FreeImage_GetWidth(image)) + " x " +
         std::to_string(FreeImage_GetHeight(image));
}

}  // namespace

int main(int argc, char** argv) {
  install_message_handlers();
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(usage_line, stdout);
    return exit_success;
  }
  if (argc != 9) {
    std::fputs(usage_line, stdout);
    return exit_usage;
  }

  image_ptr source(load_image(argv[1], 0));
  const parameters values = read_parameters(argv);
  const std::vector<std::string> problems = check_parameters(values, argv);
  if (!problems.empty()) {
    for (const std::string& problem : problems) report_error(problem);
    return exit_usage;
  }
  if (!source) return exit_failure;
  if (!is_supported_image(source.get())) {
    std::printf("%s\n", "Unsupported color mode.");
    report_error(quote(argv[1]) + ": " + describe(source.get()) +
                 "; an 8-bit greyscale bitmap is needed");
    return exit_failure;
  }

  stage_results stages;
  if (!binarize_page(source.get(), values, stages)) {
    report_error("not enough memory to binarize " + quote(argv[1]) + " (" +
                 page_size(source.get()) + " pixels)");
    return exit_failure;
  }

  const FREE_IMAGE_FORMAT tiff = FreeImage_GetFIFFromFilename("filtered.tif");
  if (tiff == FIF_UNKNOWN) {
    report_error("this FreeImage cannot write TIFF files; nothing written");
    return exit_failure;
  }
  const bool saved = save_images({{stages.rough_mask.get(), "niblack_treshold.tif"},
                                  {stages.background.get(), "tovri_background.tif"},
                                  {stages.result.get(), "filtered.tif"}},
                                 tiff);

  stages.result.reset();
  stages.rough_mask.reset();
  stages.background.reset();
  source.reset();
  return saved ? exit_success : exit_failure;
}

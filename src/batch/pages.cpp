#include "pages.h"

#include "messages.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

namespace {

const char* const changed_while_read =
    "changed while being read: its pages would not all come from one version of it";

std::optional<file_version> version_now(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return version_of(info);
}

// A given file's format, identified now (a searched one was when it was
// found); nothing, with the page's problem set, when it has none, and
// FIF_UNKNOWN for a stream, read once, whole, as one page when it is loaded.
std::optional<FREE_IMAGE_FORMAT> given_format(const input_file& file, page_ref& page) {
  if (file.searched) return file.format;
  std::string reason;
  bool missing = false;
  const file_kind kind = classify_file(file.path.c_str(), reason, missing);
  if (kind == file_kind::stream) return FIF_UNKNOWN;
  if (kind == file_kind::special || missing) {
    page.problem = failure::data(reason);
    return std::nullopt;
  }
  const FREE_IMAGE_FORMAT format = identify_format(file.path.c_str());
  if (format == FIF_UNKNOWN) {
    page.problem =
        failure::data(!reason.empty() ? reason : "not an image format that FreeImage can read");
    return std::nullopt;
  }
  return format;
}

// A multi-page TIFF's pages, each read later from the version counted; the
// pages past a break in its chain (`damage`) are one more entry that says so.
void add_each_page(page_ref page, int count, const std::string& damage,
                   std::vector<page_ref>& pages) {
  page.page_count = std::max(count, 1);
  const std::string base = page.relative;
  for (int i = 0; i < count; ++i) {
    page.page = i;
    page.relative = base + "-p" + std::to_string(i + 1);
    pages.push_back(page);
  }
  if (!damage.empty()) {
    page.page = count;
    page.relative = base + "-p" + std::to_string(count + 1);
    page.problem = failure::data("damaged file: the pages after page " + std::to_string(count) +
                                 " cannot be read: " + damage);
    pages.push_back(std::move(page));
  }
}

// A file's pages, or one failed entry.
void add_pages(const input_file& file, const search_options& options, page_ref page,
               std::vector<page_ref>& pages) {
  const std::optional<FREE_IMAGE_FORMAT> format = given_format(file, page);
  if (format && *format != FIF_UNKNOWN && options.formats && !options.formats->count(*format))
    page.problem = failure::data(std::string("format ") + FreeImage_GetFormatFromFIF(*format) +
                                 " is not enabled (--formats)");
  if (!format || *format == FIF_UNKNOWN || page.problem) {
    pages.push_back(std::move(page));
    return;
  }
  const std::optional<file_version> before = version_now(file.path);
  const tiff_page_count counted = *format == FIF_TIFF
                                      ? tiff_directories_isolated(file.path.c_str(),
                                                                  options.decode_timeout)
                                      : tiff_page_count{1, {}};
  const int count = counted.count;
  const std::string& damage = counted.damage.reason;
  // Not counted for want of the machine's resources: nothing is known of its
  // pages, and nothing is wrong with it.
  if (counted.damage.is_resource()) {
    page.problem = counted.damage;
  } else if (count > 1 || !damage.empty()) {
    // Its pages are read one by one, each checked against the version counted.
    const std::optional<file_version> after = version_now(file.path);
    if (before && after && *before == *after) {
      page.version = *before;
      add_each_page(std::move(page), count, damage, pages);
      return;
    }
    page.problem = failure::data(changed_while_read);
  }
  // A TIFF whose pages cannot be counted is loaded as one page, and the
  // load says what is wrong with it.
  pages.push_back(std::move(page));
}

}  // namespace

std::string relative_name(std::string_view path, bool searched, std::uint32_t name_from,
                          const std::string& cwd, const std::string& root) {
  if (!root.empty()) {
    const std::string name = name_under(lexical_absolute(std::string(path), cwd), root);
    if (!name.empty()) return fs::path(name).replace_extension().string();
  }
  if (searched && name_from < path.size())
    return fs::path(path.substr(name_from)).replace_extension().string();
  return fs::path(path).stem().string();
}

std::string page_ref::label() const {
  return page_count > 1 ? quote(path) + " page " + std::to_string(page + 1) : quote(path);
}

std::vector<page_ref> pages_of(const std::vector<input_file>& files,
                               const search_options& options) {
  const std::string cwd = options.input_root.empty() ? std::string() : current_folder();
  const std::string root =
      options.input_root.empty() ? std::string() : lexical_absolute(options.input_root, cwd);
  std::vector<page_ref> pages;
  for (const input_file& file : files) {
    page_ref page;
    page.path = file.path;
    page.relative = relative_name(file.path, file.searched, file.name_from, cwd, root);
    page.id = file.id;
    if (!file.problem.empty()) {
      page.problem = failure::data(file.problem);
      pages.push_back(std::move(page));
    } else {
      add_pages(file, options, std::move(page), pages);
    }
  }
  return pages;
}

page_size size_of(FIBITMAP* image) {
  return {static_cast<int>(FreeImage_GetWidth(image)), static_cast<int>(FreeImage_GetHeight(image)),
          FreeImage_GetDotsPerMeterX(image) * 0.0254, FreeImage_GetDotsPerMeterY(image) * 0.0254};
}

namespace {

// A failed load as the page's failure.
failure load_failure(const loaded_page& loaded, bool strict) {
  switch (loaded.problem) {
    case load_problem::none: break;
    case load_problem::unknown_format: return failure::data(loaded.detail);
    case load_problem::too_large:
      return failure::resource("not enough memory to binarize it (" + loaded.detail + ")");
    case load_problem::never_fits:
      return failure::data("too large to binarize on this machine (" + loaded.detail + ")");
    case load_problem::unreadable:
      return failure::data("cannot be read" +
                           (loaded.detail.empty() ? std::string() : ": " + loaded.detail));
    case load_problem::damaged: return failure::data("damaged file: " + loaded.detail);
    case load_problem::unsupported:
      return failure::data(
          "unsupported: " + loaded.detail +
          (strict ? " (an 8-bit greyscale page is needed)" : " (no conversion to grey takes it)"));
    case load_problem::decoder_failed: return failure::classed(loaded.detail, loaded.resource);
  }
  return {};
}

}  // namespace

read_page_result read_page(const page_ref& page, const read_settings& settings,
                           const admit_hook& admit) {
  // A page of a multi-page file is read from the version whose pages were
  // counted, checked before and after: a file replaced or rewritten between
  // its pages, or while one is decoded, fails them rather than mixing pages.
  const bool multipage = page.page_count > 1;
  const auto unchanged = [&] {
    const std::optional<file_version> now = version_now(page.path);
    return now && *now == page.version;
  };
  read_page_result read;
  if (multipage && !unchanged()) {
    read.failed = failure::data(changed_while_read);
    return read;
  }
  loaded_page loaded =
      load_page_isolated(page.path.c_str(), multipage ? page.page : -1,
                         settings.extra_bytes_per_pixel, settings.decode_timeout, admit,
                         !settings.strict,
                         settings.ignore_orientation ? orientation_use::report
                                                     : orientation_use::upright);
  if (multipage && !unchanged()) {
    read.failed = failure::data(changed_while_read);
    return read;
  }
  read.conversion = loaded.conversion;
  read.orientation = loaded.orientation;
  read.turned = loaded.orientation != 1 && !settings.ignore_orientation;
  read.failed = load_failure(loaded, settings.strict);
  // libjpeg goes on past the end of its data and fills the rest grey; what
  // the decoder said is the only sign.
  if (const std::string reported = loaded.messages.damage();
      !read.failed && !reported.empty()) {
    if (settings.accept_damaged)
      read.damage = "damaged file: " + reported;
    else
      read.failed = failure::data("damaged file: " + reported);
  }
  if (!read.failed) read.image = std::move(loaded.image);
  return read;
}

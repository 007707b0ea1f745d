// The Python module `tovri`: the library's stages, speck filter and scoring
// over numpy arrays of the kinds researchers hold (8- and 16-bit, float,
// bool, colour), each turned into the 8-bit grey the stages take by
// tovri_batch's own rule (grey_rule.h). Its defaults are tovri_batch's
// (tovri::batch_defaults), its lengths read as tovri_batch reads them
// (region_length.h). Results are new arrays, or the caller's (`out=`), and
// the GIL is released while the library works.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cores.h"
#include "grey_rule.h"
#include "region_length.h"
#include "filter_sizes.h"
#include "tovri/tovri.h"

namespace py = pybind11;

namespace {

// An integer parameter as Python gives it, any size, kept as a double so that
// tovri::check words a value out of range as the tools do. A float is refused
// (TypeError), as Python's own integer arguments refuse it.
struct integer {
  // Holds a whole number, or plus or minus HUGE_VAL for an int too large for a double. Above 2 to
  // the 53rd the double may be rounded, so it serves for range checks and not for exact arithmetic
  // on huge values.
  double value = 0;
};

// A size in pixels or as a length ("1.27mm") or area ("0.23mm2") to be made
// pixels at the page's resolution.
struct size_arg {
  // When set, this wins and text is not read; the caster resets it whenever a str arrives, so the
  // two forms never compete.
  std::optional<integer> pixels;
  std::string text;  // when not pixels
};

// Arguments checked by the functions themselves, named in signatures as the
// stubs type them.
struct array_arg {
  // The caster for this type takes any object at all, so holding an array_arg proves nothing about
  // what is in it; page_view makes the checks.
  py::object o;
};
struct out_arg {
  py::object o;
};
struct outs_arg {
  py::object o;
};
struct specks_arg {
  py::object o;
};

// Returns false with no Python error left pending, which lets pybind11 raise its usual TypeError
// for a bad argument. PyNumber_Index takes anything with __index__, so numpy integers pass, and so
// does a bool (True becomes 1).
bool load_integer(py::handle source, integer& out) {
  if (!source || PyFloat_Check(source.ptr()) || PyUnicode_Check(source.ptr())) return false;
  py::object whole = py::reinterpret_steal<py::object>(PyNumber_Index(source.ptr()));
  if (!whole) {
    PyErr_Clear();
    return false;
  }
  out.value = PyLong_AsDouble(whole.ptr());
  // PyLong_AsDouble returns -1.0 both for the int -1 and for a failure, so only the pending error
  // tells them apart.
  if (out.value == -1.0 && PyErr_Occurred()) {
    // Beyond a double: out of every range, and checked as such.
    PyErr_Clear();
    // The sign is kept: 10**400 becomes HUGE_VAL and -10**400 becomes -HUGE_VAL. The comparison is
    // made on the Python int itself because no double exists for it.
    out.value =
        PyObject_RichCompareBool(whole.ptr(), py::int_(0).ptr(), Py_LT) == 1 ? -HUGE_VAL : HUGE_VAL;
  }
  return true;
}

}  // namespace

namespace pybind11::detail {
template <>
struct type_caster<integer> {
  // The macro declares the member `value` that load fills, and sets the type's text in the
  // generated signature.
  PYBIND11_TYPE_CASTER(integer, const_name("int"));
  bool load(handle source, bool) { return load_integer(source, value); }
  // Needed for the defaults in the module definition: pybind11 turns each default into a Python
  // object when the function is registered, and here it becomes an int and not a float.
  static handle cast(integer from, return_value_policy, handle) {
    return PyLong_FromDouble(from.value);
  }
};
template <>
struct type_caster<size_arg> {
  PYBIND11_TYPE_CASTER(size_arg, const_name("int | str"));
  bool load(handle source, bool) {
    // A str is taken without looking at its contents. Whether it is a proper length or area is
    // settled later by region_pixels or speck_size_of, which can name the argument in the message.
    if (source && PyUnicode_Check(source.ptr())) {
      value.pixels.reset();
      value.text = source.cast<std::string>();
      return true;
    }
    integer n;
    if (!load_integer(source, n)) return false;
    value.pixels = n;
    return true;
  }
  static handle cast(const size_arg& from, return_value_policy, handle) {
    if (from.pixels) return PyLong_FromDouble(from.pixels->value);
    return py::str(from.text).release();
  }
};
// These casters never refuse. A wrong type or None therefore reaches the function, which raises an
// error naming the argument instead of pybind11's general one about incompatible arguments. The
// wrapper structs are separate types only so that each can carry its own signature text.
#define TOVRI_OBJECT_CASTER(type, name)                                                            \
  template <>                                                                                      \
  struct type_caster<type> {                                                                       \
    PYBIND11_TYPE_CASTER(type, const_name(name));                                                  \
    bool load(handle source, bool) {                                                               \
      value.o = reinterpret_borrow<object>(source);                                                \
      return true;                                                                                 \
    }                                                                                              \
    static handle cast(const type& from, return_value_policy, handle) { return from.o.inc_ref(); } \
  };
TOVRI_OBJECT_CASTER(array_arg, "numpy.ndarray")
TOVRI_OBJECT_CASTER(out_arg, "numpy.ndarray | None")
TOVRI_OBJECT_CASTER(outs_arg, "Sequence[numpy.ndarray | None] | None")
TOVRI_OBJECT_CASTER(specks_arg, "tuple[int | str, int | str] | None")
#undef TOVRI_OBJECT_CASTER
}  // namespace pybind11::detail

namespace {

// Turns the library's verdict into a ValueError: tovri::check returns an empty string for a good
// value and the whole message for a bad one.
void require(const char* name, double value) {
  const std::string problem = tovri::check(name, value);
  if (!problem.empty()) throw py::value_error(problem);
}

// The check has to come before the cast, since converting a double outside the range of int, such
// as the HUGE_VAL of a giant Python int, is undefined behaviour.
int checked(const char* name, integer given) {
  require(name, given.value);
  return static_cast<int>(given.value);
}

std::string type_name(const py::handle& given) {
  return py::str(py::type::of(given).attr("__name__"));
}

// What an array may be where it is given.
enum class accepted {
  page,  // uint8, uint16, float32, float64, bool; H x W, or H x W x 3 / 4 of uint8 or uint16
  mask,  // uint8 or bool, H x W: 0 / False ink, anything else paper
  grey,  // uint8, H x W (a background surface)
};

const char* kinds(accepted what) {
  switch (what) {
    case accepted::page: return "uint8, uint16, float32, float64 or bool";
    case accepted::mask: return "uint8 or bool";
    case accepted::grey: return "uint8";
  }
  return "";
}

enum class sample { u8, u16, f32, f64, boolean };

// Runs work(y0, y1) over bands of rows covering 0 .. height - 1 on `threads`
// threads (0: one for each core the process may run on), this one among
// them, the library's kept workers the others. The work never throws.
template <class Work>
void in_bands(int height, int threads, const Work& work) {
  if (threads == 0) threads = available_cores();
  // One band for each 64 rows, rounded up, but no more than the threads and at least one. 130 rows
  // on 8 threads give (130 + 63) / 64 = 3 bands, so a small page does not wake threads for a
  // handful of rows.
  const int bands = std::max(1, std::min(threads, (height + 63) / 64));
  run_parallel(bands, bands, [&](std::size_t b) {
    // Each band ends where the next begins, so no row is missed or done twice: 130 rows in 3 bands
    // split at 0, 43, 86 and 130. The product is made wider than int because height times b can
    // pass INT_MAX.
    work(int(std::int64_t{height} * b / bands), int(std::int64_t{height} * (b + 1) / bands));
  });
}

// An array as the library's 8-bit view. A 2-D uint8 (or, for a mask, bool)
// array whose rows' pixels are adjacent goes to the library as it lies; any
// other is made 8-bit grey first by tovri_batch's rule, by view(), which needs
// no GIL.
class page_view {
 public:
  // Needs the GIL. It settles kind, byte order, shape and size in that order, then either points
  // view_ at the caller's memory or sets up a copy to be filled later. No pixel is turned to grey
  // here, so this slow part can wait until view() is called without the GIL.
  page_view(const py::handle& given, const char* what, accepted kinds_accepted = accepted::page) {
    const std::string name = what;
    if (!py::isinstance<py::array>(given))
      throw py::type_error(name + " must be a numpy array of " + kinds(kinds_accepted) + ", not " +
                           type_name(given));
    array_ = py::reinterpret_borrow<py::array>(given);
    const py::dtype type = array_.dtype();
    const char kind = type.kind();
    const auto size = type.itemsize();
    // Kind and item size together decide, so a signed int8 (kind 'i') or a 16-bit float (kind 'f',
    // size 2) falls through to the TypeError. The wider kinds pass only for a page; bool passes
    // for a page or a mask.
    if (kind == 'u' && size == 1)
      sample_ = sample::u8;
    else if (kind == 'b' && size == 1 && kinds_accepted != accepted::grey)
      sample_ = sample::boolean;
    else if (kinds_accepted == accepted::page && kind == 'u' && size == 2)
      sample_ = sample::u16;
    else if (kinds_accepted == accepted::page && kind == 'f' && size == 4)
      sample_ = sample::f32;
    else if (kinds_accepted == accepted::page && kind == 'f' && size == 8)
      sample_ = sample::f64;
    else
      throw py::type_error(name + " must be a numpy array of " + kinds(kinds_accepted) + ", not " +
                           std::string(py::str(py::object(type))));
    // Must come before the strides and the data pointer are read, as astype gives a new array with
    // its own. Without it a swapped uint16 of 1 would be read as 256. One-byte kinds have no byte
    // order and skip this.
    if (size > 1 && !type.attr("isnative").cast<bool>())  // bytes swapped: made native first
      array_ = array_.attr("astype")(type.attr("newbyteorder")("="));
    const bool colour_allowed = kinds_accepted == accepted::page;
    // A mask or a background with 3 dimensions misses this branch and is refused by the next one,
    // since its ndim is not 2.
    if (array_.ndim() == 3 && colour_allowed) {
      channels_ = static_cast<int>(array_.shape(2));
      if (channels_ != 3 && channels_ != 4)
        throw py::value_error(name + " must have 3 (RGB) or 4 (RGBA) colour channels, not " +
                              std::to_string(channels_));
      if (sample_ != sample::u8 && sample_ != sample::u16)
        throw py::type_error("a colour " + name + " must be uint8 or uint16, not " +
                             std::string(py::str(py::object(type))));
    } else if (array_.ndim() != 2) {
      throw py::value_error(name + " must have 2 dimensions (rows, columns)" +
                            (colour_allowed ? ", or 3 with the colour channels last," : ",") +
                            " not " + std::to_string(array_.ndim()));
    }
    // numpy's sizes are wider than the int fields of tovri::view, so they are compared with
    // INT_MAX before they are narrowed.
    const py::ssize_t height = array_.shape(0), width = array_.shape(1);
    if (height > INT_MAX || width > INT_MAX)
      throw py::value_error(name + " is too large (" + std::to_string(width) + " x " +
                            std::to_string(height) + "; at most " + std::to_string(INT_MAX) +
                            " on a side)");
    view_.width = static_cast<int>(width);
    view_.height = static_cast<int>(height);
    // An empty page gets the library's own message.
    static const std::uint8_t nothing = 0;
    // from_ stays null on this path, so view() hands the empty view over without converting. The
    // pixel pointer is set to a static byte, so it is not null and outlives this object.
    if (width == 0 || height == 0) {
      view_.pixels = &nothing;
      view_.stride = view_.width;
      return;
    }
    // A stride along a dimension of one element is never used.
    row_ = height == 1 ? width * size : array_.strides(0);
    // For a single column the item size stands in for whatever stride numpy reports, so that a
    // uint8 page one pixel wide still meets the column_ == 1 test below.
    column_ = width == 1 ? size : array_.strides(1);
    channel_ = channels_ ? array_.strides(2) : 0;
    // A bool page is left out because its True has to become 255. For a mask only zero or not zero
    // counts, so its bytes can be used as they are.
    const bool as_it_lies =
        sample_ == sample::u8 || (sample_ == sample::boolean && kinds_accepted == accepted::mask);
    // Row strides may be padded or negative. A crop 10 wide of a page 100 wide has row_ 100 and is
    // used in place, as is a page flipped top to bottom, whose row_ is -width. A page taken at
    // each second column has column_ 2 and is copied; a broadcast row has row_ 0 and is copied
    // too.
    if (as_it_lies && channels_ == 0 && column_ == 1 && (row_ >= width || -row_ >= width)) {
      view_.pixels = static_cast<const std::uint8_t*>(array_.data());
      view_.stride = row_;
      return;
    }
    // Strided columns, overlapping rows (a broadcast row, for one), other kinds.
    copy_.reset(new std::uint8_t[std::size_t(width) * std::size_t(height)]);
    // A non-null from_ marks the conversion as still to do. Until view() has run, copy_ holds
    // uninitialised bytes although view_.pixels already points at it, so the pixels must be
    // reached through view() alone.
    from_ = static_cast<const char*>(array_.data());
    view_.pixels = copy_.get();
    view_.stride = width;
  }

  // The pixels, converted first on `threads` threads where they must be;
  // with no GIL needed.
  const tovri::view& view(int threads = 1) {
    // Converts on the first call only; later calls return the same view and ignore `threads`.
    // threshold relies on this when it asks for the view twice.
    if (from_) {
      convert(threads);
      from_ = nullptr;
    }
    return view_;
  }

  // The page's size only, before any conversion.
  int width() const { return view_.width; }
  int height() const { return view_.height; }

  // The bytes the view holds, for out= buffers to keep apart from.
  const py::array& array() const { return array_; }

 private:
  // The strides are in bytes and may be negative, hence the arithmetic on a char pointer before
  // the cast. Any memory order works, for column_ may be larger than row_. For a 2-D array c is 0
  // and channel_ plays no part.
  template <class T>
  const T& at(int y, int x, int c = 0) const {
    return *reinterpret_cast<const T*>(from_ + y * row_ + x * column_ + c * channel_);
  }

  // The rows of grey by `rule` of (y, x), in bands of rows across the threads.
  template <class Rule>
  void rows(Rule rule) {
    // The bands share copy_ without a lock because each writes only its own rows. The source may
    // be strided, but the copy is packed, with view_.width bytes to a row.
    in_bands(view_.height, threads_, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y) {
        std::uint8_t* out = copy_.get() + std::size_t(y) * view_.width;
        for (int x = 0; x < view_.width; ++x) out[x] = static_cast<std::uint8_t>(rule(y, x));
      }
    });
  }

  // Picks the kind once, outside the pixel loops, so that each rule is compiled for its own sample
  // type. The switch covers all five kinds and returns, so the code after it sees colour arrays
  // alone, and the constructor lets those be only uint8 or uint16.
  void convert(int threads) {
    threads_ = threads;
    using namespace grey_rule;
    const luma_tables& luma8 = tables();
    if (channels_ == 0) {
      switch (sample_) {
        // Plain grey comes here only when its layout kept it from being used in place; the values
        // are copied unchanged into packed rows.
        case sample::u8: return rows([&](int y, int x) { return at<std::uint8_t>(y, x); });
        case sample::boolean:
          // Any nonzero byte becomes 255 and zero stays 0, which keeps a mask's meaning and makes
          // a bool page black and white.
          return rows([&](int y, int x) { return at<std::uint8_t>(y, x) ? 255 : 0; });
        case sample::u16:
          return rows([&](int y, int x) { return to_8_bits(at<std::uint16_t>(y, x)); });
        case sample::f32:
          return rows([&](int y, int x) { return float_to_8_bits(at<float>(y, x)); });
        case sample::f64:
          return rows([&](int y, int x) { return float_to_8_bits(at<double>(y, x)); });
      }
    }
    if (sample_ == sample::u8) {
      if (channels_ == 3)
        return rows([&](int y, int x) {
          return luma8(at<std::uint8_t>(y, x, 0), at<std::uint8_t>(y, x, 1),
                       at<std::uint8_t>(y, x, 2));
        });
      return rows([&](int y, int x) {
        const unsigned l =
            luma8(at<std::uint8_t>(y, x, 0), at<std::uint8_t>(y, x, 1), at<std::uint8_t>(y, x, 2));
        const unsigned a = at<std::uint8_t>(y, x, 3);
        // An opaque pixel keeps its luma and skips the blend. Otherwise the alpha is applied once
        // to the finished grey, not to each colour channel.
        return a == 255 ? l : over_white(l, a);
      });
    }
    // Each 16-bit channel, alpha included, is brought to 8 bits before luma is taken. Taking luma
    // at 16 bits and reducing afterwards could round to a different grey, so the order is part of
    // the result.
    const auto channel = [&](int y, int x, int c) { return to_8_bits(at<std::uint16_t>(y, x, c)); };
    if (channels_ == 3)
      return rows(
          [&](int y, int x) { return luma(channel(y, x, 0), channel(y, x, 1), channel(y, x, 2)); });
    return rows([&](int y, int x) {
      return over_white(luma(channel(y, x, 0), channel(y, x, 1), channel(y, x, 2)),
                        channel(y, x, 3));
    });
  }

  py::array array_;  // keeps the pixels alive while the GIL is released
  tovri::view view_;
  sample sample_ = sample::u8;
  // 0 for a 2-D array, otherwise 3 or 4; convert() chooses between the grey and the colour rules
  // by it.
  int channels_ = 0;
  // Null when the view lies directly on the caller's array; otherwise it owns the packed grey
  // pixels that view_ points at.
  std::unique_ptr<std::uint8_t[]> copy_;
  const char* from_ = nullptr;  // the pixels still to convert
  // Distances in bytes between neighbouring rows, columns and channels of the source array, not of
  // copy_.
  py::ssize_t row_ = 0, column_ = 0, channel_ = 0;
  int threads_ = 1;
};

// Where a result goes: a new array, or the caller's, which must be a
// writeable 2-D uint8 array of the page's shape whose rows' pixels are adjacent.
class result_array {
 public:
  // Takes the expected shape from the page, so the page_view must be built first. It needs the
  // GIL, as it may allocate an array and reads attributes of Python objects.
  result_array(const py::object& given, const page_view& page, const char* what) {
    const std::string name = what;
    const py::ssize_t height = page.height(), width = page.width();
    if (given.is_none()) {
      array_ = py::array_t<std::uint8_t>({height, width});
    } else {
      // The dtype is compared by identity, which works because numpy keeps a single object for its
      // built-in uint8. A bool array is refused, although its items are also one byte.
      if (!py::isinstance<py::array>(given) ||
          !py::reinterpret_borrow<py::array>(given).dtype().is(py::dtype::of<std::uint8_t>()))
        throw py::type_error(name + " must be a numpy array of uint8 or None, not " +
                             (py::isinstance<py::array>(given)
                                  ? std::string(py::str(given.attr("dtype")))
                                  : type_name(given)));
      array_ = py::reinterpret_borrow<py::array>(given);
      if (array_.ndim() != 2 || array_.shape(0) != height || array_.shape(1) != width)
        throw py::value_error(name + " must have the page's shape (" + std::to_string(height) +
                              ", " + std::to_string(width) + "), not " +
                              std::string(py::str(given.attr("shape"))));
      if (!array_.writeable()) throw py::value_error(name + " is read-only");
      // Only the columns must be adjacent. The rows may be spaced apart, so a window cut out of a
      // larger array can receive the result. With a width of 1 the column stride is never stepped
      // along and is not looked at.
      if (width > 1 && array_.strides(1) != 1)
        throw py::value_error(name +
                              "'s rows must hold their pixels side by side (a column "
                              "stride of 1)");
    }
    const py::ssize_t row = height == 1 ? width : array_.strides(0);
    // The buffer points into array_, which holds a reference, so the memory lasts as long as this
    // object. When out was given, array_ is the caller's own array, and that is what the functions
    // return.
    buffer_ = {static_cast<std::uint8_t*>(array_.mutable_data()), page.width(), page.height(), row};
  }
  const tovri::buffer& buffer() const { return buffer_; }
  const py::array& array() const { return array_; }

 private:
  py::array array_;
  tovri::buffer buffer_;
};

// The page's resolution as tovri_batch takes it for a length; a resolution it
// would take for a placeholder is refused, as one given here is meant.
double resolution(double dpi) {
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
  if (!(dpi >= least_plausible_dpi && dpi <= most_plausible_dpi))
    throw py::value_error("dpi must be from " + std::to_string(int(least_plausible_dpi)) + " to " +
                          std::to_string(int(most_plausible_dpi)) + ", not " +
                          std::string(py::str(py::float_(dpi))));
  return dpi;
}

int region_pixels(const size_arg& region, double dpi) {
  // A pixel count needs no resolution, so dpi is not checked on this path; it matters only for a
  // length. For instance 1.27 mm is a twentieth of an inch, which spans 15 pixels at 300 dpi.
  if (region.pixels) return checked("region_size", *region.pixels);
  region_length length;
  if (!read_length(region.text, length))
    throw py::value_error(
        "region_size must be a whole number of pixels or a length above 0 in mm, cm or in "
        "(\"1.27mm\"), not \"" +
        region.text + "\"");
  return region_on_page(length, resolution(dpi), default_assumed_dpi).pixels;
}

// A speck size as tovri_batch's --despeckle reads it (pixels, an area or a
// length), its message worded for the argument `name`.
speck_size speck_size_of(const size_arg& given, bool area, const char* name) {
  std::string text = given.text;
  if (given.pixels) {
    char whole[64];
    // The count is written out as digits so that numbers and texts go through the same reader: 25
    // becomes "25". "%.0f" gives neither a point nor an exponent, and snprintf cuts the text at 63
    // characters, so a huge value cannot overrun the array.
    std::snprintf(whole, sizeof whole, "%.0f", given.pixels->value);
    text = whole;
  }
  speck_size size;
  std::string problem = read_speck_size(text, !area, size);
  if (!problem.empty()) {
    const std::string option = area ? "the AREA of --despeckle" : "a DISTANCE of --despeckle";
    // The reader words its messages for the command line. Only a message that begins with the
    // option's text is reworded, for example to begin with max_area; any other goes out unchanged.
    // The two strings above must therefore follow the reader's wording.
    if (problem.compare(0, option.size(), option) == 0) problem.replace(0, option.size(), name);
    throw py::value_error(problem);
  }
  return size;
}

// Both sizes in the page's pixels at `dpi`, as tovri_batch makes them.
std::pair<int, int> speck_sizes(const size_arg& max_area, const size_arg& max_distance,
                                double dpi) {
  speck_filter filter;
  filter.area = speck_size_of(max_area, true, "max_area");
  filter.distance = speck_size_of(max_distance, false, "max_distance");
  // dpi is held to the plausible range only when one of the sizes depends on it; two plain pixel
  // counts pass whatever dpi says. As a measure of the scaling, 0.23 mm2 at 300 dpi covers about
  // 0.23 * (300 / 25.4) squared, or 32 pixels.
  if (filter.area.scaled() || filter.distance.scaled()) dpi = resolution(dpi);
  const page_specks pixels = specks_on_page(filter, dpi);
  return {pixels.area, pixels.distance};
}

// The speck filter's (max_area, max_distance) in pixels; none for None.
std::optional<std::pair<int, int>> speck_filter(const py::object& given, double dpi) {
  // From its definition on, the plain name speck_filter finds this function in this namespace and
  // no longer the struct that speck_sizes uses, so the order of the two definitions matters.
  if (given.is_none()) return std::nullopt;
  // Only a tuple is taken, a named tuple included; a list of two is refused.
  if (!py::isinstance<py::tuple>(given) || py::len(given) != 2)
    throw py::type_error("despeckle must be None or a pair (max_area, max_distance), not " +
                         std::string(py::repr(given)));
  const py::tuple pair = given;
  size_arg area, distance;
  // The pair arrives as a bare object, so pybind11 has not converted its items. Running the
  // size_arg casters by hand gives them the same rules as max_area and max_distance have in
  // despeckle: int or str, no float.
  py::detail::make_caster<size_arg> a, d;
  if (!a.load(pair[0], true) || !d.load(pair[1], true))
    throw py::type_error(
        "despeckle's max_area and max_distance must each be an int or a str, "
        "not " +
        std::string(py::repr(given)));
  area = py::detail::cast_op<size_arg>(a);
  distance = py::detail::cast_op<size_arg>(d);
  return speck_sizes(area, distance, dpi);
}

void check_threads(int threads) {
  if (threads < 0)
    throw py::value_error("threads must be 0 (one for each core) or more, not " +
                          std::to_string(threads));
}

// The seven numbers, in the tools' order, so that the first bad value is the one they name.
tovri::parameters parameters_of(const size_arg& region, double dpi, double sensitivity,
                                integer lower_bound, integer upper_bound, double q, double p1,
                                double p2) {
  tovri::parameters values;
  // A region given as a length also checks dpi here, so a bad dpi is reported before a bad
  // sensitivity.
  values.region_size = region_pixels(region, dpi);
  require("sensitivity", sensitivity);
  values.sensitivity = sensitivity;
  values.lower_bound = checked("lower_bound", lower_bound);
  values.upper_bound = checked("upper_bound", upper_bound);
  require("q", q);
  values.q = q;
  require("p1", p1);
  values.p1 = p1;
  require("p2", p2);
  values.p2 = p2;
  return values;
}

// out= of binarize: None, or three entries each None or an array.
std::array<py::object, 3> three_outs(const py::object& out) {
  if (out.is_none()) return {py::none(), py::none(), py::none()};
  // Tested by type and not by being a sequence: a single numpy array of shape 3 x H x W is
  // refused, even though it could be indexed three times.
  if (!py::isinstance<py::tuple>(out) && !py::isinstance<py::list>(out))
    throw py::type_error("out must be None or (rough_mask, background, result), not " +
                         type_name(out));
  if (py::len(out) != 3)
    throw py::value_error("out must hold 3 arrays (rough_mask, background, result), not " +
                          std::to_string(py::len(out)));
  const py::sequence given = out;
  return {given[0], given[1], given[2]};
}

py::tuple binarize(const array_arg& page, const size_arg& region_size, double sensitivity,
                   integer lower_bound, integer upper_bound, double q, double p1, double p2,
                   const specks_arg& despeckle, double dpi, int threads, const outs_arg& out) {
  // All arguments are checked and all outputs made while the GIL is held, so a bad one raises
  // before the long work begins. `in` comes first because the result arrays take their shape from
  // it.
  page_view in(page.o, "page");
  const tovri::parameters values =
      parameters_of(region_size, dpi, sensitivity, lower_bound, upper_bound, q, p1, p2);
  const auto specks = speck_filter(despeckle.o, dpi);
  check_threads(threads);
  const std::array<py::object, 3> outs = three_outs(out.o);
  const result_array rough(outs[0], in, "out[0]"), background(outs[1], in, "out[1]"),
      result(outs[2], in, "out[2]");
  {
    // No Python object may be touched in this block; the arrays stay alive through the references
    // held by `in` and the three results. The GIL is taken back at the closing brace, also when
    // the library throws, before the tuple is built.
    py::gil_scoped_release unlocked;
    // None for despeckle becomes the sizes 0 and 0 here; the library gets no separate flag for it.
    tovri::binarize(in.view(threads), values, specks ? specks->first : 0,
                    specks ? specks->second : 0, rough.buffer(), background.buffer(),
                    result.buffer(), threads);
  }
  return py::make_tuple(rough.array(), background.array(), result.array());
}

py::array niblack_threshold(const array_arg& page, const size_arg& region_size, double sensitivity,
                            integer lower_bound, integer upper_bound, double dpi, int threads,
                            const out_arg& out) {
  page_view in(page.o, "page");
  // Checked in the same order as parameters_of, so the same first bad value is named as in
  // binarize.
  const int n = region_pixels(region_size, dpi);
  require("sensitivity", sensitivity);
  const int lower = checked("lower_bound", lower_bound);
  const int upper = checked("upper_bound", upper_bound);
  check_threads(threads);
  const result_array mask(out.o, in, "out");
  {
    py::gil_scoped_release unlocked;
    tovri::niblack_threshold(in.view(threads), n, sensitivity, lower, upper, mask.buffer(),
                             threads);
  }
  return mask.array();
}

py::array estimate_background(const array_arg& page, const array_arg& rough,
                              const size_arg& region_size, double dpi, int threads,
                              const out_arg& out) {
  page_view in(page.o, "page");
  page_view mask(rough.o, "rough_mask", accepted::mask);
  const int n = region_pixels(region_size, dpi);
  check_threads(threads);
  const result_array surface(out.o, in, "out");
  {
    py::gil_scoped_release unlocked;
    // Both views are complete before the library is entered, since they are its arguments. Their
    // order does not matter, as each conversion touches only its own page_view.
    tovri::estimate_background(in.view(threads), mask.view(threads), n, surface.buffer(), threads);
  }
  return surface.array();
}

py::array final_threshold(const array_arg& page, const array_arg& background,
                          const array_arg& rough, double q, double p1, double p2, int threads,
                          const out_arg& out) {
  page_view in(page.o, "page");
  // The background is a grey surface, so a bool array is refused here, while rough_mask may be
  // either uint8 or bool.
  page_view surface(background.o, "background", accepted::grey);
  page_view mask(rough.o, "rough_mask", accepted::mask);
  check_threads(threads);
  const result_array result(out.o, in, "out");
  {
    py::gil_scoped_release unlocked;
    tovri::final_threshold(in.view(threads), surface.view(threads), mask.view(threads), q, p1, p2,
                           result.buffer(), threads);
  }
  return result.array();
}

py::array threshold(const array_arg& page, const size_arg& region_size, double sensitivity,
                    integer lower_bound, integer upper_bound, double q, double p1, double p2,
                    double dpi, int threads) {
  page_view in(page.o, "page");
  const tovri::parameters values =
      parameters_of(region_size, dpi, sensitivity, lower_bound, upper_bound, q, p1, p2);
  check_threads(threads);
  const py::ssize_t height = in.height(), width = in.width();
  py::array_t<double> surface({height, width});
  double* to = surface.mutable_data();
  {
    py::gil_scoped_release unlocked;
    // Runs the whole binarisation for its rough mask and background, which the library allocates
    // itself in this overload; the table of levels is then worked out from those two and the page.
    const tovri::stages stages = tovri::binarize(in.view(threads), values, threads);
    const std::array<double, 256> levels =
        tovri::final_threshold_levels(in.view(threads), stages.background.view(),
                                      stages.rough_mask.view(), q, p1, p2, threads);
    const std::uint8_t* back = stages.background.data();
    // The threshold depends on a pixel only through its background grey, so 256 levels serve the
    // whole page: where the background is 200, the surface gets levels[200]. The single running
    // index relies on both the background and the new array being packed, with no gap between
    // rows.
    for (std::size_t i = 0, n = std::size_t(width) * std::size_t(height); i < n; ++i)
      to[i] = levels[back[i]];
  }
  return surface;
}

py::array despeckle(const array_arg& mask, const size_arg& max_area, const size_arg& max_distance,
                    double dpi, int threads, const out_arg& out, const py::object& page,
                    const py::object& background, const py::object& rough_mask, double q, double p1,
                    double p2) {
  page_view in(mask.o, "mask", accepted::mask);
  const auto [area, distance] = speck_sizes(max_area, max_distance, dpi);
  check_threads(threads);
  // Without the three extra arrays the filter works from the mask alone; with them the library
  // also gets the page, its background and the rough mask. Some but not all of them is an error,
  // never a silent fall back to the simpler form.
  const bool given = !page.is_none() || !background.is_none() || !rough_mask.is_none();
  if (given && (page.is_none() || background.is_none() || rough_mask.is_none()))
    throw py::value_error("page, background and rough_mask go together: give all three or none");
  const result_array cleaned(out.o, in, "out");
  if (!given) {
    py::gil_scoped_release unlocked;
    tovri::despeckle(in.view(threads), area, distance, cleaned.buffer(), threads);
    return cleaned.array();
  }
  page_view grey(page, "page");
  page_view surface(background, "background", accepted::grey);
  page_view rough(rough_mask, "rough_mask", accepted::mask);
  // Only the three numbers of the final threshold are filled in; the region, sensitivity and
  // bounds keep the struct's defaults, as this function takes no arguments for them.
  tovri::parameters values;
  values.q = q;
  values.p1 = p1;
  values.p2 = p2;
  {
    py::gil_scoped_release unlocked;
    tovri::despeckle(in.view(threads), grey.view(threads), surface.view(threads),
                     rough.view(threads), values, area, distance, cleaned.buffer(), threads);
  }
  return cleaned.array();
}

py::object measure(const py::object& measures_type, const array_arg& page, const array_arg& result,
                   double dpi, int threads) {
  page_view in(page.o, "page");
  page_view mask(result.o, "result", accepted::mask);
  check_threads(threads);
  // Negated so that NaN is refused. This is looser than resolution(): any dpi above 0 is taken,
  // even one outside the plausible range.
  if (!(dpi > 0))
    throw py::value_error("dpi must be above 0, not " + std::string(py::str(py::float_(dpi))));
  // Plain numbers, so they can be filled in without the GIL; the named tuple is built from them
  // once it is held again.
  tovri::page_measures m;
  {
    py::gil_scoped_release unlocked;
    m = tovri::measure(in.view(threads), mask.view(threads), dpi, threads);
  }
  // The values are passed by position, so their order must stay that of the field names given to
  // namedtuple in the module definition.
  return measures_type(m.ink_share, m.contrast, m.specks, m.speck_share, m.stroke_width,
                       m.dark_border);
}

py::array to_grey(const array_arg& page, int threads) {
  page_view in(page.o, "page");
  check_threads(threads);
  const py::ssize_t height = in.height(), width = in.width();
  // Always a fresh array, even for a uint8 page that could be viewed in place, so changing the
  // result never changes the caller's page.
  py::array_t<std::uint8_t> grey({height, width});
  std::uint8_t* to = grey.mutable_data();
  {
    py::gil_scoped_release unlocked;
    const tovri::view& from = in.view(threads);
    // Copied row by row because the view's stride may be larger than its width or negative, while
    // the new array is packed.
    for (int y = 0; y < from.height; ++y)
      std::copy(from.pixels + y * from.stride, from.pixels + y * from.stride + from.width,
                to + std::size_t(y) * width);
  }
  return grey;
}

// "1.27mm" from 1.27: Python's shortest text of the number, which reads back as it.
std::string with_unit(double value, const char* unit) {
  return std::string(py::repr(py::float_(value))) + unit;
}

}  // namespace

#include "docstrings.inc"

PYBIND11_MODULE(tovri, m) {
  m.doc() = doc_module;
  m.attr("__version__") = tovri::version();

  // tovri_batch's defaults, read from the library, and tovri_thres's values.
  const tovri::batch_setting batch = tovri::batch_defaults();
  // Default-constructed, so TYPICAL follows the initial values in the library's struct without
  // repeating them here.
  const tovri::parameters typical;
  // With pixels left empty the text is used, so the default appears in the signature as a str and
  // is turned into pixels on each call at that call's dpi.
  const size_arg batch_region{std::nullopt, with_unit(batch.region_mm, "mm")};
  const size_arg batch_area{std::nullopt, with_unit(batch.speck_area_mm2, "mm2")};
  const size_arg batch_distance{std::nullopt, with_unit(batch.speck_distance_mm, "mm")};
  // An area of 0 in the library's defaults means no speck filter, which Python sees as None. Both
  // branches are wrapped as py::object to give the conditional a single type.
  const py::object batch_specks =
      batch.speck_area_mm2 > 0 ? py::object(py::make_tuple(batch_area.text, batch_distance.text))
                               : py::object(py::none());
  // The keys are exactly the names of binarize's parameters, so a preset can be passed straight
  // on, as in binarize(page, **BATCH). Renaming a parameter means renaming its key.
  const auto preset = [](py::object region, const tovri::parameters& v, py::object specks) {
    py::dict d;
    d["region_size"] = region;
    d["sensitivity"] = v.sensitivity;
    d["lower_bound"] = v.lower_bound;
    d["upper_bound"] = v.upper_bound;
    d["q"] = v.q;
    d["p1"] = v.p1;
    d["p2"] = v.p2;
    d["despeckle"] = specks;
    return d;
  };
  m.attr("BATCH") = preset(py::str(batch_region.text), batch.values, batch_specks);
  m.attr("TYPICAL") = preset(py::int_(typical.region_size), typical, py::none());
  const tovri::parameters& v = batch.values;
  const double dpi = default_assumed_dpi;

  // A named tuple: attributes for reading, a 4-tuple for unpacking.
  py::object scores = py::module_::import("collections")
                          .attr("namedtuple")("Scores", py::make_tuple("fm", "fps", "psnr", "drd"));
  // pickle finds a class by its module and name, so this has to be the module's own name, and the
  // class must be stored there as Scores, as is done below.
  scores.attr("__module__") = "tovri";
  scores.attr("__doc__") = doc_scores;
  m.attr("Scores") = scores;
  py::object measures =
      py::module_::import("collections")
          .attr("namedtuple")("Measures",
                              py::make_tuple("ink_share", "contrast", "specks", "speck_share",
                                             "stroke_width", "dark_border"));
  measures.attr("__module__") = "tovri";
  measures.attr("__doc__") = doc_measures;
  m.attr("Measures") = measures;

  // Defaults become Python objects at registration, so the locals they come from need not outlive
  // this function. The bounds are wrapped in integer so that they pass through that caster and
  // show as ints.
  m.def("binarize", &binarize, py::arg("page"), py::arg("region_size") = batch_region,
        py::arg("sensitivity") = v.sensitivity,
        py::arg("lower_bound") = integer{double(v.lower_bound)},
        py::arg("upper_bound") = integer{double(v.upper_bound)}, py::arg("q") = v.q,
        py::arg("p1") = v.p1, py::arg("p2") = v.p2, py::arg("despeckle") = specks_arg{batch_specks},
        py::arg("dpi") = dpi, py::arg("threads") = 0, py::arg("out") = outs_arg{py::none()},
        doc_binarize);
  m.def("niblack_threshold", &niblack_threshold, py::arg("page"),
        py::arg("region_size") = batch_region, py::arg("sensitivity") = v.sensitivity,
        py::arg("lower_bound") = integer{double(v.lower_bound)},
        py::arg("upper_bound") = integer{double(v.upper_bound)}, py::arg("dpi") = dpi,
        py::arg("threads") = 0, py::arg("out") = out_arg{py::none()}, doc_niblack_threshold);
  m.def("estimate_background", &estimate_background, py::arg("page"), py::arg("rough_mask"),
        py::arg("region_size") = batch_region, py::arg("dpi") = dpi, py::arg("threads") = 0,
        py::arg("out") = out_arg{py::none()}, doc_estimate_background);
  m.def("final_threshold", &final_threshold, py::arg("page"), py::arg("background"),
        py::arg("rough_mask"), py::arg("q") = v.q, py::arg("p1") = v.p1, py::arg("p2") = v.p2,
        py::arg("threads") = 0, py::arg("out") = out_arg{py::none()}, doc_final_threshold);
  m.def("threshold", &threshold, py::arg("page"), py::arg("region_size") = batch_region,
        py::arg("sensitivity") = v.sensitivity,
        py::arg("lower_bound") = integer{double(v.lower_bound)},
        py::arg("upper_bound") = integer{double(v.upper_bound)}, py::arg("q") = v.q,
        py::arg("p1") = v.p1, py::arg("p2") = v.p2, py::arg("dpi") = dpi, py::arg("threads") = 0,
        doc_threshold);
  // The optional page, background and rough_mask follow out, so short calls that filter only a
  // mask need not mention them.
  m.def("despeckle", &despeckle, py::arg("mask"), py::arg("max_area") = batch_area,
        py::arg("max_distance") = batch_distance, py::arg("dpi") = dpi, py::arg("threads") = 0,
        py::arg("out") = out_arg{py::none()}, py::arg("page") = py::none(),
        py::arg("background") = py::none(), py::arg("rough_mask") = py::none(),
        py::arg("q") = v.q, py::arg("p1") = v.p1, py::arg("p2") = v.p2, doc_despeckle);
  m.def("to_grey", &to_grey, py::arg("page"), py::arg("threads") = 0, doc_to_grey);
  // The lambda supplies the Measures class as the first argument, which Python callers never see.
  // It captures the class by value and so holds its own reference for as long as the function
  // exists.
  m.def(
      "measure",
      [measures](const array_arg& page, const array_arg& result, double dpi, int threads) {
        return measure(measures, page, result, dpi, threads);
      },
      py::arg("page"), py::arg("result"), py::arg("dpi") = dpi, py::arg("threads") = 0,
      doc_measure);
  m.def(
      "score",
      [scores](const array_arg& result, const array_arg& truth) {
        page_view ours(result.o, "result", accepted::mask);
        page_view theirs(truth.o, "truth", accepted::mask);
        tovri::scores s;
        {
          py::gil_scoped_release unlocked;
          // There is no threads argument here; view(0) lets a mask that must be converted use one
          // thread for each core.
          s = tovri::score(ours.view(0), theirs.view(0));
        }
        // By position again, in the order fm, fps, psnr, drd of the named tuple.
        return scores(s.fm, s.fps, s.psnr, s.drd);
      },
      py::arg("result"), py::arg("truth"), doc_score);
}

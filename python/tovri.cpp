// The Python module `tovri`: the library's stages and scoring over 2-D uint8
// numpy arrays of any strides. Results are numpy arrays that own the library's
// buffers, and the GIL is released while the library works, so Python threads
// binarize pages in parallel.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "tovri/tovri.h"

namespace py = pybind11;

namespace {

// An integer parameter as Python gives it, any size, kept as a double so that
// tovri::check words a value out of range as the tools do. A float is refused
// (TypeError), as Python's own integer arguments refuse it.
struct integer {
  double value = 0;
};

}  // namespace

namespace pybind11::detail {
template <>
struct type_caster<integer> {
  PYBIND11_TYPE_CASTER(integer, const_name("int"));
  bool load(handle source, bool) {
    if (!source || PyFloat_Check(source.ptr())) return false;
    object whole = reinterpret_steal<object>(PyNumber_Index(source.ptr()));
    if (!whole) {
      PyErr_Clear();
      return false;
    }
    value.value = PyLong_AsDouble(whole.ptr());
    if (value.value == -1.0 && PyErr_Occurred()) {
      // Beyond a double: out of every range, and checked as such.
      PyErr_Clear();
      value.value =
          PyObject_RichCompareBool(whole.ptr(), int_(0).ptr(), Py_LT) == 1 ? -HUGE_VAL : HUGE_VAL;
    }
    return true;
  }
  static handle cast(integer from, return_value_policy, handle) {
    return PyLong_FromDouble(from.value);
  }
};
}  // namespace pybind11::detail

namespace {

void require(const char* name, double value) {
  const std::string problem = tovri::check(name, value);
  if (!problem.empty()) throw py::value_error(problem);
}

int checked(const char* name, integer given) {
  require(name, given.value);
  return static_cast<int>(given.value);
}

// A 2-D uint8 array as the library's view. The rows go to the library as
// they lie when each row's pixels are adjacent; any other layout is copied
// first, by view(), which needs no GIL.
class page_view {
 public:
  page_view(const py::handle& given, const char* what) {
    if (!py::isinstance<py::array>(given))
      throw py::type_error(std::string(what) + " must be a numpy array of uint8, not " +
                           std::string(py::str(py::type::of(given).attr("__name__"))));
    array_ = py::reinterpret_borrow<py::array>(given);
    if (!array_.dtype().is(py::dtype::of<std::uint8_t>()))
      throw py::type_error(std::string(what) + " must be a numpy array of uint8, not " +
                           std::string(py::str(array_.dtype())));
    if (array_.ndim() != 2)
      throw py::value_error(std::string(what) + " must have 2 dimensions (rows, columns), not " +
                            std::to_string(array_.ndim()));
    const py::ssize_t height = array_.shape(0), width = array_.shape(1);
    if (height > INT_MAX || width > INT_MAX)
      throw py::value_error(std::string(what) + " is too large (" + std::to_string(width) + " x " +
                            std::to_string(height) + "; at most " + std::to_string(INT_MAX) +
                            " on a side)");
    view_.width = static_cast<int>(width);
    view_.height = static_cast<int>(height);
    // An empty page gets the library's own message.
    static const std::uint8_t nothing = 0;
    if (width == 0 || height == 0) {
      view_.pixels = &nothing;
      view_.stride = view_.width;
      return;
    }
    // A stride along a dimension of one element is never used.
    const py::ssize_t row = height == 1 ? width : array_.strides(0);
    const py::ssize_t column = width == 1 ? 1 : array_.strides(1);
    if (column == 1 && (row >= width || -row >= width)) {
      view_.pixels = static_cast<const std::uint8_t*>(array_.data());
      view_.stride = row;
      return;
    }
    // Strided columns or overlapping rows (a broadcast row, for one).
    copy_.reset(new std::uint8_t[std::size_t(width) * std::size_t(height)]);
    from_ = static_cast<const std::uint8_t*>(array_.data());
    row_ = row;
    column_ = column;
    view_.pixels = copy_.get();
    view_.stride = width;
  }

  const tovri::view& view() {
    if (from_) {
      for (int y = 0; y < view_.height; ++y) {
        const std::uint8_t* in = from_ + y * row_;
        std::uint8_t* out = copy_.get() + std::size_t(y) * view_.width;
        for (int x = 0; x < view_.width; ++x) out[x] = in[x * column_];
      }
      from_ = nullptr;
    }
    return view_;
  }

 private:
  py::array array_;  // keeps the pixels alive while the GIL is released
  tovri::view view_;
  std::unique_ptr<std::uint8_t[]> copy_;
  const std::uint8_t* from_ = nullptr;  // the pixels still to copy
  py::ssize_t row_ = 0, column_ = 0;
};

// The image as a numpy array that frees its pixels when Python lets it go.
py::array_t<std::uint8_t> to_numpy(tovri::image&& image) {
  const py::ssize_t width = image.width(), height = image.height();
  std::unique_ptr<std::uint8_t[]> pixels(image.release());
  py::capsule owner(pixels.get(), [](void* p) { delete[] static_cast<std::uint8_t*>(p); });
  std::uint8_t* data = pixels.release();
  return py::array_t<std::uint8_t>({height, width}, {width, py::ssize_t(1)}, data, owner);
}

py::tuple binarize(const py::object& page, integer region_size, double sensitivity,
                   integer lower_bound, integer upper_bound, double q, double p1, double p2,
                   int threads) {
  page_view in(page, "page");
  // In the tools' order, so that the first bad value is the one they name.
  tovri::parameters values;
  values.region_size = checked("region_size", region_size);
  require("sensitivity", sensitivity);
  values.sensitivity = sensitivity;
  values.lower_bound = checked("lower_bound", lower_bound);
  values.upper_bound = checked("upper_bound", upper_bound);
  values.q = q;
  values.p1 = p1;
  values.p2 = p2;
  tovri::stages out;
  {
    py::gil_scoped_release unlocked;
    out = tovri::binarize(in.view(), values, threads);
  }
  return py::make_tuple(to_numpy(std::move(out.rough_mask)), to_numpy(std::move(out.background)),
                        to_numpy(std::move(out.result)));
}

py::array_t<std::uint8_t> niblack_threshold(const py::object& page, integer region_size,
                                            double sensitivity, integer lower_bound,
                                            integer upper_bound, int threads) {
  page_view in(page, "page");
  const int n = checked("region_size", region_size);
  require("sensitivity", sensitivity);
  const int lower = checked("lower_bound", lower_bound);
  const int upper = checked("upper_bound", upper_bound);
  tovri::image out;
  {
    py::gil_scoped_release unlocked;
    out = tovri::niblack_threshold(in.view(), n, sensitivity, lower, upper, threads);
  }
  return to_numpy(std::move(out));
}

py::array_t<std::uint8_t> estimate_background(const py::object& page, const py::object& rough,
                                              integer region_size, int threads) {
  page_view in(page, "page");
  page_view mask(rough, "rough_mask");
  const int n = checked("region_size", region_size);
  tovri::image out;
  {
    py::gil_scoped_release unlocked;
    out = tovri::estimate_background(in.view(), mask.view(), n, threads);
  }
  return to_numpy(std::move(out));
}

py::array_t<std::uint8_t> final_threshold(const py::object& page, const py::object& background,
                                          const py::object& rough, double q, double p1, double p2,
                                          int threads) {
  page_view in(page, "page");
  page_view surface(background, "background");
  page_view mask(rough, "rough_mask");
  tovri::image out;
  {
    py::gil_scoped_release unlocked;
    out = tovri::final_threshold(in.view(), surface.view(), mask.view(), q, p1, p2, threads);
  }
  return to_numpy(std::move(out));
}

}  // namespace

PYBIND11_MODULE(tovri, m) {
  m.doc() =
      "Binarization of scanned document pages in three stages (rough Niblack mask, background "
      "surface, background-adaptive threshold), over 2-D uint8 numpy arrays. Masks are uint8, "
      "0 = ink and 255 = paper; the results are those of tovri_thres for the same page.";
  m.attr("__version__") = tovri::version();

  // A named tuple: attributes for reading, a 4-tuple for unpacking.
  py::object scores = py::module_::import("collections")
                          .attr("namedtuple")("Scores", py::make_tuple("fm", "fps", "psnr", "drd"));
  scores.attr("__module__") = "tovri";
  scores.attr("__doc__") =
      "FM and Fps (percent), PSNR (dB, inf when no pixel differs) and DRD, as tovri_batch "
      "reports them.";
  m.attr("Scores") = scores;

  m.def("binarize", &binarize, py::arg("page"), py::arg("region_size") = integer{31},
        py::arg("sensitivity") = -0.2, py::arg("lower_bound") = integer{0},
        py::arg("upper_bound") = integer{255}, py::arg("q") = 1.0, py::arg("p1") = 0.5,
        py::arg("p2") = 0.8, py::arg("threads") = 0,
        "The three stages in order, as tovri_thres runs them: (rough_mask, background, result), "
        "each a new uint8 array of the page's shape. threads=0 uses every core the process may "
        "run on.");
  m.def("niblack_threshold", &niblack_threshold, py::arg("page"),
        py::arg("region_size") = integer{31}, py::arg("sensitivity") = -0.2,
        py::arg("lower_bound") = integer{0}, py::arg("upper_bound") = integer{255},
        py::arg("threads") = 0, "The rough mask (0 = ink, 255 = paper).");
  m.def("estimate_background", &estimate_background, py::arg("page"), py::arg("rough_mask"),
        py::arg("region_size") = integer{31}, py::arg("threads") = 0,
        "The background surface, from the page and its rough mask (0 = ink, other = paper).");
  m.def("final_threshold", &final_threshold, py::arg("page"), py::arg("background"),
        py::arg("rough_mask"), py::arg("q") = 1.0, py::arg("p1") = 0.5, py::arg("p2") = 0.8,
        py::arg("threads") = 0, "The result (0 = ink, 255 = paper).");
  m.def(
      "score",
      [scores](const py::object& result, const py::object& truth) {
        page_view ours(result, "result");
        page_view theirs(truth, "truth");
        tovri::scores s;
        {
          py::gil_scoped_release unlocked;
          s = tovri::score(ours.view(), theirs.view());
        }
        return scores(s.fm, s.fps, s.psnr, s.drd);
      },
      py::arg("result"), py::arg("truth"),
      "Scores(fm, fps, psnr, drd) of a result against its ground truth, 0 = ink in both and "
      "anything else paper, as tovri_batch computes them.");
}

// The per-sample steps of the rule by which every page kind becomes 8-bit grey
// (convert.h states the whole rule): the one definition that tovri_batch's
// conversion and the Python module's arrays both use.
#pragma once

#include <cmath>
#include <cstdint>

namespace grey_rule {

// A sample of `most` = 2^bits - 1 at full scale, to 8 bits; above full scale
// (bits a JPEG 2000 codestream says are unused) is white.
inline unsigned to_8_bits(unsigned v, unsigned most = 65535) {
  return v >= most ? 255 : (v * 255 + most / 2) / most;
}

inline unsigned luma(unsigned r, unsigned g, unsigned b) {
  return (299 * r + 587 * g + 114 * b + 500) / 1000;
}

// Grey y with 8-bit alpha a, composited over white paper.
inline unsigned over_white(unsigned y, unsigned a) { return (y * a + 255 * (255 - a) + 127) / 255; }

// Float grey, 0 black to 1 white: clamped, times 255, rounded half up; NaN is
// 0. A float sample gives the same as its value as a double.
inline std::uint8_t float_to_8_bits(double v) {
  if (!(v > 0)) return 0;  // NaN too
  if (v >= 1) return 255;
  return static_cast<std::uint8_t>(std::floor(v * 255 + 0.5));
}

// luma() in three lookups and a division by a constant, which the compiler
// makes a multiplication; the same integers.
struct luma_tables {
  std::uint32_t r[256], g[256], b[256];
  luma_tables() {
    for (unsigned v = 0; v < 256; ++v) {
      r[v] = 299 * v;
      g[v] = 587 * v;
      b[v] = 114 * v + 500;
    }
  }
  unsigned operator()(unsigned red, unsigned green, unsigned blue) const {
    return (r[red] + g[green] + b[blue]) / 1000;
  }
};

inline const luma_tables& tables() {
  static const luma_tables made;
  return made;
}

}  // namespace grey_rule

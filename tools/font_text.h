// Text set in a real font (FreeType, outlines unhinted, anti-aliased) into a
// coverage layer, for the training pages of real text and of punctuation.
#pragma once

#include "page_drawing.h"

#include <memory>
#include <string>

namespace page_drawing {

// Where Debian's fonts-liberation and fonts-dejavu-core put the faces the
// pages are set in (scripts/install-packages --build installs both).
constexpr const char* liberation_fonts = "/usr/share/fonts/truetype/liberation";
constexpr const char* dejavu_fonts = "/usr/share/fonts/truetype/dejavu";

// One font face, with a FreeType library of its own: a face serves one
// thread at a time, so each page opens the faces it sets text in.
class font {
 public:
  // Throws std::runtime_error naming the file when it cannot be opened.
  explicit font(const std::string& path);
  ~font();
  font(const font&) = delete;
  font& operator=(const font&) = delete;

  // The advance of `text` (UTF-8) at an em of `em_px` pixels, kerning
  // included, along its own baseline.
  double width(const std::string& text, double em_px) const;

  // Sets `text` from the pen position (x, baseline), the baseline turned by
  // `angle` (radians, clockwise on the page), each glyph's ink grey drawn
  // around `ink`; returns the advance. Coverage is the glyph's own, so the
  // ground truth of half-covered pixels is the font's outline.
  double set(coverage_layer& layer, random_source& rng, const std::string& text, double x,
             double baseline, double em_px, double angle, double ink) const;

 private:
  struct faces;
  std::unique_ptr<faces> faces_;
};

// The code points of UTF-8 text; a malformed byte stands for itself.
std::u32string decode_utf8(const std::string& text);

}  // namespace page_drawing

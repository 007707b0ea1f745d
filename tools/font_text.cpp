/*
 * Measures and draws UTF-8 text with FreeType. Both operations decode the text, look each code
 * point up in the one face and move a pen by kerning plus the glyph's linear advance; drawing then
 * projects that pen onto the turned baseline and copies the rendered coverage into the layer. Size
 * and transform are state of the shared face, so each operation sets both before it loads a glyph,
 * although the methods are const.
 */
#include "font_text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <stdexcept>

namespace page_drawing {

struct font::faces {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  // The face must go first, since FT_Done_FreeType also destroys the faces still open in the
  // library. The null tests cover a constructor that throws halfway: faces_ is already built then,
  // so this still runs.
  ~faces() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

font::font(const std::string& path) : faces_(std::make_unique<faces>()) {
  if (FT_Init_FreeType(&faces_->library))
    throw std::runtime_error("FreeType cannot be initialised");
  if (FT_New_Face(faces_->library, path.c_str(), 0, &faces_->face))
    throw std::runtime_error("cannot open the font " + path);
}

font::~font() = default;

std::u32string decode_utf8(const std::string& text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three more bytes.
    // C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t c = more == 0 ? b : b & (0x3F >> more);
    bool ok = i + more < text.size() || more == 0;
    for (int k = 1; ok && k <= more; ++k) {
      const auto n = static_cast<unsigned char>(text[i + k]);
      ok = (n & 0xC0) == 0x80;
      c = (c << 6) | (n & 0x3F);
    }
    if (!ok) c = b;
    out += c;
    // After a malformed sequence only its first byte is consumed, so the bytes behind it are
    // decoded afresh.
    i += ok ? 1 + more : 1;
  }
  return out;
}

namespace {

// Sets the em and returns the face ready for `text`'s glyphs.
FT_Face sized(FT_Face face, double em_px) {
  // a char size in points at 72 dpi is one in pixels, to 1/64
  FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(em_px * 64)), 72, 72);
  return face;
}

double kerning(FT_Face face, FT_UInt left, FT_UInt right) {
  // Left is 0 at the start of a text and after a character the font lacks; neither is kerned.
  if (!left || !FT_HAS_KERNING(face)) return 0;
  FT_Vector k;
  if (FT_Get_Kerning(face, left, right, FT_KERNING_UNFITTED, &k)) return 0;
  return k.x / 64.0;
}

}  // namespace

double font::width(const std::string& text, double em_px) const {
  FT_Face face = sized(faces_->face, em_px);
  FT_Set_Transform(face, nullptr, nullptr);
  double advance = 0;
  FT_UInt previous = 0;
  for (char32_t c : decode_utf8(text)) {
    const FT_UInt glyph = FT_Get_Char_Index(face, c);
    advance += kerning(face, previous, glyph);
    if (!FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP))
      advance += face->glyph->linearHoriAdvance / 65536.0;
    previous = glyph;
  }
  return advance;
}

double font::set(coverage_layer& layer, random_source& rng, const std::string& text, double x,
                 double baseline, double em_px, double angle, double ink) const {
  FT_Face face = sized(faces_->face, em_px);
  const double ca = std::cos(angle), sa = std::sin(angle);
  // FreeType's y runs up: the page's clockwise turn is its counter-clockwise one
  FT_Matrix turn{static_cast<FT_Fixed>(std::lround(ca * 65536)),
                 static_cast<FT_Fixed>(std::lround(sa * 65536)),
                 static_cast<FT_Fixed>(std::lround(-sa * 65536)),
                 static_cast<FT_Fixed>(std::lround(ca * 65536))};
  double pen = 0;
  FT_UInt previous = 0;
  for (char32_t c : decode_utf8(text)) {
    const FT_UInt glyph = FT_Get_Char_Index(face, c);
    pen += kerning(face, previous, glyph);
    previous = glyph;
    // the glyph's origin on the page, split into whole pixels and the
    // fraction FreeType renders at
    const double gx = x + pen * ca, gy = baseline + pen * sa;
    const double ix = std::floor(gx), iy = std::floor(gy);
    // FreeType takes the fraction in 1/64 px with y up: gx 10.25 gives 16, gy 20.5 gives -32.
    FT_Vector shift{static_cast<FT_Pos>(std::lround((gx - ix) * 64)),
                    static_cast<FT_Pos>(std::lround(-(gy - iy) * 64))};
    FT_Set_Transform(face, &turn, &shift);
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP | FT_LOAD_RENDER))
      continue;
    const FT_GlyphSlot slot = face->glyph;
    // The transform turns slot->advance but not this linear advance, which stays a length along
    // the baseline.
    pen += slot->linearHoriAdvance / 65536.0;
    const FT_Bitmap& bitmap = slot->bitmap;
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) continue;
    const double glyph_ink = ink + rng.range(-6.0, 8.0);
    for (unsigned row = 0; row < bitmap.rows; ++row)
      for (unsigned column = 0; column < bitmap.width; ++column) {
        // Rows lie pitch bytes apart, which may differ from the width; pitch is signed, and the
        // cast to long keeps the product from wrapping as unsigned.
        const unsigned char v = bitmap.buffer[static_cast<long>(row) * bitmap.pitch + column];
        if (v == 0) continue;
        layer.put(static_cast<int>(ix) + slot->bitmap_left + static_cast<int>(column),
                  static_cast<int>(iy) - slot->bitmap_top + static_cast<int>(row), v / 255.0,
                  glyph_ink);
      }
  }
  FT_Set_Transform(face, nullptr, nullptr);
  return pen;
}

}  // namespace page_drawing

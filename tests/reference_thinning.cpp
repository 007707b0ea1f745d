/*
 * Thins ink to thin lines by deleting border pixels in rounds of two mirrored sub-steps, until a
 * whole round deletes nothing. Each sub-step first judges the page as it stands and then erases
 * what it listed, so the scan order cannot affect the result.
 */
#include "reference_thinning.h"

#include <cstddef>
#include <cstdint>
#include <vector>

bilevel reference_zhang_suen_skeleton(const bilevel& ink) {
  const int w = ink.width, h = ink.height;
  bilevel skeleton = ink;
  std::vector<std::uint8_t>& p = skeleton.ink;
  auto at = [&](int y, int x) -> int {
    return y >= 0 && y < h && x >= 0 && x < w ? p[std::size_t(y) * w + x] : 0;
  };
  std::vector<std::size_t> removed;
  for (bool changed = true; changed;) {
    changed = false;
    for (int step = 0; step < 2; ++step) {
      removed.clear();
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          if (!p[std::size_t(y) * w + x]) continue;
          // P2 .. P9: north, then clockwise.
          const int n[8] = {at(y - 1, x), at(y - 1, x + 1), at(y, x + 1), at(y + 1, x + 1),
                            at(y + 1, x), at(y + 1, x - 1), at(y, x - 1), at(y - 1, x - 1)};
          int neighbours = 0, rises = 0;
          for (int i = 0; i < 8; ++i) {
            // Adds pixel values, so the count is right only if ink is stored as 1.
            neighbours += n[i];
            // One rise round the circle means the ink neighbours form a single run. With just P2
            // and P3 inked, the sole rise is at i = 7, which wraps to n[0].
            rises += !n[i] && n[(i + 1) % 8];
          }
          if (neighbours < 2 || neighbours > 6 || rises != 1) continue;
          const int north = n[0], east = n[2], south = n[4], west = n[6];
          const bool keep = step == 0 ? (north && east && south) || (east && south && west)
                                      : (north && east && west) || (north && south && west);
          if (!keep) removed.push_back(std::size_t(y) * w + x);
        }
      for (std::size_t i : removed) p[i] = 0;
      changed = changed || !removed.empty();
    }
  }
  return skeleton;
}

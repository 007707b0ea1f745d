// Binarizes a synthetic page with the installed libtovri and writes the page
// and the result as PGM files, so that the installed tovri_batch can score its
// own result on the page against this one: they must be the same pixels.
#include <tovri/tovri.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

bool write_pgm(const std::string& path, const std::uint8_t* pixels, int width, int height) {
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << width << ' ' << height << "\n255\n";
  out.write(reinterpret_cast<const char*>(pixels), std::streamsize(width) * height);
  return bool(out);
}

// Paper lit unevenly, a stain, strokes of ink and some noise: every stage has
// something to do.
std::vector<std::uint8_t> synthetic_page(int width, int height) {
  std::vector<std::uint8_t> page(std::size_t(width) * height);
  std::uint32_t state = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      int value = 150 + 80 * x / width + int(state >> 28) - 8;
      const int dx = x - width / 3, dy = y - height / 2;
      if (dx * dx + dy * dy < 40 * 40) value -= 50;
      if ((y / 6) % 3 == 1 && (x / 4) % 5 != 0 && x > 10 && x < width - 10) value -= 110;
      page[std::size_t(y) * width + x] = std::uint8_t(value < 0 ? 0 : value > 255 ? 255 : value);
    }
  }
  return page;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: consumer PAGE.pgm RESULT.pgm\n";
    return 2;
  }
  const int width = 301, height = 127;
  const std::vector<std::uint8_t> page = synthetic_page(width, height);
  try {
    const tovri::stages out = tovri::binarize({page.data(), width, height, width}, {}, 2);
    std::size_t ink = 0;
    for (int i = 0; i < width * height; ++i) ink += out.result.data()[i] == 0;
    if (!write_pgm(argv[1], page.data(), width, height) ||
        !write_pgm(argv[2], out.result.data(), width, height)) {
      std::cerr << "consumer: cannot write the PGM files\n";
      return 1;
    }
    // A refused parameter comes back in the tools' words.
    const std::string refusal = tovri::check("p1", 1.0);
    std::cout << "tovri " << tovri::version() << ", ink " << ink << " of " << width * height
              << ", p1 = 1: " << (refusal.empty() ? "accepted" : "refused") << '\n';
  } catch (const std::exception& e) {
    std::cerr << "consumer: " << e.what() << '\n';
    return 1;
  }
  return 0;
}

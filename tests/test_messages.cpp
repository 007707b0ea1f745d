#include "messages.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// What `print` writes to standard output.
template <class Print>
std::string stdout_of(Print&& print) {
  char path[] = "/tmp/tovri_messages.XXXXXX";
  const int fd = mkstemp(path);
  std::fflush(stdout);
  const int saved = dup(1);
  dup2(fd, 1);
  print();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  std::remove(path);
  return text.str();
}

}  // namespace

TEST(LibraryMessage, FramedWithTheFormatNameAndPrintedVerbatim) {
  EXPECT_EQ(stdout_of([] { on_library_message(FIF_PNG, "Read error: 100% of %s %d"); }),
            "\n*** PNG Format\nRead error: 100% of %s %d ***\n");
  // FreeImage has no name for FIF_UNKNOWN: "(null)" takes its place.
  EXPECT_EQ(stdout_of([] { on_library_message(FIF_UNKNOWN, "out of memory"); }),
            "\n*** (null) Format\nout of memory ***\n");
}

TEST(LibraryMessage, CapturedPerThreadWhileASaveRuns) {
  std::string sink;
  capture_library_messages(&sink);
  const std::string printed = stdout_of([] { on_library_message(FIF_TIFF, "first"); });
  capture_library_messages(nullptr);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(sink, "\n*** TIFF Format\nfirst ***\n");
}

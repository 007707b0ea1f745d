#include "messages.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

TEST(LibraryMessage, CapturedPerThreadWhileACaptureLives) {
  library_messages outer, inner, other_thread;
  std::string printed;
  {
    const message_capture capture(outer);
    printed = stdout_of([&] {
      on_library_message(FIF_TIFF, "first");
      {
        const message_capture nested(inner);
        on_library_message(FIF_PNG, "second");
      }
      on_library_message(FIF_TIFF, "third");
      // Another thread's messages are not this thread's.
      std::thread([&] {
        const message_capture its_own(other_thread);
        on_library_message(FIF_BMP, "fourth");
      }).join();
    });
  }
  EXPECT_EQ(printed, "");
  EXPECT_EQ(outer.framed(), "\n*** TIFF Format\nfirst ***\n\n*** TIFF Format\nthird ***\n");
  EXPECT_EQ(inner.summary(), "PNG: second");
  EXPECT_EQ(other_thread.summary(), "BMP: fourth");
  // Once the capture ends, messages print again.
  EXPECT_EQ(stdout_of([] { on_library_message(FIF_PNG, "fifth"); }),
            "\n*** PNG Format\nfifth ***\n");
}

/*
 * Checks how library messages are framed, captured and made printable. Text meant for standard
 * output is observed by pointing descriptor 1 at a temporary file while a callable runs, then
 * reading that file back. Capture tests send messages through the same entry point while capture
 * objects live in nested scopes and on a second thread, then compare what each store collected
 * with what was printed.
 */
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
  // Text already buffered must go out first, or it would end up in the temporary file and in the
  // returned string.
  std::fflush(stdout);
  const int saved = dup(1);
  dup2(fd, 1);
  print();
  // Flushed while descriptor 1 still points at the file; after the next dup2 the buffered text
  // would reach the real output instead.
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
        // The inner capture takes over only for this scope: "second" goes to it, and "third"
        // returns to the outer one.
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

TEST(Printable, EscapesControlsAndBytesThatAreNotUtf8) {
  // Bad bytes are escaped one by one: e2 82 lacks the third byte of a sequence such as e2 82 ac,
  // so it shows as \xe2\x82. The C1 literal is split because a hex escape would otherwise swallow
  // the following 2.
  const struct {
    std::string text, shown;
  } cases[] = {
      {"plain name.png", "plain name.png"},
      {"a\x1b[2J\x1b[31mALL PAGES OK", "a\\x1b[2J\\x1b[31mALL PAGES OK"},
      {"two\nlines\r", "two\\x0alines\\x0d"},
      {"tab\tdel\x7f", "tab\\x09del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9c", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9c"},
      {"\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J"},                              // C1 control (CSI)
      {"\xff\xfe", "\\xff\\xfe"},                    // never UTF-8
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // surrogate
      {"cut \xe2\x82", "cut \\xe2\\x82"},            // sequence cut short
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.shown;
}

TEST(Printable, EveryMessageIsMadePrintable) {
  EXPECT_EQ(stdout_of([] { on_library_message(FIF_PNG, "failed to open file a\x1b[2J.png"); }),
            "\n*** PNG Format\nfailed to open file a\\x1b[2J.png ***\n");
}

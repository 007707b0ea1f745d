// The decoder process's own promises, checked in a forked child so that this
// test process keeps its rights.
#include "decoder_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

TEST(DecoderProcess, GivesUpWritingNetworkAndPrograms) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes need what the filter refuses";
#endif
  char folder[] = "/tmp/tovri_decoder.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string readable = std::string(folder) + "/page";
  std::FILE* file = std::fopen(readable.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  const pid_t child = fork();
  if (child == 0) {
    give_up_what_decoding_does_not_need();
    int refused = 0;
    const int read_fd = open(readable.c_str(), O_RDONLY);
    if (read_fd < 0) _exit(100);  // reading must still work
    close(read_fd);
    const std::string made = std::string(folder) + "/made";
    refused += open(made.c_str(), O_WRONLY | O_CREAT, 0644) < 0 && errno == EPERM;
    refused += open(readable.c_str(), O_RDWR) < 0 && errno == EPERM;
    refused += socket(AF_INET, SOCK_STREAM, 0) < 0 && errno == EPERM;
    refused += unlink(readable.c_str()) != 0 && errno == EPERM;
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    refused += execv("/bin/true", argv) != 0 && errno == EPERM;
    _exit(refused);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
  unlink(readable.c_str());
  rmdir(folder);
}

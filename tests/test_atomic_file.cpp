// The checked atomic writer, on its own.
#include "atomic_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class AtomicFile : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tovri_atomic.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::set<std::string> names() {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) found.insert(entry.path().filename());
    return found;
  }

  fs::path dir_;
};

}  // namespace

TEST_F(AtomicFile, NoReplaceCommitLeavesAFileThatAppearedMeanwhile) {
  const fs::path name = dir_ / "a.tif";
  atomic_file file(name.string());
  ASSERT_TRUE(file.write("mine"));
  std::ofstream(name) << "another run's";  // appears after the file was begun
  EXPECT_FALSE(file.commit(false));
  EXPECT_EQ(file.reason(), "File exists");
  EXPECT_EQ(read(name), "another run's");
  EXPECT_EQ(names(), std::set<std::string>{"a.tif"});  // no temporary left

  atomic_file second(name.string());
  ASSERT_TRUE(second.write("replaced"));
  EXPECT_TRUE(second.commit(true));
  EXPECT_EQ(read(name), "replaced");

  atomic_file fresh((dir_ / "b.tif").string());
  ASSERT_TRUE(fresh.write("new"));
  EXPECT_TRUE(fresh.commit(false));
  EXPECT_EQ(read(dir_ / "b.tif"), "new");
}

TEST_F(AtomicFile, TemporaryFitsWhereverTheNameFits) {
  const long name_max = pathconf(dir_.c_str(), _PC_NAME_MAX);
  for (const std::size_t length : {std::size_t{1}, std::size_t{200}, std::size_t(name_max)}) {
    SCOPED_TRACE(length);
    const fs::path name = dir_ / std::string(length, 'n');
    atomic_file file(name.string());
    ASSERT_TRUE(file.ok()) << file.reason();
    ASSERT_TRUE(file.write("page"));
    ASSERT_TRUE(file.commit()) << file.reason();
    EXPECT_EQ(read(name), "page");
    fs::remove(name);
  }
  EXPECT_TRUE(names().empty());
}

TEST_F(AtomicFile, UnfinishedFileLeavesNothingBehind) {
  std::ofstream(dir_ / "old.csv") << "old";
  {
    atomic_file file((dir_ / "old.csv").string());
    ASSERT_TRUE(file.write("half of a new one"));
  }  // destroyed without commit
  EXPECT_EQ(read(dir_ / "old.csv"), "old");
  EXPECT_EQ(names(), std::set<std::string>{"old.csv"});

  atomic_file nowhere((dir_ / "missing/r.csv").string());
  EXPECT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.reason(), "No such file or directory");
  EXPECT_FALSE(nowhere.write("x"));
  EXPECT_FALSE(nowhere.commit());
}

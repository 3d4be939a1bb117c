// A fresh file at a name: whatever was there (a file, a planted link) is
// replaced, and the file gets its mode whatever the umask.
#include "common/fdio.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CreateFreshTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(testing::TempDir()) / "fdio_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Creates the file with the given mode under a umask of 077 and writes
  // "new" into it; its mode, or -1 when the creation failed.
  int Create(const fs::path& p, mode_t mode) {
    const mode_t old = ::umask(077);
    const int fd = common::CreateFresh(p.string(), mode);
    ::umask(old);
    if (fd < 0) return -1;
    EXPECT_TRUE(common::WriteAll(fd, "new"));
    struct stat st {};
    ::fstat(fd, &st);
    ::close(fd);
    return static_cast<int>(st.st_mode & 0777);
  }

  fs::path dir;
};

TEST_F(CreateFreshTest, ReplacesWhateverIsThereWithAFileOfItsMode) {
  // Nothing there.
  EXPECT_EQ(Create(dir / "a", 0644), 0644);
  EXPECT_EQ(Read(dir / "a"), "new");
  // A file left there (a temporary of an interrupted write): its text is
  // gone, not written over in place.
  std::ofstream(dir / "b") << "left behind, longer than new";
  fs::permissions(dir / "b", fs::perms::owner_read);
  const auto before = fs::status(dir / "b");
  EXPECT_EQ(Create(dir / "b", 0640), 0640);
  EXPECT_EQ(Read(dir / "b"), "new");
  EXPECT_NE(before.permissions(), fs::status(dir / "b").permissions());
  // A link planted at the name: the link goes, its target is untouched.
  std::ofstream(dir / "target") << "elsewhere";
  fs::create_symlink(dir / "target", dir / "c");
  EXPECT_EQ(Create(dir / "c", 0644), 0644);
  EXPECT_FALSE(fs::is_symlink(dir / "c"));
  EXPECT_EQ(Read(dir / "c"), "new");
  EXPECT_EQ(Read(dir / "target"), "elsewhere");
  // A directory at the name is not removed.
  fs::create_directory(dir / "d");
  EXPECT_EQ(Create(dir / "d", 0644), -1);
  EXPECT_TRUE(fs::is_directory(dir / "d"));
}

}  // namespace

// The ways the core writes a file: whole, and through a temporary file renamed over the target.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "util/files.hpp"

using namespace tessary;
using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::write_file;

namespace {

size_t entries(const std::filesystem::path& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(WriteReplace, WritersOfOnePathSideBySideEachLandWhole) {
  // Each writer has a temporary file of its own: whichever rename comes last, the file holds one
  // writer's text from start to end, and no writer fails because another took its temporary file.
  TempDir dir;
  const auto target = dir / "record.json";
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) texts.push_back(std::string(64 * 1024, static_cast<char>('a' + i)));
  for (int round = 0; round < 10; ++round) {
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (const auto& text : texts)
      writers.emplace_back([&, &text = text] {
        if (!files::write_replace(target, text, files::Durability::kForReaders)) ++failures;
      });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    std::string landed = read_file(target);
    EXPECT_NE(std::find(texts.begin(), texts.end(), landed), texts.end())
        << "a mixture of writers, " << landed.size() << " bytes";
  }
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(WriteReplace, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto target = dir / "record.json";
  write_file(target, "old");
  {
    tessary::testing::FileSizeLimit full(4);
    auto st = files::write_replace(target, "a text longer than the limit",
                                   files::Durability::kForReaders);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "File too large (os error 27)");
  }
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(entries(dir.path()), 1u);

  // A folder that does not exist: the system's description, nothing created.
  auto missing =
      files::write_replace(dir / "no" / "record.json", "x", files::Durability::kForReaders);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// The temporary file's name does not grow with the target's: any name the file system takes
// can be written, up to the longest.
TEST(WriteReplace, NamesUpToTheLongestTheFileSystemTakesAreWritten) {
  TempDir dir;
  for (size_t bytes : {size_t{1}, size_t{200}, size_t{250}, size_t{255}}) {
    const auto target = dir / std::string(bytes, 'n');
    auto st = files::write_replace(target, "text", files::Durability::kForReaders);
    ASSERT_TRUE(st.ok()) << bytes << ": " << st.error();
    EXPECT_EQ(read_file(target), "text");
    std::filesystem::remove(target);
    EXPECT_EQ(entries(dir.path()), 0u) << "no temporary file is left";
  }
}

TEST(WriteReplace, TheNewFileHasTheUsualPermissions) {
  // Like write_whole: 0666 less the umask, not the owner-only mode of a private temporary file.
  TempDir dir;
  mode_t previous = ::umask(022);
  ASSERT_TRUE(files::write_replace(dir / "a", "x", files::Durability::kForReaders).ok());
  ASSERT_TRUE(files::write_whole(dir / "b", "x").ok());
  ::umask(previous);
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((dir / "a").c_str(), &a), 0);
  ASSERT_EQ(::stat((dir / "b").c_str(), &b), 0);
  EXPECT_EQ(a.st_mode & 0777, 0644u);
  EXPECT_EQ(a.st_mode & 0777, b.st_mode & 0777);
}

TEST(RenameIntoPlace, EveryDurabilityReplacesTheTargetAndAFailureRemovesTheTemporaryFile) {
  for (auto durability : {files::Durability::kForReaders, files::Durability::kContents,
                          files::Durability::kContentsAndName}) {
    SCOPED_TRACE(static_cast<int>(durability));
    TempDir dir;
    const auto target = dir / "file.bin";
    const auto temp = dir / "file.bin.part";
    write_file(target, "old");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(files::write_fd(fd, "new").ok());
    ASSERT_TRUE(files::rename_into_place(fd, temp, target, durability).ok());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(entries(dir.path()), 1u);

    // A folder in the target's place cannot be renamed over: it stays, the temporary file goes.
    const auto folder = dir / "taken";
    std::filesystem::create_directories(folder / "inside");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    auto st = files::rename_into_place(fd, temp, folder, durability);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Is a directory (os error 21)");
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "inside"));
  }
}

}  // namespace

// The ways the core writes a file (whole, and through a new file renamed over the target) and
// reads a record (a regular file of bounded size, whatever else is at its name).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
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

// What someone else put at the name (a link to a file of the person's) is replaced, never
// written through; the new file's name cannot be guessed ahead, and nothing is left beside it.
TEST(WriteReplace, ALinkAtTheNameIsReplacedAndWhatItPointsToIsUntouched) {
  TempDir dir;
  TempDir elsewhere;
  const auto precious = elsewhere / "precious";
  write_file(precious, "keep me");
  std::filesystem::create_symlink(precious, dir / "record.json");
  ASSERT_TRUE(files::write_replace(dir / "record.json", "new", files::Durability::kForReaders));
  EXPECT_EQ(read_file(precious), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "record.json"));
  EXPECT_EQ(read_file(dir / "record.json"), "new");
  EXPECT_EQ(entries(dir.path()), 1u);

  auto first = files::create_new_in(dir.path(), ".part");
  auto second = files::create_new_in(dir.path(), ".part");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path, second->path);
  EXPECT_EQ(first->path.parent_path(), dir.path());
  EXPECT_EQ(first->path.filename().string().rfind(".tessary-", 0), 0u);
  EXPECT_EQ(first->path.extension(), ".part");
  ::close(first->fd);
  ::close(second->fd);
}

TEST(ReadWhole, OnlyARegularFileWithinTheLimitIsRead) {
  TempDir dir;
  write_file(dir / "record", "0123456789");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "record", dir / "link");
  struct Case {
    const char* name;
    std::filesystem::path path;
    files::Links links;
    size_t limit;
    std::optional<std::string> text;  // else the error's start
    std::string error = {};
  };
  const Case cases[] = {
      {"a file", dir / "record", files::Links::kRefuse, 10, "0123456789"},
      {"a link, followed", dir / "link", files::Links::kFollow, 10, "0123456789"},
      {"a link, refused", dir / "link", files::Links::kRefuse, 10, {}, "not a regular file"},
      {"a file over the limit", dir / "record", files::Links::kFollow, 9, {}, "larger than"},
      // Nobody writes to it: opening it must not wait for a writer.
      {"a FIFO", dir / "fifo", files::Links::kFollow, 10, {}, "not a regular file"},
      {"a device without end", "/dev/zero", files::Links::kFollow, 10, {}, "not a regular file"},
      {"a folder", dir.path(), files::Links::kFollow, 10, {}, "not a regular file"},
      {"nothing", dir / "missing", files::Links::kFollow, 10, {}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = files::read_whole(c.path, c.links, c.limit);
    if (c.text) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.text);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().rfind(c.error, 0), 0u) << read.error();
    }
  }
}

}  // namespace

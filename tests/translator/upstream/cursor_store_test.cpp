// The cursor file: what reads as a cursor and how it is replaced.

#include "upstream/cursor_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "upstream_fixture.hpp"

namespace tarnwell::upstream {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(ReadCursor, ParsesTrimmedSignedDecimals) {
  // An ok result holding nullopt means there is no cursor, which is distinct from an error: empty
  // or all-blank content is accepted here, not rejected.
  struct Case {
    std::string content;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"  42\n", 42},
      {"+42", 42},
      {"-5", -5},
      {"0007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt},
      {" \t\n\r\n", std::nullopt},
      // U+3000, U+00A0 and U+2029 around the number, U+0085 alone.
      {"\xe3\x80\x80\xc2\xa0"
       "12\xe2\x80\xa9",
       12},
      {"\xc2\x85", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "cursor", c.content);
    auto read = read_cursor(dir / "cursor");
    // Stops before the value is dereferenced, since a failed read has no value to compare.
    ASSERT_TRUE(read.ok()) << c.content << ": " << read.error().message;
    EXPECT_EQ(*read, c.expected) << c.content;
  }
}

// "4 2" shows that trimming touches only the ends. The two out-of-range cases are one past
// INT64_MAX and one below INT64_MIN, and each direction has its own message.
TEST(ReadCursor, SaysWhyAValueIsRejected) {
  struct Case {
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {"42x", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"4 2", "invalid digit found in string"},
      {"\xe2\x80\x8b"
       "1",
       "invalid digit found in string"},  // U+200B is not white space
      {"9223372036854775808", "number too large to fit in target type"},
      {"-9223372036854775809", "number too small to fit in target type"},
      {"\xff", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "cursor", c.content);
    auto read = read_cursor(dir / "cursor");
    ASSERT_FALSE(read.ok()) << c.content;
    EXPECT_EQ(read.error().message, c.message) << c.content;
  }
}

TEST(ReadCursor, MissingFileIsNoCursorAndADirectoryIsAnError) {
  TempDir dir;
  auto missing = read_cursor(dir / "absent");
  // A missing file gives an ok result around an empty optional, so a first start without a cursor
  // is not a failure.
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  std::filesystem::create_directory(dir / "sub");
  auto directory = read_cursor(dir / "sub");
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message, "Is a directory (os error 21)");
  // Every write then fails at the rename.
  EXPECT_FALSE(write_cursor(dir / "sub", 1).ok());

  // Opening a FIFO for reading would wait for a writer forever, before anything listens.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = read_cursor(dir / "fifo");
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().message, "not a regular file");
}

TEST(WriteCursor, ReplacesALongerValueAndCreatesDirectories) {
  TempDir dir;
  // Neither a nor b exists yet, so the first write has to create both directories.
  const auto path = dir / "a" / "b" / "state";
  ASSERT_TRUE(write_cursor(path, 123456).ok());
  // The new value is shorter on purpose: writing "7\n" over "123456\n" without truncating would
  // leave "7\n3456\n".
  ASSERT_TRUE(write_cursor(path, 7).ok());
  EXPECT_EQ(read_file(path), "7\n");
  ASSERT_TRUE(write_cursor(path, -12).ok());
  EXPECT_EQ(read_file(path), "-12\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "a" / "b" / "state.tmp"));

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once. The mask belongs
  // to the whole process, so no other thread should create files in between.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022 this expects 0644. A temporary file created with a private mode such as
  // 0600 would carry that mode through the rename and fail here.
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST(WriteCursor, FileNamedLikeTheTemporaryFile) {
  TempDir dir;
  // The target already ends in the suffix used for temporary files; the value must still end up
  // under the requested name.
  ASSERT_TRUE(write_cursor(dir / "cursor.tmp", 99).ok());
  EXPECT_EQ(read_file(dir / "cursor.tmp"), "99\n");
}

TEST(WriteCursor, FailureLeavesTheOldValue) {
  TempDir dir;
  write_file(dir / "cursor", "5\n");
  std::filesystem::create_directory(dir / "cursor.tmp");  // the temporary cannot be opened
  auto written = write_cursor(dir / "cursor", 6);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message, "Is a directory (os error 21)");
  // The failure comes before the rename, so the old file has not been touched.
  EXPECT_EQ(read_file(dir / "cursor"), "5\n");
}

TEST(WriteCursor, NeverWritesThroughALinkOrALeftoverAtTheTemporaryName) {
  TempDir dir;
  write_file(dir / "victim", "precious\n");
  // The first pass links the temporary name to an existing file, the second to a name that does
  // not exist. Writing through the link would overwrite victim in one case and create nowhere in
  // the other.
  for (const bool dangling : {false, true}) {
    // Clears the name for create_symlink, which fails if it is taken. On the first pass nothing is
    // there, which remove does not treat as an error.
    std::filesystem::remove(dir / "cursor.tmp");
    std::filesystem::create_symlink(dangling ? dir / "nowhere" : dir / "victim",
                                    dir / "cursor.tmp");
    ASSERT_TRUE(write_cursor(dir / "cursor", 7).ok()) << dangling;
    EXPECT_EQ(read_file(dir / "cursor"), "7\n");
    EXPECT_EQ(read_file(dir / "victim"), "precious\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  }
  // A partly written temporary file left by a crash is replaced, not appended to or kept.
  write_file(dir / "cursor.tmp", "99999999999");
  // The leftover is longer than the new value, so both mistakes would show: appending gives
  // "999999999998\n", and overwriting without truncating leaves nines after "8\n".
  ASSERT_TRUE(write_cursor(dir / "cursor", 8).ok());
  EXPECT_EQ(read_file(dir / "cursor"), "8\n");
}

TEST(TemporaryCursorPath, LiesBesideTheCursorFile) {
  // The temporary must be in the same directory as the target, because a rename cannot cross file
  // systems. A trailing slash or "/." is dropped first, while a path ending in ".." has no file
  // name of its own and gets cursor.tmp inside that directory.
  const std::pair<std::string, std::string> cases[] = {
      {"/var/lib/x/state", "/var/lib/x/state.tmp"},
      {"state", "state.tmp"},
      {"cursor", "cursor.tmp"},
      {"dir/state/", "dir/state.tmp"},
      {"dir/state/.", "dir/state.tmp"},
      {"dir/..", "dir/../cursor.tmp"},
      {"..", "../cursor.tmp"},
      {"/state", "/state.tmp"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(temporary_cursor_path(path).string(), expected) << path;
  }
}

TEST(WriteCursor, TwoCursorFilesInOneDirectoryNeverClobberEachOther) {
  TempDir dir;
  std::atomic<bool> clobbered{false};
  // A failed ASSERT inside the lambda returns from that writer only; the other thread runs on
  // until it finishes or sees clobbered.
  auto writer = [&](const std::filesystem::path& path, std::int64_t base) {
    for (std::int64_t i = 1; i <= 200 && !clobbered; ++i) {
      ASSERT_TRUE(write_cursor(path, base + i).ok());
      // Each thread has its own file, so a different value here can come only from the other
      // writer, for example through a shared temporary name.
      if (read_file(path) != std::to_string(base + i) + "\n") clobbered = true;
    }
  };
  std::thread a(writer, dir / "a", 0);
  // The bases keep the two ranges apart, 1 to 200 and 1000001 to 1000200, so a value in the wrong
  // file is recognisable.
  std::thread b(writer, dir / "b", 1'000'000);
  a.join();
  b.join();
  EXPECT_FALSE(clobbered);
  EXPECT_EQ(read_file(dir / "a"), "200\n");
  EXPECT_EQ(read_file(dir / "b"), "1000200\n");
}

TEST(WriteCursor, BareFileNameWritesInTheWorkingDirectory) {
  TempDir dir;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // The result is kept in a bool because a failing ASSERT would return at once and leave the whole
  // process in the temporary directory.
  const bool written = write_cursor("bare-cursor", 3).ok();
  std::filesystem::current_path(previous);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_file(dir / "bare-cursor"), "3\n");
}

}  // namespace
}  // namespace tarnwell::upstream

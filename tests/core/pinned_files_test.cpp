// PinnedFileSystem: pinned files read as they were pinned once their names
// are removed or replaced, by a handle or, past the handle budget, by a map;
// everything else reaches the inner file system.
#include "core/pinned_files.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/forwarding_fs.h"
#include "common/temp_dir_test.h"
#include "common/test_util.h"

namespace quivra::core {
namespace {

// Counts the opens and maps of each path.
class CountingFileSystem final : public test_util::ForwardingFileSystem {
 public:
  Result<std::unique_ptr<ReadableFile>> open_read(const std::string& path) override {
    ++opens[path];
    return inner().open_read(path);
  }
  Result<std::shared_ptr<const MappedFile>> map_file(const std::string& path) override {
    ++maps[path];
    return inner().map_file(path);
  }
  std::map<std::string, int> opens;
  std::map<std::string, int> maps;
};

std::string read_through_handle(FileSystem& fs, const std::string& path) {
  auto file = fs.open_read(path);
  EXPECT_TRUE(file.is_ok()) << file.message();
  if (file.is_error()) return "";
  std::string out((*file)->size(), '\0');
  auto got = (*file)->read_at(0, out.size() + 10, out.data());  // asks past the end
  EXPECT_TRUE(got.is_ok()) << got.message();
  out.resize(got.value_or(0));
  return out;
}

class PinnedFileSystemTest : public test_util::TempDirTest {};

TEST_F(PinnedFileSystemTest, PinnedFilesOutliveTheirNames) {
  const std::string removed = path("removed.bin");
  const std::string replaced = path("replaced.bin");
  const std::string mapped = path("mapped.bin");
  const std::string empty = path("empty.bin");
  const std::string free = path("free.bin");
  test_util::write_text(removed, "first file");
  test_util::write_text(replaced, "second file");
  test_util::write_text(mapped, "third file, mapped");
  test_util::write_text(empty, "");
  test_util::write_text(free, "not pinned");

  CountingFileSystem counting;
  PinnedFileSystem pinned(counting, 2);  // two handles, then maps
  for (const std::string& p : {removed, replaced, mapped, empty}) ASSERT_OK(pinned.pin(p));
  ASSERT_OK(pinned.pin(removed));  // again: nothing changes
  EXPECT_EQ(counting.opens, (std::map<std::string, int>{{removed, 1}, {replaced, 1}}));
  EXPECT_EQ(counting.maps, (std::map<std::string, int>{{mapped, 1}, {empty, 1}}));

  // A writer beside: names removed, one replaced by a rename.
  ASSERT_OK(default_file_system().remove_file(removed));
  test_util::write_text(path("new.tmp"), "a newer file");
  ASSERT_OK(default_file_system().rename(path("new.tmp"), replaced));
  ASSERT_OK(default_file_system().remove_file(mapped));
  ASSERT_OK(default_file_system().remove_file(empty));

  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(read_through_handle(pinned, removed), "first file");
    EXPECT_EQ(read_through_handle(pinned, replaced), "second file");
    EXPECT_EQ(read_through_handle(pinned, mapped), "third file, mapped");
    EXPECT_EQ(read_through_handle(pinned, empty), "");
    EXPECT_EQ(pinned.read_file(removed).value_or("?"), "first file");
    EXPECT_EQ(pinned.read_file(mapped).value_or("?"), "third file, mapped");
  }
  // Later opens of pinned files do not reach the inner file system.
  EXPECT_EQ(counting.opens, (std::map<std::string, int>{{removed, 1}, {replaced, 1}}));

  // Every other path, and every other call, does.
  EXPECT_EQ(read_through_handle(pinned, free), "not pinned");
  EXPECT_EQ(counting.opens[free], 1);
  EXPECT_FALSE(pinned.exists(removed));
  EXPECT_EQ(pinned.read_file(replaced).value_or("?"), "second file");
  EXPECT_EQ(counting.read_file(replaced).value_or("?"), "a newer file");
  EXPECT_TRUE(pinned.open_read(path("absent.bin")).is_not_found());
}

TEST_F(PinnedFileSystemTest, APinOfAMissingFileIsNotFound) {
  for (const size_t handles : {size_t{0}, size_t{4}}) {
    PinnedFileSystem pinned(default_file_system(), handles);
    const Status st = pinned.pin(path("absent.bin"));
    EXPECT_TRUE(st.is_not_found()) << handles << ": " << st.message();
    EXPECT_EQ(st.message(), "No such file or directory (os error 2)");
    EXPECT_TRUE(pinned.open_read(path("absent.bin")).is_not_found());
    // A directory is no file to pin.
    EXPECT_TRUE(pinned.pin(dir_).is_error());
  }
}

}  // namespace
}  // namespace quivra::core

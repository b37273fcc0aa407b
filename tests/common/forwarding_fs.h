// ForwardingFileSystem: a FileSystem that passes every call on to another
// one, as the base of test file systems that change or observe only a few
// operations (record the files written, drop the syncs, ...): a subclass
// overrides what it changes and calls inner() for the rest.
//
// A change watch is not passed on: open_change_watch() answers none, as
// FileSystem's default does, so caches over a subclass stat their files. A
// watch of the inner file system would not see what a subclass changes about
// the files it shows; a subclass that only observes may return
// inner().open_change_watch() itself.
//
// Thread-safety: as safe as the inner file system (every implementation is
// safe from any number of threads); a subclass guards the state it adds.
// REQUIRES: the inner file system outlives this object.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_system.h"
#include "core/status.h"

namespace quivra::test_util {

class ForwardingFileSystem : public core::FileSystem {
 public:
  explicit ForwardingFileSystem(core::FileSystem& inner = core::default_file_system()) : inner_(inner) {}

  ForwardingFileSystem(const ForwardingFileSystem&) = delete;
  ForwardingFileSystem& operator=(const ForwardingFileSystem&) = delete;

  core::Result<std::string> read_file(const std::string& path) override { return inner_.read_file(path); }
  core::Result<std::unique_ptr<core::ReadableFile>> open_read(const std::string& path) override {
    return inner_.open_read(path);
  }
  core::Result<std::shared_ptr<const core::MappedFile>> map_file(const std::string& path) override {
    return inner_.map_file(path);
  }
  core::Status write_file(const std::string& path, std::string_view data) override {
    return inner_.write_file(path, data);
  }
  core::Status append_file(const std::string& path, std::string_view data) override {
    return inner_.append_file(path, data);
  }
  core::Status sync_file(const std::string& path) override { return inner_.sync_file(path); }
  core::Status sync_dir(const std::string& path) override { return inner_.sync_dir(path); }
  core::Status rename(const std::string& from, const std::string& to) override { return inner_.rename(from, to); }
  core::Status remove_file(const std::string& path) override { return inner_.remove_file(path); }
  core::Status remove_dir_all(const std::string& path) override { return inner_.remove_dir_all(path); }
  core::Status create_dir_all(const std::string& path) override { return inner_.create_dir_all(path); }
  core::Result<std::vector<std::string>> list_dir(const std::string& path) override {
    return inner_.list_dir(path);
  }
  core::Result<core::FileInfo> stat(const std::string& path) override { return inner_.stat(path); }
  core::Result<core::FileInfo> lstat(const std::string& path) override { return inner_.lstat(path); }
  bool exists(const std::string& path) override { return inner_.exists(path); }
  core::Result<std::unique_ptr<core::LockFile>> open_lock_file(const std::string& path,
                                                               core::LockFileAccess access) override {
    return inner_.open_lock_file(path, access);
  }
  core::Status check_write_access(const std::string& path) override { return inner_.check_write_access(path); }

 protected:
  core::FileSystem& inner() { return inner_; }

 private:
  core::FileSystem& inner_;
};

// ObservingFileSystem: a ForwardingFileSystem that tells observe() of every
// call on a path before passing it on: `changes` for the calls that change
// the disk (writes, appends, syncs, renames, told of their source, removals,
// directory creation), not for reads, listings and looks (stat, lstat,
// exists). Lock files and write-access checks are passed on untold.
class ObservingFileSystem : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;

  core::Result<std::string> read_file(const std::string& path) override {
    observe(path, false);
    return inner().read_file(path);
  }
  core::Result<std::unique_ptr<core::ReadableFile>> open_read(const std::string& path) override {
    observe(path, false);
    return inner().open_read(path);
  }
  core::Result<std::shared_ptr<const core::MappedFile>> map_file(const std::string& path) override {
    observe(path, false);
    return inner().map_file(path);
  }
  core::Status write_file(const std::string& path, std::string_view data) override {
    observe(path, true);
    return inner().write_file(path, data);
  }
  core::Status append_file(const std::string& path, std::string_view data) override {
    observe(path, true);
    return inner().append_file(path, data);
  }
  core::Status sync_file(const std::string& path) override {
    observe(path, true);
    return inner().sync_file(path);
  }
  core::Status sync_dir(const std::string& path) override {
    observe(path, true);
    return inner().sync_dir(path);
  }
  core::Status rename(const std::string& from, const std::string& to) override {
    observe(from, true);
    return inner().rename(from, to);
  }
  core::Status remove_file(const std::string& path) override {
    observe(path, true);
    return inner().remove_file(path);
  }
  core::Status remove_dir_all(const std::string& path) override {
    observe(path, true);
    return inner().remove_dir_all(path);
  }
  core::Status create_dir_all(const std::string& path) override {
    observe(path, true);
    return inner().create_dir_all(path);
  }
  core::Result<std::vector<std::string>> list_dir(const std::string& path) override {
    observe(path, false);
    return inner().list_dir(path);
  }
  core::Result<core::FileInfo> stat(const std::string& path) override {
    observe(path, false);
    return inner().stat(path);
  }
  core::Result<core::FileInfo> lstat(const std::string& path) override {
    observe(path, false);
    return inner().lstat(path);
  }
  bool exists(const std::string& path) override {
    observe(path, false);
    return inner().exists(path);
  }

 protected:
  virtual void observe(const std::string& path, bool changes) = 0;
};

}  // namespace quivra::test_util

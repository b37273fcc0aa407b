#include "core/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "core/change_watch.h"
#include "core/file_read_internal.h"
#include "core/mapped_file.h"

namespace quivra::core {

Result<size_t> detail::read_fd_at(int fd, uint64_t offset, size_t n, void* out) {
  // Linux transfers at most about 2 GiB per call; stay below that.
  constexpr size_t kMaxChunk = size_t{1} << 30;
  constexpr auto kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (offset > kMaxOffset || n > kMaxOffset - offset) return os_error(EINVAL);
  auto* bytes = static_cast<char*>(out);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, bytes + got, std::min(n - got, kMaxChunk), static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

namespace {

// strerror_r comes in a GNU flavour (returns the text) and an XSI flavour
// (fills the buffer); these overloads accept either.
[[maybe_unused]] const char* strerror_text(char* returned, const char*) { return returned; }
[[maybe_unused]] const char* strerror_text(int rc, const char* buffer) {
  return rc == 0 ? buffer : "Unknown error";
}

// Closes the descriptor when it goes out of scope; release() hands over the
// duty to close it explicitly (and check its error).
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Result<int> open_fd(const std::string& path, int flags, mode_t mode = 0) {
  while (true) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return os_error(errno);
  }
}

// Closes a descriptor of the file at `path` that was written to (a delayed
// write can fail here: change_error). On Linux the descriptor is gone even
// when close reports EINTR, so that case is not an error.
Status close_fd(int fd, const std::string& path) {
  if (::close(fd) != 0 && errno != EINTR) return change_error(errno, path);
  return OkStatus();
}

// Writes all of `data` to the descriptor of the file at `path`; an error
// the system gives is change_error's.
Status write_all(int fd, std::string_view data, const std::string& path) {
  // Linux transfers at most about 2 GiB per call; stay below that.
  constexpr size_t kMaxChunk = size_t{1} << 30;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), std::min(data.size(), kMaxChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return change_error(errno, path);
    }
    if (n == 0) return Status::io_error("failed to write whole buffer");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

// Syncs the descriptor of the file at `path` (a delayed write can fail
// here: change_error).
Status fsync_fd(int fd, const std::string& path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return change_error(errno, path);
  }
  return OkStatus();
}

// open_fd for a descriptor that changes the file: a refusal for permission
// names the path (change_error).
Result<int> open_fd_to_change(const std::string& path, int flags, mode_t mode) {
  while (true) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return change_error(errno, path);
  }
}

Status write_with_flags(const std::string& path, std::string_view data, int flags) {
  ASSIGN_OR_RETURN(int raw, open_fd_to_change(path, O_WRONLY | O_CREAT | flags, 0666));
  Fd fd(raw);
  RETURN_IF_ERROR(write_all(fd.get(), data, path));
  return close_fd(fd.release(), path);
}

// The names in a directory, without "." and "..", in readdir order.
Result<std::vector<std::string>> read_dir_names(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return os_error(errno);
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return os_error(err);
      return names;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

Status remove_tree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return change_error(errno, path);
    return OkStatus();
  }
  ASSIGN_OR_RETURN(std::vector<std::string> children, read_dir_names(path));
  for (const std::string& child : children) RETURN_IF_ERROR(remove_tree(path + "/" + child));
  if (::rmdir(path.c_str()) != 0) return change_error(errno, path);
  return OkStatus();
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

Status make_dirs(const std::string& path) {
  if (path.empty() || path == "/") return OkStatus();
  if (::mkdir(path.c_str(), 0777) == 0) return OkStatus();
  int err = errno;
  if (err == ENOENT) {
    std::string parent = parent_dir(path);
    if (parent != path) RETURN_IF_ERROR(make_dirs(parent));
    if (::mkdir(path.c_str(), 0777) == 0) return OkStatus();
    err = errno;
  }
  // A directory that already exists (or was created concurrently) is fine.
  if (err == EEXIST && is_directory(path)) return OkStatus();
  return change_error(err, path);
}

class PosixReadableFile final : public ReadableFile {
 public:
  PosixReadableFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~PosixReadableFile() override { ::close(fd_); }
  PosixReadableFile(const PosixReadableFile&) = delete;
  PosixReadableFile& operator=(const PosixReadableFile&) = delete;

  uint64_t size() const override { return size_; }

  Result<size_t> read_at(uint64_t offset, size_t n, void* out) override {
    return detail::read_fd_at(fd_, offset, n, out);
  }

 private:
  const int fd_;
  const uint64_t size_;
};

class PosixLockFile final : public LockFile {
 public:
  explicit PosixLockFile(int fd) : fd_(fd) {}
  ~PosixLockFile() override { ::close(fd_); }
  PosixLockFile(const PosixLockFile&) = delete;
  PosixLockFile& operator=(const PosixLockFile&) = delete;

  // flock locks belong to the open file description, so every handle (its
  // own open of the file) is a holder of its own.
  Result<bool> try_lock_exclusive() override { return try_flock(LOCK_EX); }

  Status lock_shared() override {
    while (::flock(fd_, LOCK_SH) != 0) {
      if (errno != EINTR) return os_error(errno);
    }
    return OkStatus();
  }

  Result<bool> try_lock_shared() override { return try_flock(LOCK_SH); }

 private:
  // Takes the lock of `kind` (LOCK_EX or LOCK_SH) without waiting: false
  // when another holds a lock that conflicts.
  Result<bool> try_flock(int kind) {
    while (::flock(fd_, kind | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return false;
      return os_error(errno);
    }
    return true;
  }

  const int fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::string> read_file(const std::string& path) override {
    ASSIGN_OR_RETURN(int raw, open_fd(path, O_RDONLY));
    Fd fd(raw);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    // The size is a hint only: the file may change while it is read, and
    // some files (procfs) report 0.
    size_t capacity = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
    std::string out;
    try {
      out.resize(capacity);
      size_t len = 0;
      while (true) {
        if (len == out.size()) out.resize(out.size() * 2);
        ssize_t n = ::read(fd.get(), out.data() + len, out.size() - len);
        if (n < 0) {
          if (errno == EINTR) continue;
          return os_error(errno);
        }
        if (n == 0) break;
        len += static_cast<size_t>(n);
      }
      out.resize(len);
    } catch (const std::bad_alloc&) {
      return Error("memory allocation failed");
    }
    return out;
  }

  Result<std::unique_ptr<ReadableFile>> open_read(const std::string& path) override {
    ASSIGN_OR_RETURN(int raw, open_fd(path, O_RDONLY));
    Fd fd(raw);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    auto* file = new (std::nothrow) PosixReadableFile(fd.get(), static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)));
    if (file == nullptr) return Error("memory allocation failed");
    fd.release();
    return std::unique_ptr<ReadableFile>(file);
  }

  Result<std::shared_ptr<const MappedFile>> map_file(const std::string& path) override {
    return MappedFile::open(path);
  }

  Status write_file(const std::string& path, std::string_view data) override {
    return write_with_flags(path, data, O_TRUNC);
  }

  Status append_file(const std::string& path, std::string_view data) override {
    return write_with_flags(path, data, O_APPEND);
  }

  Status sync_file(const std::string& path) override {
    ASSIGN_OR_RETURN(int raw, open_fd(path, O_RDONLY));
    Fd fd(raw);
    RETURN_IF_ERROR(fsync_fd(fd.get(), path));
    return close_fd(fd.release(), path);
  }

  Status sync_dir(const std::string& path) override {
    ASSIGN_OR_RETURN(int raw, open_fd(path, O_RDONLY | O_DIRECTORY));
    Fd fd(raw);
    while (::fsync(fd.get()) != 0) {
      if (errno == EINTR) continue;
      // Some file systems cannot sync a directory at all; their entries are
      // as durable as they will get.
      if (errno == EINVAL || errno == ENOTSUP) break;
      return os_error(errno);
    }
    return close_fd(fd.release(), path);
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return change_error(errno, from + " -> " + to);
    return OkStatus();
  }

  Status remove_file(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return change_error(errno, path);
    return OkStatus();
  }

  Status remove_dir_all(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return os_error(errno);
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return os_error(ENOTDIR);
    return remove_tree(path);
  }

  Status create_dir_all(const std::string& path) override {
    return make_dirs(strip_trailing_slashes(path));
  }

  Result<std::vector<std::string>> list_dir(const std::string& path) override {
    ASSIGN_OR_RETURN(std::vector<std::string> names, read_dir_names(path));
    // std::string compares characters as unsigned bytes.
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<FileInfo> stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return os_error(errno);
    return file_info(st);
  }

  Result<FileInfo> lstat(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return os_error(errno);
    return file_info(st);
  }

  std::shared_ptr<ChangeWatch> open_change_watch() override {
    // One watch (one kernel queue) for the whole process, however many
    // databases it opens, kept for the life of the process: its watches are
    // set up once (adding a watch to a directory of many entries costs the
    // kernel a walk over them). A forked child opens its own.
    static std::mutex mu;
    static std::shared_ptr<ChangeWatch> shared;
    std::lock_guard lock(mu);
    if (shared == nullptr || !shared->usable()) shared = ChangeWatch::open();
    return shared;
  }

  static FileInfo file_info(const struct stat& st) {
    FileInfo info;
    info.size = static_cast<uint64_t>(st.st_size);
    info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                    static_cast<int64_t>(st.st_mtim.tv_nsec);
    info.inode = static_cast<uint64_t>(st.st_ino);
    info.device = static_cast<uint64_t>(st.st_dev);
    info.is_dir = S_ISDIR(st.st_mode);
    info.is_file = S_ISREG(st.st_mode);
    info.is_symlink = S_ISLNK(st.st_mode);
    return info;
  }

  bool exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  Status check_write_access(const std::string& path) override {
    // The effective ids decide, as they decide every write that follows.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return change_error(errno, path);
    return OkStatus();
  }

  Result<std::unique_ptr<LockFile>> open_lock_file(const std::string& path, LockFileAccess access) override {
    // Read access is enough for flock, so a lock file that others made and
    // this process may only read still serves. The mode leaves the rest to
    // the umask, so that whoever may write the directory may write the file.
    Result<int> opened = 0;
    switch (access) {
      case LockFileAccess::Read:
        // (An existing file opens so also in a directory that may only be
        // read.)
        opened = open_fd(path, O_RDONLY | O_CREAT, 0666);
        break;
      case LockFileAccess::Write:
        opened = open_fd_to_change(path, O_RDWR | O_CREAT, 0666);
        break;
      case LockFileAccess::ReadExisting:
        opened = open_fd(path, O_RDONLY);
        break;
    }
    ASSIGN_OR_RETURN(int raw, std::move(opened));
    Fd fd(raw);
    auto* file = new (std::nothrow) PosixLockFile(fd.get());
    if (file == nullptr) return Error("memory allocation failed");
    fd.release();
    return std::unique_ptr<LockFile>(file);
  }
};

}  // namespace

std::shared_ptr<ChangeWatch> FileSystem::open_change_watch() { return nullptr; }

FileSystem& default_file_system() {
  static PosixFileSystem* fs = new PosixFileSystem();  // never destroyed
  return *fs;
}

Status change_error(int code, std::string_view path) {
  Status error = os_error(code);
  if (code == EACCES || code == EPERM || code == EROFS) {
    return Status::io_error(error.message() + ": " + std::string(path));
  }
  if (code == ENOSPC || code == EDQUOT || code == EFBIG) return std::move(error).with_prefix(std::string(path) + ": ");
  return error;
}

Status os_error(int code) {
  char buffer[256];
  buffer[0] = '\0';
  const char* text = strerror_text(::strerror_r(code, buffer, sizeof buffer), buffer);
  std::string message = std::string(text) + " (os error " + std::to_string(code) + ")";
  // A missing entry, or a path through something that is not a directory:
  // either way nothing is there.
  if (code == ENOENT || code == ENOTDIR) return Status::not_found(std::move(message));
  return Status::io_error(std::move(message));
}

std::string with_extension(std::string_view path, std::string_view ext) {
  size_t name_start = path.rfind('/');
  name_start = name_start == std::string_view::npos ? 0 : name_start + 1;
  std::string_view name = path.substr(name_start);
  if (name.empty() || name == "." || name == "..") return std::string(path);
  size_t dot = name.rfind('.');
  size_t stem_end = (dot == std::string_view::npos || dot == 0) ? path.size() : name_start + dot;
  std::string out(path.substr(0, stem_end));
  if (!ext.empty()) {
    out += '.';
    out += ext;
  }
  return out;
}

std::string parent_dir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  path = path.substr(0, slash);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path.empty() ? "/" : std::string(path);
}

Status replace_file(FileSystem& fs, const std::string& path, std::string_view data,
                    const std::string& temp_path) {
  RETURN_IF_ERROR(write_synced_temp(fs, temp_path, data));
  return commit_synced_temp(fs, temp_path, path);
}

Status write_synced_temp(FileSystem& fs, const std::string& temp_path, std::string_view data) {
  Status st = fs.write_file(temp_path, data);
  if (st.is_ok()) st = fs.sync_file(temp_path);
  if (st.is_error()) ignore_error(fs.remove_file(temp_path));
  return st;
}

Status commit_synced_temp(FileSystem& fs, const std::string& temp_path, const std::string& path) {
  if (Status st = fs.rename(temp_path, path); st.is_error()) {
    ignore_error(fs.remove_file(temp_path));
    return st;
  }
  return fs.sync_dir(parent_dir(path));
}

Status create_dirs_durably(FileSystem& fs, const std::vector<std::string>& dirs) {
  // The directories to sync: the parent of every directory made here.
  std::vector<std::string> parents;
  const auto note_parent = [&](std::string parent) {
    if (std::find(parents.begin(), parents.end(), parent) == parents.end()) parents.push_back(std::move(parent));
  };
  for (const std::string& dir : dirs) {
    // The missing directories of the path, from the deepest up.
    std::vector<std::string> missing;
    for (std::string at = dir; !at.empty() && at != "." && at != "/" && !fs.exists(at); at = parent_dir(at)) {
      missing.push_back(at);
    }
    if (missing.empty()) continue;
    RETURN_IF_ERROR(fs.create_dir_all(dir));
    for (const std::string& made : missing) note_parent(parent_dir(made));
  }
  // The deepest first: a directory's own entries before its entry above.
  std::sort(parents.begin(), parents.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& parent : parents) RETURN_IF_ERROR(fs.sync_dir(parent));
  return OkStatus();
}

Status replace_files(FileSystem& fs, const std::vector<FileReplacement>& files) {
  const auto remove_temps_from = [&](size_t first) {
    for (size_t i = first; i < files.size(); ++i) ignore_error(fs.remove_file(files[i].temp_path));
  };
  for (size_t i = 0; i < files.size(); ++i) {
    Status st = fs.write_file(files[i].temp_path, files[i].data);
    if (st.is_ok()) st = fs.sync_file(files[i].temp_path);
    if (st.is_error()) {
      remove_temps_from(0);
      return st;
    }
  }
  std::vector<std::string> dirs;
  for (size_t i = 0; i < files.size(); ++i) {
    if (Status st = fs.rename(files[i].temp_path, files[i].path); st.is_error()) {
      remove_temps_from(i);
      return st;
    }
    std::string dir = parent_dir(files[i].path);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  for (const std::string& dir : dirs) RETURN_IF_ERROR(fs.sync_dir(dir));
  return OkStatus();
}

}  // namespace quivra::core

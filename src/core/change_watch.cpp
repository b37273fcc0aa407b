#include "core/change_watch.h"

#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

namespace quivra::core {
namespace {

// What changes a directory on a watched path or the entries inside it.
constexpr uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// What changes a watched file's contents or attributes, by whatever name.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// Events after which a watch no longer stands for its path.
constexpr uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

// The components of an absolute path; none for a relative path or one with
// a "." or ".." component.
std::optional<std::vector<std::string_view>> plain_components(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part == "." || part == "..") return std::nullopt;
    if (!part.empty()) parts.push_back(part);
    at = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Counts the forks this process came from: a child shares its parent's
// event queue, and events one of them reads the other never sees, so a
// watch serves only the process that opened it.
std::atomic<uint64_t> g_forks{0};

uint64_t forks_seen() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); }); });
  return g_forks.load();
}

}  // namespace

std::unique_ptr<ChangeWatch> ChangeWatch::open() {
  const uint64_t forks = forks_seen();
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<ChangeWatch>(new ChangeWatch(fd, forks));
}

ChangeWatch::ChangeWatch(int fd, uint64_t forks) : fd_(fd), forks_(forks) {}

bool ChangeWatch::usable() const { return forks_ == g_forks.load(); }

ChangeWatch::~ChangeWatch() { ::close(fd_); }

void ChangeWatch::forget_all() {
  for (const auto& [wd, watched] : watched_) ::inotify_rm_watch(fd_, wd);
  watched_.clear();
  by_path_.clear();
  ++epoch_;
  changes_.fetch_add(1);
}

void ChangeWatch::drop_file_watch(const std::string& path) {
  const auto it = by_path_.find(path);
  if (it == by_path_.end()) return;
  const auto watched = watched_.find(it->second);
  if (watched == watched_.end() || watched->second.is_dir) return;
  ::inotify_rm_watch(fd_, it->second);
  watched_.erase(watched);
  by_path_.erase(it);
}

void ChangeWatch::poll() {
  if (!usable()) return;
  alignas(struct inotify_event) char buffer[16384];
  std::lock_guard lock(mu_);
  while (true) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Nothing queued (EAGAIN); on any other failure nothing can be trusted.
      if (n < 0 && errno != EAGAIN) forget_all();
      return;
    }
    bool restructured = false;
    for (ssize_t at = 0; at < n;) {
      struct inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const std::string_view name =
          event.len > 0 ? std::string_view(buffer + at + sizeof event, ::strnlen(buffer + at + sizeof event, event.len))
                        : std::string_view();
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        restructured = true;
        continue;
      }
      const auto it = watched_.find(event.wd);
      if (it == watched_.end()) continue;
      Watched& watched = it->second;
      // A directory watched only for the path through it (/tmp, say) sees
      // the comings and goings of unrelated entries: those change nothing.
      if (watched.is_dir && !watched.holds_marked_files && !name.empty() && (event.mask & kSelfEvents) == 0 &&
          watched.children.count(std::string(name)) == 0) {
        continue;
      }
      ++watched.generation;
      changes_.fetch_add(1);
      if (!watched.is_dir) {
        if ((event.mask & IN_IGNORED) != 0) {
          if (const auto path = by_path_.find(watched.path); path != by_path_.end() && path->second == event.wd) {
            by_path_.erase(path);
          }
          watched_.erase(it);
        }
        continue;
      }
      // A directory on a watched path that goes, moves or changes its entry
      // for the next directory: paths may lead elsewhere now. Events
      // without a name concern the directory itself (its attributes, say)
      // and count as such a change too.
      if ((event.mask & kSelfEvents) != 0 || name.empty() || watched.children.count(std::string(name)) > 0) {
        restructured = true;
        continue;
      }
      // The name may stand for another file now: its file watch (on the
      // inode it named) no longer speaks for the path.
      std::string child = watched.path;
      if (child.back() != '/') child += '/';
      child += name;
      drop_file_watch(child);
    }
    if (restructured) forget_all();
  }
}

int ChangeWatch::watch(const std::string& path, bool is_dir) {
  if (const auto it = by_path_.find(path); it != by_path_.end()) return it->second;
  if (watched_.size() >= kMaxWatches) return -1;
  const uint32_t mask = (is_dir ? kDirEvents | IN_ONLYDIR : kFileEvents) | IN_DONT_FOLLOW;
  const int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
  if (wd < 0) return -1;
  // The kernel answers the same watch for an inode already watched (another
  // path to it): keep one entry per watch, under the first path.
  if (!watched_.emplace(wd, Watched{path, is_dir, 0, {}, false}).second && watched_.at(wd).is_dir != is_dir) return -1;
  by_path_.emplace(path, wd);
  return wd;
}

std::optional<ChangeMark> ChangeWatch::mark_path(std::string_view path, bool absent) {
  const auto parts = plain_components(path);
  if (!parts || !usable()) return std::nullopt;
  std::lock_guard lock(mu_);
  std::string dir = "/";
  int dir_wd = watch(dir, true);
  for (size_t i = 0; dir_wd >= 0 && i + 1 < parts->size(); ++i) {
    watched_.at(dir_wd).children.emplace((*parts)[i]);
    if (dir.size() > 1) dir += '/';
    dir += (*parts)[i];
    dir_wd = watch(dir, true);
  }
  if (dir_wd < 0) return std::nullopt;
  watched_.at(dir_wd).holds_marked_files = true;
  const std::string file(path);
  struct stat st;
  if (absent) {
    // The watches stand before the check: a file made after it is an event.
    if (::lstat(file.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
    return ChangeMark{epoch_, dir_wd, watched_.at(dir_wd).generation, -1, 0, changes_.load()};
  }
  // A symbolic link would let its target change where no watch sees it.
  if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::nullopt;
  const int file_wd = watch(file, false);
  if (file_wd < 0) return std::nullopt;
  return ChangeMark{epoch_, dir_wd, watched_.at(dir_wd).generation, file_wd, watched_.at(file_wd).generation,
                    changes_.load()};
}

std::optional<ChangeMark> ChangeWatch::mark(std::string_view path) { return mark_path(path, false); }

std::optional<ChangeMark> ChangeWatch::mark_absent(std::string_view path) { return mark_path(path, true); }

bool ChangeWatch::current_at_a_glance(const ChangeMark& mark) const {
  return usable() && mark.changes == changes_.load();
}

bool ChangeWatch::refresh(ChangeMark& mark) const {
  if (!usable()) return false;
  std::lock_guard lock(mu_);
  if (!current_locked(mark)) return false;
  mark.changes = changes_.load();
  return true;
}

bool ChangeWatch::current(const ChangeMark& mark) const {
  if (current_at_a_glance(mark)) return true;
  if (!usable()) return false;
  std::lock_guard lock(mu_);
  return current_locked(mark);
}

bool ChangeWatch::current_locked(const ChangeMark& mark) const {
  if (mark.epoch != epoch_) return false;
  const auto dir = watched_.find(mark.dir);
  if (dir == watched_.end() || dir->second.generation != mark.dir_generation) return false;
  if (mark.file < 0) return true;  // an absent file: its directory says it all
  const auto file = watched_.find(mark.file);
  return file != watched_.end() && file->second.generation == mark.file_generation;
}

}  // namespace quivra::core

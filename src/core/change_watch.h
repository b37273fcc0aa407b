// ChangeWatch: tells whether a file may have changed since it was last
// looked at, without looking at it again.
//
// A cache that keeps what it made from a file must check, at every use, that
// the path still names the same unchanged file. A stat per use answers that,
// at the price of a path walk in the kernel for every file of every query.
// A ChangeWatch answers it for many files with one non-blocking read of the
// kernel's change events (inotify): take a mark for the path, then stat it
// once; for as long as the mark stays current, nothing has happened to the
// file or to the directories that lead to it (no write, truncation, rename
// over it, removal, change of attributes, also through another hard link,
// nor any rename, removal or creation of a directory on its path), so the
// stat's answer still holds. A change to any other entry of the file's
// directory also ends the mark (a stat more, never a stale answer).
//
// Marks are given only for absolute paths without "." or ".." components
// whose directories are all real directories (no symbolic link on the way),
// nor is the file itself one; for any other path, when the kernel refuses a
// watch, or past kMaxWatches watched files and directories (the kernel's
// watches are shared by all programs of a user), mark() answers none and the
// caller checks the file itself. A queue overflow, a watched
// directory that is removed, moved or unmounted, and any change of a
// directory entry on a watched path make every mark stale at once. In a
// child process forked after the watch was opened no mark is given or
// current (parent and child would share one queue of events).
//
// Order of use: poll(), then current(mark) for a mark taken earlier; for a
// fresh check: mark(path) first, then the stat, then keep both. A change
// after mark() is then seen at a later poll(), and one before it by the stat.
//
// Thread-safety: all members may be called from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quivra::core {

struct ChangeMark {
  uint64_t epoch = 0;            // the watch's epoch when the mark was taken
  int dir = -1;                  // the watch of the file's directory
  uint64_t dir_generation = 0;   // that directory's change count then
  int file = -1;                 // the watch of the file itself; -1 for an absent file
  uint64_t file_generation = 0;  // its change count then
  uint64_t changes = 0;          // the watch's count of taken-in events then
};

class ChangeWatch {
 public:
  // A watch on the operating system's change events; null when the kernel
  // gives none (no inotify, or its limits reached).
  static std::unique_ptr<ChangeWatch> open();

  static constexpr size_t kMaxWatches = 4096;

  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Takes in the events queued so far.
  void poll();

  // A mark for the file at `path` (watching its directories from now on);
  // none when the path cannot be watched (see the file comment).
  std::optional<ChangeMark> mark(std::string_view path);
  // A mark for a path that names nothing, taken before its absence is
  // checked (lstat): it stays current while nothing changes an entry of the
  // path's directory (so no creation of the file) nor a directory on the
  // way. None when the path names something after all, or as mark().
  std::optional<ChangeMark> mark_absent(std::string_view path);

  // False in a child forked after the watch was opened: it then answers
  // nothing (no marks, none current).
  bool usable() const;

  // True when nothing has changed the marked file since the mark was taken,
  // as far as the events taken in by the last poll() tell.
  bool current(const ChangeMark& mark) const;
  // current(), answered without a lock while no event at all was taken in
  // since the mark; false may then only mean "ask current()".
  bool current_at_a_glance(const ChangeMark& mark) const;
  // current(), and when so, brings the mark to the present count of events
  // (so that current_at_a_glance answers for it again).
  bool refresh(ChangeMark& mark) const;

 private:
  ChangeWatch(int fd, uint64_t forks);

  // A watched directory or file.
  struct Watched {
    std::string path;
    bool is_dir = false;
    uint64_t generation = 0;
    // Names in this directory that lead to other watched directories.
    std::unordered_set<std::string> children;
    // Some file of this directory was marked: any change of an entry counts.
    bool holds_marked_files = false;
  };

  // The watch of `path` (added when missing), or -1. REQUIRES: mu_ held.
  int watch(const std::string& path, bool is_dir);
  // mark(path), or mark_absent(path) when `absent`.
  std::optional<ChangeMark> mark_path(std::string_view path, bool absent);
  bool current_locked(const ChangeMark& mark) const;  // REQUIRES: mu_ held
  // Stops watching the file at `path`, if it is watched. REQUIRES: mu_ held.
  void drop_file_watch(const std::string& path);
  // Forgets every watch: each mark is stale from now on. REQUIRES: mu_ held.
  void forget_all();

  const int fd_;
  const uint64_t forks_;
  mutable std::mutex mu_;
  uint64_t epoch_ = 1;                          // guarded by mu_
  // Events taken in (and watches forgotten), ever: a mark taken at the same
  // count is current without a look at the watches. Written under mu_.
  std::atomic<uint64_t> changes_{0};
  std::unordered_map<int, Watched> watched_;    // guarded by mu_
  std::unordered_map<std::string, int> by_path_;  // guarded by mu_
};

}  // namespace quivra::core

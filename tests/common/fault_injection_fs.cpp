/*
 * Wraps another file system, passing calls through, counting them by kind and failing the one
 * chosen by inject, while modelling what a disk that honours syncs would hold after a crash.
 * current_ maps each tracked path to the inode now there, durable_data_ holds each inode's last
 * synced contents, and durable_entry_ records, for a path whose directory entry changed since its
 * parent was last synced, which inode, or none, it held before. sync_file and sync_dir move the
 * durable state forward; simulate_crash rewrites or removes each tracked path to match it and then
 * drops all tracking.
 */
#include "common/fault_injection_fs.h"

#include <filesystem>
#include <memory>
#include <set>
#include <utility>

namespace quivra::core {
namespace {

constexpr const char* kInjectedFault = "injected fault";

// The map key of a path: lexically normalised, without a trailing "/".
std::string normalize(const std::string& path) {
  // For example "/tmp/a/../b/" becomes "/tmp/b/" here and "/tmp/b" after the loop; the size check
  // keeps "/" itself.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool is_mutating(FaultKind kind) {
  // FaultKind::Any matches only the other, mutating kinds, and count(Any) sums only those.
  return kind != FaultKind::Read && kind != FaultKind::Map && kind != FaultKind::Stat;
}

bool is_at_or_below(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  if (dir == "/") return !path.empty() && path[0] == '/';
  // The separator check keeps "/a/bc" from counting as below "/a/b".
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

}  // namespace

void FaultInjectionFileSystem::inject(const Fault& fault) {
  std::lock_guard<std::mutex> lock(mu_);
  fault_ = fault;
  // A new fault counts its matching calls from zero, so nth is counted from the moment it is
  // injected.
  fault_calls_ = 0;
}

void FaultInjectionFileSystem::clear_fault() {
  std::lock_guard<std::mutex> lock(mu_);
  fault_.reset();
}

uint64_t FaultInjectionFileSystem::count(FaultKind kind) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (kind != FaultKind::Any) return counts_[static_cast<size_t>(kind)];
  uint64_t total = 0;
  for (size_t k = 0; k < kKinds; ++k) {
    if (is_mutating(static_cast<FaultKind>(k))) total += counts_[k];
  }
  return total;
}

void FaultInjectionFileSystem::reset_counters() {
  std::lock_guard<std::mutex> lock(mu_);
  // Only the per-kind tallies restart; the injected fault's progress is untouched.
  counts_.fill(0);
}

bool FaultInjectionFileSystem::should_fail(FaultKind kind) {
  // Every call is tallied, whether or not a fault is set or matches.
  ++counts_[static_cast<size_t>(kind)];
  if (!fault_ || !(fault_->kind == kind || (fault_->kind == FaultKind::Any && is_mutating(kind)))) return false;
  ++fault_calls_;
  // With nth 2 the first matching call passes and the second fails; with keep_failing every
  // matching call from the second on fails too.
  return fault_->keep_failing ? fault_calls_ >= fault_->nth : fault_calls_ == fault_->nth;
}

std::optional<FaultInjectionFileSystem::InodeId> FaultInjectionFileSystem::current_inode(
    const std::string& key) {
  if (auto it = current_.find(key); it != current_.end()) return it->second;
  // A tracked path that is not current was removed or renamed away.
  if (durable_entry_.count(key) != 0) return std::nullopt;
  // An existing file seen for the first time is taken as durable as it stands: its present
  // contents become the durable data of a fresh inode, while directories and unreadable files stay
  // untracked.
  auto info = base_.stat(key);
  if (info.is_error() || info->is_dir) return std::nullopt;
  auto contents = base_.read_file(key);
  if (contents.is_error()) return std::nullopt;
  InodeId id = next_inode_++;
  durable_data_[id] = std::move(contents).value();
  current_[key] = id;
  return id;
}

void FaultInjectionFileSystem::note_created(const std::string& key) {
  // try_emplace keeps an earlier record, so a path that was removed and is now recreated still
  // rolls back to its old inode; otherwise a crash removes it.
  durable_entry_.try_emplace(key, std::nullopt);
  InodeId id = next_inode_++;
  // None of the new file's data is durable until sync_file, so a crash after its directory is
  // synced leaves it empty.
  durable_data_[id] = std::string();
  current_[key] = id;
}

void FaultInjectionFileSystem::forget_tree(const std::string& dir) {
  for (auto it = current_.begin(); it != current_.end();) {
    it = is_at_or_below(it->first, dir) ? current_.erase(it) : std::next(it);
  }
  for (auto it = durable_entry_.begin(); it != durable_entry_.end();) {
    it = is_at_or_below(it->first, dir) ? durable_entry_.erase(it) : std::next(it);
  }
}

Status FaultInjectionFileSystem::write_impl(const std::string& path, std::string_view data,
                                            bool append) {
  std::lock_guard<std::mutex> lock(mu_);
  bool fail = should_fail(FaultKind::Write);
  if (fail && !fault_->partial_write) return injected(path);
  // A partial write stores the first half of the data, 10 bytes becoming 5, and still reports the
  // fault.
  if (fail) data = data.substr(0, data.size() / 2);
  std::string key = normalize(path);
  // Looked up before the write so that an untracked file's snapshot holds its old contents, not
  // the new ones.
  bool existed = current_inode(key).has_value();
  Status st = append ? base_.append_file(path, data) : base_.write_file(path, data);
  if (!existed) {
    auto info = base_.stat(key);
    // Tracked only if the write left a regular file there.
    if (info.is_ok() && !info->is_dir) note_created(key);
  }
  if (fail) return injected(path);
  return st;
}

Status FaultInjectionFileSystem::injected(const std::string& path) const {
  // A non-zero code gives that error for the path, otherwise the generic message; only writes and
  // sync_file report faults through here.
  return fault_->code != 0 ? change_error(fault_->code, path) : Error(kInjectedFault);
}

Status FaultInjectionFileSystem::simulate_crash() {
  std::lock_guard<std::mutex> lock(mu_);
  std::set<std::string> paths;
  for (const auto& [path, id] : current_) paths.insert(path);
  for (const auto& [path, entry] : durable_entry_) paths.insert(path);

  Status first_error;
  // After the first failure the rest are dropped, but every path is still tried.
  auto keep_first = [&first_error](Status st) {
    if (first_error.is_ok()) first_error = std::move(st);
  };
  std::vector<std::pair<std::string, InodeId>> restores;
  for (const std::string& path : paths) {
    std::optional<InodeId> durable;
    if (auto it = durable_entry_.find(path); it != durable_entry_.end()) {
      durable = it->second;
    } else {
      // A path whose entry has not changed since tracking durably holds the inode now there.
      durable = current_.at(path);
    }
    if (durable) {
      restores.emplace_back(path, *durable);
    } else if (base_.exists(path)) {
      keep_first(base_.remove_file(path));
    }
  }
  for (const auto& [path, id] : restores) {
    keep_first(base_.write_file(path, durable_data_.at(id)));
  }

  // The model and fault are dropped but call counts stay; files are tracked afresh as they are
  // touched again.
  durable_data_.clear();
  current_.clear();
  durable_entry_.clear();
  fault_.reset();
  return first_error;
}

// Counts (and may fail) every read of a file opened through the wrapper.
class FaultInjectionFileSystem::FaultyFile final : public ReadableFile {
 public:
  FaultyFile(FaultInjectionFileSystem& owner, std::unique_ptr<ReadableFile> base)
      : owner_(owner), base_(std::move(base)) {}

  uint64_t size() const override { return base_->size(); }

  Result<size_t> read_at(uint64_t offset, size_t n, void* out) override {
    {
      std::lock_guard<std::mutex> lock(owner_.mu_);
      // The lock covers only the decision, not the read, and an injected failure here always
      // carries the generic message.
      if (owner_.should_fail(FaultKind::Read)) return Error(kInjectedFault);
    }
    return base_->read_at(offset, n, out);
  }

 private:
  // Each read locks the owner's mutex, so the wrapper must outlive every handle it opened.
  FaultInjectionFileSystem& owner_;
  const std::unique_ptr<ReadableFile> base_;
};

Result<std::string> FaultInjectionFileSystem::read_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (should_fail(FaultKind::Read)) return Error(kInjectedFault);
  return base_.read_file(path);
}

Result<std::unique_ptr<ReadableFile>> FaultInjectionFileSystem::open_read(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (should_fail(FaultKind::Read)) return Error(kInjectedFault);
  ASSIGN_OR_RETURN(std::unique_ptr<ReadableFile> file, base_.open_read(path));
  // Wrapping the handle makes each later read through it count, and possibly fail, as a Read.
  return std::unique_ptr<ReadableFile>(std::make_unique<FaultyFile>(*this, std::move(file)));
}

Result<std::shared_ptr<const MappedFile>> FaultInjectionFileSystem::map_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (should_fail(FaultKind::Map)) return Error(kInjectedFault);
  return base_.map_file(path);
}

Status FaultInjectionFileSystem::write_file(const std::string& path, std::string_view data) {
  return write_impl(path, data, /*append=*/false);
}

Status FaultInjectionFileSystem::append_file(const std::string& path, std::string_view data) {
  return write_impl(path, data, /*append=*/true);
}

Status FaultInjectionFileSystem::sync_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (should_fail(FaultKind::SyncFile)) return injected(path);
  RETURN_IF_ERROR(base_.sync_file(path));
  // An untracked file is durable as it is already.
  if (auto it = current_.find(normalize(path)); it != current_.end()) {
    // The file's present contents become the durable data of the inode now at this path.
    ASSIGN_OR_RETURN(durable_data_[it->second], base_.read_file(path));
  }
  return OkStatus();
}

Status FaultInjectionFileSystem::sync_dir(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (should_fail(FaultKind::SyncDir)) return Error(kInjectedFault);
  RETURN_IF_ERROR(base_.sync_dir(path));
  std::string dir = normalize(path);
  for (auto it = durable_entry_.begin(); it != durable_entry_.end();) {
    // Syncing a directory makes its direct children's present entries durable, so their rollback
    // records go; deeper paths keep theirs.
    it = parent_dir(it->first) == dir ? durable_entry_.erase(it) : std::next(it);
  }
  return OkStatus();
}

Status FaultInjectionFileSystem::rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mu_);
  if (should_fail(FaultKind::Rename)) return Error(kInjectedFault);
  std::string from_key = normalize(from);
  std::string to_key = normalize(to);
  // Renaming a path onto itself leaves the model unchanged.
  if (from_key == to_key) return base_.rename(from, to);
  auto info = base_.stat(from);
  if (info.is_ok() && info->is_dir) {
    Status st = base_.rename(from, to);
    if (st.is_ok()) {
      forget_tree(from_key);
      // Files under a renamed directory leave the model, so a crash neither restores nor removes
      // them.
      forget_tree(to_key);
    }
    return st;
  }
  std::optional<InodeId> source = current_inode(from_key);
  // Both are looked up before the rename, so an untracked target is snapshotted while its old
  // contents are still there.
  std::optional<InodeId> target = current_inode(to_key);
  RETURN_IF_ERROR(base_.rename(from, to));
  if (!source) {
    // Not a regular file (a symbolic link, say): outside the model.
    forget_tree(from_key);
    forget_tree(to_key);
    return OkStatus();
  }
  durable_entry_.try_emplace(from_key, source);
  // try_emplace keeps the oldest unsynced state: after renaming a to b and then b to c, b still
  // rolls back to what it held before either.
  durable_entry_.try_emplace(to_key, target);
  current_.erase(from_key);
  // The target's old inode keeps its durable data, so a crash can put it back.
  current_[to_key] = *source;
  return OkStatus();
}

Status FaultInjectionFileSystem::remove_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (should_fail(FaultKind::Remove)) return Error(kInjectedFault);
  std::string key = normalize(path);
  std::optional<InodeId> current = current_inode(key);
  RETURN_IF_ERROR(base_.remove_file(path));
  if (current) {
    // A crash puts the removed file back with its last synced contents unless the parent directory
    // is synced first.
    durable_entry_.try_emplace(key, current);
    current_.erase(key);
  }
  return OkStatus();
}

Status FaultInjectionFileSystem::remove_dir_all(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (should_fail(FaultKind::Remove)) return Error(kInjectedFault);
  Status st = base_.remove_dir_all(path);
  // Even a partly failed removal may have removed tracked files.
  forget_tree(normalize(path));
  return st;
}

Status FaultInjectionFileSystem::create_dir_all(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (should_fail(FaultKind::CreateDir)) return Error(kInjectedFault);
  // Created directories are not tracked, so simulate_crash never removes them.
  return base_.create_dir_all(path);
}

Result<std::vector<std::string>> FaultInjectionFileSystem::list_dir(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  // Listing is neither counted nor open to faults.
  return base_.list_dir(path);
}

Result<FileInfo> FaultInjectionFileSystem::stat(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (should_fail(FaultKind::Stat)) return Error(kInjectedFault);
  return base_.stat(path);
}

Result<FileInfo> FaultInjectionFileSystem::lstat(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (should_fail(FaultKind::Stat)) return Error(kInjectedFault);
  return base_.lstat(path);
}

bool FaultInjectionFileSystem::exists(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  // exists is neither counted nor open to faults.
  return base_.exists(path);
}

Result<std::unique_ptr<LockFile>> FaultInjectionFileSystem::open_lock_file(const std::string& path,
                                                                          LockFileAccess access) {
  // Not under the mutex: a handle's waits must not hold up other calls.
  return base_.open_lock_file(path, access);
}

Status FaultInjectionFileSystem::check_write_access(const std::string& path) {
  // Passed straight through, without the mutex, counting or faults.
  return base_.check_write_access(path);
}

}  // namespace quivra::core

/*
 * Keeps a table's index build progress on disk and guards builds with a file lock. The JsonRecord
 * tables kStatus, kSegmentRecord and kManifest describe the JSON of the status file and of the
 * manifest of per-segment records, and drive both writing and parsing. Writers replace a file
 * through a temporary beside it; readers turn any read or parse failure into none or an empty
 * manifest. BuildLock counts the holds on each lock path in one process-wide map under a mutex:
 * the first hold tries the exclusive file lock, later holds share it, and the last release erases
 * the entry. index_build_running probes for a holder with a shared lock.
 */
#include "db/build_status.h"

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/env.h"
#include "core/json_record.h"
#include "core/json_writer.h"
#include "db/table_paths.h"

namespace quivra::db {
namespace {

namespace codec = core::json_codec;
using core::json_field;
using core::JsonFieldUse;
using core::JsonFieldWrite;
using core::JsonRecord;

// index_build_state_name indexes this array by the enum's numeric value, so the order must follow
// IndexBuildState's enumerators; kPhaseNames likewise follows IndexBuildPhase.
constexpr std::array<std::string_view, 3> kStateNames = {"building", "ready", "failed"};
constexpr std::array<std::string_view, 4> kPhaseNames = {"segment_bm25", "merge_bm25", "table_indexes", "reload_texts"};

// "segment_phase_only": written (as true) only when set; a null reads as
// false, any other value but a boolean is refused.
struct SetFlagCodec {
  static void write(core::JsonWriter& w, bool value) { w.bool_value(value); }
  static core::Status read(const core::JsonValue& v, bool& out) {
    // A null reads as false; json_bool refuses any value that is not a boolean.
    if (v.is_null()) {
      out = false;
      return core::OkStatus();
    }
    ASSIGN_OR_RETURN(out, core::json_bool(v));
    return core::OkStatus();
  }
  // Reports false as empty, so with UnlessEmpty the key is written only when the flag is true.
  static bool empty(bool value) { return !value; }
};

// The array form of a status holds the six values before
// "segment_phase_only", which only the object form carries.
const JsonRecord<IndexBuildStatus> kStatus{
    "IndexBuildStatus",
    {
        json_field<&IndexBuildStatus::state, codec::Enum<IndexBuildState, kStateNames>>("state"),
        json_field<&IndexBuildStatus::phase, codec::Optional<codec::Enum<IndexBuildPhase, kPhaseNames>>>(
            "phase", JsonFieldUse::ObjectOptional, JsonFieldWrite::UnlessEmpty),
        json_field<&IndexBuildStatus::segments_done, codec::U32>("segments_done", JsonFieldUse::ObjectOptional),
        json_field<&IndexBuildStatus::segments_total, codec::U32>("segments_total", JsonFieldUse::ObjectOptional),
        json_field<&IndexBuildStatus::message, codec::Optional<codec::String>>("message", JsonFieldUse::ObjectOptional,
                                                                               JsonFieldWrite::UnlessEmpty),
        json_field<&IndexBuildStatus::updated_unix_secs, codec::U64>("updated_unix_secs"),
        json_field<&IndexBuildStatus::segment_phase_only, SetFlagCodec>("segment_phase_only", JsonFieldUse::ObjectOnly,
                                                                        JsonFieldWrite::UnlessEmpty),
    }};

const JsonRecord<SegmentBuildRecord> kSegmentRecord{
    "SegmentBuildRecord",
    {
        json_field<&SegmentBuildRecord::segment, codec::String>("segment"),
        json_field<&SegmentBuildRecord::sparse_done, codec::Bool>("sparse_done"),
        json_field<&SegmentBuildRecord::parquet_mtime_secs, codec::U64>("parquet_mtime_secs", JsonFieldUse::Optional),
    }};

const JsonRecord<IndexBuildManifest> kManifest{
    "IndexBuildManifest",
    {
        json_field<&IndexBuildManifest::segments, codec::List<codec::Nested<kSegmentRecord>>>("segments"),
    }};

// 0 when the clock cannot be read, so a status can carry updated_unix_secs 0.
uint64_t now_secs() { return core::unix_time_secs().value_or(0); }

// The file replaced through `temp`: synced and renamed, or only renamed.
core::Status replace_through(core::FileSystem& fs, const std::string& path, const std::string& temp,
                             std::string_view data, bool durable) {
  // The parent directory is made first so the temporary can be written for a table whose directory
  // does not exist yet.
  RETURN_IF_ERROR(fs.create_dir_all(core::parent_dir(path)));
  if (durable) return core::replace_file(fs, path, data, temp);
  if (core::Status st = fs.write_file(temp, data); !st.is_ok()) {
    // A failed write removes its temporary, so no partial temporary is left behind; an error from
    // that removal is dropped and the write error returned.
    core::ignore_error(fs.remove_file(temp));
    return st;
  }
  return fs.rename(temp, path);
}

}  // namespace

std::string_view index_build_state_name(IndexBuildState state) {
  return kStateNames[static_cast<size_t>(state)];
}

std::string_view index_build_phase_name(IndexBuildPhase phase) {
  return kPhaseNames[static_cast<size_t>(phase)];
}

std::string index_build_status_text(const IndexBuildStatus& status) {
  return core::json_record_text(kStatus, status, core::JsonStyle::Pretty);
}

std::string index_build_manifest_text(const IndexBuildManifest& manifest) {
  return core::json_record_text(kManifest, manifest, core::JsonStyle::Pretty);
}

core::Result<IndexBuildStatus> parse_index_build_status(std::string_view text) {
  return core::parse_json_record(kStatus, text);
}

core::Result<IndexBuildManifest> parse_index_build_manifest(std::string_view text) {
  return core::parse_json_record(kManifest, text);
}

// Every status writer goes through here; durable chooses between the synced replace and a plain
// write and rename.
core::Status write_index_build_status(const Table& t, const IndexBuildStatus& status, bool durable) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  const std::string path = build_status_path(root, table);
  return replace_through(fs, path, core::with_extension(path, "json.tmp"), index_build_status_text(status),
                         durable);
}

// A Building status with the given phase and counts, no message, stamped now.
core::Status write_build_phase_status(const Table& t, IndexBuildPhase phase, uint32_t segments_done,
                                      uint32_t segments_total, bool durable) {
  return write_index_build_status(
      t, IndexBuildStatus{IndexBuildState::Building, phase, segments_done, segments_total, std::nullopt, now_secs()},
      durable);
}

// The same as a SegmentBm25 phase status plus segment_phase_only, the one writer that sets it and
// so the only one whose JSON carries that key.
core::Status write_segment_phase_status(const Table& t, uint32_t segments_done, uint32_t segments_total, bool durable) {
  IndexBuildStatus status{
      IndexBuildState::Building, IndexBuildPhase::SegmentBm25, segments_done, segments_total, std::nullopt,
      now_secs()};
  status.segment_phase_only = true;
  return write_index_build_status(t, status, durable);
}

// Ready and Failed statuses carry no phase and zero counts, and pass no durable argument, so the
// declaration's default applies.
core::Status write_build_ready_status(const Table& t) {
  return write_index_build_status(
      t, IndexBuildStatus{IndexBuildState::Ready, std::nullopt, 0, 0, std::nullopt, now_secs()});
}

core::Status write_build_failed_status(const Table& t, std::string_view message) {
  return write_index_build_status(
      t, IndexBuildStatus{IndexBuildState::Failed, std::nullopt, 0, 0, std::string(message), now_secs()});
}

// A missing file and an unreadable or malformed one both give none, so callers cannot tell them
// apart.
std::optional<IndexBuildStatus> read_index_build_status(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  auto text = fs.read_file(build_status_path(root, table));
  if (text.is_error()) return std::nullopt;
  auto status = parse_index_build_status(*text);
  if (status.is_error()) return std::nullopt;
  return std::move(status).value();
}

// Same as above, reading through the storage cache, whose result holds a pointer to the text.
std::optional<IndexBuildStatus> read_index_build_status(const Table& t, storage::StorageCache& cache) {
  auto text = cache.read_small_file(build_status_path(t.root(), t.name()));
  if (text.is_error()) return std::nullopt;
  auto status = parse_index_build_status(**text);
  if (status.is_error()) return std::nullopt;
  return std::move(status).value();
}

// A file already gone counts as removed, so calling this twice returns OK both times.
core::Status remove_index_build_status(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  core::Status removed = fs.remove_file(build_status_path(root, table));
  return removed.is_not_found() ? core::OkStatus() : removed;
}

// The manifest is always written durably, unlike the status, whose durability the caller picks.
core::Status write_index_build_manifest(const Table& t, const IndexBuildManifest& manifest) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  const std::string path = build_manifest_path(root, table);
  return replace_through(fs, path, core::with_extension(path, "json.tmp"), index_build_manifest_text(manifest),
                         true);
}

namespace {

// Attempts to take a table's build lock, and the pause between two.
constexpr int kBuildLockAttempts = 200;
// 200 attempts 5 ms apart give up after about one second of sleeping.
constexpr std::chrono::milliseconds kBuildLockRetryPause{5};

// The build locks this process holds, by lock path, each with the number of
// holds made on it.
struct HeldBuildLock {
  // Null when the file lock could not be taken; the hold is counted all the same.
  std::unique_ptr<core::LockFile> lock;
  // Number of live BuildLock objects for this path; the entry is erased when it falls to 0.
  size_t holds = 0;
};

std::mutex& held_build_locks_mutex() {
  static std::mutex mu;
  return mu;
}

// Leaking the map keeps it alive for BuildLock destructors that run during static destruction.
std::map<std::string, HeldBuildLock>& held_build_locks() {  // guarded by held_build_locks_mutex()
  static auto* held = new std::map<std::string, HeldBuildLock>();  // never destroyed
  return *held;
}

}  // namespace

// Only the first hold of a path tries the file lock; later ones in this process only count. The
// mutex stays held across the whole retry loop, so other threads taking or releasing any build
// lock can wait up to about a second.
BuildLock BuildLock::hold(const Table& t) {
  core::FileSystem& fs = t.fs();
  std::string path = build_lock_path(t.root(), t.name());
  std::lock_guard guard(held_build_locks_mutex());
  // operator[] creates the entry on the first hold of this path.
  HeldBuildLock& held = held_build_locks()[path];
  const std::string dir = table_indexes_dir(t.root(), t.name());
  // When the indexes directory cannot be made, no lock file is opened, but the hold is still
  // counted below.
  if (held.holds == 0 && (fs.exists(dir) || fs.create_dir_all(dir).is_ok())) {
    auto opened = fs.open_lock_file(path, core::LockFileAccess::Write);
    // Readers hold it a moment each while they look; a handle of the lock
    // that outlived its build elsewhere (a forked child's) is not waited for
    // long.
    for (int attempt = 0; opened.is_ok() && attempt < kBuildLockAttempts; ++attempt) {
      const core::Result<bool> taken = (*opened)->try_lock_exclusive();
      // An error from try_lock ends the attempts without the lock.
      if (taken.is_error()) break;
      if (*taken) {
        held.lock = std::move(opened).value();
        break;
      }
      std::this_thread::sleep_for(kBuildLockRetryPause);
    }
  }
  // Counted whether or not held.lock was taken; a later hold made while this one lives does not
  // try again.
  ++held.holds;
  return BuildLock(std::move(path));
}

// The moved-from object's path is cleared, so its destructor returns at once and each hold is
// released once.
BuildLock::BuildLock(BuildLock&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}

BuildLock::~BuildLock() {
  if (path_.empty()) return;
  std::lock_guard guard(held_build_locks_mutex());
  auto it = held_build_locks().find(path_);
  // Erasing the entry at its last hold also destroys its LockFile.
  if (it != held_build_locks().end() && --it->second.holds == 0) held_build_locks().erase(it);
}

// Opens only an existing lock file and asks for a shared lock: a refusal means a handle holds it
// exclusively, so a build is running. A missing file or any error reads as not running.
bool index_build_running(const Table& t) {
  auto lock = t.fs().open_lock_file(build_lock_path(t.root(), t.name()), core::LockFileAccess::ReadExisting);
  if (lock.is_error()) return false;
  const core::Result<bool> free = (*lock)->try_lock_shared();
  return free.is_ok() && !*free;
}

// A missing or malformed manifest reads as one with no segments.
IndexBuildManifest read_index_build_manifest(const Table& t) {
  const std::string& root = t.root();
  const std::string& table = t.name();
  core::FileSystem& fs = t.fs();
  auto text = fs.read_file(build_manifest_path(root, table));
  if (text.is_error()) return {};
  auto manifest = parse_index_build_manifest(*text);
  if (manifest.is_error()) return {};
  return std::move(manifest).value();
}

}  // namespace quivra::db

/*
 * Adapts the FileSystem seam to Arrow's stream interfaces. FsRandomAccessFile reads through
 * ReadableFile::read_at and keeps a cursor only for Read, Seek and Tell; the positional ReadAt
 * calls touch no shared state. FsOutputStream gathers small writes in a string buffer and hands
 * them over in chunks, sending large pieces straight through. The first piece it hands over goes
 * through write_file, and every later one through append_file.
 */
#include "storage/arrow_file.h"

#include <arrow/buffer.h>

#include <algorithm>
#include <utility>

#include "storage/arrow_status.h"

namespace quivra::storage {

namespace {

// Reads lose the error's kind: its message becomes an IOError's text, which from_arrow later shows
// as "IOError: <text>".
arrow::Status to_arrow(const core::Status& status) {
  return status.is_ok() ? arrow::Status::OK() : arrow::Status::IOError(status.message());
}

class FsRandomAccessFile final : public arrow::io::RandomAccessFile {
 public:
  explicit FsRandomAccessFile(std::unique_ptr<core::ReadableFile> file) : file_(std::move(file)) {}

  // Closing only marks the object; the ReadableFile lives until this object is destroyed, and
  // every read after Close fails through check_open.
  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }

  arrow::Result<int64_t> GetSize() override {
    ARROW_RETURN_NOT_OK(check_open());
    return static_cast<int64_t>(file_->size());
  }

  arrow::Status Seek(int64_t position) override {
    ARROW_RETURN_NOT_OK(check_open());
    if (position < 0) return arrow::Status::Invalid("negative seek position");
    position_ = position;
    return arrow::Status::OK();
  }
  arrow::Result<int64_t> Tell() const override {
    ARROW_RETURN_NOT_OK(check_open());
    return position_;
  }

  // Sequential reads are short-read-tolerant ReadAt calls at the cursor, which then moves by the
  // count actually read, not by nbytes.
  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
    ARROW_ASSIGN_OR_RAISE(int64_t got, ReadAt(position_, nbytes, out));
    position_ += got;
    return got;
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> buffer, ReadAt(position_, nbytes));
    position_ += buffer->size();
    return buffer;
  }

  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, bool allow_short_read, void* out) override {
    ARROW_RETURN_NOT_OK(check_open());
    if (position < 0 || nbytes < 0) return arrow::Status::Invalid("negative read position or length");
    const core::Result<size_t> got =
        file_->read_at(static_cast<uint64_t>(position), static_cast<size_t>(nbytes), out);
    if (got.is_error()) return to_arrow(got.status());
    // With short reads refused, fewer bytes than asked is an error even when read_at itself
    // succeeded.
    if (!allow_short_read && static_cast<int64_t>(*got) < nbytes) {
      return arrow::Status::IOError("file too short: read ", *got, " of ", nbytes, " bytes at ", position);
    }
    return static_cast<int64_t>(*got);
  }
  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, void* out) override {
    return ReadAt(position, nbytes, /*allow_short_read=*/true, out);
  }

  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes,
                                                       bool allow_short_read) override {
    ARROW_RETURN_NOT_OK(check_open());
    if (nbytes < 0) return arrow::Status::Invalid("negative read length");
    // Never allocate more than the file can give.
    const auto size = static_cast<int64_t>(file_->size());
    // A read at or past the end, or at a negative position, gets a zero-byte buffer; e.g. size
    // 100, position 90, nbytes 50 allocates 10 bytes.
    const int64_t room = position >= 0 && position < size ? size - position : 0;
    ARROW_ASSIGN_OR_RAISE(std::unique_ptr<arrow::ResizableBuffer> buffer,
                          arrow::AllocateResizableBuffer(std::min(nbytes, room)));
    ARROW_ASSIGN_OR_RAISE(int64_t got, ReadAt(position, buffer->size(), allow_short_read, buffer->mutable_data()));
    // The inner call was asked only for buffer->size() bytes, so it cannot see a shortfall against
    // nbytes; in the example got is 10, which fails here.
    if (!allow_short_read && got < nbytes) {
      return arrow::Status::IOError("file too short: read ", got, " of ", nbytes, " bytes at ", position);
    }
    ARROW_RETURN_NOT_OK(buffer->Resize(got, /*shrink_to_fit=*/true));
    return std::shared_ptr<arrow::Buffer>(std::move(buffer));
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes) override {
    return ReadAt(position, nbytes, /*allow_short_read=*/true);
  }

 private:
  arrow::Status check_open() const {
    return closed_ ? arrow::Status::Invalid("read from a closed file") : arrow::Status::OK();
  }

  const std::unique_ptr<core::ReadableFile> file_;
  int64_t position_ = 0;  // of Read and Seek; one thread at a time
  bool closed_ = false;
};

class FsOutputStream final : public arrow::io::OutputStream {
 public:
  FsOutputStream(core::FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}

  using arrow::io::Writable::Write;
  arrow::Status Write(const void* data, int64_t nbytes) override {
    if (closed_) return arrow::Status::Invalid("write to a closed stream");
    const std::string_view bytes(static_cast<const char*>(data), static_cast<size_t>(nbytes));
    position_ += nbytes;
    if (bytes.size() >= kDirectBytes) {
      // A large piece (a data page) goes to the file as it is, after what
      // was gathered before it, instead of being copied into the buffer.
      ARROW_RETURN_NOT_OK(Flush());
      // Flush ran first and set started_, so this append never comes before the write_file that
      // creates or truncates the file.
      return carry_through_arrow(fs_.append_file(path_, bytes));
    }
    buffer_.append(bytes);
    // Example: 100 KiB writes gather until the 41st brings the buffer to 4100 KiB, past
    // kChunkBytes (4 MiB), and it is flushed.
    if (buffer_.size() >= kChunkBytes) return Flush();
    return arrow::Status::OK();
  }

  arrow::Status Flush() override {
    // Before the first hand-over an empty buffer is still written, so flushing or closing a stream
    // that got no bytes creates or truncates the file.
    if (buffer_.empty() && started_) return arrow::Status::OK();
    ARROW_RETURN_NOT_OK(
        carry_through_arrow(started_ ? fs_.append_file(path_, buffer_) : fs_.write_file(path_, buffer_)));
    started_ = true;
    buffer_.clear();
    return arrow::Status::OK();
  }

  arrow::Status Close() override {
    if (closed_) return arrow::Status::OK();
    // If the flush fails, closed_ stays false and Close can be called again; a second Close after
    // success does nothing.
    ARROW_RETURN_NOT_OK(Flush());
    closed_ = true;
    return arrow::Status::OK();
  }

  arrow::Result<int64_t> Tell() const override { return position_; }
  bool closed() const override { return closed_; }

 private:
  static constexpr size_t kChunkBytes = 4u << 20;
  static constexpr size_t kDirectBytes = 256u << 10;

  core::FileSystem& fs_;
  const std::string path_;
  std::string buffer_;
  int64_t position_ = 0;
  bool started_ = false;
  bool closed_ = false;
};

}  // namespace

core::Result<std::shared_ptr<arrow::io::RandomAccessFile>> open_arrow_input(core::FileSystem& fs,
                                                                          const std::string& path) {
  ASSIGN_OR_RETURN(std::unique_ptr<core::ReadableFile> file, fs.open_read(path));
  return std::shared_ptr<arrow::io::RandomAccessFile>(std::make_shared<FsRandomAccessFile>(std::move(file)));
}

std::shared_ptr<arrow::io::OutputStream> open_arrow_output(core::FileSystem& fs, std::string path) {
  return std::make_shared<FsOutputStream>(fs, std::move(path));
}

}  // namespace quivra::storage

// Arrow file streams over the FileSystem seam, so that the Parquet reader and
// writer touch files only through it and a test can fail any read or write:
//  - open_arrow_input: a random-access input over FileSystem::open_read;
//  - open_arrow_output: an output stream whose small writes are gathered and
//    handed to the file system in chunks, while a large write (a data page)
//    goes through as it is (the first piece creates or truncates the file,
//    later ones append), so a file of any size is written with bounded memory
//    and its pages are not copied once more. Nothing is synced; the caller
//    syncs and renames.
// File-system errors reach Arrow as IOError statuses carrying the file
// system's text: a read's comes back from from_arrow as "IOError: <text>", a
// write's as the file system's error itself (carry_through_arrow: its text,
// which names the file when the disk is full, and its kind).
//
// Thread-safety: the input's ReadAt and GetSize may be called from any number
// of threads at once (the Parquet reader's contract); Read, Seek and the
// output stream are for one thread at a time.
#pragma once

#include <arrow/io/interfaces.h>

#include <memory>
#include <string>

#include "core/file_system.h"
#include "core/status.h"

namespace quivra::storage {

// The file at `path`, opened for reading. Errors: the file system's texts
// (unchanged, not wrapped as an Arrow error).
core::Result<std::shared_ptr<arrow::io::RandomAccessFile>> open_arrow_input(core::FileSystem& fs,
                                                                          const std::string& path);

// A stream that writes the file at `path`. Nothing is written before the
// first chunk is full or the stream is flushed or closed.
// REQUIRES: `fs` outlives the stream.
std::shared_ptr<arrow::io::OutputStream> open_arrow_output(core::FileSystem& fs, std::string path);

}  // namespace quivra::storage

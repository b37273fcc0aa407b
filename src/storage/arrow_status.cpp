#include "storage/arrow_status.h"

namespace quivra::storage {

core::StatusKind kind_of_arrow(const arrow::Status& status) {
  switch (status.code()) {
    case arrow::StatusCode::OK:
      return core::StatusKind::Ok;
    case arrow::StatusCode::KeyError:
      return core::StatusKind::NotFound;
    case arrow::StatusCode::IOError:
      return core::StatusKind::IoError;
    case arrow::StatusCode::Invalid:
    case arrow::StatusCode::IndexError:
    case arrow::StatusCode::SerializationError:
      return core::StatusKind::Corruption;
    case arrow::StatusCode::TypeError:
    case arrow::StatusCode::NotImplemented:
    case arrow::StatusCode::CapacityError:
      return core::StatusKind::InvalidArgument;
    default:
      return core::StatusKind::Internal;
  }
}

core::Status from_arrow(const arrow::Status& status) {
  if (status.ok()) return core::Status();
  return core::Status::error(kind_of_arrow(status), status.ToString());
}

}  // namespace quivra::storage

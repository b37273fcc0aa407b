/*
 * Converts between Arrow statuses and core::Status. A core error passes through Arrow unchanged,
 * stored as a CarriedError detail that from_arrow recognises and unwraps; any other Arrow error
 * becomes its display text with a kind from kind_of_arrow.
 */
#include "storage/arrow_status.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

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

namespace {

// The detail of an Arrow status that carries one of our errors.
class CarriedError final : public arrow::StatusDetail {
 public:
  // from_arrow identifies a carried error by comparing this id's text, so it must differ from the
  // id of any other detail an Arrow status can hold.
  static constexpr const char* kTypeId = "quivra::CarriedError";

  explicit CarriedError(core::Status error) : error_(std::move(error)) {}
  const char* type_id() const override { return kTypeId; }
  std::string ToString() const override { return error_.message(); }
  const core::Status& error() const { return error_; }

 private:
  core::Status error_;
};

}  // namespace

core::Status from_arrow(const arrow::Status& status) {
  if (status.ok()) return core::Status();
  if (const std::shared_ptr<arrow::StatusDetail>& detail = status.detail();
      detail != nullptr && std::string_view(detail->type_id()) == CarriedError::kTypeId) {
    // A matching type id is what makes this downcast correct; the carried error comes back with
    // its own kind and message.
    return static_cast<const CarriedError&>(*detail).error();
  }
  return core::Status::error(kind_of_arrow(status), status.ToString());
}

arrow::Status carry_through_arrow(const core::Status& error) {
  if (error.is_ok()) return arrow::Status::OK();
  // IOError is the code Arrow sees, and the detail's ToString gives the same message.
  return arrow::Status(arrow::StatusCode::IOError, error.message(), std::make_shared<CarriedError>(error));
}

}  // namespace quivra::storage

#include "storage/arrow_status.h"

namespace quivra::storage {

core::Status from_arrow(const arrow::Status& status) {
  if (status.ok()) return core::Status();
  return core::Status::error(status.ToString());
}

}  // namespace quivra::storage

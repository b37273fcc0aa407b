#include "python/arrow_stream.h"

#include <arrow/array.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/cast.h>

#include <utility>
#include <vector>

#include "python/from_python.h"
#include "python/py_ref.h"
#include "storage/arrow_status.h"

namespace quivra::python {
namespace {

constexpr const char* kCapsuleName = "arrow_array_stream";

bool same_fields(const arrow::Schema& a, const arrow::Schema& b) {
  if (a.num_fields() != b.num_fields()) return false;
  for (int i = 0; i < a.num_fields(); ++i) {
    if (a.field(i)->name() != b.field(i)->name()) return false;
    if (!same_logical_type(*a.field(i)->type(), *b.field(i)->type())) return false;
  }
  return true;
}

// The type a dictionary-encoded column decodes to: its value type, but the
// large form of a view type (polars' Categorical holds string views), which
// Arrow takes by index.
std::shared_ptr<arrow::DataType> decoded_type(const arrow::DictionaryType& type) {
  switch (type.value_type()->id()) {
    case arrow::Type::STRING_VIEW:
      return arrow::large_utf8();
    case arrow::Type::BINARY_VIEW:
      return arrow::large_binary();
    default:
      return type.value_type();
  }
}

// The field with a dictionary type given its decoded type, others as they are.
std::shared_ptr<arrow::Field> decoded_field(const std::shared_ptr<arrow::Field>& field) {
  if (field->type()->id() != arrow::Type::DICTIONARY) return field;
  return field->WithType(decoded_type(static_cast<const arrow::DictionaryType&>(*field->type())));
}

// The batch with each dictionary-encoded column (what pandas' category dtype
// and polars' Categorical export) replaced by its values, a null index
// giving a null; the batch itself when it has none. So every later step
// reads such a column as it reads the same values unencoded.
arrow::Result<std::shared_ptr<arrow::RecordBatch>> decode_dictionaries(std::shared_ptr<arrow::RecordBatch> batch) {
  std::vector<std::shared_ptr<arrow::Array>> columns = batch->columns();
  std::vector<std::shared_ptr<arrow::Field>> fields = batch->schema()->fields();
  bool decoded = false;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i]->type_id() != arrow::Type::DICTIONARY) continue;
    const auto& encoded = static_cast<const arrow::DictionaryArray&>(*columns[i]);
    std::shared_ptr<arrow::Array> values = encoded.dictionary();
    const std::shared_ptr<arrow::DataType> type =
        decoded_type(static_cast<const arrow::DictionaryType&>(*encoded.type()));
    if (!values->type()->Equals(*type)) {
      ARROW_ASSIGN_OR_RAISE(values, arrow::compute::Cast(*values, type));
    }
    ARROW_ASSIGN_OR_RAISE(columns[i], arrow::compute::Take(*values, *encoded.indices()));
    fields[i] = decoded_field(fields[i]);
    decoded = true;
  }
  if (!decoded) return batch;
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields), batch->schema()->metadata()), batch->num_rows(),
                                  std::move(columns));
}

}  // namespace

bool same_logical_type(const arrow::DataType& a, const arrow::DataType& b) {
  if (a.id() != b.id() || a.num_fields() != b.num_fields()) return false;
  if (a.num_fields() == 0) return a.Equals(b);
  switch (a.id()) {
    case arrow::Type::FIXED_SIZE_LIST:
      if (static_cast<const arrow::FixedSizeListType&>(a).list_size() !=
          static_cast<const arrow::FixedSizeListType&>(b).list_size()) {
        return false;
      }
      break;
    case arrow::Type::MAP:
      if (static_cast<const arrow::MapType&>(a).keys_sorted() != static_cast<const arrow::MapType&>(b).keys_sorted()) {
        return false;
      }
      break;
    case arrow::Type::SPARSE_UNION:
    case arrow::Type::DENSE_UNION:
      if (static_cast<const arrow::UnionType&>(a).type_codes() != static_cast<const arrow::UnionType&>(b).type_codes()) {
        return false;
      }
      break;
    default:
      break;
  }
  for (int i = 0; i < a.num_fields(); ++i) {
    if (!same_logical_type(*a.field(i)->type(), *b.field(i)->type())) return false;
  }
  return true;
}

Outcome<ArrowStream> read_arrow_stream(PyObject* producer, const char* argument) {
  PyRef dunder = PyRef::steal(PyObject_GetAttrString(producer, "__arrow_c_stream__"));
  if (!dunder) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Failure::raised();
    PyErr_Clear();
    return Failure::value_error("Expected an object with dunder __arrow_c_stream__");
  }
  // Called without a requested schema: the producer's own schema is taken.
  PyRef capsule = PyRef::steal(PyObject_CallNoArgs(dunder.get()));
  if (!capsule) return Failure::raised();
  if (!PyCapsule_CheckExact(capsule.get())) {
    return argument_failure(argument, Failure::type_error(wrong_type_message(capsule.get(), "PyCapsule")));
  }
  auto* held = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), kCapsuleName));
  if (held == nullptr) return Failure::raised();

  // Take the stream out of the capsule; its destructor then finds it released
  // and leaves it alone.
  ArrowArrayStream stream = *held;
  held->release = nullptr;

  core::Result<std::shared_ptr<arrow::RecordBatchReader>> reader =
      storage::guard_arrow([&] { return arrow::ImportRecordBatchReader(&stream); });
  if (reader.is_error()) {
    if (stream.release != nullptr) stream.release(&stream);
    return Failure::value_error(reader.message());
  }
  ArrowStream out;
  out.schema = (*reader)->schema();
  while (true) {
    core::Result<std::shared_ptr<arrow::RecordBatch>> batch = storage::guard_arrow([&]() -> arrow::Result<std::shared_ptr<arrow::RecordBatch>> {
      std::shared_ptr<arrow::RecordBatch> next;
      ARROW_RETURN_NOT_OK((*reader)->ReadNext(&next));
      if (next != nullptr) ARROW_RETURN_NOT_OK(next->ValidateFull());
      return next;
    });
    if (batch.is_error()) return argument_failure(argument, Failure::type_error(batch.message()));
    if (*batch == nullptr) break;
    out.batches.push_back(std::move(*batch));
  }
  reader->reset();  // releases the stream

  for (const auto& batch : out.batches) {
    if (!same_fields(*batch->schema(), *out.schema)) {
      return argument_failure(argument, Failure::type_error("All batches must have same schema"));
    }
  }
  std::vector<std::shared_ptr<arrow::Field>> fields = out.schema->fields();
  for (auto& field : fields) field = decoded_field(field);
  out.schema = arrow::schema(std::move(fields), out.schema->metadata());
  for (auto& batch : out.batches) {
    core::Result<std::shared_ptr<arrow::RecordBatch>> decoded =
        storage::guard_arrow([&] { return decode_dictionaries(batch); });
    if (decoded.is_error()) return argument_failure(argument, Failure::type_error(decoded.message()));
    batch = std::move(decoded).value();
  }
  return out;
}

}  // namespace quivra::python

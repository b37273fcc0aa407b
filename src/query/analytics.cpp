/*
 * Runs aggregate SELECT statements (COUNT, SUM, AVG, MIN, MAX with optional GROUP BY and HAVING)
 * over rows from an AnalyticsSource. run_analytics_select collects the aggregate specs and may
 * narrow the rows to retrieved candidate ids. It builds one AnalyticsRowContext, then either sets
 * COUNT from row_count or hands the context to the source's scan. Each row offered to
 * accumulate_analytics_row is filtered, turned into a key of text parts and folded into that
 * group's accumulators in GroupTable, an open-addressing hash table. Bare-column plans take a fast
 * path; anything else goes through the scalar evaluator. finish_analytics then finishes the
 * accumulators, applies HAVING, sorts by key and applies OFFSET and LIMIT.
 */
#include "query/analytics.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cfloat>
#include <cmath>
#include <limits>

#include "core/number_text.h"
#include "core/unicode.h"
#include "query/document_fields.h"
#include "query/row_predicate.h"
#include "query/scalar_functions.h"
#include "query/select_dispatch.h"
#include "query/statement_clock.h"
#include "query/text_key_internal.h"
#include "sql/select_renderer.h"

namespace quivra::query {

namespace {

using sql::AggregateFunc;
using sql::SqlPredicate;

// The test ignores case, so "ID" and "Id" also mean the row id in GROUP BY.
bool is_id_name(std::string_view name) { return core::ascii_lower(name) == "id"; }

// Parts are joined without escaping, so ["a|b"] and ["a", "b"] give the same key; the result sort
// breaks such ties on the parts themselves.
std::string join_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '|';
    out += parts[i];
  }
  return out;
}

// The literal of a HAVING comparison as a number; 0 when it does not read.
double having_number(std::string_view literal) { return core::parse_f64(literal).value_or(0.0); }

// Eq uses an absolute tolerance of DBL_EPSILON (about 2.2e-16), and NotEq is its exact negation;
// the ordering operators compare directly.
bool compare_values(sql::CompareOp op, double value, double literal) {
  switch (op) {
    case sql::CompareOp::Eq:
      return std::fabs(value - literal) < DBL_EPSILON;
    case sql::CompareOp::NotEq:
      return !(std::fabs(value - literal) < DBL_EPSILON);
    case sql::CompareOp::Lt:
      return value < literal;
    case sql::CompareOp::LtEq:
      return value <= literal;
    case sql::CompareOp::Gt:
      return value > literal;
    case sql::CompareOp::GtEq:
      return value >= literal;
  }
  return false;
}

// The position of an output column (the last of a repeated name), or none.
std::optional<size_t> value_position(const std::vector<std::string>& value_columns, std::string_view name) {
  // The scan runs from the end, so with ["count", "sum_x", "count"] the name "count" gives
  // position 2.
  for (size_t i = value_columns.size(); i-- > 0;) {
    if (value_columns[i] == name) return i;
  }
  return std::nullopt;
}

// One finished group before HAVING and sorting: its key parts, their joined sort key and one
// finished value per aggregate spec, in spec order.
struct ResultRow {
  std::vector<std::string> parts;
  std::string key;
  std::vector<double> values;
};

}  // namespace

// ---------------------------------------------------------------- specs

core::Result<std::vector<AggregateSpec>> collect_aggregate_specs(const sql::SelectStatement& select) {
  // Only aggregate calls become specs; other select items are ignored here.
  std::vector<AggregateSpec> specs;
  for (const sql::SelectItem& item : select.items) {
    if (const auto* call = std::get_if<sql::SelectItem::AggregateCall>(&item.node)) {
      specs.push_back(AggregateSpec{call->func, call->arg, call->alias});
    }
  }
  if (specs.empty()) {
    return core::Status::invalid_argument("analytics SELECT requires at least one aggregate expression");
  }
  // Without GROUP BY, any aggregate other than COUNT is rejected.
  if (select.group_by.empty()) {
    for (const AggregateSpec& spec : specs) {
      if (spec.func != AggregateFunc::Count) {
        return core::Status::invalid_argument("analytics SELECT without GROUP BY supports only COUNT(*)");
      }
    }
  }
  return specs;
}

// An alias wins. COUNT is always "count". Any other function is its prefix plus the argument's SQL
// text, so AVG with no argument gives "avg_value".
std::string aggregate_output_name(const AggregateSpec& spec) {
  if (spec.alias) return *spec.alias;
  std::string prefix;
  switch (spec.func) {
    case AggregateFunc::Count:
      return "count";
    case AggregateFunc::Sum:
      prefix = "sum_";
      break;
    case AggregateFunc::Avg:
      prefix = "avg_";
      break;
    case AggregateFunc::Min:
      prefix = "min_";
      break;
    case AggregateFunc::Max:
      prefix = "max_";
      break;
  }
  return prefix + (spec.arg ? sql::expr_to_sql_text(*spec.arg) : std::string("value"));
}

// --------------------------------------------------------- accumulators

double Accumulator::finish() const {
  // An empty AVG and a MIN or MAX that never saw a value finish as 0 rather than as a missing
  // value.
  switch (func) {
    case AggregateFunc::Count:
      return static_cast<double>(count);
    case AggregateFunc::Sum:
      return value;
    case AggregateFunc::Avg:
      return count == 0 ? 0.0 : value / static_cast<double>(count);
    case AggregateFunc::Min:
    case AggregateFunc::Max:
      return has_value ? value : 0.0;
  }
  return 0.0;
}

namespace {

// Multiplies to 128 bits and folds the high half into the low half with XOR.
uint64_t mix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// A hash of one text, eight bytes at a time, the short tail read as
// overlapping words; the length goes in too, so the parts ["ab", "c"] and
// ["a", "bc"] hash apart.
uint64_t hash_text(std::string_view text, uint64_t seed) {
  const char* p = text.data();
  size_t n = text.size();
  // The length goes into the starting state.
  uint64_t h = seed ^ mix(n + 0x9e3779b97f4a7c15ULL, 0xa0761d6478bd642fULL);
  uint64_t w = 0;
  if (n >= 8) {
    // The loop leaves 1 to 8 bytes unconsumed, read as the text's last eight bytes. For 13 bytes
    // it consumes bytes 0 to 7 and then reads bytes 5 to 12.
    for (; n > 8; p += 8, n -= 8) {
      std::memcpy(&w, p, 8);
      h = mix(h ^ w, 0xe7037ed1a0b428dbULL);
    }
    std::memcpy(&w, p + n - 8, 8);  // the last eight bytes
  } else if (n >= 4) {
    uint32_t first = 0;
    uint32_t last = 0;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    w = (static_cast<uint64_t>(first) << 32) | last;
  } else if (n > 0) {
    w = (static_cast<uint64_t>(static_cast<uint8_t>(p[0])) << 16) |
        (static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2])) << 8) | static_cast<uint8_t>(p[n - 1]);
  }
  return mix(h ^ w, 0x8ebc6af09c88c6e3ULL);
}

// The part count seeds the hash, and each part's hash seeds the next, so part order matters.
uint64_t hash_parts(std::span<const std::string_view> parts) {
  uint64_t h = parts.size();
  for (std::string_view part : parts) h = hash_text(part, h);
  return h;
}

}  // namespace

// Linear probing. A slot of 0 is empty, any other value is a group index plus one. A new group
// gets its parts, its hash and one accumulator per function, in function order.
size_t GroupTable::group_index(std::span<const std::string_view> parts) {
  const uint64_t h = hash_parts(parts);
  // The first call allocates the table lazily.
  if (slots_.empty()) grow();
  const size_t mask = slots_.size() - 1;
  for (size_t slot = static_cast<size_t>(h) & mask;; slot = (slot + 1) & mask) {
    const uint32_t entry = slots_[slot];
    if (entry == 0) {
      const size_t g = parts_.size();
      parts_.emplace_back(parts.begin(), parts.end());
      hashes_.push_back(h);
      for (AggregateFunc func : funcs_) accumulators_.push_back(Accumulator{func});
      slots_[slot] = static_cast<uint32_t>(g + 1);
      // Growing right after an insert keeps the table at most half full, so probing always reaches
      // an empty slot. g stays valid because groups keep their indices across a rehash.
      if (2 * parts_.size() > slots_.size()) grow();  // at most half full
      return g;
    }
    const size_t g = entry - 1;
    // The stored hash is checked first, so the part texts are compared only on a hash match.
    if (hashes_[g] == h && detail::TextListEqual::equal(parts_[g], parts)) return g;
  }
}

void GroupTable::grow() {
  // Capacity starts at 64 and doubles, so it stays a power of two and the mask works. Every group
  // is reinserted from its stored hash.
  const size_t capacity = slots_.empty() ? 64 : 2 * slots_.size();
  slots_.assign(capacity, 0);
  const size_t mask = capacity - 1;
  for (size_t g = 0; g < hashes_.size(); ++g) {
    size_t slot = static_cast<size_t>(hashes_[g]) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<uint32_t>(g + 1);
  }
}

// Takes owned strings and probes with views of them; the COUNT shortcut uses it to create the
// all-rows group.
std::span<Accumulator> GroupTable::group(const std::vector<std::string>& parts) {
  std::vector<std::string_view> views(parts.begin(), parts.end());
  return accumulators(group_index(views));
}

// ------------------------------------------------------- plain statements

NumberRead number_read_for(const ColumnTypeMap& types, std::string_view column) {
  // An undeclared column reads as text. Bool, Date and Timestamp need the typed parser; any other
  // type reads as text.
  const auto it = types.find(column);
  if (it == types.end()) return NumberRead::Text;
  switch (it->second) {
    case core::ColumnType::Int:
      return NumberRead::Int;
    case core::ColumnType::Float:
      return NumberRead::Float;
    case core::ColumnType::Bool:
    case core::ColumnType::Date:
    case core::ColumnType::Timestamp:
      return NumberRead::Typed;
    default:
      return NumberRead::Text;
  }
}

namespace {

// The common short decimal ("12", "-3.25"): an optional sign, digits and an
// optional fraction of at least one digit, 15 digits at most in all. Its
// digits form an integer m below 2^53 and its fraction has k <= 15 digits,
// so m and 10^k are exact doubles and m / 10^k is the correctly rounded
// value, the one parse_f64 gives. None for any other text (no white space
// either, so such a text needs no trimming).
std::optional<double> short_decimal(std::string_view text) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* p = text.data();
  const char* end = p + text.size();
  bool negative = false;
  if (p != end && (*p == '-' || *p == '+')) {
    negative = *p == '-';
    ++p;
  }
  uint64_t m = 0;
  int digits = 0;
  const char* int_begin = p;
  // m may wrap for a very long digit run, but such input fails the 15-digit check right after.
  for (; p != end && *p >= '0' && *p <= '9'; ++p, ++digits) m = m * 10 + static_cast<uint64_t>(*p - '0');
  // At least one integer digit is needed, so ".5", "-" and the empty text give none.
  if (p == int_begin || digits > 15) return std::nullopt;
  int fraction = 0;
  if (p != end && *p == '.') {
    ++p;
    for (; p != end && *p >= '0' && *p <= '9'; ++p, ++fraction) m = m * 10 + static_cast<uint64_t>(*p - '0');
    // "3." with no fraction digits is rejected, and so is anything over 15 digits in all.
    if (fraction == 0 || digits + fraction > 15) return std::nullopt;
  }
  // Trailing text, such as "1e5" or "2 ", is rejected.
  if (p != end) return std::nullopt;
  const double v = static_cast<double>(m) / kPowers[fraction];
  return negative ? -v : v;
}

}  // namespace

std::optional<double> metadata_number(NumberRead read, const ColumnTypeMap& types, std::string_view column,
                                      std::string_view raw) {
  // Typed columns skip the fast path because their raw text must go through the typed parser.
  if (read != NumberRead::Typed) {
    // An integer of at most 15 digits reads the same as an int or a float.
    if (const std::optional<double> v = short_decimal(raw)) {
      // An int column reads "-0" as the integer 0.
      if (read == NumberRead::Int && *v == 0.0 && raw.find('.') == std::string_view::npos) return 0.0;
      return v;
    }
  }
  // Reached for texts the fast path rejects: exponents, surrounding white space, or more than 15
  // digits.
  switch (read) {
    case NumberRead::Text:
    case NumberRead::Float:
      // An undeclared value is text, read trimmed; a float column gives its
      // float, or the text that did not read, which does not read again.
      return core::parse_f64(core::trim_white_space(raw));
    case NumberRead::Int: {
      const std::string_view trimmed = core::trim_white_space(raw);
      // An int column tries the integer reader first, so a 17-digit id rounds once from int64 to
      // double. A text that is not an integer falls back to the float reader.
      if (const std::optional<int64_t> v = core::parse_i64(trimmed)) return static_cast<double>(*v);
      return core::parse_f64(trimmed);
    }
    case NumberRead::Typed:
      break;
  }
  // Bool, Date and Timestamp values give whatever number their typed scalar converts to.
  return scalar_value_to_f64(typed_metadata_value(types, column, raw));
}

std::optional<PlainFold> plain_fold_of(const std::vector<std::string>& group_by,
                                       const std::vector<std::optional<sql::SqlExpr>>& group_by_exprs,
                                       const std::vector<AggregateSpec>& specs, const ColumnTypeMap& types) {
  // The fast plan exists only when no GROUP BY entry is an expression and each non-COUNT aggregate
  // has no argument or a bare column. Otherwise rows go through the expression path.
  PlainFold plan;
  for (size_t i = 0; i < group_by.size(); ++i) {
    if (i < group_by_exprs.size() && group_by_exprs[i]) return std::nullopt;
    // The GROUP BY id test ignores case, while the aggregate test below matches "id" exactly.
    plan.keys.push_back(PlainFold::Key{is_id_name(group_by[i]), group_by[i]});
  }
  for (const AggregateSpec& spec : specs) {
    PlainFold::Aggregate a;
    if (spec.func == AggregateFunc::Count) {
      a.source = PlainFold::Source::Count;
    } else if (!spec.arg) {
      a.source = PlainFold::Source::Nothing;
    } else if (const auto* column = std::get_if<sql::SqlExpr::Column>(&spec.arg->node)) {
      // As an expression sees the row: "id" is the row id, every other name
      // (text and score too) a metadata key.
      a.source = column->name == "id" ? PlainFold::Source::Id : PlainFold::Source::Column;
      a.column = column->name;
      a.read = number_read_for(types, column->name);
    } else {
      return std::nullopt;
    }
    plan.aggregates.push_back(std::move(a));
  }
  return plan;
}

// 24 characters hold the 20 digits of the largest uint64. The view points into the caller's buffer
// and is valid only until that buffer is rewritten.
std::string_view id_text(uint64_t id, std::array<char, 24>& buffer) {
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), id).ptr;
  return std::string_view(buffer.data(), static_cast<size_t>(end - buffer.data()));
}

// ------------------------------------------------------------ row step

AnalyticsRowContext make_analytics_context(const sql::SelectStatement& select, std::vector<AggregateSpec> specs,
                                           ColumnTypeMap types, int64_t now_ms,
                                           std::optional<core::IdSet> candidates) {
  AnalyticsRowContext context;
  context.candidates = std::move(candidates);
  // The retrieval statement keeps the same WHERE clause, so with candidates the clause is not
  // evaluated again per row.
  if (!context.candidates) context.where = select.where_clause;
  context.where_types = types;
  // Only the WHERE types declare "id" as Int, so a WHERE on id compares numbers; the aggregate
  // types leave id undeclared.
  context.where_types["id"] = core::ColumnType::Int;
  context.types = std::move(types);
  if (context.where) {
    std::vector<std::string> columns = predicate_columns(*context.where);
    // binary_search relies on predicate_columns returning sorted names.
    context.where_reads_id = std::binary_search(columns.begin(), columns.end(), "id");
    context.where_columns = std::move(columns);
  }
  context.group_by = select.group_by;
  context.group_by_exprs = select.group_by_exprs;
  // Padding with empty expressions lets each GROUP BY position be indexed; an empty one means a
  // plain column.
  context.group_by_exprs.resize(context.group_by.size());
  std::vector<AggregateFunc> funcs;
  for (const AggregateSpec& spec : specs) funcs.push_back(spec.func);
  context.groups = GroupTable(std::move(funcs));
  context.plain = plain_fold_of(context.group_by, context.group_by_exprs, specs, context.types);
  // There is at least one slot, for the all-rows key when there is no GROUP BY.
  context.part_views.resize(std::max<size_t>(context.group_by.size(), 1));
  // Each key position has its own id buffer, so an id view stays valid until the group is probed.
  context.id_texts.resize(context.group_by.size());
  context.specs = std::move(specs);
  context.now_ms = now_ms;
  return context;
}

namespace {

// Steps 1 and 2 of the row step: whether the row is folded.
bool row_passes(AnalyticsRowContext& context, uint64_t id, const MetadataMap& metadata) {
  // Exclusions are checked first, then candidates, then WHERE.
  if (context.excluded != nullptr && context.excluded->count(id) != 0) return false;
  if (context.candidates && context.candidates->count(id) == 0) return false;
  if (context.where) {
    const MetadataMap* row = &metadata;
    // Metadata is copied only when WHERE reads id, to add the row id as decimal text; where_row is
    // reused across rows.
    if (context.where_reads_id) {
      context.where_row = metadata;
      context.where_row["id"] = std::to_string(id);
      row = &context.where_row;
    }
    if (!eval_row_predicate(*context.where, *row, context.where_types, context.now_ms)) return false;
  }
  return true;
}

void fold_plain_row(AnalyticsRowContext& context, const PlainFold& plan, uint64_t id, const MetadataMap& metadata) {
  std::vector<std::string_view>& parts = context.part_views;
  if (plan.keys.empty()) {
    parts[0] = kAllRowsKey;
  } else {
    for (size_t g = 0; g < plan.keys.size(); ++g) {
      const PlainFold::Key& key = plan.keys[g];
      if (key.id) {
        parts[g] = id_text(id, context.id_texts[g]);
      } else if (const auto it = metadata.find(key.name); it != metadata.end()) {
        parts[g] = it->second;
      } else {
        // Rows without the column share the null key part and land in one group.
        parts[g] = kNullKeyPart;
      }
    }
  }
  // The pointer is taken only after group_index, since adding a group can move the accumulator
  // storage.
  Accumulator* accumulators = context.groups.accumulators(context.groups.group_index(parts)).data();
  // The lambda reads aggregate i's number on demand and yields none when the row lacks the column.
  fold_plain_aggregates(plan, accumulators, id, [&](size_t i) -> std::optional<double> {
    const PlainFold::Aggregate& a = plan.aggregates[i];
    const auto it = metadata.find(a.column);
    if (it == metadata.end()) return std::nullopt;
    return metadata_number(a.read, context.types, a.column, it->second);
  });
}

}  // namespace

void accumulate_analytics_row(AnalyticsRowContext& context, uint64_t id, const MetadataMap& metadata) {
  if (!context.plain) {
    detail::accumulate_analytics_row_by_expressions(context, id, metadata);
    return;
  }
  // visited counts every row offered, including rows filtered out.
  ++context.visited;
  if (!row_passes(context, id, metadata)) return;
  fold_plain_row(context, *context.plain, id, metadata);
}

void detail::accumulate_analytics_row_by_expressions(AnalyticsRowContext& context, uint64_t id,
                                                     const MetadataMap& metadata) {
  ++context.visited;
  if (!row_passes(context, id, metadata)) return;

  ScalarRow scalar_row;
  scalar_row.id = id;
  scalar_row.metadata = &metadata;
  // The scratch strings are reused across rows to keep their buffers.
  std::vector<std::string>& parts = context.key_scratch;
  if (context.group_by.empty()) {
    parts.resize(1);
    parts[0] = kAllRowsKey;
  } else {
    parts.resize(context.group_by.size());
    for (size_t i = 0; i < context.group_by.size(); ++i) {
      if (const std::optional<sql::SqlExpr>& expr = context.group_by_exprs[i]) {
        const ScalarValue value = eval_scalar_function(*expr, scalar_row, context.types, context.now_ms);
        std::optional<std::string> text = scalar_value_to_text(value);
        parts[i] = text ? std::move(*text) : std::string(kNullKeyPart);
      } else if (is_id_name(context.group_by[i])) {
        // This matches id_text on the fast path, so both paths key a row's id identically.
        parts[i] = std::to_string(id);
      } else if (const auto it = metadata.find(context.group_by[i]); it != metadata.end()) {
        parts[i] = it->second;
      } else {
        parts[i] = kNullKeyPart;
      }
    }
  }

  // Probed with views kept between rows: a row whose group exists allocates
  // nothing here.
  context.part_views.assign(parts.begin(), parts.end());
  const size_t group = context.groups.group_index(context.part_views);
  const std::span<Accumulator> accumulators = context.groups.accumulators(group);
  for (size_t i = 0; i < context.specs.size(); ++i) {
    const AggregateSpec& spec = context.specs[i];
    // COUNT counts every passing row, whatever its argument.
    if (spec.func == AggregateFunc::Count) {
      ++accumulators[i].count;
      continue;
    }
    // A non-COUNT aggregate without an argument folds nothing, so it finishes as 0.
    if (!spec.arg) continue;
    const std::optional<double> v =
        scalar_value_to_f64(eval_scalar_function(*spec.arg, scalar_row, context.types, context.now_ms));
    if (v) accumulators[i].fold(*v);
  }
}

std::vector<std::string> analytics_metadata_keys(const AnalyticsRowContext& context) {
  // These are the metadata keys a scan must supply: WHERE columns, plain GROUP BY columns, columns
  // inside GROUP BY expressions and non-COUNT arguments. "id" is removed because it is the row id,
  // and the list is sorted and deduplicated.
  std::vector<std::string> columns = context.where_columns;
  for (size_t i = 0; i < context.group_by.size(); ++i) {
    if (context.group_by_exprs[i]) {
      collect_expr_columns(*context.group_by_exprs[i], columns);
    } else if (!is_id_name(context.group_by[i])) {
      columns.push_back(context.group_by[i]);
    }
  }
  for (const AggregateSpec& spec : context.specs) {
    if (spec.arg && spec.func != AggregateFunc::Count) collect_expr_columns(*spec.arg, columns);
  }
  std::erase(columns, "id");
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  return columns;
}

// -------------------------------------------------------------- results

bool having_holds(const SqlPredicate& having, const sql::SelectStatement& select,
                  const std::vector<std::string>& value_columns, std::string_view key,
                  std::span<const double> values) {
  // A position past the values reads as 0.
  const auto value_of = [&](size_t pos) { return pos < values.size() ? values[pos] : 0.0; };
  const auto is_first_group = [&](std::string_view column) {
    return !select.group_by.empty() && select.group_by.front() == column;
  };
  return std::visit(
      [&](const auto& p) -> bool {
        using T = std::decay_t<decltype(p)>;
        // A name that is an output column compares numerically. Otherwise only = and != work, and
        // only on the first GROUP BY column, against the whole joined key. Anything else is false.
        if constexpr (std::is_same_v<T, SqlPredicate::Compare>) {
          if (const auto pos = value_position(value_columns, p.column)) {
            return compare_values(p.op, value_of(*pos), having_number(p.value));
          }
          if (is_first_group(p.column)) {
            if (p.op == sql::CompareOp::Eq) return key == p.value;
            if (p.op == sql::CompareOp::NotEq) return key != p.value;
          }
          return false;
        } else if constexpr (std::is_same_v<T, SqlPredicate::In>) {
          return is_first_group(p.column) && std::find(p.values.begin(), p.values.end(), key) != p.values.end();
        } else if constexpr (std::is_same_v<T, SqlPredicate::Like>) {
          return is_first_group(p.column) && like_match(key, p.pattern) != p.negated;
        } else if constexpr (std::is_same_v<T, SqlPredicate::Between>) {
          const auto pos = value_position(value_columns, p.column);
          if (!pos) return false;
          const double v = value_of(*pos);
          // Unreadable bounds become open ends, so a bound that does not parse leaves that side
          // unlimited.
          const double low = core::parse_f64(p.low).value_or(-std::numeric_limits<double>::infinity());
          const double high = core::parse_f64(p.high).value_or(std::numeric_limits<double>::infinity());
          return (low <= v && v <= high) != p.negated;
        } else if constexpr (std::is_same_v<T, SqlPredicate::FuncCompare>) {
          // Function comparisons never hold in HAVING.
          return false;
        } else if constexpr (std::is_same_v<T, SqlPredicate::And>) {
          for (const SqlPredicate& item : p.items) {
            if (!having_holds(item, select, value_columns, key, values)) return false;
          }
          return true;
        } else {
          // Any other alternative holds when one of its items holds.
          for (const SqlPredicate& item : p.items) {
            if (having_holds(item, select, value_columns, key, values)) return true;
          }
          return false;
        }
      },
      having.node);
}

AnalyticsTable finish_analytics(const AnalyticsRowContext& context, const sql::SelectStatement& select) {
  AnalyticsTable table;
  // Without GROUP BY the table has one key column, named by kAllRowsKey.
  table.group_by = select.group_by.empty() ? std::vector<std::string>{std::string(kAllRowsKey)} : select.group_by;
  for (const AggregateSpec& spec : context.specs) table.value_columns.push_back(aggregate_output_name(spec));

  std::vector<ResultRow> rows;
  rows.reserve(context.groups.size());
  context.groups.for_each([&](const std::vector<std::string>& parts, std::span<const Accumulator> accumulators) {
    ResultRow row{parts, join_parts(parts), {}};
    row.values.reserve(accumulators.size());
    for (const Accumulator& a : accumulators) row.values.push_back(a.finish());
    // HAVING runs before sorting and paging, so OFFSET and LIMIT count only the groups kept.
    if (select.having && !having_holds(*select.having, select, table.value_columns, row.key, row.values)) return;
    rows.push_back(std::move(row));
  });
  std::sort(rows.begin(), rows.end(), [](const ResultRow& a, const ResultRow& b) {
    if (a.key != b.key) return a.key < b.key;  // bytes; a proper prefix first
    return a.parts < b.parts;
  });

  // An offset past the end gives no rows, and a limit of 0 means no limit. With 10 rows, offset 8
  // and limit 5, rows 8 and 9 are kept.
  const size_t begin = std::min<size_t>(select.offset, rows.size());
  size_t end = rows.size();
  if (select.limit > 0) end = std::min(end, begin + select.limit);
  for (size_t i = begin; i < end; ++i) {
    table.keys.push_back(std::move(rows[i].key));
    table.key_parts.push_back(std::move(rows[i].parts));
    table.rows.push_back(std::move(rows[i].values));
  }
  return table;
}

// ------------------------------------------------------------ statement

sql::SelectStatement analytics_retrieval_statement(const sql::SelectStatement& select) {
  sql::SelectStatement retrieval = select;
  // The retrieval asks only for ids, with no grouping or HAVING; WHERE, ordering and paging stay
  // as given.
  retrieval.items = {sql::SelectItem{sql::SelectItem::NamedColumn{"id", std::nullopt}}};
  retrieval.group_by.clear();
  retrieval.group_by_exprs.clear();
  retrieval.having.reset();
  // When sparse_requested holds, the vector fields are cleared.
  if (sparse_requested(retrieval)) {
    retrieval.vector.reset();
    retrieval.vector_text.reset();
    retrieval.vector_search = false;
  }
  return retrieval;
}

int64_t AnalyticsSource::now_ms() { return statement_now_ms(); }

core::Result<AnalyticsTable> run_analytics_select(const sql::SelectStatement& select, AnalyticsSource& source) {
  ASSIGN_OR_RETURN(std::vector<AggregateSpec> specs, collect_aggregate_specs(select));
  // The time is read once, so every row's time functions see the same instant.
  const int64_t now_ms = source.now_ms();

  std::optional<std::vector<uint64_t>> candidate_ids;
  if (is_retrieval_select(select)) {
    ASSIGN_OR_RETURN(candidate_ids, source.retrieve_ids(analytics_retrieval_statement(select)));
    // Sorting and deduplicating keeps a retrieved id from being counted twice and gives the scan
    // ascending ids.
    std::sort(candidate_ids->begin(), candidate_ids->end());
    candidate_ids->erase(std::unique(candidate_ids->begin(), candidate_ids->end()), candidate_ids->end());
  }
  std::optional<core::IdSet> candidates;
  if (candidate_ids) candidates.emplace(candidate_ids->begin(), candidate_ids->end());
  AnalyticsRowContext context =
      make_analytics_context(select, std::move(specs), source.column_types(), now_ms, std::move(candidates));

  // Only COUNT is possible here, because collect_aggregate_specs rejects anything else without
  // GROUP BY. So the stored row count answers without a scan, and visited stays 0.
  if (select.group_by.empty() && !select.where_clause && !candidate_ids) {
    ASSIGN_OR_RETURN(const uint64_t rows, source.row_count());
    // group creates the single all-rows group, and each COUNT receives the row count.
    for (Accumulator& a : context.groups.group({std::string(kAllRowsKey)})) a.count = rows;
  } else if (candidate_ids) {
    RETURN_IF_ERROR(source.scan_candidate_rows(*candidate_ids, context));
  } else {
    RETURN_IF_ERROR(source.scan_rows(context));
  }
  return finish_analytics(context, select);
}

}  // namespace quivra::query

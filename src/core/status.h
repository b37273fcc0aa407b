// Error values. Every fallible operation of the engine returns a Status or a
// Result<T>; an error carries a kind (what went wrong, for callers to branch
// on) and an owned, human-readable message (short English phrase, no trailing
// period). Callers test the kind, never the text. Exceptions of third-party
// libraries are turned into these values at the boundary where we call the
// library.
//
// Thread-safety: plain values; distinct objects may be used from any thread.
#pragma once

#include <cassert>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quivra::core {

// What kind of failure an error is. It is set where the error is made and
// survives prefixes and copies; the message says the rest.
enum class StatusKind : uint8_t {
  Ok,
  NotFound,         // a file, directory or named thing that is not there
  Corruption,       // stored or received bytes that fail to decode or a check
  IoError,          // the operating system failed an operation
  InvalidArgument,  // input the caller gave is refused
  Internal,         // anything else: a failed allocation, an unclassified error
  Unavailable,      // the operation may not run for this caller now: another
                    // holds what it needs, or the caller may not change it
};

class [[nodiscard]] Status {
 public:
  // The default value is success.
  Status() = default;

  static Status ok() { return Status(); }
  // An error of kind `kind`. REQUIRES: kind is not Ok (an error made with
  // Ok anyway is Internal).
  static Status error(StatusKind kind, std::string message) {
    assert(kind != StatusKind::Ok);
    return Status(kind == StatusKind::Ok ? StatusKind::Internal : kind, std::move(message));
  }
  // An error whose source does not classify it: Internal.
  static Status error(std::string message) { return Status(StatusKind::Internal, std::move(message)); }
  static Status not_found(std::string message) { return Status(StatusKind::NotFound, std::move(message)); }
  static Status corruption(std::string message) { return Status(StatusKind::Corruption, std::move(message)); }
  static Status io_error(std::string message) { return Status(StatusKind::IoError, std::move(message)); }
  static Status invalid_argument(std::string message) {
    return Status(StatusKind::InvalidArgument, std::move(message));
  }
  static Status internal(std::string message) { return Status(StatusKind::Internal, std::move(message)); }
  static Status unavailable(std::string message) { return Status(StatusKind::Unavailable, std::move(message)); }

  Status(const Status& other) : state_(other.state_ ? std::make_unique<State>(*other.state_) : nullptr) {}
  Status& operator=(const Status& other) {
    if (this != &other) state_ = other.state_ ? std::make_unique<State>(*other.state_) : nullptr;
    return *this;
  }
  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;

  bool is_ok() const { return state_ == nullptr; }
  bool is_error() const { return state_ != nullptr; }

  StatusKind kind() const { return state_ ? state_->kind : StatusKind::Ok; }
  bool is_not_found() const { return kind() == StatusKind::NotFound; }
  bool is_corruption() const { return kind() == StatusKind::Corruption; }
  bool is_io_error() const { return kind() == StatusKind::IoError; }
  bool is_invalid_argument() const { return kind() == StatusKind::InvalidArgument; }
  bool is_internal() const { return kind() == StatusKind::Internal; }
  bool is_unavailable() const { return kind() == StatusKind::Unavailable; }

  // The error text; empty for success.
  const std::string& message() const {
    static const std::string kEmpty;
    return state_ ? state_->message : kEmpty;
  }

  // Returns the same error, of the same kind, with `prefix` put in front of
  // its message ("reading manifest: " + message). Success stays success.
  Status with_prefix(std::string_view prefix) const& {
    if (is_ok()) return Status();
    return Status(state_->kind, std::string(prefix) + state_->message);
  }
  Status with_prefix(std::string_view prefix) && {
    if (is_ok()) return Status();
    state_->message.insert(0, prefix);
    return std::move(*this);
  }

  // Equal when both succeed, or both fail with the same kind and text.
  friend bool operator==(const Status& a, const Status& b) {
    return a.kind() == b.kind() && a.message() == b.message();
  }

 private:
  struct State {
    StatusKind kind;
    std::string message;
  };

  Status(StatusKind kind, std::string message)
      : state_(std::make_unique<State>(State{kind, std::move(message)})) {}

  std::unique_ptr<State> state_;  // null means success
};

// The name of a kind, for test output and diagnostics: "ok", "not found",
// "corruption", "I/O error", "invalid argument", "internal", "unavailable".
inline std::string_view status_kind_name(StatusKind kind) {
  switch (kind) {
    case StatusKind::Ok: return "ok";
    case StatusKind::NotFound: return "not found";
    case StatusKind::Corruption: return "corruption";
    case StatusKind::IoError: return "I/O error";
    case StatusKind::InvalidArgument: return "invalid argument";
    case StatusKind::Internal: return "internal";
    case StatusKind::Unavailable: return "unavailable";
  }
  return "internal";
}

// Shorthand for Status::error: an error of kind Internal, or of `kind`.
inline Status Error(std::string message) { return Status::error(std::move(message)); }
inline Status Error(StatusKind kind, std::string message) { return Status::error(kind, std::move(message)); }
inline Status OkStatus() { return Status(); }

// A value of type T or an error Status.
template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Status>, "Result<Status> is not meaningful");

 public:
  // Implicit from a value and from an error status, so `return value;` and
  // `return Error("...");` both work. REQUIRES: the status is an error.
  Result(const T& value) : data_(std::in_place_index<1>, value) {}
  Result(T&& value) : data_(std::in_place_index<1>, std::move(value)) {}
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, Status> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : data_(std::in_place_index<1>, std::forward<U>(value)) {}
  Result(Status status) : data_(std::in_place_index<0>, std::move(status)) {
    if (std::get<0>(data_).is_ok()) {
      data_.template emplace<0>(Status::error("internal error: Result built from a success status"));
    }
  }

  bool is_ok() const { return data_.index() == 1; }
  bool is_error() const { return data_.index() == 0; }

  // The error; success when a value is held.
  Status status() const& { return is_ok() ? Status() : std::get<0>(data_); }
  Status status() && { return is_ok() ? Status() : std::move(std::get<0>(data_)); }
  const std::string& message() const {
    static const std::string kEmpty;
    return is_ok() ? kEmpty : std::get<0>(data_).message();
  }
  // The error's kind; Ok when a value is held.
  StatusKind kind() const { return is_ok() ? StatusKind::Ok : std::get<0>(data_).kind(); }
  bool is_not_found() const { return kind() == StatusKind::NotFound; }
  bool is_corruption() const { return kind() == StatusKind::Corruption; }
  bool is_io_error() const { return kind() == StatusKind::IoError; }
  bool is_invalid_argument() const { return kind() == StatusKind::InvalidArgument; }
  bool is_internal() const { return kind() == StatusKind::Internal; }
  bool is_unavailable() const { return kind() == StatusKind::Unavailable; }

  // REQUIRES: is_ok().
  T& value() & { assert(is_ok()); return std::get<1>(data_); }
  const T& value() const& { assert(is_ok()); return std::get<1>(data_); }
  T&& value() && { assert(is_ok()); return std::get<1>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T fallback) const& { return is_ok() ? std::get<1>(data_) : std::move(fallback); }

  // Returns the same error, of the same kind, with a prefix; a value is kept
  // as it is.
  Result with_prefix(std::string_view prefix) && {
    if (is_ok()) return std::move(*this);
    return Result(std::get<0>(std::move(data_)).with_prefix(prefix));
  }

 private:
  std::variant<Status, T> data_;
};

// Drops an error on purpose (best-effort writes). Every deliberately ignored
// failure goes through this one function so that they can all be found.
inline void ignore_error(const Status&) {}
template <typename T>
inline void ignore_error(const Result<T>&) {}

namespace detail {
template <typename T>
struct is_result : std::false_type {};
template <typename T>
struct is_result<Result<T>> : std::true_type {};

inline Status to_status(Status s) { return s; }
template <typename T>
inline Status to_status(const Result<T>& r) { return r.status(); }
}  // namespace detail

// Runs `fn` and turns any exception that escapes it into an error value of
// kind Internal: std::bad_alloc becomes "memory allocation failed", other
// std::exception values their what() text. `fn` returns nothing or Status (the answer is a
// Status), Result<T> (the answer is that Result) or a plain value T (the
// answer is Result<T>).
template <typename Fn>
auto capture_exceptions(Fn&& fn) {
  using R = std::invoke_result_t<Fn>;
  using Out = std::conditional_t<
      std::is_void_v<R> || std::is_same_v<R, Status>, Status,
      std::conditional_t<detail::is_result<R>::value, R, Result<R>>>;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return Out();
    } else {
      return Out(fn());
    }
  } catch (const std::bad_alloc&) {
    return Out(Status::error("memory allocation failed"));
  } catch (const std::exception& e) {
    return Out(Status::error(e.what()));
  } catch (...) {
    return Out(Status::error("unknown exception"));
  }
}

}  // namespace quivra::core

#define QUIVRA_CONCAT_INNER(a, b) a##b
#define QUIVRA_CONCAT(a, b) QUIVRA_CONCAT_INNER(a, b)

// Returns early from the enclosing function when `expr` (a Status or Result)
// holds an error; the enclosing function returns Status or Result<U>.
#define RETURN_IF_ERROR(expr)                                                   \
  do {                                                                          \
    auto&& quivra_status_or_ = (expr);                                          \
    if (quivra_status_or_.is_error()) {                                         \
      return ::quivra::core::detail::to_status(std::move(quivra_status_or_));   \
    }                                                                           \
  } while (false)

// `ASSIGN_OR_RETURN(auto x, f());` declares x from the value of f() or returns
// its error from the enclosing function.
#define ASSIGN_OR_RETURN(lhs, rexpr) \
  ASSIGN_OR_RETURN_IMPL(QUIVRA_CONCAT(quivra_result_, __LINE__), lhs, rexpr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, rexpr) \
  auto tmp = (rexpr);                          \
  if (tmp.is_error()) {                        \
    return std::move(tmp).status();            \
  }                                            \
  lhs = std::move(tmp).value()

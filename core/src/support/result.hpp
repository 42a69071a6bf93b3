// The one way every fallible operation of both programs reports its outcome: the value, or an error that
// carries the text the caller shows or logs. Nothing is thrown across a module, thread or process boundary,
// and no outcome is dropped unseen.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <type_traits>
#include <utility>

namespace nuvel {

// An error is its message; callers that need a kind carry it beside the text in their own error type.
// It is made with fail(text): a constructor from a bare string would make Result<std::string> ambiguous.
struct Error {
  std::string message;

  Error() = default;
  Error(std::in_place_t, std::string text) : message(std::move(text)) {}
  friend bool operator==(const Error&, const Error&) = default;
};

// Reached only when code calls value() on an error result, which is a programming fault.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& location);

// boost::system::result that may not be dropped: a call whose Result is ignored does not compile without
// warnings. A caller that has a reason to ignore one says so: `(void)call(); // why`.
template <class T, class E = Error>
class [[nodiscard]] Result : public boost::system::result<T, E> {
  using Base = boost::system::result<T, E>;

 public:
  using Base::Base;
  Result(const Base& base) : Base(base) {}
  Result(Base&& base) noexcept(std::is_nothrow_move_constructible_v<Base>) : Base(std::move(base)) {}
};

// Shorthand for the error side of a Result: `return fail("could not open log file");`.
inline Error fail(std::string text) { return Error(std::in_place, std::move(text)); }

}  // namespace nuvel

// Propagates the error of a Result-returning expression, otherwise yields its value. `var` names a new
// variable, so it cannot stand in parentheses.
#define NUVEL_TRY(var, expr)                        \
  auto var##_result_ = (expr);                      \
  if (!var##_result_) return var##_result_.error(); \
  auto var = std::move(*var##_result_)  // NOLINT(bugprone-macro-parentheses)

// NUVEL_TRY for a coroutine, which must leave with co_return. `expr` may itself be a co_await.
#define NUVEL_CO_TRY(var, expr)                        \
  auto var##_result_ = (expr);                         \
  if (!var##_result_) co_return var##_result_.error(); \
  auto var = std::move(*var##_result_)  // NOLINT(bugprone-macro-parentheses)

// Error propagation for functions that return std::expected, in one line at each call site.
//
//   std::expected<Config, InstallError> load() {
//     auto text = TRY(read_file(path));                        // value, or return the error
//     TRY(check(text));                                        // expected<void, E> too
//     auto cfg = TRY(parse(text).transform_error(to_install)); // convert on the way up
//     return cfg;
//   }
//
//   rt::Task<std::expected<Session, AcpError>> open() {
//     CO_TRY_ASSIGN(auto conn, connect());                     // the coroutine forms
//     CO_TRY(conn->initialize());
//     co_return Session{conn};
//   }
//
// The error is passed on as it is (or converted by the caller's return type); context is added
// where the error is built or converted, never by wrapping it in text here.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace util::detail {

// `co_await`/`co_return` cannot appear inside a GNU statement expression under g++ 12, so the
// coroutine forms are statements that declare their result instead.
template <class R> decltype(auto) try_value(R&& r) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return;
  } else {
    return std::forward<R>(r).value();
  }
}

} // namespace util::detail

#define UTIL_TRY_CONCAT_(a, b) a##b
#define UTIL_TRY_CONCAT(a, b) UTIL_TRY_CONCAT_(a, b)

// The value of an expected, or return its error from the enclosing function.
#define TRY(...)                                                                                   \
  __extension__({                                                                                  \
    auto&& try_result_ = (__VA_ARGS__);                                                            \
    if (!try_result_) [[unlikely]]                                                                 \
      return std::unexpected(std::forward<decltype(try_result_)>(try_result_).error());            \
    ::util::detail::try_value(std::forward<decltype(try_result_)>(try_result_));                   \
  })

// `decl` = the value of an expected, or return its error from the enclosing function.
#define TRY_ASSIGN(decl, ...)                                                                      \
  TRY_ASSIGN_IMPL_(UTIL_TRY_CONCAT(try_result_, __LINE__), decl, return, __VA_ARGS__)

// Coroutine forms: `co_return` the error. The expression may contain `co_await`.
#define CO_TRY(...)                                                                                \
  do {                                                                                             \
    auto co_try_result_ = (__VA_ARGS__);                                                           \
    if (!co_try_result_) [[unlikely]]                                                              \
      co_return std::unexpected(std::move(co_try_result_).error());                                \
  } while (false)

#define CO_TRY_ASSIGN(decl, ...)                                                                   \
  TRY_ASSIGN_IMPL_(UTIL_TRY_CONCAT(co_try_result_, __LINE__), decl, co_return, __VA_ARGS__)

#define TRY_ASSIGN_IMPL_(tmp, decl, ret, ...)                                                      \
  auto tmp = (__VA_ARGS__);                                                                        \
  if (!tmp) [[unlikely]]                                                                           \
    ret std::unexpected(std::move(tmp).error());                                                   \
  decl = std::move(tmp).value()

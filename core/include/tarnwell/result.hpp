/*
 * Functions return either a plain value or an Err wrapper, and the converting constructors turn it
 * into a Result whose active alternative records the outcome. Callers test ok() first, then read
 * value() or error(); the void form keeps only an optional error.
 */
#pragma once
// A small std::expected-like result: clang 14's libstdc++ has no std::expected.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnwell {

template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  template <class U = T>
  requires std::is_constructible_v<T, U&&> Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  // G need only convert to E: Err{"bad"} deduces const char* and can still build a std::string
  // error.
  template <class G>
  Result(Err<G> err) : state_(std::in_place_index<1>, std::move(err.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Requires ok(): on an error get_if returns null, and dereferencing it is undefined behaviour.
  T& value() & { return *std::get_if<0>(&state_); }
  const T& value() const& { return *std::get_if<0>(&state_); }
  T&& value() && { return std::move(*std::get_if<0>(&state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return *std::get_if<1>(&state_); }
  const E& error() const& { return *std::get_if<1>(&state_); }
  E&& error() && { return std::move(*std::get_if<1>(&state_)); }

 private:
  // Accessed by index, not type, so T and E may be the same type.
  std::variant<T, E> state_;
};

// Success carries no value.
struct Ok {};

// The error is built only on failure: a success costs no E construction.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // Default construction means success, so `return {};` works.
  Result() = default;
  Result(Ok) {}
  template <class G>
  Result(Err<G> err) : error_(std::in_place, std::move(err.error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace tarnwell

#pragma once

// Every record lists its fields once, in constructor order, in a table of rows
//
//   X(name, kind, (axes...), element type)    a field
//   C(name, type, value)                      a constant the constructor sets (Options only)
//
// and TESSAVON_RECORD turns the table into the members, the constructor and `fields()`, the
// list from which the iteration over fields, the state views and the bindings follow.

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include <unsupported/Eigen/CXX11/Tensor>

#include "tessavon/dimensions.hpp"

namespace tessavon {

// A non-owning, column-major view of caller memory with run-time extents.
template <typename T, int rank>
using TensorMapX = Eigen::TensorMap<Eigen::Tensor<T, rank>>;

// An owned, column-major array with run-time extents.
template <typename T, int rank>
using TensorX = Eigen::Tensor<T, rank>;

// A non-owning view of caller memory with compile-time extents.
template <typename T, std::ptrdiff_t... dims>
using FixedMap = Eigen::TensorMap<Eigen::TensorFixedSize<T, Eigen::Sizes<dims...>>>;

// How a field holds its value.
enum class Kind {
  view,      // caller memory, run-time extents
  fixed,     // caller memory, the extents of its axes (the state fields)
  owned,     // an array of its own, copied from the argument
  scalar,    // an int or a real
  record,    // a nested record, copied
  constant,  // set by the constructor itself, not an argument
};

// The axes of an array field, first index first (see dimensions.hpp).
template <typename... A>
struct Axes {
  static constexpr int rank = sizeof...(A);
  // Elements of a field with fixed extents.
  static constexpr std::ptrdiff_t size = (std::ptrdiff_t(1) * ... * A::extent);
};

namespace field_detail {
template <Kind kind, typename Axes, typename T>
struct Type {
  using type = T;  // scalars, records and constants
  static_assert(Axes::rank == 0, "only arrays have axes");
};
template <typename T, typename... A>
struct Type<Kind::view, Axes<A...>, T> {
  using type = TensorMapX<T, sizeof...(A)>;
};
template <typename T, typename... A>
struct Type<Kind::fixed, Axes<A...>, T> {
  using type = FixedMap<T, A::extent...>;
};
template <typename T, typename... A>
struct Type<Kind::owned, Axes<A...>, T> {
  using type = TensorX<T, sizeof...(A)>;
};
}  // namespace field_detail

// The member type of a field.
template <Kind kind, typename Axes, typename T>
using FieldType = typename field_detail::Type<kind, Axes, T>::type;

// How the constructor takes a field: arrays by reference, scalars and records by value.
template <Kind kind, typename T>
using ParamType = std::conditional_t<kind == Kind::scalar || kind == Kind::record, T, const T &>;

// One row of a record's table: its name and member, with its kind and axes as types.
template <Kind K, typename A, typename Record, typename Member>
struct Field {
  static constexpr Kind kind = K;
  static constexpr bool is_argument = K != Kind::constant;
  using axes = A;
  using type = Member;
  const char *name;
  Member Record::*member;
};

template <Kind kind, typename Axes, typename Record, typename Member>
constexpr Field<kind, Axes, Record, Member> make_field(const char *name, Member Record::*member) {
  return {name, member};
}

// Calls f(field, value) for every field of a record, constants included, in table order.
template <typename Record, typename F>
void for_each_field(Record &&record, F &&f) {
  std::apply([&](const auto &...field) { (f(field, record.*field.member), ...); },
             std::decay_t<Record>::fields());
}

// The number of fields of a record.
template <typename Record>
inline constexpr std::size_t n_fields = std::tuple_size_v<decltype(Record::fields())>;

// The number of array fields (views, fixed views and owned arrays) of a record.
template <typename Record>
inline constexpr std::size_t n_array_fields = std::apply(
    [](const auto &...field) {
      return (std::size_t(0) + ... +
              std::size_t(std::decay_t<decltype(field)>::kind == Kind::view ||
                          std::decay_t<decltype(field)>::kind == Kind::fixed ||
                          std::decay_t<decltype(field)>::kind == Kind::owned));
    },
    Record::fields());

// Field i of a record as compile-time constants: its row of the table, with its kind.
template <typename Record, std::size_t i>
struct FieldAt {
  static constexpr auto fields = Record::fields();
  static constexpr auto row = std::get<i>(fields);
  using type = typename std::decay_t<decltype(row)>::type;
  using axes = typename std::decay_t<decltype(row)>::axes;
  static constexpr Kind kind = std::decay_t<decltype(row)>::kind;
  static constexpr bool is_array = kind == Kind::view || kind == Kind::fixed || kind == Kind::owned;
  static constexpr const char *record_name = Record::record_name;
};

namespace field_detail {
template <typename Record, typename F, std::size_t... i>
constexpr void visit(F &f, std::index_sequence<i...>) {
  (f(FieldAt<Record, i>{}), ...);
}
template <typename Record, typename F, std::size_t... i>
void visit(const Record &record, F &f, std::index_sequence<i...>) {
  (f(FieldAt<Record, i>{}, record.*FieldAt<Record, i>::row.member), ...);
}
}  // namespace field_detail

// Calls f(FieldAt<Record, i>{}) for every field of a record and of the records it holds,
// depth first in table order; the records held are entered, not passed to f.
template <typename Record, typename F>
constexpr void for_each_leaf_field_type(F &&f) {
  auto enter = [&f](auto at) {
    if constexpr (decltype(at)::kind == Kind::record) {
      for_each_leaf_field_type<typename decltype(at)::type>(f);
    } else {
      f(at);
    }
  };
  field_detail::visit<Record>(enter, std::make_index_sequence<n_fields<Record>>{});
}

// The same with the values of a record: f(FieldAt<R, i>{}, value).
template <typename Record, typename F>
void for_each_leaf_field(const Record &record, F &&f) {
  auto enter = [&f](auto at, const auto &value) {
    if constexpr (decltype(at)::kind == Kind::record) {
      for_each_leaf_field(value, f);
    } else {
      f(at, value);
    }
  };
  field_detail::visit(record, enter, std::make_index_sequence<n_fields<Record>>{});
}

}  // namespace tessavon

#define TESSAVON_UNPAREN(...) __VA_ARGS__
#define TESSAVON_DROP_FIRST(...) TESSAVON_DROP_FIRST_(__VA_ARGS__)
#define TESSAVON_DROP_FIRST_(first, ...) __VA_ARGS__

#define TESSAVON_FIELD_TYPE(kind, axes, ...)                                             \
  ::tessavon::FieldType<::tessavon::Kind::kind, ::tessavon::Axes<TESSAVON_UNPAREN axes>, \
                        __VA_ARGS__>

#define TESSAVON_MEMBER_(name, kind, axes, ...) TESSAVON_FIELD_TYPE(kind, axes, __VA_ARGS__) name;
#define TESSAVON_PARAM_(name, kind, axes, ...) \
  , ::tessavon::ParamType<::tessavon::Kind::kind, TESSAVON_FIELD_TYPE(kind, axes, __VA_ARGS__)> name
#define TESSAVON_INIT_(name, kind, axes, ...) , name(std::move(name))
#define TESSAVON_DESCRIBE_(name, kind, axes, ...)                                            \
  , ::tessavon::make_field<::tessavon::Kind::kind, ::tessavon::Axes<TESSAVON_UNPAREN axes>>( \
        #name, &record_type::name)

#define TESSAVON_CONSTANT_MEMBER_(name, type, value) type name;
#define TESSAVON_CONSTANT_PARAM_(name, type, value)
#define TESSAVON_CONSTANT_INIT_(name, type, value) , name(value)
#define TESSAVON_CONSTANT_DESCRIBE_(name, type, value)                            \
  , ::tessavon::make_field<::tessavon::Kind::constant, ::tessavon::Axes<>>(#name, \
                                                                           &record_type::name)

// The body of a record whose fields are listed by TABLE(X, C).
#define TESSAVON_RECORD(Record, TABLE)                                                   \
  TABLE(TESSAVON_MEMBER_, TESSAVON_CONSTANT_MEMBER_)                                     \
                                                                                         \
  explicit Record(TESSAVON_DROP_FIRST(TABLE(TESSAVON_PARAM_, TESSAVON_CONSTANT_PARAM_))) \
      : TESSAVON_DROP_FIRST(TABLE(TESSAVON_INIT_, TESSAVON_CONSTANT_INIT_)) {}           \
                                                                                         \
  using record_type = Record;                                                            \
  static constexpr const char *record_name = #Record;                                    \
  static constexpr auto fields() {                                                       \
    return std::make_tuple(                                                              \
        TESSAVON_DROP_FIRST(TABLE(TESSAVON_DESCRIBE_, TESSAVON_CONSTANT_DESCRIBE_)));    \
  }

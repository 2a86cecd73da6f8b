#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "arrays.hpp"
#include "tessavon/tessavon.hpp"

namespace tessavon_bindings {

namespace py = pybind11;

using real_type = double;
using ModelVariant = tessavon::ChildModel;
using Options = tessavon::Options<real_type>;
using Demography = tessavon::Demography<real_type>;
using Incidence = tessavon::Incidence<real_type>;
using NaturalHistory = tessavon::NaturalHistory<real_type>;
using Art = tessavon::Art<real_type>;
using Children = tessavon::Children<real_type>;
using BaseModelParameters = tessavon::BaseModelParameters<real_type>;
using ChildModelParameters = tessavon::ChildModelParameters<ModelVariant, real_type>;
using Parameters = tessavon::Parameters<ModelVariant, real_type>;
using BaseModelState = tessavon::BaseModelState<ModelVariant, real_type, false>;
using ChildModelState = tessavon::ChildModelState<ModelVariant, real_type, false>;
using State = tessavon::State<ModelVariant, real_type, false>;

// Defines `init` with keep_alive<1, k> for every argument position k listed (self is 1):
// the object holds a reference to each array or record object its record points into.
template <std::size_t... K, typename Class, typename Init, typename... Extra>
void def_init_keeping(Class &cls, Init &&init, std::index_sequence<K...>, const Extra &...extra) {
  cls.def(std::forward<Init>(init), extra..., py::keep_alive<1, K>()...);
}

// Builds a record from the items of a pickled tuple, each restored as restore_field says.
template <typename Record, typename... Args, std::size_t N, std::size_t... I>
Record construct(const py::tuple &state, const std::string &record,
                 const std::array<const char *, N> &names, std::index_sequence<I...>) {
  return Record{restore_field<Args>(state[I], record, names[I])...};
}

// Pickling by value: the state is a tuple of the constructor arguments, arrays copied; a
// restored record views the arrays of that tuple, which it keeps alive.
template <typename... Args, typename Class, std::size_t N>
void def_pickle(Class &cls, const std::array<const char *, N> &names) {
  static_assert(sizeof...(Args) == N);
  using Record = typename Class::type;
  const std::string record = py::str(cls.attr("__name__"));
  cls.def(py::pickle(
              [names](py::object self) {
                py::tuple state(N);
                for (std::size_t i = 0; i < N; ++i) {
                  py::object value = self.attr(names[i]);
                  if (py::isinstance<py::array>(value)) {
                    value = py::array(value.attr("copy")("F"));
                  }
                  state[i] = std::move(value);
                }
                return state;
              },
              [names, record](const py::tuple &state) {
                if (state.size() != N) throw std::invalid_argument("invalid pickled record");
                return construct<Record, Args...>(state, record, names,
                                                  std::index_sequence_for<Args...>{});
              }),
          py::keep_alive<1, 2>());
}

namespace detail {

// The positions of the elements of a tuple type for which Pred<element>::value holds.
template <template <typename> class Pred, typename Tuple,
          typename = std::make_index_sequence<std::tuple_size_v<Tuple>>>
struct positions_where;
template <template <typename> class Pred, typename Tuple, std::size_t... I>
struct positions_where<Pred, Tuple, std::index_sequence<I...>> {
  static constexpr std::size_t count =
      (std::size_t(0) + ... + std::size_t(Pred<std::tuple_element_t<I, Tuple>>::value));
  static constexpr std::array<std::size_t, count> positions = [] {
    std::array<std::size_t, count> out{};
    std::size_t n = 0;
    ((Pred<std::tuple_element_t<I, Tuple>>::value ? void(out[n++] = I) : void()), ...);
    return out;
  }();
  template <std::size_t offset, std::size_t... J>
  static std::index_sequence<(positions[J] + offset)...> shifted(std::index_sequence<J...>);
  // The positions plus offset.
  template <std::size_t offset>
  using type = decltype(shifted<offset>(std::make_index_sequence<count>{}));
};

template <typename Field>
struct is_argument : std::bool_constant<Field::is_argument> {};

// Arguments whose objects the record points into: views, and records holding views.
template <typename Field>
struct keeps_alive : std::bool_constant<Field::kind == tessavon::Kind::view ||
                                        Field::kind == tessavon::Kind::fixed ||
                                        Field::kind == tessavon::Kind::record> {};

template <typename T>
const char *dtype_name() {
  static_assert(std::is_same_v<T, int> || std::is_same_v<T, double>);
  return std::is_same_v<T, int> ? "int32" : "float64";
}

// (name, kind, dtype, dims, shape) of a constructor argument, shape None along the year.
template <typename Field, typename... A>
py::tuple describe(const Field &field, tessavon::Axes<A...>) {
  using tessavon::Kind;
  using T = typename Field::type;
  py::object kind, dtype;
  if constexpr (Field::kind == Kind::record) {
    kind = py::str("record");
    dtype = py::type::of<T>().attr("__name__");
  } else if constexpr (Field::kind == Kind::scalar) {
    kind = py::str(std::is_same_v<T, int> ? "int" : "float");
    dtype = py::str(dtype_name<T>());
  } else {
    kind = py::str(Field::kind == Kind::owned ? "owned" : "view");
    dtype = py::str(dtype_name<typename T::Scalar>());
  }
  // Unused for scalars and records, which have no axes.
  [[maybe_unused]] auto extent = [](int n) -> py::object {
    return n == tessavon::run_time_extent ? py::object(py::none()) : py::object(py::int_(n));
  };
  return py::make_tuple(field.name, kind, dtype, py::make_tuple(A::name...),
                        py::make_tuple(extent(A::extent)...));
}

// The constructor from the fields at positions I, with their names, each view or record
// kept alive.
template <bool keywords, typename Class, typename Fields, std::size_t... I>
void def_constructor(Class &cls, const Fields &fields, std::index_sequence<I...>) {
  using Arguments = std::tuple<std::tuple_element_t<I, Fields>...>;
  using Alive = typename positions_where<keeps_alive, Arguments>::template type<2>;  // self is 1
  auto init = py::init<typename std::tuple_element_t<I, Fields>::type...>();
  if constexpr (keywords) {
    def_init_keeping(cls, init, Alive{}, py::arg(std::get<I>(fields).name)...);
  } else {
    def_init_keeping(cls, init, Alive{}, py::arg(std::get<I>(fields).name)..., py::pos_only());
  }
}

// Pickling by the fields at positions I, and their table as the class attribute `fields`.
template <typename Class, typename Fields, std::size_t... I>
void def_pickle_and_table(Class &cls, const Fields &fields, std::index_sequence<I...>) {
  def_pickle<typename std::tuple_element_t<I, Fields>::type...>(
      cls, std::array<const char *, sizeof...(I)>{std::get<I>(fields).name...});
  py::tuple table = py::make_tuple(
      describe(std::get<I>(fields), typename std::tuple_element_t<I, Fields>::axes{})...);
  cls.def_property_readonly_static(
      "fields", [table](const py::object &) { return table; },
      "(name, kind, dtype, dims, shape) of every constructor argument, in order");
}

}  // namespace detail

// Registers a record class from its field table: the constructor, a read-only property per
// field in table order, pickling and `fields`. Arguments are positional only unless
// `keywords`.
template <typename Record, bool keywords = false>
py::class_<Record> def_record(py::module_ &m, const char *name) {
  py::class_<Record> cls(m, name);
  constexpr auto fields = Record::fields();
  using Fields = std::remove_const_t<decltype(fields)>;
  using Arguments = typename detail::positions_where<detail::is_argument, Fields>::template type<0>;
  detail::def_constructor<keywords>(cls, fields, Arguments{});
  std::apply([&cls](const auto &...field) { (cls.def_readonly(field.name, field.member), ...); },
             fields);
  detail::def_pickle_and_table(cls, fields, Arguments{});
  return cls;
}

void register_parameters(py::module_ &m);
void register_state(py::module_ &m);
void register_functions(py::module_ &m);

}  // namespace tessavon_bindings

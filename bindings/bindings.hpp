#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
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
void def_init_keeping(Class &cls, Init &&init, std::index_sequence<K...>,
                      const Extra &...extra) {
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

void register_parameters(py::module_ &m);
void register_state(py::module_ &m);
void register_functions(py::module_ &m);

}  // namespace tessavon_bindings

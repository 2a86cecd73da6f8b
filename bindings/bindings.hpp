#pragma once

#include <pybind11/eigen/tensor.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>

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

void register_parameters(py::module_ &m);
void register_state(py::module_ &m);
void register_functions(py::module_ &m);

}  // namespace tessavon_bindings

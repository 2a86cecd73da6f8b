// The three entry functions of the module.
#include <pybind11/stl.h>

#include <algorithm>
#include <vector>

#include "bindings.hpp"

namespace tessavon_bindings {

namespace {

// One new column-major float64 array per output field, each a single copy of the run's buffer.
py::dict to_dict(tessavon::RunOutput<ModelVariant, real_type> &out) {
  py::dict result;
  out.for_each_field([&result](const char *name, const auto &field) {
    std::vector<py::ssize_t> shape(field.dimensions().begin(), field.dimensions().end());
    py::array_t<real_type, py::array::f_style> array(shape);
    std::copy_n(field.data(), field.size(), array.mutable_data());
    result[name] = std::move(array);
  });
  return result;
}

}  // namespace

void register_functions(py::module_ &m) {
  m.def(
      "project_single_year_cpp",
      [](int time_step, const Parameters &pars, const State &state_curr, State &state_next) {
        tessavon::check_distinct_states(state_curr, state_next);
        tessavon::check_projection_inputs(pars, time_step, time_step);
        tessavon::project_single_year(time_step, pars, state_curr, state_next);
      },
      py::arg("time_step"), py::arg("pars"), py::arg("state_curr"), py::arg("state_next"),
      "Project a single year of the model");

  m.def(
      "set_initial_state_cpp",
      [](State &state, const Parameters &pars) {
        tessavon::check_initial_state_inputs(pars);
        tessavon::set_initial_state(state, pars);
      },
      py::arg("state"), py::arg("pars"), "Set initial state from the parameters");

  m.def(
      "run_model_cpp",
      [](const Parameters &params, int proj_years, std::vector<int> save_steps) {
        tessavon::check_initial_state_inputs(params);
        if (proj_years > 1) tessavon::check_projection_inputs(params, 1, proj_years - 1);
        auto out = tessavon::run_model(params, proj_years, std::move(save_steps));
        return to_dict(out);
      },
      py::arg("params"), py::arg("proj_years"), py::arg("save_steps"),
      "Run a simulation model over a specified number of time steps");
}

}  // namespace tessavon_bindings

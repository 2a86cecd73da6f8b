// The three entry functions of the module.
#include <pybind11/stl.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "tessavon/run_model_batch.hpp"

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

  m.def(
      "run_model_batch_cpp",
      [](const std::vector<const Parameters *> &params_list, int proj_years,
         const std::vector<int> &save_steps, int n_threads) {
        if (n_threads < 0) {
          throw std::invalid_argument("n_threads is " + std::to_string(n_threads) +
                                      "; it must be at least 0 (0: one thread per core)");
        }
        for (std::size_t i = 0; i < params_list.size(); ++i) {
          if (params_list[i] == nullptr) {
            throw py::type_error("params_list[" + std::to_string(i) + "] is None");
          }
          try {
            tessavon::check_initial_state_inputs(*params_list[i]);
            if (proj_years > 1) tessavon::check_projection_inputs(*params_list[i], 1, proj_years - 1);
          } catch (const std::invalid_argument &e) {
            throw std::invalid_argument("params_list[" + std::to_string(i) + "]: " + e.what());
          }
        }
        tessavon::check_save_steps(proj_years, save_steps);
        std::vector<tessavon::RunOutput<ModelVariant, real_type>> outputs;
        {
          py::gil_scoped_release release;
          outputs = tessavon::run_model_batch(params_list, proj_years, save_steps, n_threads);
        }
        py::list result;
        for (auto &out : outputs) result.append(to_dict(out));
        return result;
      },
      py::arg("params_list"), py::arg("proj_years"), py::arg("save_steps"), py::arg("n_threads"),
      "Run the model for every Parameters of a list on worker threads and return the list of "
      "what run_model_cpp returns for each (n_threads 0: one thread per core). The interpreter "
      "lock is released while the projections run: until the call returns, do not write into "
      "the arrays that the records view.");
}

}  // namespace tessavon_bindings

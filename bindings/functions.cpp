// The three entry functions of the module.
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "output_memory.hpp"
#include "tessavon/run_model_batch.hpp"

namespace tessavon_bindings {

// Save steps: a sequence of ints other than str and bytes. Sets and generators are refused,
// since their order is not the caller's.
struct SaveSteps {
  // The caster below fills this with whatever integers it is given, in the caller's order; whether
  // they suit `proj_years` is left to `check_save_steps`.
  std::vector<int> steps;
};

}  // namespace tessavon_bindings

namespace pybind11 {
namespace detail {

// Has to stand before the functions that take a SaveSteps are bound: without it pybind11 would
// look for a registered class of that name and refuse every list.
template <>
struct type_caster<tessavon_bindings::SaveSteps> {
  using Steps = std::vector<int>;
  // Declares the member `value` that `load` fills, and borrows the vector caster's name so that
  // signatures show a list of ints rather than this C++ type.
  PYBIND11_TYPE_CASTER(tessavon_bindings::SaveSteps, make_caster<Steps>::name);

  // Returning false raises nothing here: pybind11 then finds no matching signature and reports a
  // TypeError for the whole call.
  bool load(handle src, bool convert) {
    // str and bytes pass the sequence test too, so they need tests of their own; the items of
    // bytes are ints, and b"\x01" would look like year 1.
    if (!PySequence_Check(src.ptr()) || PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr())) {
      return false;
    }
    make_caster<Steps> steps;
    // One bad item refuses the whole argument. A float such as 2.0 is one, since pybind11 does not
    // truncate floats to int.
    if (!steps.load(src, convert)) return false;
    value.steps = cast_op<Steps &&>(std::move(steps));
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11

namespace tessavon_bindings {

namespace {

// A run output whose kept fields are new column-major float64 arrays: the run projects the
// saved years straight into them. Every slice is written, so the arrays start uninitialised.
class ArrayOutput {
 public:
  ArrayOutput(std::size_t n_save, const tessavon::FieldMask &kept)
      : out_(make(n_save, kept, arrays_)) {}

  // The reference is good only as long as this object stays alive and in place; what a run writes
  // through it lands directly in `arrays_`.
  tessavon::RunOutput<ModelVariant, real_type> &output() { return out_; }

  // The arrays by field name, in field order.
  py::dict to_dict() {
    py::dict result;
    std::size_t i = 0;
    // Arrays and names are paired by position alone: the n-th field visited takes the n-th array
    // allocated, so this walk and the allocations in `make` must keep the same order. The dict
    // shares the arrays, it does not copy their data.
    out_.for_each_field([&](const char *name, const auto &) { result[name] = arrays_[i++]; });
    return result;
  }

 private:
  // Static, with the vector passed in, because it runs while `out_` is still being constructed.
  static tessavon::RunOutput<ModelVariant, real_type> make(std::size_t n_save,
                                                           const tessavon::FieldMask &kept,
                                                           std::vector<py::array> &arrays) {
    // Lives until `make` returns, so it covers the creation of every array in the callback below
    // and nothing of the run itself.
    OutputMemoryScope memory;
    return tessavon::RunOutput<ModelVariant, real_type>(
        static_cast<Eigen::Index>(n_save),
        [&arrays](const auto &dims) {
          py::array_t<real_type, py::array::f_style> array(
              std::vector<py::ssize_t>(dims.begin(), dims.end()));
          // Copies the Python reference, not the data, so the pointer returned next stays valid
          // when the vector grows, and for as long as the vector holds the array.
          arrays.push_back(array);
          return array.mutable_data();
        },
        kept);
  }

  // Must be declared before `out_`: members are initialised in this order, and building `out_`
  // appends to this vector. Destruction runs the other way, so the arrays outlast the output that
  // points into them.
  std::vector<py::array> arrays_;
  tessavon::RunOutput<ModelVariant, real_type> out_;
};

// The mask of the named state fields; None for all of them.
tessavon::FieldMask field_mask(const std::optional<std::vector<std::string>> &fields) {
  // An empty list is not the same as None: it passes this test, and the loop then selects no
  // field.
  if (!fields) return tessavon::all_fields();
  tessavon::FieldMask mask;
  for (std::size_t i = 0; i < fields->size(); ++i) {
    const std::string &name = (*fields)[i];
    const int at = tessavon::state_field_index(name);
    // A negative index marks an unknown name. It has to be caught before the cast to size_t below,
    // which would turn -1 into a huge position.
    if (at < 0) {
      std::string valid;
      for (const char *known : tessavon::state_field_names) {
        valid += (valid.empty() ? "" : ", ") + std::string(known);
      }
      throw std::invalid_argument("fields[" + std::to_string(i) + "] is '" + name +
                                  "', which is not a state field; the state fields are " + valid);
    }
    // Naming a field twice sets the same bit again, and the order of the names is lost here, which
    // is why results come in field order.
    mask.set(std::size_t(at));
  }
  return mask;
}

// The entry functions' docstrings (numpydoc), after the signature pybind11 puts first.
const char *const project_single_year_doc = R"doc(Project a single year of the model

From the state of the year before into the next state.

Parameters
----------
time_step : int
    The year to project, counted from the base year (1 is the year after it).
pars : Parameters
    The inputs of the projection.
state_curr : State
    The state at the end of the year before; read only.
state_next : State
    Receives the state at the end of the year; its arrays are written in place.

Raises
------
ValueError
    Inputs the year would read outside an array or without notice, or states whose fields
    share memory (with each other, the other state or a parameter array).
)doc";

const char *const set_initial_state_doc = R"doc(Set initial state from the parameters

The state of the base year.

Parameters
----------
state : State
    Receives the base year's state; its arrays are written in place.
pars : Parameters
    The inputs of the projection.

Raises
------
ValueError
    Inputs the base year would read outside an array or without notice, or a state whose
    fields share memory with each other or with a parameter array.
)doc";

const char *const run_model_doc = R"doc(Run a simulation model over a specified number of time steps

A projection from the base year; returns the state of the saved years.

Parameters
----------
params : Parameters
    The inputs of the projection.
proj_years : int
    The number of projection years, the base year included.
save_steps : sequence of int
    The years whose year-end state is returned, counted from the base year (0 to
    ``proj_years - 1``), in order; a list, tuple, range or array.
fields : sequence of str, optional
    The state fields to return, in any order (default: all 26). The others are never
    allocated.

Returns
-------
dict of str to numpy.ndarray
    One float64 array per kept field, in the order of the state's fields, with the saved
    years along its last axis.

Raises
------
ValueError
    Inputs the model would read outside an array or without notice, or an unknown field.
TypeError
    Arguments of the wrong type or layout.
RuntimeError
    Refused save steps.
)doc";

const char *const run_model_batch_doc =
    R"doc(Run the model for every Parameters of a list on worker threads.

The interpreter lock is released while the projections run: until the call returns, do not
write into the arrays that the records view. A signal (Ctrl-C) stops the batch: the runs in
hand are finished, no other starts, and the signal's exception (KeyboardInterrupt) is raised.

Parameters
----------
params_list : iterable of Parameters
    The inputs of each projection; all are held until the call returns.
proj_years : int
    The number of projection years, the base year included.
save_steps : sequence of int
    The years whose year-end state is returned, as for `run_model_cpp`.
n_threads : int
    The worker threads (0: one per core).
fields : sequence of str, optional
    The state fields to return (default: all 26).

Returns
-------
list of dict
    What `run_model_cpp` returns, for each Parameters in order.

Raises
------
ValueError
    Inputs of a projection (named by its index) that it would read outside an array or
    without notice, an unknown field, or a negative ``n_threads``.
TypeError
    An item that is not a Parameters.
RuntimeError
    Refused save steps.
)doc";

}  // namespace

// The record classes should be registered first: pybind11 writes each signature when the function
// is defined, and falls back to C++ type names for classes it does not know yet.
void register_functions(py::module_ &m) {
  m.def(
      "project_single_year_cpp",
      [](int time_step, const Parameters &pars, const State &state_curr, State &state_next) {
        // Both checks come before the projection because it writes into `state_next` in place: a
        // refusal here leaves that state as it was.
        tessavon::check_state_memory(pars, state_curr, state_next);
        // The arguments are a first and a last year, so one year is the range from `time_step` to
        // itself.
        tessavon::check_projection_inputs(pars, time_step, time_step);
        tessavon::project_single_year(time_step, pars, state_curr, state_next);
      },
      py::arg("time_step"), py::arg("pars"), py::arg("state_curr"), py::arg("state_next"),
      project_single_year_doc);

  m.def(
      "set_initial_state_cpp",
      [](State &state, const Parameters &pars) {
        tessavon::check_initial_state_inputs(pars);
        tessavon::check_state_memory(pars, state);
        tessavon::set_initial_state(state, pars);
      },
      py::arg("state"), py::arg("pars"), set_initial_state_doc);

  m.def(
      "run_model_cpp",
      [](const Parameters &params, int proj_years, SaveSteps steps,
         const std::optional<std::vector<std::string>> &fields) {
        std::vector<int> &save_steps = steps.steps;
        const tessavon::FieldMask kept = field_mask(fields);
        tessavon::check_initial_state_inputs(params);
        // Year 0 comes from the initial state, so the projected years are 1 to `proj_years - 1`: 1
        // to 4 for `proj_years` 5, and no year at all for 1.
        tessavon::check_projection_inputs(params, 1, proj_years - 1);
        // Comes before the allocation, whose last axis has one entry per save step.
        tessavon::check_save_steps(proj_years, save_steps);
        ArrayOutput out(save_steps.size(), kept);
        // Runs with the interpreter lock held, unlike the batch, so a Ctrl-C is acted on only
        // after the run returns.
        tessavon::run_model_into(params, proj_years, save_steps, out.output());
        return out.to_dict();
      },
      py::arg("params"), py::arg("proj_years"), py::arg("save_steps"), py::kw_only(),
      py::arg("fields") = py::none(), run_model_doc);

  // Works in three phases: with the lock held it collects, checks and allocates everything;
  // without it the workers run on plain pointers; with it again the arrays are put into dicts. An
  // input error therefore surfaces before any projection starts.
  m.def(
      "run_model_batch_cpp",
      [](const py::iterable &params_iterable, int proj_years, const SaveSteps &steps, int n_threads,
         const std::optional<std::vector<std::string>> &fields) {
        const std::vector<int> &save_steps = steps.steps;
        const tessavon::FieldMask kept = field_mask(fields);
        if (n_threads < 0) {
          throw std::invalid_argument("n_threads is " + std::to_string(n_threads) +
                                      "; it must be at least 0 (0: one thread per core)");
        }
        // The tuple holds every Parameters object, and so the arrays it views, until the
        // call returns, whatever happens to the caller's iterable meanwhile.
        const py::tuple held(params_iterable);
        // Plain pointers into the objects that `held` keeps alive, so they must not be used beyond
        // its lifetime.
        std::vector<const Parameters *> params_list;
        params_list.reserve(held.size());
        // Long lists take a while to check and to allocate for: Ctrl-C is seen there too.
        auto check_signals = [](std::size_t i) {
          // Looks first at item 255, then at 511 and so on; a shorter list never looks here. A
          // nonzero result means the signal's handler has set a Python error, which the throw
          // carries on.
          if (i % 256 == 255 && PyErr_CheckSignals() != 0) throw py::error_already_set();
        };
        for (std::size_t i = 0; i < held.size(); ++i) {
          check_signals(i);
          py::handle item = held[i];
          // Without this test None would fall to the next one and be reported as a NoneType.
          if (item.is_none()) {
            throw py::type_error("params_list[" + std::to_string(i) + "] is None");
          }
          if (!py::isinstance<Parameters>(item)) {
            throw py::type_error("params_list[" + std::to_string(i) + "] is a " +
                                 std::string(py::str(py::type::handle_of(item).attr("__name__"))) +
                                 ", not a Parameters");
          }
          // Casting to a reference copies nothing. Each earlier item was either appended or ended
          // the call, so index i below is this very item.
          params_list.push_back(&item.cast<const Parameters &>());
          try {
            tessavon::check_initial_state_inputs(*params_list[i]);
            tessavon::check_projection_inputs(*params_list[i], 1, proj_years - 1);
          } catch (const std::invalid_argument &e) {
            throw std::invalid_argument("params_list[" + std::to_string(i) + "]: " + e.what());
          }
        }
        tessavon::check_save_steps(proj_years, save_steps);
        // Every output is allocated before the lock is released: numpy needs it.
        std::vector<std::unique_ptr<ArrayOutput>> outputs;
        // `runs[i]` receives the results of `params_list[i]`; both lists must keep the same length
        // and order.
        std::vector<tessavon::RunOutput<ModelVariant, real_type> *> runs;
        for (std::size_t i = 0; i < params_list.size(); ++i) {
          check_signals(i);
          // Held by pointer so that each output keeps its address while the vector grows; `runs`
          // stores those addresses.
          outputs.push_back(std::make_unique<ArrayOutput>(save_steps.size(), kept));
          runs.push_back(&outputs.back()->output());
        }
        // The workers run without the lock; this thread takes it back now and then to let
        // Python see a signal (Ctrl-C). The error its handler raises ends the batch once
        // the runs in hand are done.
        std::optional<py::error_already_set> interrupted;
        {
          py::gil_scoped_release release;
          // CPython handles signals only in its main thread: in a call made from another thread
          // the check returns 0 and the batch runs to its end.
          tessavon::run_model_batch(params_list, proj_years, save_steps, runs, n_threads, [&] {
            py::gil_scoped_acquire acquire;
            if (PyErr_CheckSignals() == 0) return false;
            // Takes the pending Python error out of the interpreter, which needs the lock just
            // acquired, and stores it outside this block to be thrown once the lock is back for
            // good.
            interrupted.emplace();
            return true;
          });
        }
        // Results already finished are dropped with `outputs`; an interrupted batch returns no
        // partial list.
        if (interrupted) throw std::move(*interrupted);
        py::list result;
        for (auto &out : outputs) result.append(out->to_dict());
        return result;
      },
      py::arg("params_list"), py::arg("proj_years"), py::arg("save_steps"), py::arg("n_threads"),
      py::kw_only(), py::arg("fields") = py::none(), run_model_batch_doc);
}

}  // namespace tessavon_bindings

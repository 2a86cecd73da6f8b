// Memory for the arrays that run_model_cpp returns.
#pragma once

#include <pybind11/pybind11.h>

namespace tessavon_bindings {

// Loads numpy's C interface; called once when the module is imported.
void init_output_memory();

// While an object of this class lives, the numpy arrays that this thread creates take their
// memory from a cache of blocks that earlier results gave back. A run that saves every
// year returns megabytes; fresh memory for them would cost more in page faults than the
// copy itself. The arrays own their memory as any other array does (no base object).
class OutputMemoryScope {
 public:
  OutputMemoryScope();
  ~OutputMemoryScope();
  OutputMemoryScope(const OutputMemoryScope &) = delete;
  OutputMemoryScope &operator=(const OutputMemoryScope &) = delete;

 private:
  PyObject *previous_;
};

}  // namespace tessavon_bindings

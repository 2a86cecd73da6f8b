#pragma once

// The whole model: records, the single-year projection, the initial state and the run.
#include "tessavon/dimensions.hpp"
#include "tessavon/initial_state.hpp"
#include "tessavon/parameters.hpp"
#include "tessavon/project_single_year.hpp"
#include "tessavon/run_model.hpp"
#include "tessavon/run_model_batch.hpp"
#include "tessavon/state.hpp"
#include "tessavon/validate.hpp"
#include "tessavon/workspace.hpp"

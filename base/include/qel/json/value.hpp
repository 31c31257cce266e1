#pragma once
// The JSON value type in full, for code that builds or looks into values.
#include <nlohmann/json.hpp>

#include "qel/json/fwd.hpp"

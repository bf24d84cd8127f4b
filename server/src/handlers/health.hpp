#pragma once

#include "http/http_types.hpp"

namespace harkwell {

// 200 with {"status":"healthy","service":...,"version":...}; reads no state.
Response health_handler();

}  // namespace harkwell

#pragma once

#include "http/http_types.hpp"

namespace harkwell {

// 404 with {"error":"Not Found","message":"The requested endpoint does not exist"}.
Response not_found_handler();

}  // namespace harkwell

#include "handlers/health.hpp"

#include <nlohmann/json.hpp>

namespace harkwell {
namespace {

struct HealthResponse {
    std::string status = "healthy";
    std::string service = "Harkwell API by Brannock Labs";
    std::string version = "0.1.0";
};

// Members in declaration order: nlohmann's ordered_json keeps insertion order.
std::string to_json(const HealthResponse& health) {
    nlohmann::ordered_json body;
    body["status"] = health.status;
    body["service"] = health.service;
    body["version"] = health.version;
    return body.dump();
}

}  // namespace

Response health_handler() {
    static const std::string body = to_json(HealthResponse{});
    return Response::json(200, body);
}

}  // namespace harkwell

#include "handlers/not_found.hpp"

#include <nlohmann/json.hpp>

namespace harkwell {

Response not_found_handler() {
    static const std::string body = [] {
        nlohmann::ordered_json j;
        j["error"] = "Not Found";
        j["message"] = "The requested endpoint does not exist";
        return j.dump();
    }();
    return Response::json(404, body);
}

}  // namespace harkwell

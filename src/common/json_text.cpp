#include "common/json_text.hpp"

namespace tandrel::json {
namespace {

template <typename BasicJson>
Result<std::string> dump(const BasicJson& value, int indent) {
    try {
        // The strict handler refuses ill-formed UTF-8 instead of writing text that no reader accepts.
        return value.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::type_error&) {
        return fail("a string is not valid UTF-8 text");
    }
}

}  // namespace

Result<std::string> pretty_text(const Json& value) { return dump(value, 2); }
Result<std::string> pretty_text(const nlohmann::json& value) { return dump(value, 2); }
Result<std::string> compact_text(const Json& value) { return dump(value, -1); }
Result<std::string> compact_text(const nlohmann::json& value) { return dump(value, -1); }

}  // namespace tandrel::json

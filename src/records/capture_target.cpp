/*
 * Turns a capture target into text by visiting the variant, adding the bundle id in brackets only
 * for the two call targets.
 */
#include "records/capture_target.hpp"

#include <fmt/format.h>

namespace tandrel::records {

std::string describe(const CaptureTarget& target) {
    // There is no catch-all overload, so a new alternative in the variant fails to compile until
    // it gets its text here.
    struct {
        std::string operator()(const target::CallWindow& t) const { return fmt::format("CallWindow({})", t.bundle_id); }
        std::string operator()(const target::CallAudio& t) const { return fmt::format("CallAudio({})", t.bundle_id); }
        std::string operator()(const target::Screen&) const { return "Screen"; }
        std::string operator()(const target::Audio&) const { return "Audio"; }
    } visitor;
    return std::visit(visitor, target);
}

}  // namespace tandrel::records

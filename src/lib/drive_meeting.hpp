#pragma once

// The driving line's meeting in a browser: the page a browser window shows, as its accessibility tree (the
// participants' tiles with their names and speaking indicators), and whether this program is trusted to
// read it. Two requests (see drive.hpp):
//   {"op": "meet_page", "pid": 800, "window_id": 51, "title": "Meet - Design review",
//    "tiles": [{"name": "Priya Raman"}, {"name": "Sam Carter", "self": true}],
//    "turns": [{"tile": 0, "from": 0.0, "to": 4.2}], "period": 14.5,
//    "other_windows": [{"window_id": 52, "title": "Inbox"}]}
//       the browser's windows get their trees; the turns (seconds within the period) light the tiles from
//       the moment the capture of that window starts, as the browser's sound plays from then on
//   {"op": "accessibility"} or {"op": "accessibility", "trusted": true}
//       -> {"trusted": ..., "prompts": N}: the trust as it stands (after setting it), and the system prompts
//          asked for so far

#include "common/result.hpp"
#include "platform/sim/host.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace tandrel::lib {

class DrivenMeeting {
public:
    explicit DrivenMeeting(std::shared_ptr<platform::sim::Host> host);
    ~DrivenMeeting();
    DrivenMeeting(const DrivenMeeting&) = delete;
    DrivenMeeting& operator=(const DrivenMeeting&) = delete;

    // Whether the op is one of the two above.
    static bool handles(const std::string& op);
    Result<nlohmann::ordered_json> handle(const std::string& op, const nlohmann::json& request);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace tandrel::lib

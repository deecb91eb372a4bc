#pragma once

// What one reading of a Google Meet page yields: the participant tiles in page order.

#include <optional>
#include <string>
#include <vector>

namespace tandrel::speakers::meet {

struct Participant {
    std::optional<std::string> name;
    bool speaking = false;
    bool is_self = false;  // the user's own tile

    friend bool operator==(const Participant&, const Participant&) = default;
};

struct Roster {
    std::vector<Participant> participants;  // page order

    friend bool operator==(const Roster&, const Roster&) = default;
};

}  // namespace tandrel::speakers::meet

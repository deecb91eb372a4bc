#pragma once

// What the driven program showed, asked for again and again while the demo runs: the tray menu's items, the
// prompt's views and notices, and the live transcript the main window was sent.

#include "program.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace tandrel::demo {

struct TranscriptLine {
    std::string speaker;  // "me" or "them"
    std::optional<std::string> name;
    std::string text;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
};

class Observer {
public:
    // `app_name`: the call application as the tray names it once detection offers the call.
    explicit Observer(std::string app_name) : app_name_(std::move(app_name)) {}

    // One look at the tray, the prompt's events and the main window's events.
    void look(DrivenProgram& program);

    // Each tray menu once per change, items joined with " | ".
    const std::vector<std::string>& tray_views() const { return tray_; }
    // Whether any tray menu seen so far held `text`.
    bool tray_showed(const std::string& text) const;
    // The prompt's views in order ("detected Zoom (us.zoom.xos)", "countdown 10 9 ... 1", "message saved",
    // "hidden"), a countdown's seconds on one line.
    std::vector<std::string> prompt_views() const;
    // The prompt's last message notice, if any ("saved", "tooShort", ...).
    const std::optional<std::string>& last_notice() const { return notice_; }
    bool offered() const { return offered_; }

    // The final lines the main window was sent, by start.
    std::vector<TranscriptLine> final_lines() const;
    std::vector<std::string> transcript_statuses() const { return statuses_; }
    // The transcript's speaker-names states in order, each once per change ("needsAccess", "watching").
    std::vector<std::string> names_states() const { return names_; }
    // Events the program no longer kept when they were asked for (it keeps only the newest).
    std::uint64_t missed() const { return missed_; }

private:
    // The window's events from `seen` on, moving `seen` past them; none where the shell keeps no record.
    std::optional<nlohmann::json> new_events(DrivenProgram& program, const std::string& window, std::uint64_t& seen);
    void prompt_event(const nlohmann::json& event);
    void main_event(const nlohmann::json& event);

    std::string app_name_;
    std::vector<std::string> tray_;
    std::vector<std::string> prompt_;
    std::vector<std::string> statuses_;
    std::vector<std::string> names_;
    std::optional<std::string> notice_;
    bool offered_ = false;
    std::uint64_t prompt_seen_ = 0;
    std::uint64_t main_seen_ = 0;
    std::uint64_t missed_ = 0;
    std::map<std::int64_t, nlohmann::json> lines_;  // by id, the newest version
};

}  // namespace tandrel::demo

#pragma once

// The user's choices the program keeps for itself, in "settings.json" in the application data folder: the
// applications whose meeting prompts were silenced, and where the user last put the nub.
//
// Reading never fails (anything wrong reads as the defaults). Changing one value reads the file, replaces
// that value and writes the whole file atomically; the changes of one process are serialised, so a silence
// and a nub move at the same moment cannot undo each other.

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::ui {

inline constexpr std::string_view SETTINGS_FILE = "settings.json";

// Where the nub was last placed by the user, in physical pixels (negative left of the main display).
struct ScreenPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

struct Settings {
    // Ids for which no meeting prompt is shown; written sorted and without repetitions by the prompt.
    std::vector<std::string> silenced;
    std::optional<ScreenPoint> nub_position;
    friend bool operator==(const Settings&, const Settings&) = default;
};

// "silenced" first, then "nub_position" ("x", "y"), left out when there is none.
void to_json(nlohmann::ordered_json& out, const Settings& settings);
// The strict reading: a repeated key, a wrong type, a position without "x" or "y" or outside 32 bits fail.
Result<Settings> parse_settings(std::string_view text);

// The settings of `app_dir`/settings.json; the defaults when it is missing, unreadable or invalid.
Settings load_settings(const std::filesystem::path& app_dir);
// Creates the folder when needed and replaces the file atomically (owner-only).
Result<void> save_settings(const std::filesystem::path& app_dir, const Settings& settings);
// Replace one value and keep the other as stored.
Result<void> update_settings(const std::filesystem::path& app_dir, ScreenPoint nub_position);
Result<void> update_settings(const std::filesystem::path& app_dir, std::vector<std::string> silenced);

// The ids to silence together with `app_id`: every table row that shares its display name, in table order;
// nothing for an id that is not a row of the table.
std::vector<std::string> app_ids_sharing_name(std::string_view app_id);

}  // namespace tandrel::ui

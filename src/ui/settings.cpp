/*
 * Converts the settings to JSON and back and keeps them in one file. Parsing reports what is wrong
 * with a text, and loading turns any such error into default values. Both `update_settings`
 * overloads hand a small change to one helper, which loads, changes and saves under a process-wide
 * lock. The table lookup at the end is separate and touches no file.
 */
#include "ui/settings.hpp"

#include "atomic_json/atomic_json.hpp"
#include "common/json_parse.hpp"
#include "common/json_reader.hpp"
#include "detection/apps.hpp"

#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

namespace tandrel::ui {
namespace {

// One read-change-write at a time for the whole process: the prompt's silence runs on the main thread and
// the nub's position task on the runtime, and each rewrites the whole file from what it read.
std::mutex& update_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    // A folder in the file's place opens, and then throws on the first read.
    try {
        std::ifstream file(path, std::ios::binary);
        if (!file) return std::nullopt;
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (file.bad()) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A missing key and an explicit null both succeed with no position. Once an object is there both
// coordinates are required: {"x": 5} is an error, and `parse_settings` then rejects the whole text
// rather than only the position.
Result<std::optional<ScreenPoint>> read_position(const json::ObjectReader& object) {
    const json::Json* value = object.find("nub_position");
    if (value == nullptr || value->is_null()) return std::optional<ScreenPoint>{};
    auto point = object.object("nub_position");
    if (!point) return std::move(point).error();
    auto x = point->get<std::int32_t>("x");
    if (!x) return std::move(x).error();
    auto y = point->get<std::int32_t>("y");
    if (!y) return std::move(y).error();
    return std::optional<ScreenPoint>{ScreenPoint{*x, *y}};
}

template <typename Change>
Result<void> update(const std::filesystem::path& app_dir, Change&& change) {
    // Held until the save has returned, so no other update can read the file between this load and
    // this write. The mutex is not recursive: `change` must not call `update_settings`.
    // `save_settings` itself takes no lock.
    std::lock_guard lock(update_mutex());
    Settings settings = load_settings(app_dir);
    change(settings);
    return save_settings(app_dir, settings);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const Settings& settings) {
    out = nlohmann::ordered_json::object();
    out["silenced"] = settings.silenced;
    if (settings.nub_position) {
        // The library reads a braced list of pairs that each start with a string as an object, so
        // -40 and 12 become {"x": -40, "y": 12}. Without a position the key is absent, which
        // `read_position` reads back as none.
        out["nub_position"] = {{"x", settings.nub_position->x}, {"y", settings.nub_position->y}};
    }
}

Result<Settings> parse_settings(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return std::move(value).error();
    auto object = json::ObjectReader::of(*value, "the settings");
    if (!object) return std::move(object).error();
    Settings settings;
    if (object->has("silenced")) {
        auto list = object->array("silenced");
        if (!list) return std::move(list).error();
        for (std::size_t i = 0; i < (*list)->size(); ++i) {
            // The label carries the index, so an error can name the element, such as
            // "silenced"[2]. One bad element rejects the whole text; order and repetitions are
            // kept as found.
            auto id = json::read_as<std::string>((**list)[i], fmt::format("\"silenced\"[{}]", i));
            if (!id) return std::move(id).error();
            settings.silenced.push_back(std::move(*id));
        }
    }
    auto position = read_position(*object);
    if (!position) return std::move(position).error();
    settings.nub_position = *position;
    return settings;
}

Settings load_settings(const std::filesystem::path& app_dir) {
    auto text = read_file(app_dir / SETTINGS_FILE);
    if (!text) return {};
    auto settings = parse_settings(*text);
    // A damaged file gives the defaults for both values, silently.
    if (!settings) return {};
    return std::move(*settings);
}

Result<void> save_settings(const std::filesystem::path& app_dir, const Settings& settings) {
    std::error_code error;
    std::filesystem::create_directories(app_dir, error);
    // A folder that already exists is no error here.
    if (error) return fail("could not create the settings directory: {}", error.message());
    return atomic_json::write_json_atomic(app_dir / SETTINGS_FILE, settings);
}

Result<void> update_settings(const std::filesystem::path& app_dir, ScreenPoint nub_position) {
    return update(app_dir, [&](Settings& settings) { settings.nub_position = nub_position; });
}

Result<void> update_settings(const std::filesystem::path& app_dir, std::vector<std::string> silenced) {
    // Moving out of the captured list is fine because `update` calls the change exactly once.
    return update(app_dir, [&](Settings& settings) { settings.silenced = std::move(silenced); });
}

std::vector<std::string> app_ids_sharing_name(std::string_view app_id) {
    const auto* row = detection::apps::call_app_by_id(app_id);
    if (row == nullptr) return {};
    std::vector<std::string> ids;
    // The row itself matches too. With rows a "One", b "Two" and c "One", asking for c gives a and
    // c.
    for (const auto& other : detection::apps::CALL_APPS) {
        if (other.name == row->name) ids.emplace_back(other.id);
    }
    if (ids.empty()) ids.emplace_back(row->id);
    return ids;
}

}  // namespace tandrel::ui

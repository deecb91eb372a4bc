/*
 * Lays the menu out as plain entries and then translates them one by one into the shell's items.
 * `menu_entries` settles texts, ids and order without touching the shell, and `build_menu` joins
 * both steps with the application's version. The helpers append to one shared vector, so the order
 * of the calls is the order on screen.
 */
#include "ui/tray_menu.hpp"

#include "shell/app.hpp"

#include <fmt/format.h>

namespace tandrel::ui {
namespace {

// Each group brings its own closing separator. An idle or finishing view adds nothing at all, so
// the menu then starts with "Open Tandrel" and not with a stray line.
void add_view_group(std::vector<Entry>& out, const TrayView& view) {
    if (view.is<TrayView::SignedOut>()) {
        out.push_back(Entry::item("Sign in", std::string(menu_id::sign_in)));
        out.push_back(Entry::separator());
    } else if (const auto* call = view.as<TrayView::Call>()) {
        out.push_back(Entry::item(fmt::format("Record {}", call->name), std::string(menu_id::record)));
        out.push_back(Entry::separator());
    } else if (const auto* recording = view.as<TrayView::Recording>()) {
        out.push_back(Entry::label(fmt::format("Recording {}", recording->name)));
        out.push_back(Entry::item("Stop recording", std::string(menu_id::stop)));
        out.push_back(Entry::separator());
    }
}

void add_update_group(std::vector<Entry>& out, const UpdateState& updates) {
    auto check = [] { return Entry::item("Check for updates", std::string(menu_id::check_updates)); };
    if (updates.is<UpdateState::Idle>()) {
        out.push_back(check());
    } else if (updates.is<UpdateState::Checking>()) {
        // A label has no id, so while a check or an installation runs the menu offers nothing that
        // could start another.
        out.push_back(Entry::label("Checking for updates\u2026"));
    } else if (const auto* up_to_date = std::get_if<UpdateState::UpToDate>(&updates.value)) {
        out.push_back(Entry::label(up_to_date->just_checked ? "Latest version (just checked!)" : "Latest version"));
        out.push_back(check());
    } else if (const auto* available = std::get_if<UpdateState::Available>(&updates.value)) {
        // Uses the same id as "Check for updates": both clicks reach the same action, which cannot
        // tell from the id which text was shown.
        out.push_back(Entry::item(fmt::format("Update to {}", available->version), std::string(menu_id::check_updates)));
    } else if (const auto* installing = std::get_if<UpdateState::Installing>(&updates.value)) {
        out.push_back(Entry::label(fmt::format("Installing {}\u2026", installing->version)));
    }
}

}  // namespace

// For an idle view, no failed recordings, version "1.2" and idle updates this gives seven entries:
// three items, "Tandrel v1.2", "Check for updates", a separator and "Quit". The failed flag adds
// an eighth after "Settings".
std::vector<Entry> menu_entries(const TrayView& view, bool failed, const UpdateState& updates, std::string_view version) {
    std::vector<Entry> out;
    add_view_group(out, view);
    out.push_back(Entry::item("Open Tandrel", std::string(menu_id::open)));
    out.push_back(Entry::item("New recording", std::string(menu_id::new_recording)));
    out.push_back(Entry::item("Settings", std::string(menu_id::settings)));
    if (failed) out.push_back(Entry::item("Show failed recordings", std::string(menu_id::show_failed)));
    out.push_back(Entry::label(fmt::format("Tandrel v{}", version)));
    add_update_group(out, updates);
    out.push_back(Entry::separator());
    out.push_back(Entry::item("Quit", std::string(menu_id::quit)));
    return out;
}

shell::Menu to_menu(const std::vector<Entry>& entries) {
    shell::Menu menu;
    for (const auto& entry : entries) {
        // There is no default case: a kind added to `Entry` needs a case here, or its entries drop
        // out of the menu.
        switch (entry.kind) {
            case Entry::Kind::Item: menu.items.push_back(shell::MenuItem::item(entry.id, entry.text)); break;
            case Entry::Kind::Label: menu.items.push_back(shell::MenuItem::label(entry.text)); break;
            case Entry::Kind::Separator: menu.items.push_back(shell::MenuItem::separator()); break;
        }
    }
    return menu;
}

Result<shell::Menu> build_menu(const shell::AppHandle& app, const TrayView& view, bool failed, const UpdateState& updates) {
    return to_menu(menu_entries(view, failed, updates, app.package().version));
}

}  // namespace tandrel::ui

/*
 * Builds the application context out of constants, build settings and the embedded pages. One list
 * of page commands and the shell's groups of core commands feed both the permission table, which
 * decides which window may call what, and the manifests, which give those permissions their names,
 * so the two cover the same keys. Origins enter through the permission table alone: built_origins
 * supplies them by default, and a caller may pass others. The table has to get through
 * shell::Acl::build before a context is returned, and a failure there is the one error reported.
 */
#include "config/context.hpp"

#include "config/build_settings.hpp"
#include "config/embedded_assets.hpp"
#include "shell/core_commands.hpp"

#include <fmt/format.h>

namespace tandrel::config {
namespace {

using shell::AclContext;
using shell::AclEntry;
using shell::CommandPermission;

const std::vector<std::string> kAllWindows = {"main", "nub", "prompt"};

// A local entry has no origin pattern; a remote one clears the flag and carries the pattern
// instead.
AclEntry local(std::vector<std::string> windows) { return AclEntry{AclContext{true, {}}, std::move(windows)}; }
AclEntry remote(const std::string& pattern, std::vector<std::string> windows) {
    return AclEntry{AclContext{false, pattern}, std::move(windows)};
}

// The remote origins that the main window's page may call from, when it is not local content.
std::vector<AclEntry> remote_main_entries(const Origins& origins) {
    // The web origin is granted unconditionally and the development origin only when set, so the
    // list has one or two entries, both for the main window.
    std::vector<AclEntry> entries{remote(origins.webapp, {"main"})};
    if (origins.development) entries.push_back(remote(*origins.development, {"main"}));
    return entries;
}

// Joins the two with a hyphen and turns underscores into hyphens: "allow" and "desktop_sign_out"
// give "allow-desktop-sign-out".
std::string permission_name(std::string_view prefix, std::string_view command) {
    std::string name = fmt::format("{}-{}", prefix, command);
    for (char& c : name) {
        if (c == '_') c = '-';
    }
    return name;
}

// A round red recording dot on transparent, 32 x 32.
shell::Image default_window_icon() {
    shell::Image icon;
    icon.width = 32;
    icon.height = 32;
    icon.rgba.resize(32 * 32 * 4);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Measures from the pixel's centre, so the offsets run evenly from -15.5 to 15.5 and
            // the dot is symmetric. In row 15, x = 3 gives 156.25 + 0.25 = 156.5, within 169,
            // while x = 2 gives 182.5 and stays transparent.
            double dx = x + 0.5 - 16, dy = y + 0.5 - 16;
            bool inside = dx * dx + dy * dy <= 13.0 * 13.0;
            // Rows are stored one after another with four bytes to a pixel, so the last pixel
            // starts at (31 * 32 + 31) * 4 = 4092 of 4096.
            std::uint8_t* pixel = &icon.rgba[(y * 32 + x) * 4];
            pixel[0] = inside ? 229 : 0;
            pixel[1] = inside ? 57 : 0;
            pixel[2] = inside ? 53 : 0;
            pixel[3] = inside ? 255 : 0;
        }
    }
    return icon;
}

}  // namespace

const std::vector<std::string>& app_commands() {
    // The prefix of a name decides which window may call it, see permission_table. The list is
    // static, so the returned reference stays valid.
    static const std::vector<std::string> commands = {
        "desktop_allow_speaker_names", "desktop_control_recording", "desktop_live_transcript", "desktop_playback",
        "desktop_recording", "desktop_sign_out", "desktop_start_recording", "nub_open", "prompt_allow",
        "prompt_current_view", "prompt_dismiss", "prompt_keep_recording", "prompt_record", "prompt_silence"};
    return commands;
}

Origins built_origins() {
    Origins origins{std::string(config::WEBAPP_ORIGIN_PATTERN), std::nullopt};
    // A shipped program must not hand the main window's commands to whatever listens on a local port.
    if (config::DEVELOPMENT_BUILD) origins.development = std::string(config::DEV_ORIGIN_PATTERN);
    return origins;
}

std::vector<CommandPermission> permission_table(const Origins& origins) {
    std::vector<CommandPermission> table;
    for (const auto& command : app_commands()) {
        if (command.starts_with("desktop_")) {
            // Built anew for every command because the list is moved into the table.
            auto entries = remote_main_entries(origins);
            entries.push_back(local({"main"}));
            table.push_back({command, std::move(entries)});
        } else if (command.starts_with("nub_")) {
            table.push_back({command, {local({"nub"})}});
        } else {
            // Any name without the other two prefixes lands here, so a new command with a new
            // prefix would go to the prompt window unless a branch is added.
            table.push_back({command, {local({"prompt"})}});
        }
    }
    // Event listening is open to all three windows and also to the remote origins, which the core
    // defaults below are not.
    for (auto key : {shell::kEventListen, shell::kEventUnlisten}) {
        std::vector<AclEntry> entries{local(kAllWindows)};
        for (auto& entry : remote_main_entries(origins)) entries.push_back(std::move(entry));
        table.push_back({std::string(key), std::move(entries)});
    }
    table.push_back({std::string(shell::kWindowStartDragging), {local({"nub"})}});
    for (const auto& group : shell::core_default_commands()) {
        for (const auto& key : group.keys) table.push_back({key, {local(kAllWindows)}});
    }
    return table;
}

std::vector<shell::PermissionManifest> permission_manifests() {
    shell::PermissionManifest own{"tandrel-desktop", {}};
    for (const auto& command : app_commands()) {
        // Each command yields a pair: one permission with the command in its allow list, one with
        // it in its deny list. Fourteen commands make 28 permissions.
        own.permissions.push_back({permission_name("allow", command), {command}, {}});
        own.permissions.push_back({permission_name("deny", command), {}, {command}});
    }
    shell::PermissionManifest core{"core", {}};
    shell::PermissionDefinition defaults{"default", {}, {}};
    for (const auto& group : shell::core_default_commands()) {
        defaults.allow.insert(defaults.allow.end(), group.keys.begin(), group.keys.end());
    }
    defaults.allow.emplace_back(shell::kEventListen);
    defaults.allow.emplace_back(shell::kEventUnlisten);
    core.permissions.push_back(std::move(defaults));
    // Dragging stays out of "default" and has its own permission, matching the table, where only
    // the nub window gets it.
    core.permissions.push_back({"window:allow-start-dragging", {std::string(shell::kWindowStartDragging)}, {}});
    return {std::move(own), std::move(core)};
}

Result<shell::Context> generated_context() { return generated_context(built_origins()); }

Result<shell::Context> generated_context(const Origins& origins) {
    shell::Context context;
    context.package = shell::PackageInfo{"Tandrel", TANDREL_VERSION, "com.tandrel.desktop", "tandrel-desktop"};
    context.shell.frontend_dist = "../ui";
    context.shell.content_security_policy = std::nullopt;
    context.shell.global_page_object = true;
    context.shell.macos_private_api = true;
    context.shell.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.icns", "icons/icon.ico"};
    context.updater.endpoints = {std::string(config::UPDATE_ENDPOINT)};
    context.updater.pubkey = std::string(config::UPDATE_PUBKEY);
    auto acl = shell::Acl::build(permission_table(origins));
    // Returns before the remaining fields are filled in, so no partly built context reaches the
    // caller.
    if (!acl) return acl.error().context("could not build the permission table");
    context.acl = std::move(*acl);
    context.manifests = permission_manifests();
    context.assets = shell::AssetTable(config::embedded_assets());
    context.default_window_icon = default_window_icon();
    return context;
}

}  // namespace tandrel::config

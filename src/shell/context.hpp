#pragma once

// Everything the shell needs to know about the application, assembled once at start-up from compiled-in
// data: identity, shell settings, the updater's settings, the permission table and the embedded pages.

#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "shell/image.hpp"

#include <string>
#include <vector>

namespace tandrel::shell {

struct PackageInfo {
    std::string product_name;   // "Tandrel": window and dialog titles, tray tooltip
    std::string version;        // compared with the update manifest
    std::string identifier;     // bundle identifier; names the data folder and the single-instance socket
    std::string package_name;   // the name of the application's own permission manifest
};

struct ShellSettings {
    std::string frontend_dist;                // folder of the embedded pages at build time
    std::optional<std::string> content_security_policy;   // none: no policy is added to any page
    bool global_page_object = true;           // the page interface is published as a global object
    bool macos_private_api = true;            // needed for web views drawn without a background
    std::vector<std::string> bundle_icons;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;   // base64 text of a minisign public-key file
};

// One allow or deny permission of a manifest, naming the commands it covers.
struct PermissionDefinition {
    std::string identifier;           // "allow-prompt-record"
    std::vector<std::string> allow;   // command keys
    std::vector<std::string> deny;
};

struct PermissionManifest {
    std::string name;
    std::vector<PermissionDefinition> permissions;
};

struct Context {
    PackageInfo package;
    ShellSettings shell;
    UpdaterSettings updater;
    Acl acl;
    std::vector<PermissionManifest> manifests;
    AssetTable assets;
    Image default_window_icon;
};

// The address prefix of pages served from the embedded pages: "tandrel://localhost".
inline constexpr std::string_view kAssetScheme = "tandrel";
inline constexpr std::string_view kAssetOrigin = "tandrel://localhost";

}  // namespace tandrel::shell

#pragma once

// The compiled-in application context: identity, shell and updater settings, the page-command permission
// table with the manifests it comes from, the embedded pages and the default window icon.

#include "common/result.hpp"
#include "shell/context.hpp"

#include <string>
#include <vector>

namespace tandrel::config {

// The program's fourteen page commands.
const std::vector<std::string>& app_commands();

// What decides the permission table: the web origin's pattern, and the development origin's when the
// build grants it.
struct Origins {
    std::string webapp;
    std::optional<std::string> development;
};
// The origins this build was configured with.
Origins built_origins();

std::vector<shell::CommandPermission> permission_table(const Origins& origins);
std::vector<shell::PermissionManifest> permission_manifests();

// Cannot fail in a correct build; a failure names what is wrong.
Result<shell::Context> generated_context();
Result<shell::Context> generated_context(const Origins& origins);

}  // namespace tandrel::config

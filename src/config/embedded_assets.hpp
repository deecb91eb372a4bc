#pragma once

#include "shell/assets.hpp"

#include <vector>

namespace tandrel::config {

// The pages of the folder ui/, compressed at build time.
std::vector<shell::EmbeddedAsset> embedded_assets();

}  // namespace tandrel::config

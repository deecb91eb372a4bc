#pragma once

// The version an application bundle carries: the first line of its "Contents/version" file, in the form
// `parse_version` reads. It is part of the signed archive, so unlike the manifest's "version" it cannot be
// changed without breaking the signature: an install compares the two before the new bundle goes in.

#include "common/result.hpp"
#include "updater/version.hpp"

#include <filesystem>

namespace tandrel::updater {

// `bundle` is the bundle's folder ("….app"). Errors do not quote the file's text.
Result<Version> read_bundle_version(const std::filesystem::path& bundle);

}  // namespace tandrel::updater

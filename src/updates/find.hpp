#pragma once

// The updater as the application's compiled-in configuration sets it up (its one endpoint and public key,
// the running version), with the limits of the update requests: 30 s for the whole manifest request, and
// 60 s without a byte moving for the manifest and the archive alike.

#include "shell/app.hpp"
#include "updater/updater.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace tandrel::updates {

Result<updater::Updater> make_updater(const shell::AppHandle& app);

// A release newer than the running version, none, or the updater's error.
boost::asio::awaitable<Result<std::optional<updater::Release>>> find(const shell::AppHandle& app);

}  // namespace tandrel::updates

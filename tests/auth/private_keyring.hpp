#pragma once

// A Secret Service of the test's own: a private D-Bus session bus and an unlocked gnome-keyring daemon
// with their own home folder, so a test of the keychain store never touches the user's keyring. Both
// daemons are ended (by their process ids) when the keyring goes.

#include "testing/temp_dir.hpp"

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace tandrel::testing {

class PrivateKeyring {
public:
    // None, with the reason in `why`, where the daemons cannot be started here.
    static std::optional<PrivateKeyring> start(std::string& why);

    PrivateKeyring(PrivateKeyring&& other) noexcept;
    PrivateKeyring& operator=(PrivateKeyring&&) = delete;
    ~PrivateKeyring();

    // The bus address; start() has already put it in DBUS_SESSION_BUS_ADDRESS of this process.
    const std::string& bus_address() const { return bus_address_; }

private:
    PrivateKeyring() = default;

    std::unique_ptr<TempDir> home_;
    std::string bus_address_;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
};

}  // namespace tandrel::testing

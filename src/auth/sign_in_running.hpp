#pragma once

// Set while a browser sign-in runs: the sign-in item sets it from false to true before it starts the
// sign-in task, which clears it when it ends. Other parts read it (no update installs meanwhile).

#include <atomic>

namespace tandrel::auth::sign_in {

inline std::atomic<bool> SIGN_IN_RUNNING{false};

}  // namespace tandrel::auth::sign_in

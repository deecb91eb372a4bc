#pragma once

// Which recordings' uploads are owned by a running task. A task may drive a recording's upload, and write
// its journal, only while it holds the ClaimGuard for the recording's client start id.
//
//   auto claim = active.try_claim(id);    // none: another task owns it
//   if (!claim) return;
//   ... upload ...                        // the claim goes when `claim` is destroyed, on every path
//
// One ActiveUploads is registered at start-up and shared by the live recordings and the resume passes.
// A guard keeps the set itself alive, so it may outlive the task, or the ActiveUploads, it came from.

#include "common/uuid.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace tandrel::upload::active {

class ClaimGuard;

class ActiveUploads {
public:
    ActiveUploads();
    ActiveUploads(const ActiveUploads&) = delete;
    ActiveUploads& operator=(const ActiveUploads&) = delete;

    // Inserts the id when nobody owns it and returns its guard; none (and no change) when it is owned.
    // Testing and inserting are one step, so two claimants of one id cannot both win.
    std::optional<ClaimGuard> try_claim(const Uuid& client_start_id);

    // True while no upload is claimed (no update installs otherwise).
    bool is_empty() const;
    // Whether this id is claimed right now.
    bool is_claimed(const Uuid& client_start_id) const;

    struct Set {
        std::mutex mutex;
        std::unordered_set<Uuid> claimed;
    };

private:
    std::shared_ptr<Set> set_;
};

// Proof of ownership of one recording's upload. Movable, not copyable; destroying it releases the claim.
class ClaimGuard {
public:
    ClaimGuard(ClaimGuard&& other) noexcept;
    ClaimGuard& operator=(ClaimGuard&& other) noexcept;
    ClaimGuard(const ClaimGuard&) = delete;
    ClaimGuard& operator=(const ClaimGuard&) = delete;
    ~ClaimGuard();

    const Uuid& client_start_id() const { return client_start_id_; }

private:
    friend class ActiveUploads;
    ClaimGuard(std::shared_ptr<ActiveUploads::Set> set, const Uuid& client_start_id)
        : set_(std::move(set)), client_start_id_(client_start_id) {}
    void release() noexcept;

    std::shared_ptr<ActiveUploads::Set> set_;  // null once moved from
    Uuid client_start_id_;
};

}  // namespace tandrel::upload::active

// Mount tickets: a "mount" runs only against a ticket issued by
// "prepare-mount", and a resent "mount" is answered from the outcome of the
// first instead of mounting twice.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <variant>

#include "quorlin/control_protocol.h"
#include "quorlin/engine_failure.h"
#include "quorlin/json.h"

namespace quorlin {

// Kept in memory only: a restarted service knows no tickets. Times are
// continuous-clock seconds.
class MountReplay {
  public:
    static constexpr double kLifetime = 600;
    static constexpr std::size_t kCapacity = 64;

    struct Receipt {
        // The normalised request the ticket was issued for; never credentials.
        MountRequest request;
        // The ticket is valid while the clock is strictly below this.
        double expires = 0;
        // Absent until the ticket's mount has run once: then the session it
        // made, or the failure it met.
        std::optional<std::variant<Uuid, EngineFailure>> result;
    };

    // Issues a ticket for `request` at `now`, or returns the one already
    // issued for the same operation and the same normalised request. Purges
    // expired receipts first. Throws "protocol", "mountRequestChanged" or
    // "mountRequestsFull".
    Uuid prepare(const MountRequest &request, double now);

    // Runs `mount` for the first use of a live ticket and records its
    // outcome; a later use returns that outcome without mounting again (a
    // recorded session only while `isMounted` says it is in service).
    // Throws "mountRequestExpired", "mountRequestChanged", "mountEnded" or
    // the recorded failure.
    Uuid perform(const MountRequest &request, double now,
                 const std::function<bool(const Uuid &)> &isMounted,
                 const std::function<Uuid()> &mount);

    const std::map<Uuid, Receipt> &receipts() const { return receipts_; }

  private:
    std::map<Uuid, Receipt> receipts_;
};

}  // namespace quorlin

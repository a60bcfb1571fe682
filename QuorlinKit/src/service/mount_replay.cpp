// Mount tickets and the replay of a ticket's first outcome.
#include "quorlin/service/mount_replay.h"

#include <exception>
#include <iterator>
#include <utility>

#include "service_internal.h"

namespace quorlin {

namespace {

EngineFailure requestChanged() {
    return EngineFailure("mountRequestChanged",
                         "The mount request changed. Refresh the sessions before starting a new "
                         "request.");
}

EngineFailure requestExpired() {
    return EngineFailure("mountRequestExpired",
                         "This mount request expired or its service restarted. Refresh the "
                         "sessions before starting a new mount; this request was not repeated.");
}

}  // namespace

Uuid MountReplay::prepare(const MountRequest &request, double now) {
    // Exactly one of path and network must be set: comparing the two has_value results for
    // equality rejects a request with both as well as one with neither.
    if (request.credentials || request.path.has_value() == request.network.has_value()) {
        throw EngineFailure("protocol",
                            "Mount preparation needs a path and must not include credentials.");
    }
    // A receipt whose expiry equals now is already dropped, the same boundary that perform
    // applies. Purging first frees places before the capacity check below.
    std::erase_if(receipts_, [now](const auto &item) { return !(item.second.expires > now); });
    const MountRequest normalized = request.normalized();
    // A repeated preparation with the same operationID gets its first ticket back, with the expiry
    // unchanged. The same operationID with different content is refused, so one operation cannot
    // stand for two requests.
    for (const auto &[ticket, receipt] : receipts_) {
        if (receipt.request.operationID == normalized.operationID) {
            if (receipt.request == normalized) {
                return ticket;
            }
            throw requestChanged();
        }
    }
    // Checked only after the lookup, so a full table still answers repeats of requests it already
    // holds.
    if (receipts_.size() >= kCapacity) {
        throw EngineFailure("mountRequestsFull",
                            "Too many recent mount requests. Wait a few minutes before trying "
                            "again.");
    }
    Uuid ticket;
    // The ticket is the key of receipts_, so a duplicate would overwrite another request's
    // receipt.
    do {
        ticket = service::randomUuid();
    } while (receipts_.contains(ticket));
    receipts_[ticket] = Receipt{normalized, now + kLifetime, std::nullopt};
    return ticket;
}

Uuid MountReplay::perform(const MountRequest &request, double now,
                          const std::function<bool(const Uuid &)> &isMounted,
                          const std::function<Uuid()> &mount) {
    if (!request.mountTicket) {
        throw requestExpired();
    }
    const auto found = receipts_.find(*request.mountTicket);
    if (found == receipts_.end() || !(now < found->second.expires)) {
        throw requestExpired();
    }
    if (request.normalized() != found->second.request) {
        throw requestChanged();
    }
    // The key and the receipt are copied because mount() may lead to changes in receipts_, after
    // which the iterator could be invalid. Nothing below the call uses it.
    const Uuid ticket = found->first;
    if (!found->second.result) {
        Receipt receipt = found->second;
        std::variant<Uuid, EngineFailure> outcome;
        try {
            outcome = mount();
        } catch (const std::exception &failure) {
            // A failure is kept as the outcome too, so a second call with this ticket throws it
            // again instead of mounting again. Something thrown that is not a std::exception
            // passes through and leaves the receipt without a result.
            outcome = ControlProtocol::replyError(failure);
        }
        // The mount may have handled other requests meanwhile: the receipt
        // is stored back whole, even when it expired during the mount.
        receipt.result = outcome;
        receipts_[ticket] = std::move(receipt);
        if (const auto *failure = std::get_if<EngineFailure>(&outcome)) {
            throw *failure;
        }
        return std::get<Uuid>(outcome);
    }
    const auto &result = *found->second.result;
    if (const auto *failure = std::get_if<EngineFailure>(&result)) {
        throw *failure;
    }
    const Uuid session = std::get<Uuid>(result);
    // A recorded success is only repeated while its session is still mounted; otherwise the caller
    // gets an error and mount is not called.
    if (isMounted(session)) {
        return session;
    }
    throw EngineFailure("mountEnded",
                        "This request's mount has ended or needs recovery. Refresh the sessions; "
                        "it was not mounted again.");
}

}  // namespace quorlin

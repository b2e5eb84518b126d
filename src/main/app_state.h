// The process-wide state that commands share: the support session and the running native
// stream, each behind its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/ice_server.h"
#include "common/result.h"
#include "common/thread_annotations.h"
#include "main/errors.h"

namespace tellura {

class NativeStream;
class RemoteInput;

// What `start_session` leaves for every later command.
struct Session {
    std::string server;      // base URL, "https://..." without a trailing "/"
    std::string code;        // session code from the start reply
    std::string public_key;  // device public key text
    // The customer allowed the technician's request in this process, for this session: the
    // only thing that lets a stream start. Cleared by a decline, a stop, or a status other than
    // "consent_granted".
    bool customer_allowed = false;
    // The STUN and TURN servers of the latest status or consent reply that named a valid list
    // (none when a reply names none); an invalid list leaves them as they were.
    std::vector<IceServer> ice_servers{};
};

enum class SlotAccess {
    broken,  // an earlier command failed abnormally while holding the lock
    done,    // the function ran under the lock
};

// A value behind a mutex whose lock is marked broken for good when an exception escapes while
// it is held (a command ending abnormally). Ordinary results never break it.
template <class T>
class LockedSlot {
public:
    // Runs `f(T&)` while holding the lock, unless the lock is broken.
    template <class F>
    [[nodiscard]] SlotAccess with(F&& f) {
        MutexLock lock(mutex_);
        if (broken_) return SlotAccess::broken;
        try {
            std::forward<F>(f)(value_);
        } catch (...) {
            broken_ = true;
            throw;
        }
        return SlotAccess::done;
    }

private:
    Mutex mutex_;
    bool broken_ TELLURA_GUARDED_BY(mutex_) = false;
    T value_ TELLURA_GUARDED_BY(mutex_){};
};

// The running stream as the commands share it. Its lock is held only to store, take or copy
// what is here, never across a stop, an answer or a round trip: ending a stream never waits
// behind another command.
struct RunningStream {
    // The running stream and the input thread that applies its technician's control; both
    // empty while none runs. Whoever takes the stream out stops it.
    std::shared_ptr<NativeStream> stream;
    std::shared_ptr<RemoteInput> input;
    // The customer paused the technician's control; a stream that replaces this one starts
    // paused too. Cleared when sharing stops or the consent is withdrawn.
    bool control_paused = false;
    // Counts the times the customer's stop or a withdrawal ended sharing: a start that began
    // before the latest one stores nothing.
    std::uint64_t endings = 0;
};

struct AppState {
    LockedSlot<std::optional<Session>> session;
    LockedSlot<RunningStream> native_stream;
};

// Sets the stored session's `customer_allowed` if it is still the session `code` names (a
// newer start_session may have replaced it meanwhile). False when the lock is broken.
inline bool set_customer_allowed(AppState& state, const std::string& code, bool allowed) {
    return state.session.with([&](std::optional<Session>& s) {
        if (s && s->code == code) s->customer_allowed = allowed;
    }) == SlotAccess::done;
}

// Keeps `servers` as the stored session's STUN and TURN servers if it is still the session
// `code` names. False when the lock is broken.
inline bool set_ice_servers(AppState& state, const std::string& code,
                            std::vector<IceServer> servers) {
    return state.session.with([&](std::optional<Session>& s) {
        if (s && s->code == code) s->ice_servers = std::move(servers);
    }) == SlotAccess::done;
}

// Copies the stored session out, for a command that then talks to the server without the lock.
// Fails with application_state_unavailable when the lock is broken, start_first when no session
// was started.
inline Result<Session, CommandError> copy_session(AppState& state) {
    std::optional<Session> copy;
    if (state.session.with([&](const std::optional<Session>& s) { copy = s; }) ==
        SlotAccess::broken) {
        return fail(error(ErrorCode::application_state_unavailable));
    }
    if (!copy) return fail(error(ErrorCode::start_first));
    return std::move(*copy);
}

}  // namespace tellura

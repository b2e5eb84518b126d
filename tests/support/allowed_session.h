// A session whose request the customer has allowed in this process, as answer_consent with
// allow true leaves it: what the commands that act on the customer's desktop need first.
#pragma once

#include "main/app_state.h"

namespace tellura::testing {

// Stores a session (server, code and key are placeholders) with customer_allowed set.
inline void allow_a_session(AppState& state) {
    (void)state.session.with([](std::optional<Session>& s) {
        s = Session{"https://support.example", "TEST-CODE", "test-public-key"};
        s->customer_allowed = true;
    });
}

}  // namespace tellura::testing

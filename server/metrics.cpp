/*
 * Sorts the account store's refusal codes into the login refusal counters, and maps counter
 * indices to the names the metrics endpoint shows.
 */
#include "server/metrics.h"

#include "server/account_store.h"

namespace nuvra::server {

// None, BadCredentials and any value outside the listed cases all fall through to kBadCredentials.
// kTooManyFailures and kTooManyAttempts are never counted here.
void Metrics::login_refused(int store_refusal) {
    using Refusal = AccountStore::Refusal;
    switch (Refusal(store_refusal)) {
    case Refusal::Busy:
        return void(++logins_refused[kBusy]);
    case Refusal::Fault:
        return void(++logins_refused[kFault]);
    case Refusal::Rule:
        return void(++logins_refused[kRule]);
    case Refusal::Disabled:
        return void(++logins_refused[kDisabled]);
    case Refusal::PasswordReset:
        return void(++logins_refused[kPasswordReset]);
    case Refusal::None:
    case Refusal::BadCredentials:
        break;
    }
    ++logins_refused[kBadCredentials];
}

const char* Metrics::login_refusal_name(int reason) {
    // The order must match LoginRefusal: index kBusy (1) gives "busy". reason must be below
    // kLoginRefusals.
    static const char* const names[kLoginRefusals] = {"bad_credentials",
                                                      "busy",
                                                      "fault",
                                                      "rule",
                                                      "disabled",
                                                      "password_reset",
                                                      "too_many_failures",
                                                      "too_many_attempts"};
    return names[reason];
}

const char* Metrics::line_refusal_name(int reason) {
    // Indexed by LineRefusal in the same order, so kLineTooLong (1) gives "too_long".
    static const char* const names[kLineRefusals] = {"rate", "too_long", "not_stored"};
    return names[reason];
}

} // namespace nuvra::server

// How an exchange with the support server failed, one value per customer-visible outcome.
#pragma once

namespace tellura::protocol {

enum class Failure {
    https_required,         // the base URL is not https://
    start_failed,           // the start exchange failed
    invalid_response,       // a start, status or consent reply could not be read
    status_failed,          // the status exchange failed
    consent_failed,         // the consent exchange failed
    offer_failed,           // the offer exchange failed
    invalid_offer,          // the offer reply could not be read
    answer_failed,          // the answer was not taken
    native_offer_failed,    // the native offer was not taken
    native_answer_failed,   // the native-answer exchange failed
    invalid_native_answer,  // the native-answer reply could not be read
};

// The enumerator's name, for log lines and tests.
constexpr const char* failure_name(Failure failure) {
    switch (failure) {
    case Failure::https_required: return "https_required";
    case Failure::start_failed: return "start_failed";
    case Failure::invalid_response: return "invalid_response";
    case Failure::status_failed: return "status_failed";
    case Failure::consent_failed: return "consent_failed";
    case Failure::offer_failed: return "offer_failed";
    case Failure::invalid_offer: return "invalid_offer";
    case Failure::answer_failed: return "answer_failed";
    case Failure::native_offer_failed: return "native_offer_failed";
    case Failure::native_answer_failed: return "native_answer_failed";
    case Failure::invalid_native_answer: return "invalid_native_answer";
    }
    return "unknown";
}

}  // namespace tellura::protocol

// The one error type of the device-identity library.
#pragma once

#include <string>

namespace orvane {

struct IdentityError {
    enum class Kind {
        InvalidKey,  // a private key text that is not canonical base64url of 32 bytes
        Io,          // a folder or the identity file cannot be created, read, written or renamed
        Json,        // the identity file is not a valid record, or the record cannot be written
    };

    Kind kind;
    // For developers only: the operating system's or the JSON reader's message, never a key.
    std::string cause;
};

}  // namespace orvane

// The identity store: the device identity kept in one JSON file and reloaded on every start.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "identity/device_identity.h"
#include "identity/identity_error.h"

namespace orvane {

struct ManagedIdentity {
    std::string device_id;  // the installation's UUID, as stored
    std::string remote_id;  // the Tellura ID, as stored
    DeviceIdentity identity;

    // Reads the identity file at `path`, or creates the identity, its folders and the file when
    // nothing is at the path. A present but unusable file is left exactly as it is; one that is
    // not a regular file of at most 64 KiB (a symbolic link, FIFO, device, folder) is an Io
    // error. A loaded file that others may read or write becomes mode 0600 (the identity is
    // kept even if that fails). A stored identity without a Tellura ID gets one, and the file is
    // rewritten.
    static tellura::Result<ManagedIdentity, IdentityError> load_or_create(
        const std::filesystem::path& path);
};

// Writes `identity` as compact JSON through the temporary file "<stem>.tmp" beside `path`,
// renamed over `path`. Whatever is at the temporary path is removed first, and the file is
// created new with mode 0600 (never through a link). On failure `path` is unchanged; the
// temporary file may remain and is replaced by the next write.
tellura::Result<tellura::Ok, IdentityError> write_managed_identity(
    const std::filesystem::path& path, const ManagedIdentity& identity);

}  // namespace orvane

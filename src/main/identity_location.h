// Where the device identity file lives on Linux, and the one-time move from the place that
// earlier builds used.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace tellura {

struct IdentityLocation {
    // $XDG_DATA_HOME/Orvane/Tellura/remote-identity.json, or the same under $HOME/.local/share
    // when XDG_DATA_HOME is unset, empty or not absolute.
    std::filesystem::path file;
    // $HOME/Library/Application Support/Orvane/Tellura/remote-identity.json: earlier builds.
    // Empty when HOME is unset, empty or not absolute: there is nothing to move then.
    std::filesystem::path legacy_file;
};

// The location for the environment's HOME and XDG_DATA_HOME values (either may be null).
// Absent only when neither gives a place: XDG_DATA_HOME and HOME both unset, empty or relative.
std::optional<IdentityLocation> identity_location(const char* home, const char* xdg_data_home);

enum class IdentityMove {
    nothing_to_move,  // no file at the old place
    moved,            // the old file is now the new one, byte for byte, with mode 0600
    new_file_kept,    // a file is at the new place (perhaps created meanwhile); the old stays
};

// How the file gets to its new place. `rename_or_link` tries rename(2) without replacing, then
// link(2) + unlink(2), and copies only across file systems; `copy` always copies (to a fresh
// temporary file in the new folder, synced, then linked into place).
enum class MoveMethod { rename_or_link, copy };

// Moves the file at `location.legacy_file` (if it names one) to `location.file` unless a file is
// already there; a file that appears at the new place meanwhile is never replaced. Creates the
// new folder. The new file is its owner's only (mode 0600), whatever the old one allowed. On
// failure both places are as they were, except that a created folder may remain and the old file
// may have become mode 0600; the error says what failed, for the log. Blocking file I/O on the
// calling thread.
Result<IdentityMove, std::string> move_legacy_identity(
    const IdentityLocation& location, MoveMethod method = MoveMethod::rename_or_link);

}  // namespace tellura

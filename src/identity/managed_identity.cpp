#include "identity/managed_identity.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/unique_fd.h"
#include "json/strict_json.h"

namespace orvane {
namespace {

using tellura::fail;
using tellura::Result;
namespace fs = std::filesystem;

IdentityError io_error(std::string_view what, int err) {
    return {IdentityError::Kind::Io, std::string(what) + ": " + std::strerror(err)};
}

IdentityError io_error(std::string cause) { return {IdentityError::Kind::Io, std::move(cause)}; }

IdentityError json_error(std::string cause) {
    return {IdentityError::Kind::Json, std::move(cause)};
}

using Fd = tellura::UniqueFd;

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A record is under 200 bytes; anything near this is not one.
constexpr std::size_t max_identity_file_bytes = 64 * 1024;

// The identity file as read, still open so that its mode changes on the very file that was read.
struct IdentityFile {
    Fd fd;
    mode_t mode = 0;  // permission bits
    SecretText text;
};

// Reads the identity file only when it is a regular file of at most max_identity_file_bytes,
// reached without a final symbolic link: a link, a FIFO (opened without blocking), a device or
// a huge file fails at once instead of leaking the key elsewhere, hanging or filling memory.
Result<IdentityFile, IdentityError> read_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return fail(io_error("open identity file", errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(io_error("stat identity file", errno));
    if (!S_ISREG(st.st_mode)) return fail(io_error("identity file is not a regular file"));
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_identity_file_bytes) {
        return fail(
            io_error("identity file of " + std::to_string(st.st_size) + " bytes is too large"));
    }
    // Read into a buffer sized once, so the secret is never left behind by a reallocation; one
    // byte more than allowed shows a file that grew past the bound while it was read.
    std::string buffer(max_identity_file_bytes + 1, '\0');
    std::size_t used = 0;
    while (used < buffer.size()) {
        const ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            SecretText wipe(std::move(buffer));
            return fail(io_error("read identity file", err));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > max_identity_file_bytes) {
        SecretText wipe(std::move(buffer));
        return fail(io_error("identity file grew too large while it was read"));
    }
    buffer.resize(used);
    return IdentityFile{std::move(fd), st.st_mode & 07777, SecretText(std::move(buffer))};
}

// Makes a file that others may read or write the owner's only. The identity stays as it is:
// it is the device's, and a failure here leaves the key no more exposed than it was.
void keep_private(const IdentityFile& file, const fs::path& path) {
    constexpr mode_t others_read_or_write = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
    if ((file.mode & others_read_or_write) == 0) return;
    if (::fchmod(file.fd.get(), S_IRUSR | S_IWUSR) != 0) {
        const int err = errno;
        tellura::log::debug("identity store: cannot make ", path.string(),
                            " readable by its owner only: ", std::strerror(err));
    }
}

struct StoredManagedIdentity {
    std::string device_id;
    std::string remote_id;  // empty when absent
    SecretText signing_key;
};

// Reads the record leniently but strictly: white space anywhere between tokens, unknown members
// skipped, each known member at most once and a string, `device_id` and `signing_key` required.
Result<StoredManagedIdentity, IdentityError> parse_stored(std::string_view text) {
    auto parsed = tellura::json::parse(text);
    if (!parsed) return fail(json_error(parsed.error()));
    tellura::json::Value& doc = parsed.value();

    struct Scrubber {  // the parsed tree holds a copy of the key text
        tellura::json::Value& v;
        ~Scrubber() { tellura::json::scrub(v); }
    } scrubber{doc};

    if (!doc.is_object()) return fail(json_error("identity record is not a JSON object"));

    auto string_member = [&](std::string_view name,
                             bool required) -> Result<std::optional<std::string>, IdentityError> {
        const auto found = tellura::json::find(doc, name);
        if (found.count > 1) return fail(json_error("duplicate member " + std::string(name)));
        if (found.count == 0) {
            if (required) return fail(json_error("missing member " + std::string(name)));
            return std::optional<std::string>{};
        }
        if (!found.value->is_string()) {
            return fail(json_error("member " + std::string(name) + " is " +
                                   std::string(found.value->describe()) + ", not a string"));
        }
        return std::optional<std::string>{found.value->as_string()};
    };

    auto device_id = string_member("device_id", true);
    if (!device_id) return fail(std::move(device_id).error());
    auto remote = string_member("remote_id", false);
    if (!remote) return fail(std::move(remote).error());
    auto key = string_member("signing_key", true);
    if (!key) return fail(std::move(key).error());

    return StoredManagedIdentity{std::move(**device_id), remote->value_or(std::string{}),
                                 SecretText(std::move(**key))};
}

// The compact record: members in the order device_id, remote_id, signing_key.
Result<SecretText, IdentityError> serialise(const ManagedIdentity& identity) {
    std::string device_id, remote;
    try {
        device_id = nlohmann::json(identity.device_id).dump();
        remote = nlohmann::json(identity.remote_id).dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(
            json_error(std::string("cannot serialise identity: error ") + std::to_string(e.id)));
    }
    const SecretText key = identity.identity.private_key_base64url();  // base64url: no escapes
    constexpr std::string_view p1 = "{\"device_id\":", p2 = ",\"remote_id\":",
                               p3 = ",\"signing_key\":\"", p4 = "\"}";
    SecretText out;
    out.reserve(p1.size() + device_id.size() + p2.size() + remote.size() + p3.size() + key.size() +
                p4.size());
    for (std::string_view piece :
         {p1, std::string_view(device_id), p2, std::string_view(remote), p3, key.view(), p4}) {
        out.append(piece);
    }
    return out;
}

fs::path temporary_path(const fs::path& path) {
    fs::path tmp = path;
    tmp.replace_extension("tmp");
    return tmp;
}

}  // namespace

Result<tellura::Ok, IdentityError> write_managed_identity(const fs::path& path,
                                                          const ManagedIdentity& identity) {
    auto text = serialise(identity);
    if (!text) return fail(std::move(text).error());

    const fs::path tmp = temporary_path(path);
    // The temporary file is always a new one, for the owner only: whatever is at its path (a
    // stale file, or a link planted to receive the key) is removed, never opened, and anything
    // that appears there again makes the exclusive create fail.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        return fail(io_error("remove stale temporary identity file", errno));
    }
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(io_error("create temporary identity file", errno));
    if (!write_all(fd.get(), text->view())) return fail(io_error("write identity file", errno));
    if (::fsync(fd.get()) != 0) return fail(io_error("flush identity file", errno));
    if (fd.close() != 0) return fail(io_error("close identity file", errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        return fail(io_error("replace identity file", errno));
    }
    return tellura::Ok{};
}

Result<ManagedIdentity, IdentityError> ManagedIdentity::load_or_create(const fs::path& path) {
    struct stat st {};
    // lstat: a link at the path is present (and then refused by read_file), even when dangling.
    if (::lstat(path.c_str(), &st) != 0) {
        ManagedIdentity created{random_uuid_v4(), orvane::remote_id(), DeviceIdentity::generate()};
        if (path.has_parent_path()) {
            std::error_code ec;
            fs::create_directories(path.parent_path(), ec);
            if (ec) return fail(io_error("create identity folder", ec.value()));
        }
        auto written = write_managed_identity(path, created);
        if (!written) return fail(std::move(written).error());
        return created;
    }

    auto file = read_file(path);
    if (!file) return fail(std::move(file).error());
    auto stored = parse_stored(file->text.view());
    if (!stored) return fail(std::move(stored).error());

    const bool needs_id = stored->remote_id.empty();
    std::string id = needs_id ? orvane::remote_id() : std::move(stored->remote_id);

    auto key = DeviceIdentity::from_private_key_base64url(stored->signing_key.view());
    if (!key) return fail(std::move(key).error());

    ManagedIdentity loaded{std::move(stored->device_id), std::move(id), std::move(key.value())};
    keep_private(*file, path);
    if (needs_id) {
        auto written = write_managed_identity(path, loaded);
        if (!written) return fail(std::move(written).error());
    }
    return loaded;
}

}  // namespace orvane

#include "main/identity_location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/unique_fd.h"

namespace tellura {
namespace {

namespace fs = std::filesystem;

// An identity file is a few hundred bytes; anything far larger is not one of ours.
constexpr off_t max_identity_bytes = 64 * 1024;

fs::path file_in(const fs::path& base) {
    return base / "Orvane" / "Tellura" / "remote-identity.json";
}

std::string io_error(std::string_view what, const fs::path& path, int err) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

using Fd = UniqueFd;

// Removes the file of that name when it goes out of scope, unless released.
class ScratchFile {
public:
    explicit ScratchFile(std::string path) : path_(std::move(path)) {}
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    ~ScratchFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Gives the file `from` the name `to` unless something is already called `to`. Returns 0 when
// `from` is gone and `to` is the file, otherwise an errno value with both names as they were.
int place_without_replacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    // Some file systems cannot rename without replacing; link(2) never replaces either.
    if (err != EINVAL && err != ENOSYS) return err;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) == 0) return 0;
    const int unlink_err = errno;
    ::unlink(to.c_str());
    return unlink_err;
}

// Makes a new name in `folder` durable. Best effort: the move has happened either way.
void sync_folder(const fs::path& folder) {
    const Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

Result<std::string, std::string> read_identity_file(const fs::path& path) {
    const Fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) return fail(io_error("cannot open", path, errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(io_error("cannot query", path, errno));
    if (!S_ISREG(st.st_mode)) return fail(path.string() + " is not a regular file");
    if (st.st_size > max_identity_bytes) return fail(path.string() + " is too large");
    std::string content(static_cast<std::size_t>(max_identity_bytes) + 1, '\0');
    std::size_t used = 0;
    while (used < content.size()) {
        const ssize_t n = ::read(in.get(), content.data() + used, content.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(io_error("cannot read", path, errno));
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > static_cast<std::size_t>(max_identity_bytes)) {
        return fail(path.string() + " is too large");
    }
    content.resize(used);
    return content;
}

// Copies `from` into a fresh file beside `to` (mode 0600), then links that into place without
// replacing.
Result<IdentityMove, std::string> copy_into_place(const fs::path& from, const fs::path& to) {
    auto content = read_identity_file(from);
    if (!content) return fail(std::move(content).error());

    std::string pattern = to.string() + ".XXXXXX";
    Fd out(::mkostemp(pattern.data(), O_CLOEXEC));  // O_EXCL, mode 0600
    if (out.get() < 0) return fail(io_error("cannot create a file in", to.parent_path(), errno));
    const ScratchFile scratch(pattern);
    std::size_t written = 0;
    while (written < content->size()) {
        const ssize_t n = ::write(out.get(), content->data() + written, content->size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(io_error("cannot write", pattern, errno));
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(out.get()) != 0) return fail(io_error("cannot sync", pattern, errno));
    if (out.close() != 0) return fail(io_error("cannot close", pattern, errno));

    const int err = place_without_replacing(scratch.path(), to);
    if (err == EEXIST) return IdentityMove::new_file_kept;
    if (err != 0) return fail(io_error("cannot create", to, err));
    sync_folder(to.parent_path());
    if (::unlink(from.c_str()) != 0) {
        const int unlink_err = errno;
        // The old file stays, so the new copy goes: both places are as they were.
        ::unlink(to.c_str());
        return fail(io_error("cannot remove", from, unlink_err));
    }
    return IdentityMove::moved;
}

// Makes the regular file at `path` readable and writable by its owner only; never follows a link.
Result<Ok, std::string> make_private(const fs::path& path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail(io_error("cannot open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(io_error("cannot query", path, errno));
    if (!S_ISREG(st.st_mode)) return fail(path.string() + " is not a regular file");
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
        return fail(io_error("cannot set the mode of", path, errno));
    }
    return Ok{};
}

Result<IdentityMove, std::string> move_once(const IdentityLocation& location, MoveMethod method) {
    const fs::path& from = location.legacy_file;
    const fs::path& to = location.file;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
        if (errno == ENOENT) return IdentityMove::nothing_to_move;
        return fail(io_error("cannot query", from, errno));
    }
    if (!S_ISREG(st.st_mode)) return fail(from.string() + " is not a regular file");
    if (st.st_size > max_identity_bytes) return fail(from.string() + " is too large");
    if (::lstat(to.c_str(), &st) == 0) return IdentityMove::new_file_kept;
    if (errno != ENOENT) return fail(io_error("cannot query", to, errno));

    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return fail("cannot create " + to.parent_path().string() + ": " + ec.message());

    if (method == MoveMethod::rename_or_link) {
        // The file keeps its mode through a rename: it becomes private before it moves, so that
        // it never shows at the new place readable by others.
        auto made_private = make_private(from);
        if (!made_private) return fail(std::move(made_private).error());
        const int err = place_without_replacing(from, to);
        if (err == 0) {
            sync_folder(to.parent_path());
            return IdentityMove::moved;
        }
        if (err == EEXIST) return IdentityMove::new_file_kept;
        // Another file system (EXDEV), or one without hard links (EPERM): copy instead.
        if (err != EXDEV && err != EPERM) return fail(io_error("cannot move", from, err));
    }
    return copy_into_place(from, to);
}

}  // namespace

std::optional<IdentityLocation> identity_location(const char* home, const char* xdg_data_home) {
    // A relative value would name a folder below whatever the working folder happens to be.
    const auto absolute = [](const char* value) -> std::optional<fs::path> {
        if (value == nullptr) return std::nullopt;
        fs::path path(value);
        if (!path.is_absolute()) return std::nullopt;
        return path;
    };
    const std::optional<fs::path> home_path = absolute(home);
    std::optional<fs::path> data = absolute(xdg_data_home);
    if (!data && home_path) data = *home_path / ".local" / "share";
    if (!data) return std::nullopt;
    IdentityLocation location{file_in(*data), {}};
    if (home_path) location.legacy_file = file_in(*home_path / "Library" / "Application Support");
    return location;
}

Result<IdentityMove, std::string> move_legacy_identity(const IdentityLocation& location,
                                                       MoveMethod method) {
    if (location.legacy_file.empty()) return IdentityMove::nothing_to_move;
    auto moved = move_once(location, method);
    if (moved) return moved;
    // Another Tellura that started at the same moment may have moved the file first.
    struct stat st {};
    if (::lstat(location.legacy_file.c_str(), &st) != 0 && errno == ENOENT &&
        ::lstat(location.file.c_str(), &st) == 0) {
        return IdentityMove::new_file_kept;
    }
    return moved;
}

}  // namespace tellura

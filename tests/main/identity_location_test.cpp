/*
 * Checks where the identity file belongs and how an old one is brought there, on real folders made
 * fresh for each case. A table of HOME and XDG_DATA_HOME values covers the pure path calculation;
 * the move tests then build a pair of places with location_in, put an old file down with
 * write_old, run move_legacy_identity and look at both places afterwards. The rows of move_cases
 * send the same expectations through a rename, a copy and a rename that has to become a copy.
 * Outcomes are compared by bytes, mode bits and what kind of entry is at a path, so links are
 * examined themselves and not followed.
 */
#include "main/identity_location.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tellura {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// An absolute XDG_DATA_HOME fixes the file's place on its own; HOME is needed only for the
// fallback and for the earlier builds' place, which is empty (nothing to move) without it.
TEST(IdentityLocation, FollowsXdgDataHomeAndFallsBackToTheHomeFolder) {
    // Expected in the rows whose HOME is absolute, also when XDG_DATA_HOME decides the new place:
    // the old place depends on HOME alone.
    const fs::path legacy =
        "/home/ada/Library/Application Support/Orvane/Tellura/remote-identity.json";
    // A nullopt file means that no location can be given; an empty legacy_file means a location
    // without an earlier place. Relative values count as unset: "~/data" is not expanded, so with
    // HOME=/home/ada the file lands under /home/ada/.local/share, and with HOME "home/ada" and
    // XDG_DATA_HOME "data" nothing is left to build on. The trailing slash of "/srv/data/" must
    // not change the result.
    const struct {
        const char* home;
        const char* xdg_data_home;
        std::optional<fs::path> file;
        fs::path legacy_file;
    } cases[] = {
        {"/home/ada", nullptr, "/home/ada/.local/share/Orvane/Tellura/remote-identity.json",
         legacy},
        {"/home/ada", "", "/home/ada/.local/share/Orvane/Tellura/remote-identity.json", legacy},
        {"/home/ada", "data", "/home/ada/.local/share/Orvane/Tellura/remote-identity.json", legacy},
        {"/home/ada", "~/data", "/home/ada/.local/share/Orvane/Tellura/remote-identity.json",
         legacy},
        {"/home/ada", "/srv/data", "/srv/data/Orvane/Tellura/remote-identity.json", legacy},
        {"/home/ada", "/srv/data/", "/srv/data/Orvane/Tellura/remote-identity.json", legacy},
        {nullptr, "/srv/data", "/srv/data/Orvane/Tellura/remote-identity.json", {}},
        {"", "/srv/data", "/srv/data/Orvane/Tellura/remote-identity.json", {}},
        {"home/ada", "/srv/data", "/srv/data/Orvane/Tellura/remote-identity.json", {}},
        {nullptr, nullptr, std::nullopt, {}},
        {"", nullptr, std::nullopt, {}},
        {"", "", std::nullopt, {}},
        {"", "data", std::nullopt, {}},
        {"home/ada", nullptr, std::nullopt, {}},
        {"home/ada", "data", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        // A null pointer cannot become a std::string, and "(unset)" also keeps a missing variable
        // apart from an empty one in the failure text.
        SCOPED_TRACE(std::string(c.home ? c.home : "(unset)") + " | " +
                     (c.xdg_data_home ? c.xdg_data_home : "(unset)"));
        const auto location = identity_location(c.home, c.xdg_data_home);
        // Has to be an ASSERT: the lines below dereference c.file as soon as location has a value.
        ASSERT_EQ(location.has_value(), c.file.has_value());
        if (!location) continue;
        EXPECT_EQ(location->file, *c.file);
        EXPECT_EQ(location->legacy_file, c.legacy_file);
    }
}

// A fresh folder on /dev/shm, which is another file system than the temporary folder on most
// machines: a move between the two cannot be a rename.
struct ShmDir : TempDir {
    ShmDir() : TempDir("/dev/shm") {}
};

// Compares the device numbers of the two paths. If either stat fails the answer is false, the same
// as for two different file systems, so both folders have to exist before the call.
bool same_file_system(const fs::path& a, const fs::path& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps setuid,
// setgid and sticky beside the nine permission bits, so a comparison with 0600 also fails if one
// of those is set. A missing file gives 0, which cannot pass for 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Every byte value, so nothing is read or written as text.
std::string file_bytes() {
    // The 256 bytes after the closing brace include NUL, line ends and bytes that are not UTF-8,
    // and they make the whole invalid as JSON. The move is therefore expected to carry the content
    // over without parsing it.
    std::string bytes = R"({"device_id":"0b9c3f4e","remote_id":"ABCD-EF23"})";
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
}

// Takes the old side first but fills the result new side first. Both arguments are plain paths, so
// swapping them compiles and turns the move round.
IdentityLocation location_in(const fs::path& old_home, const fs::path& new_data) {
    return {new_data / "Orvane/Tellura/remote-identity.json",
            old_home / "Library/Application Support/Orvane/Tellura/remote-identity.json"};
}

// The mode is set to 0600 explicitly, so the umask of the test run plays no part. A test that
// wants another mode has to set it after this call.
void write_old(const IdentityLocation& l, const std::string& bytes) {
    fs::create_directories(l.legacy_file.parent_path());
    write_text(l.legacy_file, bytes);
    fs::permissions(l.legacy_file, fs::perms::owner_read | fs::perms::owner_write);
}

// One way of moving: the method asked for, and whether the old home is put on /dev/shm while the
// new place stays in the temporary folder.
struct MoveCase {
    const char* name;
    MoveMethod method;
    bool across_file_systems;
};
// The first two rows ask for the same method and differ only in where the old file lies, which is
// what forces the fallback.
const MoveCase move_cases[] = {
    {"rename", MoveMethod::rename_or_link, false},
    {"rename falls back to a copy across file systems", MoveMethod::rename_or_link, true},
    {"copy", MoveMethod::copy, false},
};

// Goes through the whole life of a move: the old file disappears, the new one has its bytes and
// mode 0600, and a second call changes nothing more.
TEST(MoveLegacyIdentity, TheOldFileBecomesTheNewOneByteForByte) {
    for (const MoveCase& c : move_cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        ShmDir shm;
        const fs::path old_home = c.across_file_systems ? shm.path() : home.path();
        // On one file system the rename would simply succeed, and the row would pass without
        // having reached the copy it is named for.
        if (c.across_file_systems && same_file_system(shm.path(), home.path())) {
            GTEST_SKIP() << "/dev/shm and the temporary folder are one file system here";
        }
        const auto l = location_in(old_home, home.path() / "data");
        write_old(l, file_bytes());

        auto moved = move_legacy_identity(l, c.method);
        ASSERT_TRUE(moved.ok()) << moved.error();
        EXPECT_EQ(*moved, IdentityMove::moved);
        EXPECT_EQ(read_text(l.file), file_bytes());
        EXPECT_EQ(mode_of(l.file), 0600u);
        // symlink_status does not follow links, so this also fails if a dangling link were left
        // behind, which a plain fs::exists would overlook.
        EXPECT_FALSE(fs::exists(fs::symlink_status(l.legacy_file)));
        // No temporary file stays beside it.
        EXPECT_EQ(
            std::distance(fs::directory_iterator(l.file.parent_path()), fs::directory_iterator()),
            1);

        // Once: the next start finds nothing to move.
        auto again = move_legacy_identity(l, c.method);
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(*again, IdentityMove::nothing_to_move);
        EXPECT_EQ(read_text(l.file), file_bytes());
    }
}

// The identity holds the device's private key: however the old file was readable, it arrives
// for its owner only.
TEST(MoveLegacyIdentity, TheNewFileIsForItsOwnerOnlyWhateverTheOldModeWas) {
    for (const MoveCase& c : move_cases) {
        // Clearing the group and other bits would be enough for 0644, which becomes 0600, but not
        // for 0400, which would stay 0400. Expecting 0600 for both means the mode is set, not
        // derived from the old one.
        for (const unsigned old_mode : {0644u, 0666u, 0640u, 0604u, 0400u}) {
            // Spells the mode in octal digits: 0640 gives 6, then 4, then 0.
            SCOPED_TRACE(std::string(c.name) + ", mode " + std::to_string(old_mode >> 6) +
                         std::to_string((old_mode >> 3) & 7) + std::to_string(old_mode & 7));
            TempDir home;
            ShmDir shm;
            if (c.across_file_systems && same_file_system(shm.path(), home.path())) continue;
            const auto l =
                location_in(c.across_file_systems ? shm.path() : home.path(), home.path() / "d");
            write_old(l, file_bytes());
            // After write_old, which would otherwise put the mode back to 0600; the content is
            // also in place before 0400 takes the write permission away.
            fs::permissions(l.legacy_file, static_cast<fs::perms>(old_mode));

            auto moved = move_legacy_identity(l, c.method);
            ASSERT_TRUE(moved.ok()) << moved.error();
            EXPECT_EQ(*moved, IdentityMove::moved);
            EXPECT_EQ(read_text(l.file), file_bytes());
            EXPECT_EQ(mode_of(l.file), 0600u);
            EXPECT_FALSE(fs::exists(fs::symlink_status(l.legacy_file)));
        }
    }
}

// The data folder itself must stay absent, so the old file has to be looked for before any folder
// is prepared for the new one.
TEST(MoveLegacyIdentity, WithoutAnOldFileNothingIsCreated) {
    TempDir home;
    const auto l = location_in(home.path(), home.path() / "data");
    auto moved = move_legacy_identity(l);
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(*moved, IdentityMove::nothing_to_move);
    EXPECT_FALSE(fs::exists(home.path() / "data"));
}

// Without a home folder there is no earlier place: nothing is looked up or created.
TEST(MoveLegacyIdentity, WithoutAnOldPlaceThereIsNothingToMove) {
    TempDir data;
    // Takes the location from identity_location itself, so the empty legacy_file it gives without
    // a HOME is what the move has to cope with.
    const auto l = identity_location("", data.path().c_str());
    ASSERT_TRUE(l.has_value());
    for (const MoveMethod method : {MoveMethod::rename_or_link, MoveMethod::copy}) {
        auto moved = move_legacy_identity(*l, method);
        ASSERT_TRUE(moved.ok()) << moved.error();
        EXPECT_EQ(*moved, IdentityMove::nothing_to_move);
    }
    EXPECT_TRUE(fs::is_empty(data.path()));
}

// Whatever is at the new place wins, even a link that points nowhere: nothing is written
// through it and the old file stays as it is.
TEST(MoveLegacyIdentity, NeverReplacesWhatIsAtTheNewPlace) {
    // No check for separate file systems here: the new place is taken, so the expected outcome is
    // the same whether a rename or a copy would have followed.
    for (const MoveCase& c : move_cases) {
        for (const bool dangling_link : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (dangling_link ? ", dangling link" : ", file"));
            TempDir home;
            ShmDir shm;
            const auto l =
                location_in(c.across_file_systems ? shm.path() : home.path(), home.path() / "d");
            write_old(l, "old identity");
            fs::create_directories(l.file.parent_path());
            const fs::path target = home.path() / "target";
            if (dangling_link) {
                // The target is not created. A check that follows links would call this place
                // free, and a plain write would create the target through the link, which the
                // fs::exists(target) check below would show.
                fs::create_symlink(target, l.file);
            } else {
                write_text(l.file, "new identity");
            }

            auto moved = move_legacy_identity(l, c.method);
            ASSERT_TRUE(moved.ok()) << moved.error();
            EXPECT_EQ(*moved, IdentityMove::new_file_kept);
            EXPECT_EQ(read_text(l.legacy_file), "old identity");
            if (dangling_link) {
                EXPECT_TRUE(fs::is_symlink(l.file));
                EXPECT_FALSE(fs::exists(target));
            } else {
                EXPECT_EQ(read_text(l.file), "new identity");
            }
        }
    }
}

// A failure leaves both places as they were.
TEST(MoveLegacyIdentity, AFailureLeavesBothPlacesAlone) {
    // Each arrange runs after write_old and spoils one thing. The lambdas capture nothing, so they
    // convert to the plain function pointer and get the folder and the location as arguments.
    const struct {
        const char* name;
        // Prepares the two places under `home`; the old file is there unless this changes it.
        void (*arrange)(const fs::path& home, const IdentityLocation& l);
    } failures[] = {
        {"a file where the new folder should be",
         [](const fs::path& home, const IdentityLocation&) {
             // The new file's parent is data/Orvane/Tellura, which cannot be created while data is
             // a regular file.
             write_text(home / "data", "not a folder");
         }},
        {"the old place holds a folder",
         [](const fs::path&, const IdentityLocation& l) {
             fs::remove(l.legacy_file);
             fs::create_directory(l.legacy_file);
         }},
        // A link at the old place could make the identity a copy of any file the user can read.
        {"the old place holds a link",
         [](const fs::path& home, const IdentityLocation& l) {
             write_text(home / "secret", "someone else's secret");
             fs::remove(l.legacy_file);
             fs::create_symlink(home / "secret", l.legacy_file);
         }},
        {"the old file is far too large for an identity",
         [](const fs::path&, const IdentityLocation& l) {
             // 64 * 1024 + 1 = 65537 bytes, one more than 64 KiB.
             write_text(l.legacy_file, std::string(64 * 1024 + 1, 'x'));
         }},
    };
    for (const MoveCase& c : move_cases) {
        if (c.across_file_systems) continue;
        for (const auto& f : failures) {
            SCOPED_TRACE(std::string(c.name) + ": " + f.name);
            TempDir home;
            const auto l = location_in(home.path(), home.path() / "data");
            write_old(l, "old identity");
            f.arrange(home.path(), l);
            // Recorded after arrange, because the kind of entry expected to survive is the one
            // arrange left: a file, a folder or a link.
            const auto old_status = fs::symlink_status(l.legacy_file).type();
            // The bytes are read only for a regular file. For a link read_text would give the
            // target's content, and a folder has none, so those two cases leave old_bytes empty
            // and are compared by type alone.
            const std::string old_bytes = fs::is_regular_file(fs::symlink_status(l.legacy_file))
                                              ? read_text(l.legacy_file)
                                              : "";

            auto moved = move_legacy_identity(l, c.method);
            ASSERT_FALSE(moved.ok());
            EXPECT_FALSE(moved.error().empty());
            EXPECT_EQ(fs::symlink_status(l.legacy_file).type(), old_status);
            if (!old_bytes.empty()) {
                EXPECT_EQ(read_text(l.legacy_file), old_bytes);
            }
            EXPECT_FALSE(fs::exists(fs::symlink_status(l.file)));
            // The new folder may have been created before the failure, but then it has to be
            // empty, with no half-written file in it. Where data is a regular file the path below
            // it counts as not found, so the check is passed over.
            if (fs::is_directory(l.file.parent_path())) {
                EXPECT_TRUE(fs::is_empty(l.file.parent_path()));
            }
        }
    }
}

}  // namespace
}  // namespace tellura

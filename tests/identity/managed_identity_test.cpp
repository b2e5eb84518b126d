/*
 * Drives ManagedIdentity::load_or_create over real files: creating an identity, reading one back,
 * completing one without a remote ID, and refusing what cannot be used. A typical test plants
 * something at the identity path or the temporary path, makes the call, then compares the result,
 * the file's exact bytes, its mode and what is left at the temporary path. The fixture gives each
 * test its own folder, so tests do not affect one another. Inside a test the table rows reuse the
 * same paths, so each row must first overwrite or remove what the previous one left.
 */
#include "identity/managed_identity.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using tellura::testing::read_text;
using tellura::testing::TempDir;
using tellura::testing::write_text;

// The two constants are one key pair, so a loaded file can be checked through the public key
// derived from its seed.
constexpr const char* seed = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
constexpr const char* public_key = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
const std::string device = "0b9c3f4e-7a1d-4c2e-9f00-123456789abc";

// The exact bytes the writer produces: three members in this order, with no white space and no
// final line break. With a 9-character remote ID the length is 14 + 36 + 15 + 9 + 17 + 43 + 2 =
// 136 bytes. An empty remote ID gives the record that load_or_create has to complete and rewrite.
std::string record(const std::string& remote) {
    return R"({"device_id":")" + device + R"(","remote_id":")" + remote + R"(","signing_key":")" +
           seed + R"("})";
}

// Follows links, so for a link this is the target's mode. The mask drops the file type and keeps
// the permission bits. If stat fails, the zeroed struct yields 0 beside the reported failure.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

class ManagedIdentityTest : public ::testing::Test {
protected:
    // Must stay the first member: the two paths below are initialised from it, in order of
    // declaration.
    TempDir dir;
    fs::path file = dir.path() / "Library/Application Support/Orvane/Tellura/remote-identity.json";
    fs::path tmp = dir.path() / "Library/Application Support/Orvane/Tellura/remote-identity.tmp";
};

TEST_F(ManagedIdentityTest, FirstStartCreatesFoldersAndACompactPrivateFile) {
    auto made = ManagedIdentity::load_or_create(file);
    ASSERT_TRUE(made.ok()) << made.error().cause;

    const std::string text = read_text(file);
    EXPECT_EQ(text.size(), 136u);
    // Rebuilding the text from the returned values shows that the identity handed to the caller is
    // the one that was stored.
    EXPECT_EQ(text, R"({"device_id":")" + made->device_id + R"(","remote_id":")" + made->remote_id +
                        R"(","signing_key":")" +
                        std::string(made->identity.private_key_base64url().view()) + R"("})");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_FALSE(fs::exists(tmp));

    auto again = ManagedIdentity::load_or_create(file);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->device_id, made->device_id);
    EXPECT_EQ(again->remote_id, made->remote_id);
    EXPECT_EQ(again->identity.public_key_base64url(), made->identity.public_key_base64url());
    EXPECT_EQ(read_text(file), text);  // a valid file is not rewritten
}

// The IDs are taken as opaque strings: "d" and "not-an-id" load although neither has the issued
// form. Only the key has to decode.
TEST_F(ManagedIdentityTest, ReadsValidVariantsExactlyAsStored) {
    fs::create_directories(file.parent_path());
    struct Case {
        const char* why;
        std::string text;
        std::string device_id;
        std::string remote_id;
    };
    const std::string key = std::string(R"("signing_key":")") + seed + "\"";
    const Case cases[] = {
        {"compact", record("ABCD-EF23"), device, "ABCD-EF23"},
        {"white space and final line break",
         " {\n \"remote_id\" : \"WXYZ-2345\" ,\t" + key + ",\"device_id\":\"d\"}\n\n", "d",
         "WXYZ-2345"},
        {"unknown members skipped, even repeated and nested",
         R"({"x":[1,{"y":null}],"x":2,"device_id":"odd form","remote_id":"not-an-id",)" + key + "}",
         "odd form", "not-an-id"},
        {"escapes", R"({"device_id":"a\"b\u00e9","remote_id":"Q",)" + key + "}", "a\"b\xc3\xa9",
         "Q"},
        {"padded to the 64 KiB bound", record("PADD-ED64") + std::string(65536 - 136, ' '), device,
         "PADD-ED64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        write_text(file, c.text);
        auto loaded = ManagedIdentity::load_or_create(file);
        ASSERT_TRUE(loaded.ok()) << loaded.error().cause;
        EXPECT_EQ(loaded->device_id, c.device_id);
        EXPECT_EQ(loaded->remote_id, c.remote_id);
        EXPECT_EQ(loaded->identity.public_key_base64url(), public_key);
        // None of these files is rewritten, not even those with extra members or white space: a
        // remote ID that is present and not empty leaves nothing to add.
        EXPECT_EQ(read_text(file), c.text);
    }
}

TEST_F(ManagedIdentityTest, UnusableFilesFailAndAreNeverTouched) {
    fs::create_directories(file.parent_path());
    using Kind = IdentityError::Kind;
    const std::string key = std::string(R"("signing_key":")") + seed + "\"";
    const std::string dev = R"("device_id":"d")";
    struct Case {
        const char* why;
        std::string text;
        Kind kind;
    };
    // Kind separates the two failures: Json when the text or its members are wrong, InvalidKey
    // when the record reads well but the key text does not decode. A missing or empty remote_id is
    // not an error in itself, whereas a null or repeated one is.
    const Case cases[] = {
        {"empty file", "", Kind::Json},
        {"not JSON", "device_id=d", Kind::Json},
        {"array", "[" + dev + "]", Kind::Json},
        {"trailing text", "{" + dev + "," + key + "} x", Kind::Json},
        {"second object", "{" + dev + "," + key + "}{}", Kind::Json},
        {"missing device_id", "{" + key + "}", Kind::Json},
        {"missing signing_key", "{" + dev + "}", Kind::Json},
        {"repeated device_id", "{" + dev + "," + dev + "," + key + "}", Kind::Json},
        {"repeated remote_id", "{" + dev + R"(,"remote_id":"A","remote_id":"B",)" + key + "}",
         Kind::Json},
        {"null remote_id", "{" + dev + R"(,"remote_id":null,)" + key + "}", Kind::Json},
        {"numeric device_id", R"({"device_id":7,)" + key + "}", Kind::Json},
        {"unknown member malformed", "{" + dev + "," + key + R"(,"x":[1,}})", Kind::Json},
        {"key of 31 bytes",
         "{" + dev + R"(,"remote_id":"",)" +
             R"("signing_key":"nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyufw"})",
         Kind::InvalidKey},
        {"key with padding", "{" + dev + R"(,"signing_key":")" + seed + "=\"}", Kind::InvalidKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        write_text(file, c.text);
        ::chmod(file.c_str(), 0640);
        auto loaded = ManagedIdentity::load_or_create(file);
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().kind, c.kind) << loaded.error().cause;
        // In most rows the file holds the seed, so a cause that quoted the file's text would give
        // the key away.
        EXPECT_EQ(loaded.error().cause.find(seed), std::string::npos);
        // The two InvalidKey rows also lack a usable remote ID, which would normally cause a
        // rewrite. The key must therefore be judged before anything is written.
        EXPECT_EQ(read_text(file), c.text);
        // A successful load would turn 0640 into 0600, so the unchanged mode shows that a refused
        // file is not even tightened.
        EXPECT_EQ(mode_of(file), 0640u);
        EXPECT_FALSE(fs::exists(tmp));
    }
}

TEST_F(ManagedIdentityTest, MissingTelluraIdIsAddedOnceAndKept) {
    fs::create_directories(file.parent_path());
    // The extra member shows that a rewrite drops what the reader skipped; a file that needs no
    // rewrite keeps such members.
    const std::string without =
        R"({"extra":true,"device_id":")" + device + R"(","signing_key":")" + seed + R"("})";
    // An absent remote_id and an empty one are treated alike.
    for (const std::string& text : {without, record("")}) {
        write_text(file, text);
        auto loaded = ManagedIdentity::load_or_create(file);
        ASSERT_TRUE(loaded.ok()) << loaded.error().cause;
        EXPECT_EQ(loaded->remote_id.size(), 9u);
        EXPECT_EQ(loaded->device_id, device);
        // Rewritten compactly with only the three members.
        EXPECT_EQ(read_text(file), record(loaded->remote_id));
        EXPECT_EQ(mode_of(file), 0600u);

        auto again = ManagedIdentity::load_or_create(file);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->remote_id, loaded->remote_id);
    }
}

// A file that others may read or write holds the device's identity all the same: it is loaded
// as it is and becomes the owner's only. A file only its owner may reach keeps its mode.
TEST_F(ManagedIdentityTest, AFileOthersCanReachKeepsTheIdentityAndBecomesTheOwnersOnly) {
    fs::create_directories(file.parent_path());
    struct Case {
        mode_t before;
        mode_t after;
    };
    // The rows from 0640 to 0602 each give one bit to the group or to others, so a check that
    // overlooks one of them fails. 0400 must not be widened to 0600, and it stands last so that no
    // later row has to write over a read-only file.
    const Case cases[] = {{0644, 0600}, {0666, 0600}, {0640, 0600}, {0620, 0600},
                          {0604, 0600}, {0602, 0600}, {0600, 0600}, {0400, 0400}};
    for (const Case& c : cases) {
        // Spells the mode in octal digits: 0644 gives 6, 4 and 4.
        SCOPED_TRACE("mode " + std::to_string(c.before >> 6) + std::to_string((c.before >> 3) & 7) +
                     std::to_string(c.before & 7));
        write_text(file, record("ABCD-EF23"));
        // Set explicitly, because the mode of a newly written file depends on the process's umask.
        ASSERT_EQ(::chmod(file.c_str(), c.before), 0);

        auto loaded = ManagedIdentity::load_or_create(file);
        ASSERT_TRUE(loaded.ok()) << loaded.error().cause;
        EXPECT_EQ(loaded->device_id, device);
        EXPECT_EQ(loaded->remote_id, "ABCD-EF23");
        EXPECT_EQ(loaded->identity.public_key_base64url(), public_key);
        EXPECT_EQ(read_text(file), record("ABCD-EF23"));
        EXPECT_EQ(mode_of(file), c.after);
        EXPECT_FALSE(fs::exists(tmp));
    }
}

TEST_F(ManagedIdentityTest, StaleTemporaryFileIsIgnoredAndReplaced) {
    fs::create_directories(file.parent_path());
    // Longer than a record, so writing over it without cutting it off would leave a tail that the
    // comparison below catches.
    write_text(tmp, "half-written garbage that is much longer than any identity record ........."
                    "....................................................................");
    ::chmod(tmp.c_str(), 0644);

    // A complete record needs no write, so the leftover at the temporary path must not influence
    // what is loaded.
    write_text(file, record("ABCD-EFGH"));
    auto loaded = ManagedIdentity::load_or_create(file);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->remote_id, "ABCD-EFGH");

    write_text(file, record(""));  // forces a rewrite through the stale temporary file
    auto rewritten = ManagedIdentity::load_or_create(file);
    ASSERT_TRUE(rewritten.ok());
    EXPECT_EQ(read_text(file), record(rewritten->remote_id));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(ManagedIdentityTest, FolderThatCannotBeCreatedIsAnIoErrorAndWritesNothing) {
    // A plain file in place of the topmost folder makes creating the folders below it fail.
    write_text(dir.path() / "Library", "a file where a folder should be");
    auto r = ManagedIdentity::load_or_create(file);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IdentityError::Kind::Io);
    EXPECT_EQ(read_text(dir.path() / "Library"), "a file where a folder should be");
}

TEST_F(ManagedIdentityTest, FailedWriteLeavesTheFileAndKeepsNothing) {
    // This also creates the parent folders, so the only obstacle is the temporary path itself. A
    // folder there is not cleared away as a stale file or a link is.
    fs::create_directories(tmp);  // the temporary file cannot be created
    auto created = ManagedIdentity::load_or_create(file);
    // The call fails instead of returning an identity that exists only in memory, which the next
    // start would replace with a different one.
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().kind, IdentityError::Kind::Io);
    EXPECT_FALSE(fs::exists(file));

    write_text(file, record(""));  // the rewrite that adds a Tellura ID fails the same way
    auto loaded = ManagedIdentity::load_or_create(file);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind, IdentityError::Kind::Io);
    EXPECT_EQ(read_text(file), record(""));

    fs::remove(tmp);  // once the obstacle is gone, the next call succeeds
    ASSERT_TRUE(ManagedIdentity::load_or_create(file).ok());
}

TEST_F(ManagedIdentityTest, UnreadableFileIsAnIoError) {
    // Something present but unreadable must not pass for a missing file, or a new identity would
    // be created in its place.
    fs::create_directories(file);  // present, but a folder
    auto r = ManagedIdentity::load_or_create(file);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, IdentityError::Kind::Io);
    EXPECT_TRUE(fs::is_directory(file));
}

// What may be planted at the identity path: each is refused at once as an Io error, without
// blocking, reading without bound or following a link, and is left as it was.
TEST_F(ManagedIdentityTest, AnythingButASmallRegularFileIsRefused) {
    fs::create_directories(file.parent_path());
    const fs::path elsewhere = dir.path() / "elsewhere.json";
    struct Case {
        const char* why;
        std::function<bool()> plant;  // false: not possible here (device nodes need privilege)
    };
    // The first and last rows hold content that would load if it were read: a valid record behind
    // a link, and one followed by spaces to 136 + 66560 = 66696 bytes. Their refusal can thus come
    // only from the link and the size. Opening a FIFO for reading normally waits for a writer, so
    // a blocking open would hang the test.
    const Case cases[] = {
        {"link to a valid record",
         [&] {
             write_text(elsewhere, record("LINK-ED00"));
             fs::create_symlink(elsewhere, file);
             return true;
         }},
        {"dangling link",
         [&] {
             fs::create_symlink(dir.path() / "nowhere.json", file);
             return true;
         }},
        {"link to a device",
         [&] {
             fs::create_symlink("/dev/zero", file);
             return true;
         }},
        {"FIFO without a writer", [&] { return ::mkfifo(file.c_str(), 0600) == 0; }},
        {"character device",
         [&] { return ::mknod(file.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; }},
        {"65 KiB file",
         [&] {
             write_text(file, record("HUGE-0000") + std::string(65 * 1024, ' '));
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Removes a link itself and not its target, so each row starts with nothing at the path.
        fs::remove(file);
        fs::remove(elsewhere);
        if (!c.plant()) continue;
        struct stat before {};
        // lstat describes the link and not its target; stat would fail on the dangling one.
        ASSERT_EQ(::lstat(file.c_str(), &before), 0);
        const std::string link_target = fs::is_symlink(file) ? fs::read_symlink(file).string() : "";

        auto r = ManagedIdentity::load_or_create(file);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, IdentityError::Kind::Io) << r.error().cause;

        struct stat after {};
        ASSERT_EQ(::lstat(file.c_str(), &after), 0);
        // st_mode includes the file type, so replacing the link or FIFO with a regular file would
        // show here too.
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        if (!link_target.empty()) {
            EXPECT_EQ(fs::read_symlink(file).string(), link_target);
        }
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(read_text(elsewhere), record("LINK-ED00"));
        }
        // Creating a file through the dangling link would make its target appear.
        EXPECT_FALSE(fs::exists(dir.path() / "nowhere.json"));
        // symlink_status does not follow links, so even a dangling link left at the temporary path
        // would be noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    }
}

// A link planted at the temporary path, to catch the key in a file of the attacker's choosing:
// it is removed, never written through, whether the identity is created or rewritten.
TEST_F(ManagedIdentityTest, LinkAtTheTemporaryPathNeverReceivesTheKey) {
    fs::create_directories(file.parent_path());
    const fs::path victim = dir.path() / "victim.txt";
    const fs::path absent = dir.path() / "absent.txt";
    struct Case {
        const char* why;
        std::optional<std::string> stored;  // the identity file before the call; absent: none
        fs::path target;
    };
    const Case cases[] = {
        {"creation, link to a file", std::nullopt, victim},
        {"creation, dangling link", std::nullopt, absent},
        {"rewrite, link to a file", record(""), victim},
        {"rewrite, dangling link", record(""), absent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove(file);
        write_text(victim, "the victim's own text");
        ::chmod(victim.c_str(), 0644);
        if (c.stored) write_text(file, *c.stored);
        // Throws if something is already at the temporary path, so each row relies on the previous
        // call having removed its link.
        fs::create_symlink(c.target, tmp);

        auto r = ManagedIdentity::load_or_create(file);
        ASSERT_TRUE(r.ok()) << r.error().cause;
        EXPECT_EQ(read_text(file), R"({"device_id":")" + r->device_id + R"(","remote_id":")" +
                                       r->remote_id + R"(","signing_key":")" +
                                       std::string(r->identity.private_key_base64url().view()) +
                                       R"("})");
        // Moving the planted link into place would leave a link here, which read_text alone would
        // not reveal.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(read_text(victim), "the victim's own text");
        // Setting the private mode through the link would have changed the target to 0600.
        EXPECT_EQ(mode_of(victim), 0644u);
        EXPECT_FALSE(fs::exists(absent));
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    }
}

// A bare file name has an empty parent path, which must mean the current folder and not a folder
// to be created.
TEST_F(ManagedIdentityTest, PathWithoutParentIsUsedAsGiven) {
    const fs::path old = fs::current_path();
    fs::current_path(dir.path());
    auto r = ManagedIdentity::load_or_create("remote-identity.json");
    // The working folder belongs to the whole process, so it is restored before the first ASSERT,
    // which would leave the test early.
    fs::current_path(old);
    ASSERT_TRUE(r.ok()) << r.error().cause;
    EXPECT_EQ(read_text(dir.path() / "remote-identity.json").size(), 136u);
}

}  // namespace
}  // namespace orvane

// The identity file is never left half-written: a process killed at any moment while it writes
// leaves either the old complete file or the new complete file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "identity/managed_identity.h"
#include "support/temp_dir.h"

namespace orvane {
namespace {

using tellura::testing::read_text;
using tellura::testing::TempDir;

TEST(IdentityFileUnderKill, AlwaysWholeAndValid) {
    TempDir dir;
    const auto path = dir.path() / "Orvane/Tellura/remote-identity.json";
    auto original = ManagedIdentity::load_or_create(path);
    ASSERT_TRUE(original.ok());
    const std::string public_key = original->identity.public_key_base64url();

    std::mt19937 random(12345);
    for (int round = 0; round < 150; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Reads and rewrites the identity through the temporary file until it is killed.
            for (;;) {
                auto loaded = ManagedIdentity::load_or_create(path);
                if (!loaded) ::_exit(3);
                if (!write_managed_identity(path, *loaded)) ::_exit(4);
            }
        }
        // Fault injection: kill after a random moment, not a synchronisation.
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself, status " << status;

        const std::string text = read_text(path);
        ASSERT_EQ(text.size(), 136u) << "round " << round << ": " << text;
        auto reloaded = ManagedIdentity::load_or_create(path);
        ASSERT_TRUE(reloaded.ok()) << "round " << round;
        EXPECT_EQ(reloaded->identity.public_key_base64url(), public_key);
        EXPECT_EQ(reloaded->device_id, original->device_id);
    }
}

}  // namespace
}  // namespace orvane

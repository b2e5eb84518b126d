// tellura-invoke as a developer runs it with G_MESSAGES_DEBUG=Tellura: the log's lines go to
// stderr, and stdout keeps exactly one answer line per request.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "identity/managed_identity.h"
#include "support/temp_dir.h"

namespace {

using tellura::testing::read_text;
using tellura::testing::TempDir;
using tellura::testing::write_text;

TEST(InvokeLog, DebugLinesGoToStderrAndLeaveTheAnswersAlone) {
    const TempDir dir;
    const auto requests = dir.path() / "requests";
    const auto out = dir.path() / "out";
    const auto err = dir.path() / "err";
    // Nothing listens on port 1 here: the start fails in transport, and that cause is logged.
    write_text(requests,
               R"({"cmd":"start_session","args":{"name":"x","server":"https://127.0.0.1:1"}})"
               "\n");
    const std::string command =
        "env -u JOURNAL_STREAM -u XDG_DATA_HOME HOME='" + dir.path().string() +
        "' G_MESSAGES_DEBUG=Tellura '" TELLURA_INVOKE "' <'" + requests.string() + "' >'" +
        out.string() + "' 2>'" + err.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    EXPECT_EQ(read_text(out),
              "{\"code\":\"support_unreachable\",\"error\":\"Could not reach Orvane Tellura. "
              "Check your internet connection.\"}\n");
    const std::string errors = read_text(err);
    EXPECT_NE(errors.find("Tellura-DEBUG"), std::string::npos) << errors;
    EXPECT_NE(errors.find("POST /v1/assist/start: "), std::string::npos) << errors;

    auto identity = orvane::ManagedIdentity::load_or_create(
        dir.path() / ".local/share/Orvane/Tellura/remote-identity.json");
    ASSERT_TRUE(identity.ok());
    EXPECT_EQ(errors.find(identity->identity.public_key_base64url()), std::string::npos) << errors;
    EXPECT_EQ(errors.find(identity->identity.private_key_base64url().view()), std::string::npos)
        << errors;
}

}  // namespace

// The identity store reading an identity file of arbitrary content. Checks that a file it cannot
// use is left byte for byte as it was and that the error never holds the key text; that a file
// it can use yields the stored UUID and key; that only a record without a Tellura ID is
// rewritten; and that loading again gives the same identity and leaves the file alone.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "identity/managed_identity.h"

namespace {

namespace fs = std::filesystem;
using orvane::ManagedIdentity;

// One folder for the whole run, on a memory file system when there is one (the store flushes
// every write to disk), removed at exit.
class RunFolder {
public:
    RunFolder() {
        const fs::path base =
            fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "tellura-identity-fuzz-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        dir_ = pattern;
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    ~RunFolder() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path file() const { return dir_ / "remote-identity.json"; }

private:
    fs::path dir_;
};

const fs::path& identity_path() {
    static const RunFolder folder;
    static const fs::path path = folder.file();
    return path;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    FUZZ_CHECK(out.good());
}

bool same_identity(const ManagedIdentity& a, const ManagedIdentity& b) {
    return a.device_id == b.device_id && a.remote_id == b.remote_id &&
           a.identity.private_key_base64url().view() == b.identity.private_key_base64url().view() &&
           a.identity.public_key_base64url() == b.identity.public_key_base64url();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const fs::path& path = identity_path();
    write_all(path, input);

    // A second reader's view of the record, to judge the store's result.
    const nlohmann::json record = nlohmann::json::parse(input, nullptr, false);
    const auto text_member = [&](const char* name) -> const std::string* {
        if (!record.is_object() || !record.contains(name) || !record[name].is_string()) {
            return nullptr;
        }
        return &record[name].get_ref<const std::string&>();
    };

    auto loaded = ManagedIdentity::load_or_create(path);
    const std::string after = read_all(path);

    if (!loaded) {
        FUZZ_CHECK(after == input);
        FUZZ_CHECK(loaded.error().kind != orvane::IdentityError::Kind::Io);
        if (const std::string* key = text_member("signing_key"); key && key->size() >= 8) {
            FUZZ_CHECK(loaded.error().cause.find(*key) == std::string::npos);
        }
        return 0;
    }

    const std::string* device_id = text_member("device_id");
    const std::string* key = text_member("signing_key");
    const std::string* remote_id = text_member("remote_id");
    FUZZ_CHECK(device_id && *device_id == loaded->device_id);
    FUZZ_CHECK(key && *key == loaded->identity.private_key_base64url().view());
    if (remote_id && !remote_id->empty()) {
        FUZZ_CHECK(*remote_id == loaded->remote_id);
        FUZZ_CHECK(after == input);
    } else {
        FUZZ_CHECK(loaded->remote_id.size() == 9 && loaded->remote_id[4] == '-');
        FUZZ_CHECK(after != input);
    }

    auto again = ManagedIdentity::load_or_create(path);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(same_identity(again.value(), loaded.value()));
    FUZZ_CHECK(read_all(path) == after);
    return 0;
}

#include "dev_server/dev_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace tellura::dev {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) fail("cannot read", p, errno);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view text, mode_t mode) {
    // mkstemp opens a new name with O_CREAT|O_EXCL and mode 0600: no other user can open it
    // between its creation and the rename, and a planted file or link of that name is refused.
    std::string tmp = path.string() + ".XXXXXX";
    UniqueFd fd(::mkstemp(tmp.data()));
    if (fd.get() < 0) fail("cannot create a file beside", path, errno);
    auto give_up = [&](const char* what, int error) {
        ::unlink(tmp.c_str());
        fail(what, path, error);
    };
    if (::fchmod(fd.get(), mode) != 0) give_up("cannot set the mode of", errno);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) give_up("cannot write", errno);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) give_up("cannot sync", errno);
    if (const int error = fd.close(); error != 0) give_up("cannot write", error);
    if (::rename(tmp.c_str(), path.c_str()) != 0) give_up("cannot rename a new file to", errno);
}

std::optional<std::string> listen_address_problem(const std::string& address) {
    in_addr parsed{};
    char canonical[INET_ADDRSTRLEN] = {};
    // The round trip refuses forms that people misread (leading zeros and the like): the text is
    // what the certificate names and the console's Host check compares, so it must be canonical.
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1 ||
        !::inet_ntop(AF_INET, &parsed, canonical, sizeof canonical) || address != canonical) {
        return "not an IPv4 address in dotted form (such as 127.0.0.1)";
    }
    const std::uint32_t host_order = ntohl(parsed.s_addr);
    if (host_order == 0) return "0.0.0.0 is every address; give the one to listen on";
    if (host_order == 0xFFFFFFFFu) return "the broadcast address is no host's";
    if ((host_order >> 28) == 0xE) return "a multicast address is no host's";
    return std::nullopt;
}

NameScope server_names(const std::string& address) {
    NameScope names{{"localhost"}, {"127.0.0.1"}};
    if (address != "127.0.0.1") names.ip_addresses.push_back(address);
    std::sort(names.ip_addresses.begin(), names.ip_addresses.end());
    return names;
}

Certificate load_or_make_ca(const fs::path& dir, const std::string& address) {
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot make", dir, errno);
    const NameScope wanted = server_names(address);
    const fs::path cert = dir / "ca.pem", key = dir / "ca.key";
    if (fs::exists(cert) && fs::exists(key)) {
        Certificate existing{read_file(cert), read_file(key)};
        // Exactly, not at least: a CA made for an address used once does not keep vouching for
        // it once the server runs elsewhere.
        if (DevCa::permitted_names(existing.cert_pem) == wanted) return existing;
    }
    const DevCa ca("Tellura Development CA", 3650, wanted);
    // The key first: a certificate on disk always has its key beside it.
    write_file_atomically(key, ca.ca().key_pem, 0600);
    write_file_atomically(cert, ca.ca().cert_pem, 0644);
    return ca.ca();
}

ServerFiles write_server_certificate(const DevCa& ca, const fs::path& dir,
                                     const std::string& address) {
    const NameScope names = server_names(address);
    const Certificate leaf = ca.issue(names.dns_names, names.ip_addresses, 30);
    ServerFiles files{dir / "server.pem", dir / "server.key"};
    write_file_atomically(files.key, leaf.key_pem, 0600);
    write_file_atomically(files.cert, leaf.cert_pem, 0644);
    return files;
}

}  // namespace tellura::dev

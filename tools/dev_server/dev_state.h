// The development server's files in its state folder: the development CA, made on first use and
// limited to loopback names and the address the server listens on, and the server certificate it
// issues at every start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "certificates/certificates.h"

namespace tellura::dev {

// Replaces `path` with `text`. The text goes into a new file beside it, created with
// O_CREAT|O_EXCL and `mode` from the start (so it is never readable by others on the way), synced,
// then renamed over `path`; a symbolic link at `path` is replaced, never followed. Throws
// std::runtime_error naming the file and the system's reason.
void write_file_atomically(const std::filesystem::path& path, std::string_view text, mode_t mode);

// Why `address` cannot be the one address the server listens on (it must be a dotted IPv4 address
// of one host: not 0.0.0.0, broadcast or multicast), or nothing when it can.
std::optional<std::string> listen_address_problem(const std::string& address);

// The names the development CA and server certificate cover when the server listens on the IPv4
// address `address` (a dotted quad): localhost, 127.0.0.1 and `address`.
NameScope server_names(const std::string& address);

// The CA kept in `dir` (ca.pem, ca.key). A new one is made when either file is missing or when the
// certificate is not limited to exactly server_names(address) (one from an older server, or made
// for another address). `dir` is made with mode 0700 when missing. Throws std::runtime_error on a
// file that cannot be read or written.
Certificate load_or_make_ca(const std::filesystem::path& dir,
                            const std::string& address = "127.0.0.1");

struct ServerFiles {
    std::filesystem::path cert;
    std::filesystem::path key;  // mode 0600
};

// Issues a certificate for server_names(address) from `ca` and writes it to dir/server.pem and
// dir/server.key.
ServerFiles write_server_certificate(const DevCa& ca, const std::filesystem::path& dir,
                                     const std::string& address = "127.0.0.1");

}  // namespace tellura::dev

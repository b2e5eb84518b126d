// Certificates made on the spot for development and tests: a CA and server certificates it
// signs (ECDSA P-256). Never for production use.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tellura::dev {

struct Certificate {
    std::string cert_pem;
    std::string key_pem;
};

// Which names a new CA may vouch for. `loopback_only` adds a critical nameConstraints extension
// (IP 127.0.0.1/32 and DNS localhost), so that even a leaked key cannot sign for another host.
enum class CaScope { any_name, loopback_only };

// The exact names a name-constrained CA may vouch for: DNS names and single IPv4 addresses.
struct NameScope {
    std::vector<std::string> dns_names;
    std::vector<std::string> ip_addresses;  // dotted quads, each permitted as a /32
    bool operator==(const NameScope&) const = default;
};

class DevCa {
public:
    // A new CA, valid for `valid_days` days.
    explicit DevCa(const std::string& common_name = "Tellura Development CA", int valid_days = 1,
                   CaScope scope = CaScope::any_name);
    // A new CA with a critical nameConstraints extension that permits exactly `permitted`.
    DevCa(const std::string& common_name, int valid_days, const NameScope& permitted);
    // A CA made earlier, from its certificate and key.
    explicit DevCa(Certificate existing) : ca_(std::move(existing)) {}
    const Certificate& ca() const { return ca_; }
    DevCa(const DevCa&) = delete;
    DevCa& operator=(const DevCa&) = delete;
    ~DevCa();

    const std::string& cert_pem() const { return ca_.cert_pem; }
    // Whether the CA certificate `cert_pem` carries the loopback-only name constraint made by
    // CaScope::loopback_only; false for a certificate that cannot be read.
    static bool is_loopback_only(const std::string& cert_pem);
    // The names that the CA certificate `cert_pem` is limited to, as `NameScope` constraints write
    // them (critical, permitted DNS names and /32 addresses only, names sorted); nothing for a
    // certificate without such a constraint or that cannot be read.
    static std::optional<NameScope> permitted_names(const std::string& cert_pem);
    // A server certificate for these DNS names and IP addresses, valid for `valid_days` days.
    Certificate issue(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses, int valid_days = 1) const;

private:
    Certificate ca_;
};

}  // namespace tellura::dev

// Certificates made at test time: a CA and server certificates it signs (ECDSA P-256).
#pragma once

#include <string>
#include <vector>

namespace tellura::testing {

struct Certificate {
    std::string cert_pem;
    std::string key_pem;
};

class TestCa {
public:
    explicit TestCa(const std::string& common_name = "Tellura Test CA");
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;
    ~TestCa();

    const std::string& cert_pem() const { return ca_.cert_pem; }
    // A server certificate for these DNS names and IP addresses, valid for one day.
    Certificate issue(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses) const;

private:
    Certificate ca_;
};

}  // namespace tellura::testing

/*
 * Builds P-256 certificates in memory with OpenSSL and returns them as PEM text. make_ca and
 * DevCa::issue follow one path: make_cert fills the basic fields, add_ext appends extensions, and
 * X509_sign comes last because the signature covers everything before it. DevCa holds just the
 * CA's PEM pair, which issue parses again on each call. permitted_names reads back what
 * name_constraint writes, so the two must change together.
 */
#include "certificates/certificates.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include "common/c_deleter.h"

namespace tellura::dev {
namespace {

using Key = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, FreeWith<X509_free>>;
using Bio = std::unique_ptr<BIO, FreeWith<BIO_free>>;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("development CA: ") + what);
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // This points `data` into the BIO's own buffer, which has no promised terminator, so the text
    // is copied by length before the caller's Bio frees it.
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    // The null cipher writes the key unencrypted, which lets issue() read it back without a
    // passphrase.
    require(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "write key");
    return bio_text(bio.get());
}

std::string certificate_pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    require(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
    return bio_text(bio.get());
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context supplies the certificates that "hash" and "keyid" are computed from, so `cert`
    // must already have its public key, and `issuer` its key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    require(ext != nullptr, "extension");
    // X509_add_ext appends (-1) a copy, so `ext` still belongs to this function and is freed
    // below.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate; the caller adds extensions and signs it. A null `issuer` makes
// it self-issued, with its own subject name as the issuer name.
Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, int valid_days) {
    Cert cert(X509_new());
    require(cert != nullptr, "X509_new");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear, DER needs no leading zero byte to keep the number positive, so the
    // serial takes at most 16 bytes: 0xF3 at the front becomes 0x73.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // The start lies an hour back, so a peer whose clock is slightly behind still accepts the
    // certificate. The end counts from now: one valid day gives a span of 25 hours.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600 * valid_days);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert.get(), key);
    return cert;
}

// The names of CaScope::loopback_only.
NameScope loopback_scope() { return {{"localhost"}, {"127.0.0.1"}}; }

// The extension's value in OpenSSL's configuration syntax. Each name is checked first, so that no
// comma or other syntax in a name can add a subtree of its own.
std::string name_constraint(const NameScope& scope) {
    require(!scope.dns_names.empty() || !scope.ip_addresses.empty(), "empty name scope");
    std::string value = "critical";
    for (const auto& ip : scope.ip_addresses) {
        in_addr parsed{};
        require(::inet_pton(AF_INET, ip.c_str(), &parsed) == 1, "name scope: not an IPv4 address");
        value += ",permitted;IP:" + ip + "/255.255.255.255";
    }
    for (const auto& dns : scope.dns_names) {
        // The empty name is refused too, since an empty DNS constraint matches every host.
        const bool plain = !dns.empty() && std::all_of(dns.begin(), dns.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        });
        require(plain, "name scope: not a lower-case DNS name");
        value += ",permitted;DNS:" + dns;
    }
    return value;
}

// Self-signed: the certificate is passed as its own issuer to add_ext. Without `permitted` it gets
// no nameConstraints extension at all.
Certificate make_ca(const std::string& common_name, int valid_days,
                    const std::optional<NameScope>& permitted) {
    Key key(EVP_EC_gen("P-256"));
    require(key != nullptr, "CA key");
    Cert cert = make_cert(key.get(), common_name, nullptr, valid_days);
    add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The authority key identifier that issue() puts into server certificates is taken from this
    // one.
    add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    if (permitted)
        add_ext(cert.get(), cert.get(), NID_name_constraints, name_constraint(*permitted));
    // X509_sign returns the signature's size, not 1, on success.
    require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign CA");
    return {certificate_pem(cert.get()), key_pem(key.get())};
}

}  // namespace

DevCa::DevCa(const std::string& common_name, int valid_days, CaScope scope)
    : ca_(make_ca(common_name, valid_days,
                  scope == CaScope::loopback_only ? std::optional(loopback_scope())
                                                  : std::nullopt)) {}

DevCa::DevCa(const std::string& common_name, int valid_days, const NameScope& permitted)
    : ca_(make_ca(common_name, valid_days, permitted)) {}

DevCa::~DevCa() = default;

Certificate DevCa::issue(const std::vector<std::string>& dns_names,
                         const std::vector<std::string>& ip_addresses, int valid_days) const {
    // The memory BIO reads the string in place without copying, so ca_ must stay unchanged while
    // it is in use.
    Bio ca_cert_bio(BIO_new_mem_buf(ca_.cert_pem.data(), static_cast<int>(ca_.cert_pem.size())));
    Cert ca_cert(PEM_read_bio_X509(ca_cert_bio.get(), nullptr, nullptr, nullptr));
    Bio ca_key_bio(BIO_new_mem_buf(ca_.key_pem.data(), static_cast<int>(ca_.key_pem.size())));
    Key ca_key(PEM_read_bio_PrivateKey(ca_key_bio.get(), nullptr, nullptr, nullptr));
    // A CA passed in as existing PEM is first parsed here, so unreadable text shows up on issue(),
    // not in the constructor.
    require(ca_cert && ca_key, "read CA");

    Key key(EVP_EC_gen("P-256"));
    require(key != nullptr, "server key");
    // The first DNS name becomes the common name, or the first address when there is none. With
    // both lists empty, at(0) throws std::out_of_range.
    const std::string cn = dns_names.empty() ? ip_addresses.at(0) : dns_names.front();
    Cert cert = make_cert(key.get(), cn, ca_cert.get(), valid_days);
    std::string san;
    for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    add_ext(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), ca_cert.get(), NID_subject_alt_name, san);
    add_ext(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid");
    require(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");
    return {certificate_pem(cert.get()), key_pem(key.get())};
}

// An empty optional never equals a scope, so unreadable or unconstrained certificates give false.
bool DevCa::is_loopback_only(const std::string& cert_pem) {
    return permitted_names(cert_pem) == loopback_scope();
}

// Gives up on the first entry that a NameScope cannot express instead of skipping it, so a caller
// never takes a partial list for the whole limit.
std::optional<NameScope> DevCa::permitted_names(const std::string& cert_pem) {
    Bio bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) return std::nullopt;
    const int at = X509_get_ext_by_NID(cert.get(), NID_name_constraints, -1);
    if (at < 0 || X509_EXTENSION_get_critical(X509_get_ext(cert.get(), at)) != 1) {
        return std::nullopt;
    }
    using Constraints = std::unique_ptr<NAME_CONSTRAINTS, FreeWith<NAME_CONSTRAINTS_free>>;
    // With a null index argument OpenSSL also returns null when the extension occurs more than
    // once, so duplicates end as nullopt.
    Constraints nc(static_cast<NAME_CONSTRAINTS*>(
        X509_get_ext_d2i(cert.get(), NID_name_constraints, nullptr, nullptr)));
    if (!nc || nc->excludedSubtrees != nullptr) return std::nullopt;
    NameScope scope;
    const int n = sk_GENERAL_SUBTREE_num(nc->permittedSubtrees);
    for (int i = 0; i < n; ++i) {
        const GENERAL_NAME* name = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i)->base;
        if (name->type == GEN_IPADD) {
            // Address and mask; only a single IPv4 address counts as what a scope writes.
            const ASN1_OCTET_STRING* a = name->d.iPAddress;
            static constexpr unsigned char host_mask[] = {255, 255, 255, 255};
            // An IPv4 constraint is four address bytes and then four mask bytes: 7F 00 00 01 FF FF
            // FF FF reads as 127.0.0.1. An IPv6 one has 32 bytes and is refused by the length
            // test.
            if (a->length != 8 || std::memcmp(a->data + 4, host_mask, 4) != 0) return std::nullopt;
            char text[INET_ADDRSTRLEN] = {};
            if (!::inet_ntop(AF_INET, a->data, text, sizeof text)) return std::nullopt;
            scope.ip_addresses.emplace_back(text);
        } else if (name->type == GEN_DNS) {
            const ASN1_IA5STRING* d = name->d.dNSName;
            scope.dns_names.emplace_back(reinterpret_cast<const char*>(d->data),
                                         static_cast<std::size_t>(d->length));
        } else {
            return std::nullopt;
        }
    }
    if (n == 0) return std::nullopt;
    // NameScope compares its lists in order, so sorting makes the result independent of the order
    // in the certificate. A scope compared with it must be sorted as well.
    std::sort(scope.dns_names.begin(), scope.dns_names.end());
    std::sort(scope.ip_addresses.begin(), scope.ip_addresses.end());
    return scope;
}

}  // namespace tellura::dev

// The development server's CA and key files: the CA may vouch for loopback names only, and no key
// is ever readable by another user, whatever the umask or what was planted in the folder.
#include "dev_server/dev_state.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "common/c_deleter.h"
#include "support/temp_dir.h"

namespace tellura::dev {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

using Bio = std::unique_ptr<BIO, FreeWith<BIO_free>>;
using Cert = std::unique_ptr<X509, FreeWith<X509_free>>;
using Store = std::unique_ptr<X509_STORE, FreeWith<X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, FreeWith<X509_STORE_CTX_free>>;

Cert parse(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) throw std::runtime_error("not a certificate");
    return cert;
}

// X509_V_OK, or why OpenSSL refuses `leaf_pem` under the single trust anchor `ca_pem`.
int verify(const std::string& ca_pem, const std::string& leaf_pem) {
    Cert ca = parse(ca_pem), leaf = parse(leaf_pem);
    Store store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), ca.get());
    StoreCtx ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
    return X509_verify_cert(ctx.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("no file " + p.string());
    return st.st_mode & 07777;
}

// Sets the umask for the life of the object.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(DevState, CaIsNameConstrainedToLoopbackAndCritical) {
    TempDir tmp;
    const Certificate ca = load_or_make_ca(tmp.path() / "state");
    Cert cert = parse(ca.cert_pem);
    const int at = X509_get_ext_by_NID(cert.get(), NID_name_constraints, -1);
    ASSERT_GE(at, 0) << "no nameConstraints extension";
    X509_EXTENSION* ext = X509_get_ext(cert.get(), at);
    EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
    Bio text(BIO_new(BIO_s_mem()));
    ASSERT_EQ(X509V3_EXT_print(text.get(), ext, 0, 0), 1);
    char* data = nullptr;
    const long n = BIO_get_mem_data(text.get(), &data);
    EXPECT_EQ(std::string(data, static_cast<std::size_t>(n)),
              "Permitted:\n  IP:127.0.0.1/255.255.255.255\n  DNS:localhost");
    EXPECT_TRUE(DevCa::is_loopback_only(ca.cert_pem));
    EXPECT_FALSE(DevCa::is_loopback_only(DevCa().cert_pem()));
    EXPECT_FALSE(DevCa::is_loopback_only("not a certificate"));
}

TEST(DevState, LeakedCaCannotVouchForAnotherHost) {
    TempDir tmp;
    const DevCa loopback(load_or_make_ca(tmp.path()));
    const DevCa unconstrained;  // as the test suites make them
    struct Case {
        const char* why;
        std::vector<std::string> dns;
        std::vector<std::string> ip;
        int result;
    };
    const Case cases[] = {
        {"the server's own names", {"localhost"}, {"127.0.0.1"}, X509_V_OK},
        {"another DNS name", {"attacker.test"}, {}, X509_V_ERR_PERMITTED_VIOLATION},
        {"a name that starts with localhost",
         {"localhost.attacker.test"},
         {},
         X509_V_ERR_PERMITTED_VIOLATION},
        {"another loopback address", {}, {"127.0.0.2"}, X509_V_ERR_PERMITTED_VIOLATION},
        {"a private address", {}, {"10.0.0.1"}, X509_V_ERR_PERMITTED_VIOLATION},
        {"an IPv6 address", {}, {"::1"}, X509_V_ERR_PERMITTED_VIOLATION},
        {"one foreign name among good ones",
         {"localhost", "attacker.test"},
         {"127.0.0.1"},
         X509_V_ERR_PERMITTED_VIOLATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(verify(loopback.cert_pem(), loopback.issue(c.dns, c.ip).cert_pem), c.result);
        // The refusal comes from the constraint: a test CA still signs for any name.
        EXPECT_EQ(verify(unconstrained.cert_pem(), unconstrained.issue(c.dns, c.ip).cert_pem),
                  X509_V_OK);
    }
}

TEST(DevState, KeysArePrivateWhateverTheUmaskAndWhatWasPlanted) {
    TempDir tmp;
    const fs::path state = tmp.path() / "state";
    const fs::path elsewhere = tmp.path() / "elsewhere";
    write_text(elsewhere, "");
    ::chmod(elsewhere.c_str(), 0644);
    fs::create_directory(state);
    // Links planted where the key goes and where an earlier version wrote it first.
    fs::create_symlink(elsewhere, state / "ca.key");
    fs::create_symlink(elsewhere, state / "ca.key.tmp");
    fs::create_symlink(elsewhere, state / "server.key.tmp");

    Umask open_to_all(0);
    const Certificate ca = load_or_make_ca(state);
    const ServerFiles server = write_server_certificate(DevCa(ca), state);

    EXPECT_EQ(read_text(elsewhere), "") << "a key was written through a planted link";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state / "ca.key")));
    EXPECT_EQ(read_text(state / "ca.key"), ca.key_pem);
    EXPECT_EQ(mode_of(state / "ca.key"), 0600u);
    EXPECT_EQ(mode_of(server.key), 0600u);
    EXPECT_EQ(mode_of(state / "ca.pem"), 0644u);
    EXPECT_EQ(mode_of(server.cert), 0644u);
    EXPECT_EQ(verify(ca.cert_pem, read_text(server.cert)), X509_V_OK);

    // A state folder that the server makes is its owner's alone.
    const fs::path fresh = tmp.path() / "parent" / "fresh";
    load_or_make_ca(fresh);
    EXPECT_EQ(mode_of(fresh), 0700u);
    EXPECT_EQ(mode_of(fresh / "ca.key"), 0600u);
    // Nothing but the four files is left behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(state)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ca.key", "ca.key.tmp", "ca.pem", "server.key",
                                               "server.key.tmp", "server.pem"}));
}

TEST(DevState, CaIsKeptAcrossStartsAndAnUnconstrainedOneReplaced) {
    TempDir tmp;
    const Certificate first = load_or_make_ca(tmp.path());
    EXPECT_EQ(load_or_make_ca(tmp.path()).cert_pem, first.cert_pem);

    // A CA made before the constraint existed is replaced, key and all.
    const DevCa old;
    write_text(tmp.path() / "ca.pem", old.cert_pem());
    write_text(tmp.path() / "ca.key", old.ca().key_pem);
    const Certificate replaced = load_or_make_ca(tmp.path());
    EXPECT_NE(replaced.cert_pem, old.cert_pem());
    EXPECT_NE(replaced.key_pem, old.ca().key_pem);
    EXPECT_TRUE(DevCa::is_loopback_only(read_text(tmp.path() / "ca.pem")));
    EXPECT_EQ(read_text(tmp.path() / "ca.key"), replaced.key_pem);
}

// A server listening on another address: its CA and certificate cover that address too, and the
// CA still vouches for no other host.
TEST(DevState, CaAndCertificateCoverTheListeningAddressAndNothingMore) {
    TempDir tmp;
    const std::string address = "100.70.9.9";
    const Certificate ca_pem = load_or_make_ca(tmp.path(), address);
    EXPECT_EQ(DevCa::permitted_names(ca_pem.cert_pem),
              (NameScope{{"localhost"}, {"100.70.9.9", "127.0.0.1"}}));
    const DevCa ca(ca_pem);
    const ServerFiles server = write_server_certificate(ca, tmp.path(), address);
    const std::string leaf = read_text(server.cert);
    EXPECT_EQ(verify(ca_pem.cert_pem, leaf), X509_V_OK);
    // The address is in the certificate as an IP name, which is what a client checks against.
    Cert cert = parse(leaf);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), address.c_str(), 0), 1);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "100.70.9.8", 0), 0);

    struct Case {
        const char* why;
        std::vector<std::string> dns;
        std::vector<std::string> ip;
        int result;
    };
    const Case cases[] = {
        // (The common name is the first DNS name; OpenSSL checks an IP-like common name against
        // the DNS constraints, so each case names localhost when it has no other DNS name.)
        {"the listening address", {"localhost"}, {"100.70.9.9"}, X509_V_OK},
        {"loopback names", {"localhost"}, {"127.0.0.1"}, X509_V_OK},
        {"the next address", {"localhost"}, {"100.70.9.10"}, X509_V_ERR_PERMITTED_VIOLATION},
        {"the address's network", {"localhost"}, {"100.70.9.0"}, X509_V_ERR_PERMITTED_VIOLATION},
        {"another DNS name", {"attacker.test"}, {}, X509_V_ERR_PERMITTED_VIOLATION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(verify(ca.cert_pem(), ca.issue(c.dns, c.ip).cert_pem), c.result);
    }
}

TEST(DevState, CaIsReplacedWhenItsNamesAreNotTheRequestedOnes) {
    TempDir tmp;
    const Certificate loopback = load_or_make_ca(tmp.path());
    // A loopback-only CA does not cover the address: replaced.
    const Certificate first = load_or_make_ca(tmp.path(), "100.70.9.9");
    EXPECT_NE(first.cert_pem, loopback.cert_pem);
    EXPECT_NE(first.key_pem, loopback.key_pem);
    EXPECT_EQ(load_or_make_ca(tmp.path(), "100.70.9.9").cert_pem, first.cert_pem);
    EXPECT_EQ(mode_of(tmp.path() / "ca.key"), 0600u);
    // Nor does one made for another address; and back on loopback, a CA that still vouches for
    // an address no longer used is replaced as well.
    const Certificate second = load_or_make_ca(tmp.path(), "100.70.9.10");
    EXPECT_NE(second.cert_pem, first.cert_pem);
    const Certificate back = load_or_make_ca(tmp.path());
    EXPECT_NE(back.cert_pem, second.cert_pem);
    EXPECT_TRUE(DevCa::is_loopback_only(back.cert_pem));
    EXPECT_EQ(read_text(tmp.path() / "ca.pem"), back.cert_pem);
}

TEST(DevState, ListeningAddressMustBeOneHostsIpv4Address) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true}, {"100.70.9.9", true},       {"10.0.0.1", true},
        {"0.0.0.0", false},  {"255.255.255.255", false}, {"224.0.0.251", false},
        {"100.70.9", false}, {"100.70.9.09", false},     {"100.70.9.256", false},
        {"::1", false},      {"localhost", false},       {"100.70.9.9 ", false},
        {"", false},
    };
    for (const auto& [address, accepted] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(!listen_address_problem(address).has_value(), accepted);
    }
}

TEST(DevState, WriteFailureNamesTheFile) {
    TempDir tmp;
    const fs::path target = tmp.path() / "missing" / "ca.key";
    try {
        write_file_atomically(target, "x", 0600);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace tellura::dev

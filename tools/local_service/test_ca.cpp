// Certificates for tests, made with OpenSSL at run time so that no key is ever committed.

#include "local_service/local_service.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace tandrel::local_service {

namespace {

// Builds a certificate authority in memory and lets it sign server certificates, handing the
// results out as PEM text. The constructor makes a key and a self-issued certificate and signs it
// with that same key; issue follows the same path with a fresh key per call but signs with the CA
// key held in Impl. In both, extensions are added before signing, because the signature covers
// them. The smart pointers free the OpenSSL objects if a later check throws.
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("could not make a test certificate: ") + what);
}

Key make_key() {
    Key key{EVP_EC_gen("P-256")};
    check(key != nullptr, "key generation");
    return key;
}

// The context supplies what some values are computed from: "hash" uses the subject's public key,
// "keyid:always" the issuer's key identifier.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // The certificate stores its own copy, so ext is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, bool expired = false) {
    Cert cert{X509_new()};
    check(cert != nullptr, "certificate");
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear, the serial's DER form fits 16 bytes without a leading zero byte.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    constexpr long kDay = 24L * 3600;
    // Normally valid from an hour ago, which tolerates clock skew, for 7 days ahead; expired ones
    // ran from 8 days ago to 1 day ago.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -8 * kDay : -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -kDay : 7 * kDay);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    // A null issuer makes the certificate self-issued, with its own subject as issuer.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's buffer, so it is copied before the BIO is freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // The null cipher writes the key unencrypted, so no passphrase is needed to load it.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

}  // namespace

struct TestCertificateAuthority::Impl {
    Key key;
    Cert cert;
    std::string pem;
};

TestCertificateAuthority::TestCertificateAuthority() : impl_(std::make_unique<Impl>()) {
    impl_->key = make_key();
    impl_->cert = make_cert(impl_->key.get(), "Tandrel Test CA", nullptr);
    X509* c = impl_->cert.get();
    add_extension(c, c, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must be present before issue runs, whose authority key identifier is taken from it.
    add_extension(c, c, NID_subject_key_identifier, "hash");
    check(X509_sign(c, impl_->key.get(), EVP_sha256()) > 0, "signing the CA");
    impl_->pem = pem_of(c);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

const std::string& TestCertificateAuthority::certificate_pem() const { return impl_->pem; }

TlsIdentity TestCertificateAuthority::issue(const std::vector<std::string>& names, bool expired) const {
    check(!names.empty(), "a certificate needs a name");
    Key key = make_key();
    Cert cert = make_cert(key.get(), names.front(), impl_->cert.get(), expired);
    std::string san;
    for (const auto& n : names) {
        boost::system::error_code ec;
        boost::asio::ip::make_address(n, ec);
        if (!san.empty()) san += ",";
        san += (ec ? "DNS:" : "IP:") + n;
    }
    add_extension(cert.get(), impl_->cert.get(), NID_subject_alt_name, san);
    add_extension(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0, "signing the server certificate");
    return TlsIdentity{pem_of(cert.get()), pem_of(key.get())};
}

}  // namespace tandrel::local_service

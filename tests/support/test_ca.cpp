/*
 * Makes a throwaway certificate authority and three server certificates with OpenSSL, and hands
 * them to Qt as PEM text. The constructor does all the work: it generates the keys, builds and
 * signs the certificates, converts them into members and writes the CA file. A failure on the way
 * throws, so an object that exists is complete. The other methods only read the members to put
 * together TLS configurations and an endpoint.
 */
#include "tests/support/test_ca.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace tesselvoice::test {
namespace {

// Makes a free function part of the type, so the smart pointers carry no extra state. `Free` must
// return void, which is why BioPtr names BIO_free_all: BIO_free returns an int.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Reports the oldest error in OpenSSL's queue for this thread, usually the root of the failure.
[[noreturn]] void fail(const char* what)
{
    char reason[256] = {};
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    throw std::runtime_error(std::string("test CA: ") + what + ": " + reason);
}

// Only for calls that return exactly 1 on success; those that return a pointer or a size are
// tested where they are made.
void check(int ok, const char* what)
{
    if (ok != 1)
        fail(what);
}

KeyPtr makeKey()
{
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        fail("EC key generation");
    return key;
}

// `value` is in the text syntax of OpenSSL's configuration files. Values such as "hash" and
// "keyid" are worked out from the certificates in the context, so the subject's public key and the
// issuer's key identifier must be set before. X509_add_ext stores a copy, so `ext` is still freed
// here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext)
        fail(value);
    check(X509_add_ext(cert, ext.get(), -1), "adding an extension");
}

struct Subject {
    const char* commonName;
    bool authority;
    // A subject that gives no names gets these; they are read only when `authority` is false.
    const char* altNames = "IP:127.0.0.1,IP:::1,DNS:localhost"; // for a server
};

// Makes a certificate for `key`; with no issuer it signs itself.
CertPtr makeCertificate(const Subject& subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey)
{
    CertPtr cert(X509_new());
    if (!cert)
        fail("X509_new");
    // The field counts from zero, so 2 means version 3, the one that allows extensions.
    check(X509_set_version(cert.get(), 2), "version");

    // Random serials keep the server certificates distinct to any client that caches them.
    BnPtr serial(BN_new());
    if (!serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        fail("serial number");

    // An hour of slack before now covers a clock that differs between the test's processes.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600))
        fail("validity");

    // This points into the certificate, which keeps ownership: entries added to it need no setting
    // back and it must not be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>("Tessel Voice tests"), -1, -1, 0),
          "subject");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(subject.commonName), -1, -1, 0),
          "subject");
    // A self-signed certificate is its own issuer. Its subject name must be complete by now,
    // because the next call copies it.
    X509* signer = issuer ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer");
    check(X509_set_pubkey(cert.get(), key), "public key");

    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (subject.authority) {
        // With a path length of 0 the CA may sign server certificates but no further authorities.
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, subject.altNames);
        // Copies the key identifier that the CA received when it was made; "always" makes a
        // missing one an error.
        if (issuer)
            addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }

    // Signing comes last, since the signature covers all the fields set above. It returns the
    // signature's size rather than 1, so check() does not fit.
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0)
        fail("signing");
    return cert;
}

// The pointer leads into the BIO's own buffer; QByteArray copies the bytes, so the result outlives
// the BIO.
QByteArray bioBytes(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

QSslCertificate toQt(X509* cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        fail("BIO_new");
    check(PEM_write_bio_X509(bio.get(), cert), "certificate PEM");
    QSslCertificate qt(bioBytes(bio.get()), QSsl::Pem);
    // Qt reports unreadable input with a null object, not an exception.
    if (qt.isNull())
        throw std::runtime_error("test CA: Qt did not read the certificate");
    return qt;
}

// The PEM is written without a cipher or password, so Qt can read it without one. The algorithm
// passed to QSslKey has to match the kind of key makeKey produces.
QSslKey toQt(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        fail("BIO_new");
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "key PEM");
    QSslKey qt(bioBytes(bio.get()), QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    if (qt.isNull())
        throw std::runtime_error("test CA: Qt did not read the key");
    return qt;
}

} // namespace

TestCa::TestCa()
{
    if (!m_dir.isValid())
        throw std::runtime_error("test CA: no temporary folder");

    // The CA's private key lives only as long as this constructor, so nothing more can be signed
    // by this CA afterwards.
    const KeyPtr caKey = makeKey();
    const CertPtr ca = makeCertificate({"Tessel Voice Test CA", true}, caKey.get(), nullptr, nullptr);
    const KeyPtr serverKey = makeKey();
    const CertPtr server = makeCertificate({"127.0.0.1", false}, serverKey.get(), ca.get(), caKey.get());
    const KeyPtr strangerKey = makeKey();
    // Has the same names as the server certificate and no issuer, so that a client's refusal can
    // only come from the missing trust.
    const CertPtr stranger = makeCertificate({"127.0.0.1", false}, strangerKey.get(), nullptr, nullptr);
    const KeyPtr otherNameKey = makeKey();
    // The reverse case: the chain leads to the CA, and only the name is wrong for a local address.
    const CertPtr otherName = makeCertificate({"elsewhere.invalid", false, "DNS:elsewhere.invalid"}, otherNameKey.get(),
                                              ca.get(), caKey.get());

    m_caCertificate = toQt(ca.get());
    m_serverCertificate = toQt(server.get());
    m_serverKey = toQt(serverKey.get());
    m_selfSignedCertificate = toQt(stranger.get());
    m_selfSignedKey = toQt(strangerKey.get());
    m_otherNameCertificate = toQt(otherName.get());
    m_otherNameKey = toQt(otherNameKey.get());

    m_caFile = m_dir.filePath(QStringLiteral("test-ca.pem"));
    // The file is closed on leaving the constructor, so its content is on disk before a caller can
    // ask for the path.
    QFile file(m_caFile);
    if (!file.open(QIODevice::WriteOnly) || file.write(m_caCertificate.toPem()) < 0)
        throw std::runtime_error("test CA: cannot write the CA file");
}

const TestCa& TestCa::instance()
{
    // Initialised once even when threads race for it. If the constructor throws, the next call
    // tries again.
    static const TestCa ca;
    return ca;
}

QSslConfiguration TestCa::serverConfiguration(ServerCertificate which) const
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    switch (which) {
    case ServerCertificate::SignedByCa:
        config.setLocalCertificate(m_serverCertificate);
        config.setPrivateKey(m_serverKey);
        break;
    case ServerCertificate::SelfSigned:
        config.setLocalCertificate(m_selfSignedCertificate);
        config.setPrivateKey(m_selfSignedKey);
        break;
    case ServerCertificate::SignedForAnotherName:
        config.setLocalCertificate(m_otherNameCertificate);
        config.setPrivateKey(m_otherNameKey);
        break;
    }
    // The server does not ask clients for certificates.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    return config;
}

QSslConfiguration TestCa::clientConfiguration() const
{
    // A copy: adding the CA here leaves the process's default configuration as it was.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificate(m_caCertificate);
    return config;
}

ServiceEndpoint TestCa::serviceEndpoint(quint16 port) const
{
    return ServiceEndpoint(QStringLiteral("127.0.0.1:%1").arg(port), clientConfiguration());
}

} // namespace tesselvoice::test

/*
 * Makes a throw-away TLS identity. It generates a P-256 key and a version-3 certificate signed by
 * that same key, whose subject, issuer and subjectAltName all carry `name`. The certificate is
 * valid for a window in days around now and is signed with SHA-256. Both are written as PEM, the
 * certificate first and then the key, which is encrypted with AES-256-CBC when a password is
 * given.
 */
#include "host/testing/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>

namespace korva::testing {

bool MakeCertificate(const std::string& name, const std::string& cert_path, const std::string& key_path,
                     long from_days, long to_days, const std::string& password) {
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, void (*)(X509*)> x(X509_new(), X509_free);
    if (!key || !x) return false;
    // 2 is the zero-based encoding of X.509 version 3, which the subjectAltName extension needs.
    X509_set_version(x.get(), 2);
    // Derives the serial from the name's hash, masked to 31 bits so it stays positive within a
    // long.
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), static_cast<long>(std::hash<std::string>{}(name) & 0x7fffffff));
    // Offsets are in seconds from now: the defaults -1 and 30 give a certificate valid from
    // yesterday until 30 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), from_days * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), to_days * 86400);
    X509_set_pubkey(x.get(), key.get());
    X509_NAME* subject = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    // Issuer equals subject, and the signature at the end uses the certificate's own key:
    // self-signed.
    X509_set_issuer_name(x.get(), subject);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
    const std::string san = "DNS:" + name;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
    if (!ext) return false;
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
    if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return false;

    std::FILE* c = std::fopen(cert_path.c_str(), "wb");
    if (!c) return false;
    const bool cert_ok = PEM_write_X509(c, x.get()) == 1;
    std::fclose(c);
    std::FILE* k = std::fopen(key_path.c_str(), "wb");
    // A key file that cannot be opened returns false, with the certificate file already written.
    if (!k) return false;
    const bool key_ok =
        password.empty()
            ? PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1
            : PEM_write_PrivateKey(k, key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                   const_cast<char*>(password.c_str())) == 1;
    std::fclose(k);
    return cert_ok && key_ok;
}

}  // namespace korva::testing

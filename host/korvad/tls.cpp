/*
 * Builds one OpenSSL server context per certificate section that the configured sites name, and
 * handles each accepted TLS connection. Sites that name the same section share one context. During
 * the handshake, OnServerName picks the context by the client's SNI name and records the chosen
 * site for SniSite. All contexts share one process-wide set of rotating session-ticket keys.
 * TlsStream first peeks at the client's opening bytes: it turns plain HTTP away and waits until
 * the whole hello record is in the kernel before it creates the SSL object. Outcome then turns
 * each SSL call's result into read, write, done or an error code.
 */
#include "host/korvad/tls.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace korva::korvad {
namespace {

namespace ssl = boost::asio::ssl;

// Forward-secret AEAD suites only, strongest first for TLS 1.2 (TLS 1.3's
// suites are all of that kind already).
constexpr char kCiphers12[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// TLS 1.3 suites are set through SSL_CTX_set_ciphersuites, because the cipher-list call only
// governs TLS 1.2 and older.
constexpr char kCiphers13[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Key-exchange groups, in order of preference.
constexpr char kGroups[] = "X25519:P-256:P-384";
// The session cache is keyed by this, so resumption stays within korvad.
constexpr unsigned char kSessionContext[] = "korvad";

// Takes the most recent queued error and then empties the queue, so a later failure never reports
// an error left over from an earlier one.
std::string OpenSslError() {
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0) return "no details";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

// The index is allocated once (a function-local static) and used for every SSL object; Make calls
// this so the allocation happens before any handshake needs it.
int SniIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Session-ticket keys: a new one every 12 hours; tickets sealed with the one
// before are still taken (and renewed), older ones mean a full handshake. A
// stolen key thus opens at most a day of resumed sessions.
class TicketKeys {
public:
    // One instance for the process, so every context encrypts and decrypts tickets with the same
    // keys and a ticket from one context opens under another.
    static TicketKeys& Get() {
        static TicketKeys keys;
        return keys;
    }

    static int Callback(SSL*, unsigned char name[16], unsigned char iv[16], EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                        int encrypt) {
        return Get().Handle(name, iv, cipher, mac, encrypt);
    }

private:
    // name is written into each ticket so decryption can find the key; made drives rotation, and
    // valid stays false until all random draws succeed.
    struct Key {
        std::array<unsigned char, 16> name{};
        std::array<unsigned char, 32> aes{};
        std::array<unsigned char, 32> hmac{};
        std::chrono::steady_clock::time_point made{};
        bool valid = false;
    };
    static constexpr auto kLifetime = std::chrono::hours(12);

    // Each call first rotates if needed, then picks a key. It returns -1 on failure, 0 to make
    // OpenSSL ignore the ticket, 1 to accept it and 2 to accept and reissue it. Example: a key
    // made at 0h is demoted by the first call after 12h (say 13h) and opens tickets until 24h,
    // then 0 is returned for them.
    int Handle(unsigned char name[16], unsigned char iv[16], EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, int encrypt) {
        Key key;
        bool current = true;
        {
            std::lock_guard lock(mu_);
            const auto now = std::chrono::steady_clock::now();
            if (!keys_[0].valid || now - keys_[0].made >= kLifetime) {
                keys_[1] = keys_[0];
                if (!Fresh(&keys_[0], now)) return -1;
            }
            if (encrypt) {
                key = keys_[0];
            } else if (keys_[0].valid && std::memcmp(name, keys_[0].name.data(), 16) == 0) {
                key = keys_[0];
            } else if (keys_[1].valid && std::memcmp(name, keys_[1].name.data(), 16) == 0 &&
                       now - keys_[1].made < 2 * kLifetime) {
                key = keys_[1];
                current = false;
            } else {
                return 0;  // unknown or expired: a full handshake
            }
        }
        // The MAC context is keyed as HMAC with SHA-256; the array is not const because the
        // OSSL_PARAM constructor takes a char pointer.
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
        if (encrypt) {
            std::memcpy(name, key.name.data(), 16);
            // A fresh random IV per ticket; the key name written above lets a later decrypt call
            // find the key.
            if (RAND_bytes(iv, 16) != 1) return -1;
            if (EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv) != 1) return -1;
            if (EVP_MAC_init(mac, key.hmac.data(), key.hmac.size(), params) != 1) return -1;
            return 1;
        }
        // When decrypting, OpenSSL supplies the name and IV read from the ticket.
        if (EVP_MAC_init(mac, key.hmac.data(), key.hmac.size(), params) != 1) return -1;
        if (EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv) != 1) return -1;
        return current ? 1 : 2;  // 2: take it, and issue a ticket under the new key
    }

    // made is set even on failure, but valid is true only if all three random draws succeed.
    static bool Fresh(Key* key, std::chrono::steady_clock::time_point now) {
        key->valid = RAND_bytes(key->name.data(), 16) == 1 && RAND_bytes(key->aes.data(), 32) == 1 &&
                     RAND_bytes(key->hmac.data(), 32) == 1;
        key->made = now;
        return key->valid;
    }

    std::mutex mu_;
    Key keys_[2];
};

// The client's list is length-prefixed entries, and our preference order wins over the client's.
// Example: in = "\x02h2\x08http/1.1" with h2 offered picks "h2"; without h2 the first entry is
// skipped on length and the entry at offset 3 gives out = in+4 and length 8. The bounds check
// stops at a malformed length instead of reading past in_length.
int AlpnSelect(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
               unsigned int in_length, void* arg) {
    const bool offer_h2 = arg != nullptr;
    // The client's list, in its order; ours decides: h2 when both speak it.
    const unsigned char* chosen = nullptr;
    for (const char* want : {"h2", "http/1.1"}) {
        if (!offer_h2 && std::strcmp(want, "h2") == 0) continue;
        const std::size_t want_length = std::strlen(want);
        for (unsigned int i = 0; i < in_length;) {
            const unsigned int length = in[i];
            if (i + 1 + length > in_length) break;
            if (length == want_length && std::memcmp(in + i + 1, want, length) == 0) {
                chosen = in + i;
                break;
            }
            i += 1 + length;
        }
        if (chosen) break;
    }
    // With no ACK the handshake goes on without ALPN, rather than failing.
    if (!chosen) return SSL_TLSEXT_ERR_NOACK;  // speak HTTP/1.1 without saying so
    *out = chosen + 1;
    *out_length = chosen[0];
    return SSL_TLSEXT_ERR_OK;
}

struct BioCloser {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioCloser>;

// Opens a file for OpenSSL, or says why it cannot be read.
Bio OpenFile(const std::string& path, std::string* why) {
    // With BIO_CLOSE the BIO owns the FILE; only when the BIO cannot be made is the file closed
    // here.
    if (path.empty()) {
        *why = "no file named";
        return nullptr;
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *why = std::string("cannot read it: ") + std::strerror(errno);
        return nullptr;
    }
    Bio bio(BIO_new_fp(f, BIO_CLOSE));
    if (!bio) {
        std::fclose(f);
        *why = "cannot read it: " + OpenSslError();
    }
    return bio;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Every certificate in a PEM file (or the one of a DER file).
std::vector<Cert> ReadCertificates(BIO* bio) {
    // PEM certificates are read until none is left; if there are none, the file is rewound (0
    // means success) and read once as DER.
    std::vector<Cert> certs;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.emplace_back(x);
    ERR_clear_error();  // the end of the file reads as an error
    if (certs.empty() && BIO_reset(bio) == 0) {
        if (X509* x = d2i_X509_bio(bio, nullptr)) certs.emplace_back(x);
        ERR_clear_error();
    }
    return certs;
}

// The password is copied without a terminator, since OpenSSL uses the returned length; a password
// longer than the buffer fails with -1.
int PasswordCallback(char* buffer, int size, int, void* user) {
    const std::string& password = *static_cast<const std::string*>(user);
    if (size <= 0 || password.size() > static_cast<std::size_t>(size)) return -1;
    std::memcpy(buffer, password.data(), password.size());
    return static_cast<int>(password.size());
}

// Memory BIO data is not NUL-terminated, so the reported length bounds the copy.
std::string TimeText(const ASN1_TIME* t) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || ASN1_TIME_print(bio.get(), t) != 1) return "an unreadable date";
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Why a certificate cannot be served, or empty when it can; `file` names the
// file in question.
struct CertificateProblem {
    std::string file;
    std::string what;
};

// Arg is used only as a flag for AlpnSelect and is never dereferenced; the session id context
// length leaves out the trailing NUL of kSessionContext.
void ConfigureTlsDefaults(SSL_CTX* ctx, bool offer_h2) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_cipher_list(ctx, kCiphers12);
    SSL_CTX_set_ciphersuites(ctx, kCiphers13);
    SSL_CTX_set1_groups_list(ctx, kGroups);
    // Idle connections keep no read and write buffers.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(ctx, 20000);
    SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, &TicketKeys::Callback);
    SSL_CTX_set_alpn_select_cb(ctx, &AlpnSelect, offer_h2 ? reinterpret_cast<void*>(1) : nullptr);
}

// Errors are cleared first so OpenSslError reports only this load. The leaf is the first
// certificate in File. Success is an empty what.
CertificateProblem LoadCertificate(SSL_CTX* ctx, const Certificate& cert) {
    ERR_clear_error();
    std::string why;
    Bio bio = OpenFile(cert.file, &why);
    if (!bio) return {cert.file, why};
    std::vector<Cert> certs = ReadCertificates(bio.get());
    if (certs.empty()) return {cert.file, "holds no certificate (PEM or DER)"};
    X509* leaf = certs.front().get();
    // X509_cmp_current_time also returns 0 when the date cannot be compared, which counts as a
    // failure in both checks.
    if (X509_cmp_current_time(X509_get0_notAfter(leaf)) <= 0)
        return {cert.file, "the certificate expired on " + TimeText(X509_get0_notAfter(leaf))};
    if (X509_cmp_current_time(X509_get0_notBefore(leaf)) >= 0)
        return {cert.file, "the certificate is not valid before " + TimeText(X509_get0_notBefore(leaf))};

    Bio ca_bio = OpenFile(cert.ca, &why);
    if (!ca_bio) return {cert.ca, why};
    std::vector<Cert> chain = ReadCertificates(ca_bio.get());
    if (chain.empty()) return {cert.ca, "holds no certificate (PEM or DER)"};

    Bio key_bio = OpenFile(cert.key_file, &why);
    if (!key_bio) return {cert.key_file, why};
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, &PasswordCallback,
                                            const_cast<std::string*>(&cert.key_password));
    if (!key) {
        ERR_clear_error();
        return {cert.key_file, cert.key_password.empty()
                                   ? "holds no private key that opens without a password (KeyPassword is empty)"
                                   : "holds no private key that KeyPassword opens"};
    }
    // From here the key is freed on every return path.
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_owner(key, EVP_PKEY_free);
    if (X509_check_private_key(leaf, key) != 1) {
        ERR_clear_error();
        return {cert.key_file, "the private key does not belong to the certificate in " + cert.file};
    }
    if (SSL_CTX_use_certificate(ctx, leaf) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
        return {cert.file, "OpenSSL refuses the certificate: " + OpenSslError()};
    // The rest of File, then CA: the chain sent after the certificate (a copy
    // of the certificate itself, as a self-signed one is listed, is left out).
    std::vector<Cert> sent;
    for (std::size_t i = 1; i < certs.size(); ++i) sent.push_back(std::move(certs[i]));
    for (Cert& c : chain) sent.push_back(std::move(c));
    // Extra certificates from File come first, then those from CA. Entries moved out of certs
    // leave no nulls in sent, but null is still skipped.
    for (Cert& c : sent) {
        // A root (self-signed) is no use to a client that does not already
        // trust it; a CA file that holds one only costs handshake bytes.
        if (!c || X509_cmp(c.get(), leaf) == 0 || X509_check_issued(c.get(), c.get()) == X509_V_OK) continue;
        if (SSL_CTX_add1_chain_cert(ctx, c.get()) != 1) return {cert.ca, "OpenSSL refuses the chain: " + OpenSslError()};
    }
    return {};
}

}  // namespace

// Each site either reuses the context of an earlier entry with the same section or gets a new one.
// Every failure appends one message and skips only that site, and served lists the sites kept.
// Example: sites 2 and 5 both naming "main" share one context, so SameCertificate(2, 5) is true.
std::unique_ptr<TlsEndpoint> TlsEndpoint::Make(const Config& config, const std::vector<std::size_t>& sites,
                                               bool offer_h2, std::vector<std::string>* errors,
                                               std::vector<std::size_t>* served) {
    std::unique_ptr<TlsEndpoint> endpoint(new TlsEndpoint());
    for (std::size_t index : sites) {
        const Site& site = config.sites[index];
        const std::string who = "Hosts/" + site.name + ".ini: certificate \"" + site.ssl_section + "\"";
        auto fail = [&](const std::string& what) { errors->push_back(who + ": " + what + "; the site is not served"); };
        std::shared_ptr<ssl::context> context;
        for (const Entry& e : endpoint->entries_)
            if (e.section == site.ssl_section) context = e.context;
        if (!context) {
            if (site.ssl_section.empty()) {
                fail("use_ssl is 1 but ssl_section names no certificate");
                continue;
            }
            auto it = config.certificates.find(site.ssl_section);
            if (it == config.certificates.end()) {
                fail("no such certificate in [SSL] Enabled of Config/Korva.ini");
                continue;
            }
            const Certificate& cert = it->second;
            // Reports the first missing item in the order File, CA, KeyFile.
            const char* missing = cert.file.empty() ? "File" : cert.ca.empty() ? "CA" : cert.key_file.empty() ? "KeyFile" : nullptr;
            if (missing) {
                fail(std::string("the section has no ") + missing);
                continue;
            }
            SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
            if (!raw) {
                fail("OpenSSL cannot make a context: " + OpenSslError());
                continue;
            }
            // Because the shared_ptr owns the context, a later continue frees it.
            context = std::make_shared<ssl::context>(raw);  // owns raw from here
            ConfigureTlsDefaults(raw, offer_h2);
            CertificateProblem problem = LoadCertificate(raw, cert);
            if (!problem.what.empty()) {
                fail(problem.file + ": " + problem.what);
                continue;
            }
            // The callback receives the endpoint pointer, so the endpoint must outlive handshakes
            // on these contexts.
            SSL_CTX_set_tlsext_servername_callback(raw, &TlsEndpoint::OnServerName);
            SSL_CTX_set_tlsext_servername_arg(raw, endpoint.get());
        }
        endpoint->entries_.push_back({index, site.authority, site.ssl_section, context});
        served->push_back(index);
    }
    // With no site kept there is nothing to serve, so no endpoint is returned.
    if (endpoint->entries_.empty()) return nullptr;
    SniIndex();
    return endpoint;
}

TlsEndpoint::~TlsEndpoint() = default;

// The first entry whose authority answers the name wins. The site is stored plus one, so a null
// slot means no match, and the SSL switches context only when the context differs. On no match,
// the SSL keeps the context it was made with.
int TlsEndpoint::OnServerName(SSL* ssl, int*, void* arg) {
    auto* endpoint = static_cast<TlsEndpoint*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!name) return SSL_TLSEXT_ERR_NOACK;
    std::string_view host(name);
    for (const Entry& e : endpoint->entries_) {
        if (!AuthorityAnswers(e.authority, host)) continue;
        SSL_set_ex_data(ssl, SniIndex(), reinterpret_cast<void*>(e.site + 1));
        if (SSL_get_SSL_CTX(ssl) != e.context->native_handle()) SSL_set_SSL_CTX(ssl, e.context->native_handle());
        return SSL_TLSEXT_ERR_OK;
    }
    // A name no site answers to: the first site's certificate, as without SNI.
    return SSL_TLSEXT_ERR_OK;
}

// Undoes the plus one: a stored 1 gives site 0, and no stored value gives -1.
long TlsEndpoint::SniSite(SSL* ssl) {
    void* data = SSL_get_ex_data(ssl, SniIndex());
    return data ? static_cast<long>(reinterpret_cast<std::uintptr_t>(data)) - 1 : -1;
}

// A non-blocking socket makes SSL calls return a want-read or want-write result instead of
// blocking the thread.
TlsStream::TlsStream(Socket socket, ssl::context& context)
    : socket_(std::move(socket)), context_(context.native_handle()) {
    ErrorCode ignored;
    socket_.non_blocking(true, ignored);
}

TlsStream::~TlsStream() {
    if (ssl_) SSL_free(ssl_);
}

// errno is reset too, so Outcome never mistakes an old errno for this call's cause.
void TlsStream::ClearErrors() {
    ERR_clear_error();
    errno = 0;
}

// Peeks up to five bytes without consuming them and without blocking. kWait means try again when
// readable, and kFailed sets ec.
TlsStream::Hello TlsStream::LookAtHello(ErrorCode* ec) {
    const int fd = socket_.native_handle();
    unsigned char head[5];
    const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
        *ec = boost::asio::error::eof;
        return Hello::kFailed;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Hello::kWait;
        *ec = ErrorCode(errno, boost::system::system_category());
        return Hello::kFailed;
    }
    if (head[0] >= 'A' && head[0] <= 'Z') {
        // A request line (every method is upper-case letters), not a TLS
        // record: it deserves an answer in its own language.
        plain_http_ = true;
        *ec = boost::system::errc::make_error_code(boost::system::errc::protocol_error);
        return Hello::kFailed;
    }
    // The record header says how long the hello is; the kernel holds the
    // bytes until all are there (SO_RCVLOWAT), so neither this look nor
    // OpenSSL runs for every fragment a slow client sends. Anything else
    // goes to OpenSSL as it is, which answers it as it always has.
    std::size_t want = head[0] == 0x16 ? sizeof head : 1;
    // Example: a header of 0x16 03 01 02 00 gives length 512, so want is 517. Fewer than five
    // peeked bytes keep want at 5, and the length is capped at 16384+256.
    if (want > 1 && n == sizeof head) {
        const std::size_t length = (std::size_t{head[3]} << 8) | head[4];
        want += std::min<std::size_t>(length, 16384 + 256);
    }
    int available = 0;
    // If the byte count cannot be queried, the peeked count stands in for it.
    if (::ioctl(fd, FIONREAD, &available) != 0) available = static_cast<int>(n);
    // The low-water mark is raised once per target. If readiness comes back with the same target
    // still unmet (the client stopped early), the code proceeds to OpenSSL instead of waiting
    // again.
    if (static_cast<std::size_t>(available) < want && low_water_ != want) {
        int value = static_cast<int>(want);
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0) {
            low_water_ = want;
            return Hello::kWait;
        }
    }
    // All there, or the client ended with less (OpenSSL will say so).
    if (low_water_ != 0) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
        low_water_ = 0;
    }
    ssl_ = SSL_new(context_);
    // Korvad ignores SIGPIPE, so OpenSSL's plain write() on the socket is safe.
    if (!ssl_ || SSL_set_fd(ssl_, fd) != 1) {
        *ec = ErrorCode(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category());
        ClearErrors();
        return Hello::kFailed;
    }
    SSL_set_accept_state(ssl_);
    return Hello::kReady;
}

// errno is saved first, before later OpenSSL calls can change it. Result > 0 means done, and a
// clean close_notify maps to eof.
TlsStream::Want TlsStream::Outcome(int result, ErrorCode* ec) {
    const int saved_errno = errno;
    if (result > 0) return Want::kDone;
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            return Want::kRead;
        case SSL_ERROR_WANT_WRITE:
            return Want::kWrite;
        case SSL_ERROR_ZERO_RETURN:
            *ec = boost::asio::error::eof;
            break;
        // The cause is taken from the error queue if it has one, otherwise from errno, and
        // otherwise the peer is taken to have vanished mid-stream.
        case SSL_ERROR_SYSCALL: {
            const unsigned long e = ERR_get_error();
            if (e != 0)
                *ec = ErrorCode(static_cast<int>(e), boost::asio::error::get_ssl_category());
            else if (saved_errno != 0)
                *ec = ErrorCode(saved_errno, boost::system::system_category());
            else
                *ec = boost::asio::ssl::error::stream_truncated;
            break;
        }
        default: {
            const unsigned long e = ERR_get_error();
            if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                *ec = boost::asio::ssl::error::stream_truncated;
            else
                *ec = ErrorCode(e ? static_cast<int>(e) : SSL_R_UNINITIALIZED, boost::asio::error::get_ssl_category());
            break;
        }
    }
    ClearErrors();
    return Want::kFailed;
}

// Linear search over entries; false if either site was not kept, true when both share one context.
bool TlsEndpoint::SameCertificate(std::size_t a, std::size_t b) const {
    const Entry* ea = nullptr;
    const Entry* eb = nullptr;
    for (const Entry& e : entries_) {
        if (e.site == a) ea = &e;
        if (e.site == b) eb = &e;
    }
    return ea && eb && ea->context == eb->context;
}

}  // namespace korva::korvad

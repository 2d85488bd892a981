// korvad over TLS, end to end: the real program with certificates made here,
// driven by curl (and nghttp for HTTP/2) as a browser would reach it.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/testing/korvad_harness.h"

namespace {

using korva::testing::Quote;
using korva::testing::ReadFile;
using korva::testing::WriteFile;
using Reply = korva::testing::HttpReply;

// A key and a self-signed certificate for `name`, valid from `from_days` to
// `to_days` around now, written as PEM; the key encrypted when `password` is
// given.
void MakeCertificate(const std::string& name, const std::string& cert_path, const std::string& key_path,
                     long from_days = -1, long to_days = 30, const std::string& password = "") {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::hash<std::string>{}(name) & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(x), from_days * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), to_days * 86400);
    X509_set_pubkey(x, key);
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(x, subject);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    const std::string san = "DNS:" + name;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
    FILE* c = std::fopen(cert_path.c_str(), "wb");
    ASSERT_NE(c, nullptr);
    PEM_write_X509(c, x);
    std::fclose(c);
    FILE* k = std::fopen(key_path.c_str(), "wb");
    ASSERT_NE(k, nullptr);
    if (password.empty()) {
        PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
        PEM_write_PrivateKey(k, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, const_cast<char*>(password.c_str()));
    }
    std::fclose(k);
    X509_free(x);
    EVP_PKEY_free(key);
}

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        temp_.MakeDirs("Plugins");
        temp_.MakeDirs("Logs");
        temp_.MakeDirs("certs");
        temp_.CopyBundled("Config/MimeTypes.ini");
        const std::string plugins = KORVA_TEST_PLUGINS;
        plugins_ = "[Plugins]\r\nEnabled=body\r\nbody=" + plugins + "/korvad_test_body.so\r\n"
                   "[HandlerMap]\r\nEnabled=vars\r\nvars=body\r\n";
        WriteFile(root_ + "/A/index.html", "site a\n");
        WriteFile(root_ + "/A/x.vars", "");
        WriteFile(root_ + "/B/index.html", "site b\n");
    }

    std::string Cert(const std::string& file) { return root_ + "/certs/" + file; }

    // A certificate section of [SSL]; empty values are left out.
    void AddCertificate(const std::string& section, const std::string& file, const std::string& ca,
                        const std::string& key, const std::string& password = "") {
        certificates_ += (certificates_.empty() ? "" : ",") + section;
        sections_ += "[" + section + "]\r\n";
        if (!file.empty()) sections_ += "File=" + file + "\r\n";
        if (!ca.empty()) sections_ += "CA=" + ca + "\r\n";
        if (!key.empty()) sections_ += "KeyFile=" + key + "\r\n";
        sections_ += "KeyPassword=" + password + "\r\n";
    }

    void AddSite(const std::string& file, const std::string& authority, int port, const std::string& doc_root,
                 const std::string& section) {
        std::string ini = korva::testing::SiteIni({.authority = authority,
                                                   .port = port,
                                                   .doc_root = root_ + "/" + doc_root,
                                                   .default_pages = "index.html",
                                                   .run_level = "exec"});
        if (!section.empty()) ini += "use_ssl=1\r\nssl_section=" + section + "\r\n";
        WriteFile(root_ + "/Hosts/" + file + ".ini", ini);
    }

    void Start() {
        WriteFile(root_ + "/Config/Korva.ini", "[Settings]\r\nMaxConn=100\r\n" + plugins_ + "[SSL]\r\nEnabled=" +
                                                   certificates_ + "\r\n" + sections_);
        if (korvad_.Start(root_)) korvad_.WaitListening(port_);
    }

    // curl to https://NAME:PORT/PATH with NAME resolved to loopback.
    Reply Https(const std::string& name, const std::string& path, const std::string& options, int port = 0) {
        port = port ? port : port_;
        const std::string where = name + ":" + std::to_string(port);
        return korva::testing::Fetch("https://" + where + path,
                                     "--resolve " + Quote(where + ":127.0.0.1") + " " + options);
    }

    std::string ErrorLog() { return ReadFile(root_ + "/Logs/error.log"); }

    korva::testing::TempRoot temp_{"korvad-tls"};
    const std::string root_ = temp_.dir();
    const int port_ = korva::testing::FreePort();
    korva::testing::KorvadProcess korvad_;
    std::string plugins_, certificates_, sections_;
};

TEST_F(TlsTest, ServesTls12And13OnlyAndTellsModules) {
    MakeCertificate("a.test", Cert("a.crt"), Cert("a.key"));
    AddCertificate("Site A", Cert("a.crt"), Cert("a.crt"), Cert("a.key"));
    AddSite("a", "*", port_, "A", "Site A");
    Start();
    const std::string trust = "--cacert " + Quote(Cert("a.crt"));
    for (const std::string version : {"1.2", "1.3"}) {
        SCOPED_TRACE(version);
        Reply page = Https("a.test", "/", trust + " --tlsv" + version + " --tls-max " + version);
        EXPECT_EQ(page.status, 200) << page.curl_message;
        EXPECT_EQ(page.body, "site a\n");
        Reply vars = Https("a.test", "/x.vars", trust + " --tlsv" + version + " --tls-max " + version);
        EXPECT_NE(vars.body.find("HTTPS=on\n"), std::string::npos) << vars.body;
        EXPECT_NE(vars.body.find("SSL_PROTOCOL=TLSv" + version + "\n"), std::string::npos) << vars.body;
        EXPECT_NE(vars.body.find("SSL_CIPHER="), std::string::npos);
        EXPECT_EQ(vars.body.find("SSL_CIPHER=\n"), std::string::npos) << "a cipher is named";
    }
    // Older protocols and plain HTTP get no page.
    EXPECT_EQ(Https("a.test", "/", trust + " --tlsv1 --tls-max 1.1").status, 0);
    EXPECT_EQ(korva::testing::Fetch(korva::testing::LocalUrl(port_, "/")).status, 0);
    // Sessions resume without a full handshake (tickets).
    const std::string session = root_ + "/session.pem";
    const std::string connect = "-connect 127.0.0.1:" + std::to_string(port_) + " -servername a.test";
    const std::string s_client = "sleep 0.3 | openssl s_client " + connect + " -sess_%s " + Quote(session) + " 2>&1";
    char command[1024];
    std::snprintf(command, sizeof command, s_client.c_str(), "out");
    ASSERT_EQ(std::system(command), 0);
    std::snprintf(command, sizeof command, s_client.c_str(), "in");
    FILE* p = popen(command, "r");
    std::string out;
    char chunk[512];
    while (p && std::fgets(chunk, sizeof chunk, p)) out += chunk;
    if (p) pclose(p);
    EXPECT_NE(out.find("Reused, TLSv1.3"), std::string::npos) << out;
}

TEST_F(TlsTest, SniPicksEachSitesCertificateAndAWrongHostIsMisdirected) {
    MakeCertificate("a.test", Cert("a.crt"), Cert("a.key"));
    MakeCertificate("b.test", Cert("b.crt"), Cert("b.key"), -1, 30, "b secret");
    AddCertificate("A", Cert("a.crt"), Cert("a.crt"), Cert("a.key"));
    AddCertificate("B", Cert("b.crt"), Cert("b.crt"), Cert("b.key"), "b secret");
    AddSite("a", "a.test", port_, "A", "A");
    AddSite("b", "b.test", port_, "B", "B");
    Start();
    Reply a = Https("a.test", "/", "--cacert " + Quote(Cert("a.crt")));
    EXPECT_EQ(a.status, 200) << a.curl_message;
    EXPECT_EQ(a.body, "site a\n");
    Reply b = Https("b.test", "/", "--cacert " + Quote(Cert("b.crt")));
    EXPECT_EQ(b.status, 200) << b.curl_message;
    EXPECT_EQ(b.body, "site b\n");
    // Each name gets its own certificate: trusting only the other fails.
    EXPECT_EQ(Https("b.test", "/", "--cacert " + Quote(Cert("a.crt"))).status, 0);
    // A request for b on a connection made for a is refused, not served.
    Reply crossed = Https("a.test", "/", "--cacert " + Quote(Cert("a.crt")) + " -H 'Host: b.test'");
    EXPECT_EQ(crossed.status, 421);
}

TEST_F(TlsTest, EachBrokenCertificateIsNamedAndOnlyItsSiteIsLeftOut) {
    MakeCertificate("good.test", Cert("good.crt"), Cert("good.key"));
    MakeCertificate("old.test", Cert("old.crt"), Cert("old.key"), -30, -1);
    MakeCertificate("other.test", Cert("other.crt"), Cert("other.key"));
    MakeCertificate("locked.test", Cert("locked.crt"), Cert("locked.key"), -1, 30, "right");
    WriteFile(Cert("junk.crt"), "not a certificate\n");
    AddCertificate("Good", Cert("good.crt"), Cert("good.crt"), Cert("good.key"));
    struct Case {
        const char* site;
        const char* section;  // what the site names
        std::string file;     // what the error line must name
        const char* says;
    };
    std::vector<Case> cases = {
        {"nosection", "Nowhere", "", "no such certificate"},
        {"incomplete", "NoKey", "", "no KeyFile"},
        {"unreadable", "Missing", Cert("absent.crt"), "cannot read it"},
        {"junk", "Junk", Cert("junk.crt"), "holds no certificate"},
        {"expired", "Old", Cert("old.crt"), "expired"},
        {"mismatch", "Mismatch", Cert("other.key"), "does not belong"},
        {"password", "Locked", Cert("locked.key"), "KeyPassword"},
    };
    AddCertificate("NoKey", Cert("good.crt"), Cert("good.crt"), "");
    AddCertificate("Missing", Cert("absent.crt"), Cert("good.crt"), Cert("good.key"));
    AddCertificate("Junk", Cert("junk.crt"), Cert("good.crt"), Cert("good.key"));
    AddCertificate("Old", Cert("old.crt"), Cert("old.crt"), Cert("old.key"));
    AddCertificate("Mismatch", Cert("good.crt"), Cert("good.crt"), Cert("other.key"));
    AddCertificate("Locked", Cert("locked.crt"), Cert("locked.crt"), Cert("locked.key"), "wrong");
    std::vector<int> ports;
    for (const Case& c : cases) {
        ports.push_back(korva::testing::FreePort());
        AddSite(c.site, "*", ports.back(), "B", c.section);
    }
    // A port whose sites mix TLS and plain HTTP serves neither.
    const int mixed = korva::testing::FreePort();
    AddSite("mixed-tls", "tls.test", mixed, "A", "Good");
    AddSite("mixed-plain", "plain.test", mixed, "B", "");
    AddSite("good", "*", port_, "A", "Good");
    Start();

    EXPECT_EQ(Https("good.test", "/", "--cacert " + Quote(Cert("good.crt"))).status, 200) << ErrorLog();
    const std::string log = ErrorLog();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.site);
        std::size_t at = log.find(std::string("Hosts/") + c.site + ".ini: certificate \"" + c.section + "\"");
        ASSERT_NE(at, std::string::npos) << log;
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(line.find(c.says), std::string::npos) << line;
        EXPECT_NE(line.find(c.file), std::string::npos) << line;
        EXPECT_NE(line.find("the site is not served"), std::string::npos) << line;
        EXPECT_FALSE(korva::testing::Listening(ports[i])) << "nothing to serve there";
    }
    EXPECT_NE(log.find("mix TLS and plain HTTP"), std::string::npos) << log;
    EXPECT_FALSE(korva::testing::Listening(mixed));
}

}  // namespace

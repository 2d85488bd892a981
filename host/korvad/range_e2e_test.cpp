// Byte ranges of static files end to end: korvad and nginx serve the same
// files and each request of a table goes to both. Status, Content-Range,
// Content-Length and the bytes must agree (a multipart answer part by part:
// the boundaries differ), except in the rows where korvad answers otherwise
// on purpose, which say what it sends instead. Over HTTP/2 (korvad only) the
// same table must give what korvad gives over HTTP/1.1.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/testing/korvad_harness.h"
#include "host/testing/test_certificate.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korva::testing::Quote;
using korva::testing::WriteFile;
using Reply = korva::testing::HttpReply;

constexpr uint64_t kHugeSize = 6000000000;  // past 4 GB, sparse
constexpr uint64_t kMarkAt = 5000000000;     // where its only written bytes are
const std::string kMark = "far beyond 4 GB!";
// The files' modification time, as Last-Modified and If-Range write it.
constexpr time_t kModified = 1577836800;
const std::string kModifiedText = "Wed, 01 Jan 2020 00:00:00 GMT";

struct Part {
    std::string type, range, data;
    bool operator==(const Part&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Part& p) {
    return out << "{" << p.type << "; " << p.range << "; " << p.data.size() << " bytes}";
}

// A multipart/byteranges body's parts; none when the answer is not one or
// does not parse.
std::vector<Part> PartsOf(const Reply& reply) {
    std::vector<Part> parts;
    auto type = reply.headers.find("content-type");
    if (type == reply.headers.end() || type->second.rfind("multipart/byteranges", 0) != 0) return parts;
    const std::size_t at = type->second.find("boundary=");
    if (at == std::string::npos) return parts;
    const std::string delimiter = "\r\n--" + type->second.substr(at + 9);
    const std::string& body = reply.body;
    std::size_t pos = body.find(delimiter);
    while (pos != std::string::npos) {
        pos += delimiter.size();
        if (body.compare(pos, 4, "--\r\n") == 0) break;  // the closing delimiter
        const std::size_t fields_end = body.find("\r\n\r\n", pos);
        const std::size_t next = body.find(delimiter, pos);
        if (fields_end == std::string::npos || next == std::string::npos || fields_end > next) {
            parts.push_back({"unreadable part", "", ""});
            break;
        }
        Part part;
        const std::string fields = body.substr(pos, fields_end + 2 - pos);
        for (std::size_t line = fields.find("\r\n") + 2; line < fields.size();) {
            const std::size_t end = fields.find("\r\n", line);
            const std::string field = fields.substr(line, end - line);
            if (field.rfind("Content-Type: ", 0) == 0) part.type = field.substr(14);
            if (field.rfind("Content-Range: ", 0) == 0) part.range = field.substr(15);
            line = end + 2;
        }
        part.data = body.substr(fields_end + 4, next - fields_end - 4);
        parts.push_back(std::move(part));
        pos = next;
    }
    return parts;
}

std::string Header(const Reply& reply, const std::string& name) {
    auto it = reply.headers.find(name);
    return it == reply.headers.end() ? "" : it->second;
}

// A range of a file, for the rows where korvad differs from nginx.
struct Cut {
    uint64_t first, last;
};

struct Row {
    const char* what;
    std::string path;
    std::string options;  // curl's
    // Where korvad answers otherwise on purpose: its status (0: as nginx)
    // and the ranges it sends (none: the whole file).
    int status = 0;
    std::vector<Cut> cuts = {};
};

std::string RangeOption(const std::string& ranges) { return "-H " + Quote("Range: " + ranges); }

// The table. Files: small.txt (2000 bytes, answered from memory), big.mp4
// (300000 bytes, read as it is sent), huge.bin (6 GB, sparse), style.css with
// style.css.gz beside it, empty.txt; all last modified at kModified.
std::vector<Row> Table() {
    const std::string gzip = "-H " + Quote("Accept-Encoding: gzip");
    std::string seventeen;
    for (int i = 0; i < 17; ++i)
        seventeen += (i ? "," : "") + std::to_string(i * 1000) + "-" + std::to_string(i * 1000 + 9);
    std::string fifty_whole;
    for (int i = 0; i < 50; ++i) fifty_whole += i ? ",0-" : "0-";
    return {
        {"whole, then kept in memory", "/small.txt", ""},
        {"single", "/small.txt", RangeOption("bytes=0-10")},
        {"single, over several writes", "/big.mp4", RangeOption("bytes=1000-70000")},
        {"open", "/big.mp4", RangeOption("bytes=250000-")},
        {"suffix", "/big.mp4", RangeOption("bytes=-500")},
        {"suffix longer than the file", "/small.txt", RangeOption("bytes=-5000")},
        {"end past the file", "/big.mp4", RangeOption("bytes=299000-999999")},
        {"blanks", "/small.txt", RangeOption("bytes= 5 - 9 , 20-29")},
        {"multiple", "/big.mp4", RangeOption("bytes=0-9,200000-265535,299990-")},
        {"multiple, from memory, in the order asked", "/small.txt", RangeOption("bytes=1500-1599,0-9")},
        {"multiple with one outside", "/small.txt", RangeOption("bytes=5000-6000,10-19,30-39")},
        {"unsatisfiable", "/big.mp4", RangeOption("bytes=300000-")},
        {"unsatisfiable suffix", "/small.txt", RangeOption("bytes=-0")},
        {"unsatisfiable set", "/small.txt", RangeOption("bytes=2000-2100,3000-")},
        {"If-Range matches", "/big.mp4",
         RangeOption("bytes=100-199") + " -H " + Quote("If-Range: " + kModifiedText)},
        {"If-Range is another date", "/big.mp4",
         RangeOption("bytes=100-199") + " -H " + Quote("If-Range: Wed, 01 Jan 2020 00:00:01 GMT")},
        {"If-Range is an entity tag", "/small.txt", RangeOption("bytes=100-199") + " -H 'If-Range: \"0-0\"'"},
        {"HEAD", "/big.mp4", "--head " + RangeOption("bytes=100-199")},
        {"HEAD, multiple", "/small.txt", "--head " + RangeOption("bytes=0-1,5-6")},
        {"not modified wins", "/big.mp4",
         RangeOption("bytes=0-9") + " -H " + Quote("If-Modified-Since: " + kModifiedText)},
        {"modified since", "/big.mp4",
         RangeOption("bytes=0-9") + " -H " + Quote("If-Modified-Since: Tue, 31 Dec 2019 23:59:59 GMT")},
        {"another unit", "/small.txt", RangeOption("items=0-9")},
        {"client takes gzip", "/small.txt", RangeOption("bytes=0-99") + " " + gzip},
        {"precompressed file goes whole", "/style.css", RangeOption("bytes=0-9") + " " + gzip},
        {"precompressed file's original", "/style.css", RangeOption("bytes=0-9")},
        {"empty file", "/empty.txt", RangeOption("bytes=0-")},
        {"empty file, past its end", "/empty.txt", RangeOption("bytes=5-")},
        {"past 4 GB", "/huge.bin", RangeOption("bytes=4999999998-5000000020")},
        {"past 4 GB, suffix", "/huge.bin", RangeOption("bytes=-16")},
        {"past 4 GB, open", "/huge.bin", RangeOption("bytes=5999999990-")},
        {"past 4 GB, multiple", "/huge.bin", RangeOption("bytes=0-3,4999999990-5000000005")},
        {"past 4 GB, unsatisfiable", "/huge.bin", RangeOption("bytes=6000000000-")},
        // nginx answers 416 to a range set that does not parse; korvad
        // ignores the field, as RFC 9110 allows (and Apache does).
        {"not a range set", "/small.txt", RangeOption("bytes=abc"), 200},
        {"a range that ends before it starts", "/small.txt", RangeOption("bytes=5-3,0-1"), 200},
        // nginx refuses empty list elements, which HTTP lists may hold.
        {"an empty element", "/small.txt", RangeOption("bytes=5-9,,"), 206, {{5, 9}}},
        // nginx sends overlapping ranges as asked, while they add up to no more
        // than the file; korvad merges overlapping and adjacent ones.
        {"overlapping", "/big.mp4", RangeOption("bytes=0-99,50-149"), 206, {{0, 149}}},
        {"adjacent, out of order", "/small.txt", RangeOption("bytes=100-199,0-99,500-509"), 206,
         {{0, 199}, {500, 509}}},
        {"the whole file fifty times", "/big.mp4", RangeOption("bytes=" + fifty_whole), 206, {{0, 299999}}},
        // nginx sends any number of parts; korvad sends the whole file for more than 16.
        {"seventeen parts", "/big.mp4", RangeOption("bytes=" + seventeen), 200},
    };
}

class RangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> byte(0, 255), letter('a', 'z');
        for (int i = 0; i < 2000; ++i) small_ += static_cast<char>(i % 77 == 76 ? '\n' : letter(random));
        for (int i = 0; i < 300000; ++i) big_ += static_cast<char>(byte(random));
        WriteFile(web_ + "/small.txt", small_);
        WriteFile(web_ + "/big.mp4", big_);
        WriteFile(web_ + "/empty.txt", "");
        std::string css;
        for (int i = 0; i < 200; ++i) css += ".c" + std::to_string(i) + " { color: red }\n";
        WriteFile(web_ + "/style.css", css);
        WriteFile(web_ + "/style.css.gz", "not really gzip, but stored as the .gz file: " + std::string(100, 'z'));
        // As `truncate -s`: a hole but for a few bytes past 4 GB.
        const std::string huge = web_ + "/huge.bin";
        const int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const bool made = ftruncate(fd, static_cast<off_t>(kHugeSize)) == 0 &&
                          pwrite(fd, kMark.data(), kMark.size(), static_cast<off_t>(kMarkAt)) ==
                              static_cast<ssize_t>(kMark.size());
        close(fd);
        ASSERT_TRUE(made) << "no sparse file of 6 GB under " << web_;
        for (const auto& entry : fs::directory_iterator(web_)) {
            const timespec times[2] = {{kModified, 0}, {kModified, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, entry.path().c_str(), times, 0), 0);
        }
    }

    void TearDown() override {
        if (nginx_ > 0) {
            kill(nginx_, SIGTERM);
            waitpid(nginx_, nullptr, 0);
        }
    }

    // korvad on a plain port and (with `tls`) a TLS one, both serving web_.
    void StartKorvad(bool tls) {
        temp_.MakeDirs("Logs");
        temp_.MakeDirs("Plugins");
        temp_.CopyBundled("Config/MimeTypes.ini");
        std::string config = "[Settings]\r\nMaxConn=100\r\n";
        WriteFile(root_ + "/Hosts/plain.ini", korva::testing::SiteIni({.port = port_,
                                                                       .doc_root = web_,
                                                                       .default_pages = "index.html",
                                                                       .run_level = "static"}));
        if (tls) {
            const std::string cert = temp_.Path("l.crt"), key = temp_.Path("l.key");
            ASSERT_TRUE(korva::testing::MakeCertificate("localhost", cert, key));
            config += "[SSL]\r\nEnabled=Local\r\n[Local]\r\nFile=" + cert + "\r\nCA=" + cert + "\r\nKeyFile=" + key +
                      "\r\nKeyPassword=\r\n";
            WriteFile(root_ + "/Hosts/tls.ini", korva::testing::SiteIni({.port = tls_port_,
                                                                         .doc_root = web_,
                                                                         .default_pages = "index.html",
                                                                         .run_level = "static"}) +
                                                    "use_ssl=1\r\nssl_section=Local\r\n");
        }
        WriteFile(root_ + "/Config/Korva.ini", config);
        ASSERT_TRUE(korvad_.Start(root_));
        ASSERT_TRUE(korvad_.WaitListening(port_));
        if (tls) {
            ASSERT_TRUE(korvad_.WaitListening(tls_port_));
        }
    }

    // nginx with its defaults for static files (gzip_static on), one process.
    void StartNginx() {
        const std::string ng = temp_.Path("nginx");
        fs::create_directories(ng + "/tmp");
        WriteFile(ng + "/nginx.conf",
                  std::string(getuid() == 0 ? "user root;\n" : "") + "master_process off;\ndaemon off;\npid " + ng +
                      "/nginx.pid;\nerror_log " + ng + "/error.log;\nevents { worker_connections 64; }\n"
                      "http {\n  include /etc/nginx/mime.types;\n  default_type application/octet-stream;\n"
                      "  access_log off;\n  gzip_static on;\n  client_body_temp_path " + ng + "/tmp/body;\n"
                      "  proxy_temp_path " + ng + "/tmp/proxy;\n  fastcgi_temp_path " + ng + "/tmp/fastcgi;\n"
                      "  uwsgi_temp_path " + ng + "/tmp/uwsgi;\n  scgi_temp_path " + ng + "/tmp/scgi;\n"
                      "  server {\n    listen 127.0.0.1:" + std::to_string(nginx_port_) + ";\n    root " + web_ +
                      ";\n  }\n}\n");
        nginx_ = fork();
        ASSERT_GE(nginx_, 0);
        if (nginx_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the test, however it ends
            const int log = open((ng + "/out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (log >= 0) {
                dup2(log, 1);
                dup2(log, 2);
            }
            execlp("nginx", "nginx", "-p", ng.c_str(), "-e", (ng + "/error.log").c_str(), "-c",
                   (ng + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            if (korva::testing::Listening(nginx_port_)) return;
            if (waitpid(nginx_, nullptr, WNOHANG) == nginx_) break;
            std::this_thread::sleep_for(20ms);
        }
        nginx_ = -1;
        FAIL() << "nginx did not start:\n" << korva::testing::ReadFile(ng + "/out.log")
               << korva::testing::ReadFile(ng + "/error.log");
    }

    Reply Plain(int port, const Row& row) {
        return korva::testing::Fetch(korva::testing::LocalUrl(port, row.path), row.options);
    }
    Reply Http2(const Row& row) {
        const std::string where = "localhost:" + std::to_string(tls_port_);
        return korva::testing::Fetch("https://" + where + row.path,
                                     "--http2 -k --resolve " + Quote(where + ":127.0.0.1") + " " + row.options);
    }

    // The file's bytes that a path names, and its type.
    std::string Content(const std::string& path) { return korva::testing::ReadFile(web_ + path); }
    static std::string TypeOf(const std::string& path) {
        return path.ends_with(".txt") ? "text/plain" : path.ends_with(".mp4") ? "video/mp4" : "?";
    }

    korva::testing::TempRoot temp_{"korvad-range"};
    const std::string root_ = temp_.dir();
    const std::string web_ = temp_.Path("www");
    const int port_ = korva::testing::FreePort();
    const int tls_port_ = korva::testing::FreePort();
    const int nginx_port_ = korva::testing::FreePort();
    korva::testing::KorvadProcess korvad_;
    pid_t nginx_ = -1;
    std::string small_, big_;
};

// The same answer in what counts: status, Content-Range, the body's length as
// declared and as sent, and the bytes (part by part for multipart bodies,
// whose boundaries differ). Error pages are each server's own; curl puts a
// HEAD answer's head where the body would go.
void ExpectSameAnswer(const Reply& ours, const Reply& peer, const std::string& where, bool head) {
    SCOPED_TRACE(where + "\nkorvad:\n" + ours.head + "peer:\n" + peer.head);
    EXPECT_EQ(ours.status, peer.status);
    EXPECT_EQ(Header(ours, "content-range"), Header(peer, "content-range"));
    EXPECT_EQ(Header(ours, "content-encoding"), Header(peer, "content-encoding"));
    const auto multipart = [](const Reply& r) {
        return Header(r, "content-type").rfind("multipart/byteranges; boundary=", 0) == 0;
    };
    EXPECT_EQ(multipart(ours), multipart(peer));
    if (multipart(ours)) {
        EXPECT_EQ(head ? std::vector<Part>{} : PartsOf(ours), head ? std::vector<Part>{} : PartsOf(peer));
    } else if (ours.status < 400) {
        EXPECT_EQ(Header(ours, "content-length"), Header(peer, "content-length"));
        EXPECT_TRUE(head || ours.body == peer.body) << ours.body.size() << " bytes against " << peer.body.size();
    }
    if (ours.status == 200) {
        EXPECT_EQ(Header(ours, "accept-ranges"), Header(peer, "accept-ranges"));
    }
}

TEST_F(RangeTest, AnswersAsNginxDoes) {
    StartKorvad(false);
    StartNginx();
    for (const Row& row : Table()) {
        const std::string where = std::string(row.what) + ": " + row.path + " " + row.options;
        SCOPED_TRACE(where);
        const Reply ours = Plain(port_, row);
        EXPECT_EQ(ours.curl_exit, 0) << ours.curl_message;
        // Every body is as long as its head says.
        const bool head = row.options.starts_with("--head");
        if (ours.status != 304 && !head) {
            EXPECT_EQ(Header(ours, "content-length"), std::to_string(ours.body.size()));
        }
        if (row.status == 0) {
            ExpectSameAnswer(ours, Plain(nginx_port_, row), where, head);
            continue;
        }
        // Where korvad differs on purpose: what it sends, from the file itself.
        EXPECT_EQ(ours.status, row.status) << ours.head;
        const std::string file = Content(row.path);
        if (row.cuts.empty()) {
            EXPECT_TRUE(ours.body == file);
            EXPECT_EQ(Header(ours, "content-range"), "");
        } else if (row.cuts.size() == 1) {
            const Cut& c = row.cuts[0];
            EXPECT_EQ(Header(ours, "content-range"), "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) +
                                                         "/" + std::to_string(file.size()));
            EXPECT_TRUE(ours.body == file.substr(c.first, c.last - c.first + 1));
        } else {
            std::vector<Part> expected;
            for (const Cut& c : row.cuts)
                expected.push_back({TypeOf(row.path),
                                    "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" +
                                        std::to_string(file.size()),
                                    file.substr(c.first, c.last - c.first + 1)});
            EXPECT_EQ(PartsOf(ours), expected);
        }
    }

    // The 6 GB file's bytes where they were written, and the hole around them.
    const Reply mark = Plain(port_, {"", "/huge.bin", RangeOption("bytes=4999999998-5000000020")});
    EXPECT_EQ(mark.body, std::string(2, '\0') + kMark + std::string(5, '\0'));

    // A multipart answer read from disk keeps its connection: the next
    // request's answer starts right after the declared length.
    const std::string two = korva::testing::Raw(
        port_,
        "GET /big.mp4 HTTP/1.1\r\nHost: a\r\nRange: bytes=0-9,100000-199999,299999-\r\n\r\n"
        "GET /small.txt HTTP/1.1\r\nHost: a\r\nRange: bytes=-3\r\nConnection: close\r\n\r\n");
    const std::size_t head_end = two.find("\r\n\r\n");
    const std::size_t length_at = two.find("Content-Length: ");
    ASSERT_NE(head_end, std::string::npos);
    ASSERT_LT(length_at, head_end);
    const std::size_t length = std::strtoull(two.c_str() + length_at + 16, nullptr, 10);
    EXPECT_EQ(two.compare(0, 13, "HTTP/1.1 206 "), 0);
    const std::string second = two.substr(std::min(two.size(), head_end + 4 + length));
    EXPECT_EQ(second.compare(0, 13, "HTTP/1.1 206 "), 0) << second.substr(0, 200);
    EXPECT_EQ(second.substr(second.size() - 3), small_.substr(small_.size() - 3));
}

TEST_F(RangeTest, Http2AnswersAsHttp1) {
    StartKorvad(true);
    for (const Row& row : Table()) {
        const std::string where = std::string(row.what) + ": " + row.path + " " + row.options;
        const Reply over2 = Http2(row);
        EXPECT_EQ(over2.head.rfind("HTTP/2 ", 0), 0u) << where << "\n" << over2.head << over2.curl_message;
        EXPECT_EQ(over2.curl_exit, 0) << where << "\n" << over2.curl_message;
        ExpectSameAnswer(over2, Plain(port_, row), where, row.options.starts_with("--head"));
    }
}

}  // namespace

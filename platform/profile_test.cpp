/*
 * Tests the profile functions against files in a fresh mkdtemp directory, covering reading rules
 * (case-insensitive names, trimming, quotes, first match wins), defaults and buffer capacity,
 * GetInt parsing, WriteString edits checked byte for byte, refusal of text that would change the
 * file's structure, errno on failed writes, preserved mode and symbolic links, concurrent writers,
 * and malformed or oversized files. Put writes the fixture file in binary mode and Content reads
 * it back the same way, so CR, LF and NUL bytes are compared exactly. Entries lists the directory
 * so that a temporary file left behind by a write is noticed.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
namespace profile = korva::platform::profile;

namespace {

class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
        char tmpl[] = "/tmp/korva-profile-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = (dir_ / "test.ini").string();
    }
    void TearDown() override {
        // One test makes the directory read-only; owner rights are restored first so that
        // remove_all can delete its contents.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }
    void Put(const std::string& content) { std::ofstream(file_, std::ios::binary) << content; }
    std::string Content() const {
        std::ifstream in(file_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> Entries() const {
        std::vector<std::string> out;
        // After a successful write the directory should hold test.ini alone.
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
        return out;
    }

    fs::path dir_;
    std::string file_;
};

TEST_F(ProfileTest, ReadsWithTheWindowsRules) {
    // Expected values in the table below follow from this text: names and values are trimmed, one
    // pair of matching quotes is removed, the value splits at the first '=', and lines before the
    // first header belong to no section.
    Put("; leading comment\r\n"
        "orphan=before any section\r\n"
        "[Settings]\r\n"
        "  MaxConn  =  300  \r\n"
        "Quoted=\"  spaced  \"\r\n"
        "Single='x'\r\n"
        "Lone=\"\r\n"
        "Mixed=\"a'\r\n"
        "Empty=\r\n"
        "Eq=a=b\r\n"
        ";Commented=1\r\n"
        "NoEquals\r\n"
        "Dup=first\r\n"
        "Dup=second\r\n"
        "=nameless\r\n"
        "[ Spaced Section ]\n"          // LF only
        "k=lf\n"
        "[settings]\r\n"                // a later section of the same name is never read
        "Late=1\r\n"
        "[Tail]\r\n"
        "last=no line end");
    struct Case {
        const char* section;
        const char* key;
        const char* want;
    } cases[] = {
        {"Settings", "MaxConn", "300"},
        {"SETTINGS", "maxconn", "300"},
        {"  Settings\t", " MaxConn ", "300"},
        {"Settings", "Quoted", "  spaced  "},
        {"Settings", "Single", "x"},
        {"Settings", "Lone", "\""},
        {"Settings", "Mixed", "\"a'"},
        {"Settings", "Empty", ""},
        {"Settings", "Eq", "a=b"},
        {"Settings", ";Commented", "def"},
        {"Settings", "Commented", "def"},
        {"Settings", "NoEquals", "def"},
        {"Settings", "Dup", "first"},
        {"Settings", "", "nameless"},
        {"Settings", "Late", "def"},
        {"Spaced Section", "k", "lf"},
        {"Tail", "last", "no line end"},
        {"", "orphan", "def"},
        {"Missing", "MaxConn", "def"},
    };
    // Every lookup uses "def" as its default, so "def" in the table means the key was not found.
    for (const Case& c : cases) {
        EXPECT_EQ(profile::GetString(file_, c.section, c.key, "def"), c.want)
            << "[" << c.section << "] " << c.key;
    }
    // Only the first [Settings] is listed; comments and lines without '=' are left out, but
    // duplicates and the empty name are kept.
    EXPECT_EQ(profile::KeyNames(file_, "settings"),
              (std::vector<std::string>{"MaxConn", "Quoted", "Single", "Lone", "Mixed", "Empty",
                                        "Eq", "Dup", "Dup", ""}));
    // Every header appears in file order, the later duplicate included, each name trimmed.
    EXPECT_EQ(profile::SectionNames(file_),
              (std::vector<std::string>{"Settings", "Spaced Section", "settings", "Tail"}));
    auto section = profile::Section(file_, "Tail");
    ASSERT_EQ(section.size(), 1u);
    EXPECT_EQ(section[0], (std::pair<std::string, std::string>{"last", "no line end"}));
}

TEST_F(ProfileTest, DefaultsAndBufferLimits) {
    EXPECT_EQ(profile::GetString(file_, "s", "k", "missing file"), "missing file");
    // A directory counts as no file, so the default comes back.
    EXPECT_EQ(profile::GetString(dir_.string(), "s", "k", "a directory"), "a directory");
    // Trailing spaces of the default are dropped.
    EXPECT_EQ(profile::GetString(file_, "s", "k", "one two  "), "one two");
    EXPECT_TRUE(profile::KeyNames(file_, "s").empty());
    EXPECT_TRUE(profile::SectionNames(file_).empty());

    Put("[s]\r\nk=value\r\n");
    // A capacity of 4 keeps 3 bytes, as a 4-byte C buffer would hold with its terminator;
    // capacities of 1 and 0 both give an empty string.
    EXPECT_EQ(profile::GetString(file_, "s", "k", "", 4), "val");
    EXPECT_EQ(profile::GetString(file_, "s", "k", "", 1), "");
    EXPECT_EQ(profile::GetString(file_, "s", "k", "", 0), "");
    // The default is cut the same way: capacity 5 gives "defa".
    EXPECT_EQ(profile::GetString(file_, "s", "other", "default", 5), "defa");
}

TEST_F(ProfileTest, GetIntTakesTheLeadingNumber) {
    struct Case {
        const char* value;
        int want;
    } cases[] = {
        {"42", 42},         {"-1", -1},           {"+7", 7},           {"42A9", 42},
        {"B42", 0},         {"abc", 0},           {"\"12\"", 12},      {"  9  ", 9},
        {"0x10", 0},        {"", 77},             {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
    };
    for (const Case& c : cases) {
        Put(std::string("[s]\r\nk=") + c.value + "\r\n");
        EXPECT_EQ(profile::GetInt(file_, "s", "k", 77), c.want) << '"' << c.value << '"';
    }
    EXPECT_EQ(profile::GetInt(file_, "s", "missing", 77), 77);
}

TEST_F(ProfileTest, WritesKeepEveryOtherLine) {
    using namespace std::string_literals;
    const std::optional<std::string> none;
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        const char* section;
        const char* key;
        const char* value;
        std::optional<std::string> after;   // none: still no file
    } cases[] = {
        {"new file", none, "App", "key", "v", "[App]\r\nkey=v\r\n"},
        {"empty value", none, "App", "key", "", "[App]\r\nkey=\r\n"},
        {"value kept as typed", none, "App", "key", "  x  ", "[App]\r\nkey=  x  \r\n"},
        {"replace in place, original case and odd lines kept",
         "; c\n[app]\ngarbage line\n  KEY = old ; x\nz=1\n", "APP", "key", "new",
         "; c\n[app]\ngarbage line\nKEY=new\r\nz=1\n"},
        {"new key after the last non-blank line",
         "[A]\r\nx=1\r\n; note\r\n\r\n\r\n[B]\r\ny=2\r\n", "a", "n", "v",
         "[A]\r\nx=1\r\n; note\r\nn=v\r\n\r\n\r\n[B]\r\ny=2\r\n"},
        {"new key in a section that is the last line", "[A]", "A", "k", "v", "[A]\r\nk=v\r\n"},
        {"new section at the end, missing line end added", "[A]\nx=1", "B", "k", "v",
         "[A]\nx=1\r\n[B]\r\nk=v\r\n"},
        {"names trimmed when written", "", " B ", " k ", "v", "[B]\r\nk=v\r\n"},
        {"only the first section of a name is edited", "[A]\r\n[a]\r\nk=1\r\n", "A", "k", "2",
         "[A]\r\nk=2\r\n[a]\r\nk=1\r\n"},
        {"delete every line of the key", "[A]\r\nk=1\r\nK=2\r\nj=3\r\n", "A", "k", nullptr,
         "[A]\r\nj=3\r\n"},
        {"delete a missing key leaves the file", "[A]\nj=3", "A", "k", nullptr, "[A]\nj=3"},
        {"delete from a missing file creates nothing", none, "A", "k", nullptr, none},
        {"delete a section from a missing file creates nothing", none, "A", nullptr, nullptr,
         none},
        {"delete every section of a name with its lines",
         "[A]\r\nk=1\r\n; about B\r\n[B]\r\nx=1\r\n[a]\r\nk=2\r\n", "A", nullptr, nullptr,
         "; about B\r\n[B]\r\nx=1\r\n"},
        {"delete the only section", "[A]\r\nk=1\r\n", "a", nullptr, nullptr, ""},
        {"NUL bytes and a BOM survive untouched", "\xEF\xBB\xBF[A]\r\nn\0l=1\r\n[B]\r\nk=1\r\n"s,
         "B", "k", "2", "\xEF\xBB\xBF[A]\r\nn\0l=1\r\n[B]\r\nk=2\r\n"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from its own file, or from none.
        fs::remove(file_);
        if (c.before) Put(*c.before);
        ASSERT_TRUE(profile::WriteString(file_, c.section, c.key, c.value));
        if (c.after) {
            EXPECT_EQ(Content(), *c.after);
        } else {
            EXPECT_FALSE(fs::exists(file_));
        }
        // A write that leaves its temporary file beside the target would raise this count.
        EXPECT_EQ(Entries().size(), c.after ? 1u : 0u) << "a temporary file was left behind";
    }
}

TEST_F(ProfileTest, RoundTripsWhatItWrites) {
    const char* values[] = {"plain", "", "a=b;c", "  padded  ", "中文值", "\"quoted\""};
    for (const char* v : values) {
        ASSERT_TRUE(profile::WriteString(file_, "S", "k", v));
        // GetString trims and unquotes on reading, so two values come back changed although the
        // file holds them as written.
        const std::string want = std::string(v) == "\"quoted\"" ? "quoted"
                                 : std::string(v) == "  padded  " ? "padded"
                                                                   : v;
        // The section and key are read in other cases than they were written.
        EXPECT_EQ(profile::GetString(file_, "s", "K", "def"), want) << v;
    }
}

TEST_F(ProfileTest, RefusesTextThatWouldChangeTheFileStructure) {
    Put("[A]\r\nk=1\r\n");
    struct Case {
        std::string section;
        const char* key;
        const char* value;
    } cases[] = {
        {"A", "k", "1\r\n[Evil]\r\nx=1"}, {"A", "k", "line\nbreak"}, {"A\r\n[B", "k", "v"},
        {"A", "a=b", "v"},                {"A", "[B]", "v"},         {"A", ";k", "v"},
        {std::string("A\0B", 3), "k", "v"},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_FALSE(profile::WriteString(file_, c.section, c.key, c.value)) << c.key;
        EXPECT_EQ(errno, EINVAL);
    }
    // Refused writes must leave the file untouched.
    EXPECT_EQ(Content(), "[A]\r\nk=1\r\n");
}

TEST_F(ProfileTest, FailedWritesLeaveTheFileAndReportErrno) {
    errno = 0;
    // The target's directory is missing, so the temporary file cannot be created and ENOENT is
    // reported.
    EXPECT_FALSE(profile::WriteString((dir_ / "no-such-dir" / "x.ini").string(), "A", "k", "v"));
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // The target is a directory, which is rejected with EISDIR before anything is read.
    EXPECT_FALSE(profile::WriteString(dir_.string(), "A", "k", "v"));
    EXPECT_EQ(errno, EISDIR);

    if (::geteuid() != 0) {  // root writes into read-only directories anyway
        Put("[A]\r\nk=1\r\n");
        // Without write permission on the directory, the temporary file cannot be created, so the
        // write fails with EACCES.
        fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(profile::WriteString(file_, "A", "k", "2"));
        EXPECT_EQ(errno, EACCES);
        fs::permissions(dir_, fs::perms::owner_all);
        EXPECT_EQ(Content(), "[A]\r\nk=1\r\n");
    }
}

TEST_F(ProfileTest, WritesKeepModeAndSymbolicLinks) {
    Put("[A]\r\nk=1\r\n");
    ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
    const std::string link = (dir_ / "link.ini").string();
    fs::create_symlink(file_, link);

    // Writing through the link must edit the file it points to while the link itself stays.
    ASSERT_TRUE(profile::WriteString(link, "A", "k", "2"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Content(), "[A]\r\nk=2\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // The replacement file must keep the original 0640 mode.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ProfileTest, ConcurrentWritersLoseNoUpdate) {
    // Eight threads write 25 keys each, 200 in all, spread over sections S0, S1 and S2.
    constexpr int kThreads = 8, kKeys = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kKeys; ++i) {
                const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
                // Half the writers spell the path differently.
                const std::string path = t % 2 ? file_ : (dir_ / "." / "test.ini").string();
                EXPECT_TRUE(profile::WriteString(path, "S" + std::to_string(t % 3), key.c_str(),
                                                 std::to_string(i).c_str()));
                (void)profile::GetString(file_, "S0", key, "");
            }
        });
    }
    for (auto& th : threads) th.join();
    const profile::Document doc = profile::Document::Load(file_);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kKeys; ++i) {
            const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
            // The default -1 tells a lost key apart from every written value, which run from 0 to
            // 24.
            EXPECT_EQ(doc.GetInt("S" + std::to_string(t % 3), key, -1), i) << key;
        }
    }
}

TEST_F(ProfileTest, HostileFilesDoNotBreakReads) {
    // A 4 MiB value placed before a second section.
    std::string huge = "[Big]\r\nk=" + std::string(4 << 20, 'x') + "\r\n[After]\r\nk=ok\r\n";
    Put(huge);
    EXPECT_EQ(profile::GetString(file_, "Big", "k", "").size(), std::size_t(4 << 20));
    // Capacity 10240 keeps 10239 bytes.
    EXPECT_EQ(profile::GetString(file_, "Big", "k", "", 10240).size(), 10239u);
    EXPECT_EQ(profile::GetString(file_, "After", "k", ""), "ok");
    ASSERT_TRUE(profile::WriteString(file_, "After", "k", "new"));
    EXPECT_EQ(profile::GetString(file_, "After", "k", ""), "new");
    // The file grows by exactly one byte, because "ok" became "new", so the huge line was kept
    // byte for byte.
    EXPECT_EQ(Content().size(), huge.size() + 1);

    // A byte order mark belongs to the first line, which then is no header.
    Put("\xEF\xBB\xBF[First]\r\nk=1\r\n[Second]\r\nk=2\r\n");
    EXPECT_EQ(profile::GetString(file_, "First", "k", "def"), "def");
    EXPECT_EQ(profile::GetString(file_, "Second", "k", "def"), "2");

    // Sixteen bytes: NULs count as blanks, so "[A]\0" trims to a header; the NUL inside the value
    // is kept, and the three trailing NULs form a blank line.
    Put(std::string("[A]\0\r\nk=v\0w\r\n\0\0\0", 16));
    EXPECT_EQ(profile::GetString(file_, "A", "k", "def"), std::string("v\0w", 3));

    Put("[A]\rk=old mac\r[B]\rk=2\r");  // CR alone ends no line
    // The whole text is a single line, read as one section header, so there is no section B.
    EXPECT_EQ(profile::GetString(file_, "B", "k", "def"), "def");

    // A FIFO is not a regular file, so the read gives the default instead of waiting for a writer.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.ini").c_str(), 0600), 0);  // must not block
    EXPECT_EQ(profile::GetString((dir_ / "fifo.ini").string(), "A", "k", "def"), "def");
}

}  // namespace

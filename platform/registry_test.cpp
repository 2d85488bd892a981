/*
 * Checks the profile-backed registry against real files. Each test gets a fresh temporary
 * directory whose Registry.ini it fills with raw text, then reads and writes through a Registry on
 * that path and inspects the bytes left behind. The cases cover typed decoding and malformed
 * values, case-blind key names, a missing file, round trips that must leave other sections and
 * comments intact, and how the default file is chosen.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
namespace reg = korva::platform::registry;

namespace {

const std::string kFull =
    reg::KeyPath(reg::kLocalMachine, "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full");

class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/korva-registry-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = (dir_ / "Registry.ini").string();
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Binary mode keeps the "\r\n" line ends exactly as written.
    void Put(const std::string& content) { std::ofstream(file_, std::ios::binary) << content; }
    std::string Content() const {
        std::stringstream ss;
        ss << std::ifstream(file_, std::ios::binary).rdbuf();
        return ss.str();
    }

    fs::path dir_;
    std::string file_;
};

TEST_F(RegistryTest, ReadsTypedValues) {
    // Besides the well-formed values, the last three lines hold dword texts that ParseHex refuses:
    // nine digits, a non-hex "g", and no digits at all.
    Put("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full]\r\n"
        "Install=dword:00000001\r\n"
        "Big=DWORD:FFFFFFFF\r\n"
        "InstallPath=sz:C:\\Windows\\Microsoft.NET\\Framework\\v4.0.30319\\\r\n"
        "Expand=expand_sz:%SystemRoot%\\x\r\n"
        "Plain=1\r\n"
        "TooLong=dword:123456789\r\n"
        "NotHex=dword:12g4\r\n"
        "Empty=dword:\r\n");
    reg::Registry r(file_);
    // Key names compare without case, as the registry's do.
    const std::string lower =
        "hkey_local_machine\\software\\microsoft\\net framework setup\\ndp\\v4\\full";
    EXPECT_TRUE(r.KeyExists(lower));
    EXPECT_EQ(r.GetDword(lower, "install"), 1u);
    EXPECT_EQ(r.GetDword(kFull, "Big"), 0xFFFFFFFFu);
    // The trailing backslash of the stored text survives the "sz:" prefix being stripped.
    EXPECT_EQ(r.GetText(kFull, "InstallPath"),
              "C:\\Windows\\Microsoft.NET\\Framework\\v4.0.30319\\");
    ASSERT_TRUE(r.Get(kFull, "Expand"));
    EXPECT_EQ(r.Get(kFull, "Expand")->type, reg::ValueType::kExpandString);
    EXPECT_EQ(r.GetText(kFull, "Expand"), "%SystemRoot%\\x");

    // A text is no number and a number no text.
    EXPECT_EQ(r.GetDword(kFull, "Plain"), std::nullopt);
    // With no type prefix, the whole text "1" reads as REG_SZ.
    EXPECT_EQ(r.GetText(kFull, "Plain"), "1");
    EXPECT_EQ(r.GetText(kFull, "Install"), std::nullopt);
    for (const char* bad : {"TooLong", "NotHex", "Empty", "Missing"}) {
        EXPECT_EQ(r.Get(kFull, bad), std::nullopt) << bad;
    }
    // Neither a subkey nor a parent of an existing section counts as a key; only exact section
    // names do.
    EXPECT_FALSE(r.KeyExists(kFull + "\\Sub"));
    EXPECT_FALSE(r.KeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\NET Framework Setup"));
}

TEST_F(RegistryTest, MissingFileReadsAsEmpty) {
    // The file is never created, and reads still answer nothing instead of failing.
    reg::Registry r((dir_ / "absent.ini").string());
    EXPECT_FALSE(r.KeyExists(kFull));
    EXPECT_EQ(r.GetDword(kFull, "Install"), std::nullopt);
}

TEST_F(RegistryTest, WritesRoundTripAndKeepOtherKeys) {
    // A comment line and an unrelated section that every write below must preserve.
    Put("; kept\r\n[Other]\r\nx=sz:y\r\n");
    reg::Registry r(file_);
    const std::string key = reg::KeyPath(reg::kLocalMachine, "\\Software\\Microsoft\\ASP.NET\\");
    EXPECT_EQ(key, "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\ASP.NET");

    ASSERT_TRUE(r.CreateKey(key));
    EXPECT_TRUE(r.KeyExists(key));
    EXPECT_TRUE(r.CreateKey(key));  // an existing key stays as it is
    ASSERT_TRUE(r.SetDword(key, "Count", 0xA));
    // The leading space comes back unchanged.
    ASSERT_TRUE(r.SetText(key, "RootVer", " 4.0.30319.0"));
    ASSERT_TRUE(r.SetText(key, "Q", "\"quoted\""));
    // The empty name is the key's default value, stored as "@".
    ASSERT_TRUE(r.SetText(key, "", "default"));
    EXPECT_EQ(r.GetDword(key, "Count"), 0xAu);
    EXPECT_EQ(r.GetText(key, "RootVer"), " 4.0.30319.0");
    EXPECT_EQ(r.GetText(key, "Q"), "\"quoted\"");
    EXPECT_EQ(r.GetText(key, ""), "default");

    ASSERT_TRUE(r.SetDword(key, "Count", 2));  // replaced, also the type
    ASSERT_TRUE(r.SetText(key, "Count", "two"));
    // Once overwritten by text, Count no longer reads as a number.
    EXPECT_EQ(r.GetDword(key, "Count"), std::nullopt);
    EXPECT_EQ(r.GetText(key, "Count"), "two");

    // Texts the file could not give back are refused and change nothing.
    const std::string before = Content();
    EXPECT_FALSE(r.SetText(key, "Bad", "line\r\nbreak"));
    EXPECT_FALSE(r.SetDword(key, "a=b", 1));
    EXPECT_EQ(Content(), before);

    EXPECT_TRUE(r.DeleteValue(key, "Q"));
    EXPECT_EQ(r.GetText(key, "Q"), std::nullopt);
    EXPECT_TRUE(r.KeyExists(key));
    EXPECT_TRUE(r.DeleteKey(key));
    EXPECT_FALSE(r.KeyExists(key));
    // The unrelated section and the leading comment outlive the key's deletion.
    EXPECT_EQ(r.GetText("Other", "x"), "y");
    EXPECT_NE(Content().find("; kept"), std::string::npos);
}

TEST_F(RegistryTest, DefaultFileFollowsTheEnvironment) {
    ::setenv("KORVA_REGISTRY", file_.c_str(), 1);
    EXPECT_EQ(reg::DefaultFile(), file_);
    // The default constructor argument calls DefaultFile, so the variable is read when the
    // Registry is made.
    EXPECT_EQ(reg::Registry().file(), file_);
    ::unsetenv("KORVA_REGISTRY");
    // Otherwise the server root is the directory of the running program.
    const std::string exe = fs::read_symlink("/proc/self/exe").parent_path().string();
    EXPECT_EQ(reg::DefaultFile(), exe + "/Config/Registry.ini");
}

}  // namespace

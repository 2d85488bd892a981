// A configuration write cut short by the death of the writing process: the
// file is always either the old one or the new one, whole.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "platform/profile.h"

namespace {

namespace fs = std::filesystem;
namespace profile = korva::platform::profile;

TEST(ConfigWriteKilled, PreviousFileStaysWhole) {
    char tmpl[] = "/tmp/korva-faults-ini-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const std::string file = (dir / "Korva.ini").string();
    // Large values, so that a write takes long enough to be caught in the middle.
    const std::string a(300000, 'a'), b(300000, 'b');
    {
        std::ofstream(file, std::ios::binary)
            << "[Settings]\r\nMaxConn=30000\r\nValue=" << a << "\r\n[Plugins]\r\nEnabled=x,y\r\n";
    }
    std::mt19937 rng(7);
    int kills = 0;
    for (int round = 0; round < 30; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (unsigned i = 0;; ++i) profile::WriteString(file, "Settings", "Value", (i % 2 ? a : b).c_str());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        kills += WIFSIGNALED(status);

        const profile::Document doc = profile::Document::Load(file);
        const std::string value = doc.GetString("Settings", "Value", "<missing>");
        EXPECT_TRUE(value == a || value == b) << "round " << round << ": value of " << value.size() << " bytes";
        EXPECT_EQ(doc.GetString("Settings", "MaxConn", ""), "30000");
        EXPECT_EQ(doc.GetString("Plugins", "Enabled", ""), "x,y");
    }
    EXPECT_EQ(kills, 30);
    fs::remove_all(dir);
}

}  // namespace

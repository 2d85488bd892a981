// The registry on its own: what it keeps of each extension it loads.
#include "plugins/isapi/registry.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace korva::isapi {
namespace {

TEST(IsapiRegistryTest, KeepsDescriptionAndVersionText) {
    // 0xFFFF0001 shows the high word is shifted as unsigned: 65535, not a negative number.
    EXPECT_EQ(VersionText(0x00060000), "6.0");
    EXPECT_EQ(VersionText(0xFFFF0001), "65535.1");

    const std::string cwd = std::filesystem::current_path().string();
    Config config;
    config.enabled = true;
    config.libraries = {{"p", std::string(ISAPI_TEST_EXTENSIONS) + "/isapi_probe.so"},
                        {"q", std::string(ISAPI_TEST_EXTENSIONS) + "/isapi_probe_noterm.so"}};
    // "missing" never loads, so Find("a") passes it and stops at "q", the next entry, although "p"
    // loaded first.
    config.handlers = {{"a", "missing"}, {"a", "q"}, {"a", "p"}, {"b", "p"}};
    std::vector<std::string> messages;
    Registry registry;
    registry.Load(config, cwd, [&](const std::string& m) { messages.push_back(m); });
    // Both probe builds export the required entry points, so nothing is reported.
    EXPECT_TRUE(messages.empty());
    ASSERT_EQ(registry.extensions().size(), 2u);
    const Extension& p = *registry.extensions()[0];
    EXPECT_EQ(p.name, "p");
    EXPECT_EQ(p.description, "Korva probe extension");
    EXPECT_EQ(p.version, "2.7");
    EXPECT_NE(p.terminate_extension, nullptr);
    // "q" is the build without TerminateExtension.
    EXPECT_EQ(registry.extensions()[1]->terminate_extension, nullptr);

    // The first handler entry whose extension loaded wins.
    EXPECT_EQ(registry.Find("a"), registry.extensions()[1].get());
    EXPECT_EQ(registry.Find("b"), &p);
    // Find compares exactly, so the uppercase form misses.
    EXPECT_EQ(registry.Find("B"), nullptr);
    EXPECT_EQ(registry.Find(""), nullptr);
    registry.Release();
    EXPECT_TRUE(registry.extensions().empty());
    // Release cleared the handler table as well as the extensions.
    EXPECT_EQ(registry.Find("b"), nullptr);
}

}  // namespace
}  // namespace korva::isapi

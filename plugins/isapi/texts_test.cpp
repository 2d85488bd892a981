// The GBK information texts decoded back to the UTF-8 they were made from.
#include "plugins/isapi/texts.h"

#include <gtest/gtest.h>

#include "platform/codepage.h"

namespace korva::isapi {
namespace {

TEST(IsapiTextsTest, InformationTextsDecodeToTheirChineseText) {
    EXPECT_EQ(platform::GbkToUtf8(texts::kPluginName), "ISAPI 扩展支持");
    EXPECT_EQ(platform::GbkToUtf8(texts::kPluginVersion), "1.6");
    EXPECT_EQ(platform::GbkToUtf8(texts::kPluginAuthor), "Oskel");
    EXPECT_EQ(platform::GbkToUtf8(texts::kPluginDescription), "提供ISAPI扩展的支持。");
    // And the other way round, so that no byte differs from the GBK encoder's.
    EXPECT_EQ(platform::Utf8ToGbk("ISAPI 扩展支持"), texts::kPluginName);
    EXPECT_EQ(platform::Utf8ToGbk("提供ISAPI扩展的支持。"), texts::kPluginDescription);
}

}  // namespace
}  // namespace korva::isapi

// The GBK texts of the module decoded back to the UTF-8 they were made from.
#include "plugins/status/texts.h"

#include <iconv.h>

#include <gtest/gtest.h>

#include <string>

#include "plugins/status/format.h"

namespace korva::status {
namespace {

// Runs the text through iconv from one encoding to the other; when iconv cannot open that pair,
// the test fails and the result is empty.
std::string Convert(const std::string& in, const char* from, const char* to) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv cannot convert " << from << " to " << to;
        return {};
    }
    // Four output bytes per input byte, plus slack, covers any growth between these two encodings,
    // so a single iconv call converts the whole text.
    std::string out(in.size() * 4 + 16, '\0');
    // POSIX iconv takes a non-const input pointer but only reads through it.
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    EXPECT_NE(rc, static_cast<size_t>(-1)) << "invalid " << from << " text";
    // Trims the unused tail, leaving exactly the bytes iconv wrote, even after a failed
    // conversion.
    out.resize(out.size() - dst_left);
    return out;
}

std::string FromGbk(const std::string& gbk) { return Convert(gbk, "GBK", "UTF-8"); }
std::string ToGbk(const std::string& utf8) { return Convert(utf8, "UTF-8", "GBK"); }

TEST(StatusTextsTest, InformationTextsDecodeToTheirChineseText) {
    EXPECT_EQ(FromGbk(texts::kPluginName), "状态监视器");
    EXPECT_EQ(FromGbk(texts::kPluginVersion), "1.0");
    EXPECT_EQ(FromGbk(texts::kPluginAuthor), "Oskel");
    EXPECT_EQ(FromGbk(texts::kPluginDescription), "获取并提供 Korva 运行时的连接情况。");
}

// Two entries are appended in a row. Speeds print as KB/s with two decimals (1536 / 1024 = 1.50,
// 12646 / 1024 ≈ 12.35), and totals print as bytes grouped by commas. An empty address and port
// leave "{,}".
TEST(StatusTextsTest, PageEntryIsTheGbkOfItsText) {
    PageEntry e;
    e.number = 1;
    e.address = "127.0.0.1";
    e.port = "8080";
    e.connections = 3;
    e.up_speed = 1536;
    e.down_speed = 0;
    e.up_total = 1234567;
    e.down_total = 0;
    std::string body;
    AppendPageEntry(&body, e);
    // Only the changed fields are reset, so down_speed stays 0 from the first entry.
    e.number = 2;
    e.address.clear();
    e.port.clear();
    e.connections = 0;
    e.up_speed = 12646;
    e.up_total = 1000;
    e.down_total = 922337203685477631;
    AppendPageEntry(&body, e);
    EXPECT_EQ(body, ToGbk("监听器: #1 @ {127.0.0.1,8080}<br />连接数: 3<br />上行速度: 1.50KB/s, "
                          "下行速度: 0.00KB/s<br />总流量: 上行 1,234,567 B, 下行 0 B<br /><br />"
                          "监听器: #2 @ {,}<br />连接数: 0<br />上行速度: 12.35KB/s, "
                          "下行速度: 0.00KB/s<br />总流量: 上行 1,000 B, "
                          "下行 922,337,203,685,477,631 B<br /><br />"));
}

}  // namespace
}  // namespace korva::status

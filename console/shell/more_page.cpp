/*
 * Renders the "更多" tab as static HTML in a text browser: a product line, three links and a table
 * of configuration paths taken from the server root. Link clicks never navigate the browser
 * itself; each one goes to the LinkOpener.
 */
#include "console/shell/more_page.h"

#include <QUrl>

#include "console/shell/furniture.h"
#include "console/shell/main_window.h"
#include "console/shell/text.h"

namespace korva::console::shell {

namespace {

QString Link(const char* target, const char* caption) {
    return QStringLiteral("<a href=\"%1\">%2</a>")
        .arg(QString::fromUtf8(target), QString::fromUtf8(caption));
}

// The path is HTML-escaped, so characters such as "<" or "&" in a directory name show as text.
QString PathRow(const char* what, const std::string& path) {
    return QStringLiteral("<tr><td>%1</td><td><code>%2</code></td></tr>")
        .arg(QString::fromUtf8(what), ToQt(path).toHtmlEscaped());
}

}  // namespace

MorePage::MorePage(const config::ServerRoot& root, LinkOpener& opener, QWidget* parent)
    : QTextBrowser(parent) {
    setObjectName("MorePage");
    // With link following off, a click only emits anchorClicked, and the URL string is handed to
    // the opener.
    setOpenLinks(false);
    setFrameShape(QFrame::NoFrame);
    connect(this, &QTextBrowser::anchorClicked, this,
            [&opener](const QUrl& url) { opener.OpenLink(FromQt(url.toString())); });
    QString html;
    html += QStringLiteral("<p><b>%1</b> %2</p>")
                .arg(QString::fromUtf8(kProductName), QString::fromUtf8(kProductVersion));
    html += QStringLiteral("<p>%1 · %2 · %3</p>")
                .arg(Link(kHomePage, "软件主页"), Link(kHelpPage, "使用帮助"),
                     Link(kPluginPage, "在线插件中心"));
    html += QStringLiteral("<p>配置文件：</p><table cellspacing=\"2\">");
    html += PathRow("全局设置", root.ConfigPath());
    html += PathRow("MIME 映射", root.MimeTypesPath());
    // The trailing "/" marks these two entries as directories.
    html += PathRow("站点", root.HostsDir() + "/");
    html += PathRow("插件", root.PluginsDir() + "/");
    html += QStringLiteral("</table>");
    setHtml(html);
}

}  // namespace korva::console::shell

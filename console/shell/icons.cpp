/*
 * Builds the console's icons from bundled SVG resources, using the desktop's icon theme first for
 * button and list-row icons. The program icon, the two service-state icons and the SSL site icon
 * always come from the bundle.
 */
#include "console/shell/icons.h"

#include <cstring>

namespace korva::console::shell {

namespace {

// Looks up a Qt resource path; for example "site-ssl" becomes ":/icons/site-ssl.svg".
QIcon Bundled(const char* file) {
    return QIcon(QStringLiteral(":/icons/") + QString::fromUtf8(file) + QStringLiteral(".svg"));
}

// The theme's icon of that name, else ours.
QIcon Themed(const char* themeName, const char* file) {
    // QIcon::fromTheme returns the bundled icon when the current theme has no icon of that name.
    return QIcon::fromTheme(QString::fromUtf8(themeName), Bundled(file));
}

}  // namespace

// The program and the service state belong to this product: always ours.
QIcon ProgramIcon() { return Bundled("korvadesk"); }
QIcon RunningIcon() { return Bundled("running"); }
QIcon NotRunningIcon() { return Bundled("stopped"); }

// Looks up the name by a linear strcmp over the six known names; any other name gives an empty
// QIcon. The name must not be null.
QIcon ButtonIcon(const char* name) {
    static const struct {
        const char* file;
        const char* theme;
    } kIcons[] = {{"apply", "dialog-ok-apply"}, {"refresh", "view-refresh"},
                  {"close", "window-close"},    {"add", "list-add"},
                  {"edit", "document-edit"},    {"delete", "edit-delete"}};
    for (const auto& i : kIcons) {
        if (std::strcmp(i.file, name) == 0) return Themed(i.theme, i.file);
    }
    return {};
}

QIcon SiteIcon() { return Themed("text-html", "site"); }
QIcon SslSiteIcon() { return Bundled("site-ssl"); }
QIcon CertificateIcon() { return Themed("application-certificate", "certificate"); }
QIcon PluginIcon() { return Themed("application-x-addon", "plugin"); }

}  // namespace korva::console::shell

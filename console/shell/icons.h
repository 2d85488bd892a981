// The console's icons: the desktop's freedesktop icon theme where it has the
// icon, else the product's own SVG drawings, sharp at every scale. UI thread only.
#pragma once

#include <QIcon>

namespace korva::console::shell {

QIcon ProgramIcon();
QIcon RunningIcon();
QIcon NotRunningIcon();

// Push buttons by their icon names: apply, refresh, close, add, edit, delete.
QIcon ButtonIcon(const char* name);

// List rows.
QIcon SiteIcon();
QIcon SslSiteIcon();
QIcon CertificateIcon();
QIcon PluginIcon();

}  // namespace korva::console::shell

// The "更多" tab: a short local page with the product's version, the maker's
// pages and where the configuration lives. It needs no web engine and no
// network, so the tab is never blank. UI thread only.
#pragma once

#include <QTextBrowser>
#include <string>

#include "console/config/config_model.h"

namespace korva::console::shell {

class LinkOpener;

class MorePage : public QTextBrowser {
    Q_OBJECT
  public:
    // Links open through `opener`, which outlives the page.
    MorePage(const config::ServerRoot& root, LinkOpener& opener, QWidget* parent = nullptr);
};

}  // namespace korva::console::shell

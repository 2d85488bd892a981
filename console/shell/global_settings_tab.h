// The "全局设置" tab: the server-wide values, "应用", and the three buttons that
// open the plugins' own files. Binds widgets to config::ApplyGlobalSettings. UI thread only.
#pragma once

#include <QWidget>

#include "console/config/global_settings.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace korva::console::shell {

class GlobalSettingsTab : public QWidget {
    Q_OBJECT
  public:
    GlobalSettingsTab(float scale, QWidget* parent = nullptr);

    config::GlobalSettingsForm Form() const;
    void SetForm(const config::GlobalSettingsForm& form);
    QLabel* Heading() const { return heading_; }

  signals:
    void ApplyRequested();
    void OpenPluginIniRequested(korva::console::config::PluginIni which);

  private:
    QLabel* heading_;
    QLineEdit* maxConn_;
    QLineEdit* pluginBufferSize_;
    QLineEdit* serverAdmin_;
    QLineEdit* limitPost_;
    QCheckBox* directoryListing_;
    QCheckBox* writeAccessLog_;
    QCheckBox* enableGzip_;
};

}  // namespace korva::console::shell

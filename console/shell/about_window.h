// The About window "KORVA_GUI_ABOUT": product and version, the credits, and a
// picture button that plays and stops the tune; closing stops it. Modal.
// UI thread only.
#pragma once

#include <QDialog>

class QToolButton;

namespace korva::console::shell {

class TunePlayer;

class AboutWindow : public QDialog {
    Q_OBJECT
  public:
    AboutWindow(float scale, QWidget* owner);

    TunePlayer& Tune() { return *tune_; }

    void done(int result) override;

  private:
    TunePlayer* tune_;
};

}  // namespace korva::console::shell

// The console's message boxes, prompts and pickers as Qt dialogs. Every box
// is owned by the window in front: a modal dialog when one is open, else the
// main window. UI thread only.
#pragma once

#include <QDialog>
#include <QPointer>

#include "console/config/console_io.h"

class QLineEdit;

namespace korva::console::shell {

// A message box with the console's texts; `owner` may be null for none.
MessageResult ShowConsoleMessage(QWidget* owner, const std::string& text,
                                 const std::string& caption, MessageStyle style);

// The name filter of a file dialog as Qt reads it: the patterns separated by
// blanks inside the last parentheses. The description is what the dialog
// shows; when it does not end in the patterns themselves they are appended,
// and `hideDetails` is set so that the dialog shows the description alone.
QString QtNameFilter(const std::string& description, const std::string& pattern, bool* hideDetails);

// Qt's own texts (OK, Cancel, the file dialog's labels) in `locale`'s language
// from Qt's translation files, so that they match the console's Chinese. True
// when a translation was installed; English stays otherwise.
bool LoadQtTranslations(const QLocale& locale);

// The one-line prompt: the caller's caption and prompt, an edit field (hidden
// input in password mode), "确认输入(&O)" as the default button and "取消(&C)".
class InputPromptDialog : public QDialog {
    Q_OBJECT
  public:
    InputPromptDialog(QWidget* owner, const QString& caption, const QString& prompt, bool password,
                      float scale);
    QString text() const;

  private:
    QLineEdit* edit_;
};

class QtConsoleUi : public ConsoleUi {
  public:
    explicit QtConsoleUi(float scale) : scale_(scale) {}

    // The window that owns boxes when no modal dialog is open.
    void SetMainWindow(QWidget* w) { main_ = w; }
    QWidget* Owner() const;

    MessageResult ShowConsoleMessage(const std::string& text, const std::string& caption,
                                     MessageStyle style) override;
    std::optional<std::string> InputPrompt(const std::string& caption, const std::string& prompt,
                                           bool password) override;
    std::string PickOpenFile(const std::string& title, const std::string& filterDescription,
                             const std::string& pattern, const std::string& initialDir) override;
    std::string PickFolder(const std::string& title, const std::string& initialDir) override;

  private:
    float scale_;
    QPointer<QWidget> main_;
};

}  // namespace korva::console::shell

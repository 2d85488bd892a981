/*
 * Shows the console's message boxes, text prompt and file and folder pickers as Qt dialogs, and
 * turns the console's message styles, results and ";"-separated filters into Qt's forms. Each
 * QtConsoleUi method asks Owner for the window in front, builds a modal dialog on it and runs it
 * with exec. It then turns the answer back into a std::string or a result. LoadQtTranslations is
 * separate: it installs Qt's own translations for a locale into the application.
 */
#include "console/shell/qt_console_ui.h"

#include <QApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>
#include <QVBoxLayout>

#include "console/shell/dpi.h"
#include "console/shell/text.h"

namespace korva::console::shell {

namespace {

// None, and any value outside the listed ones, gets no icon.
QMessageBox::Icon IconFor(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Information:
            return QMessageBox::Information;
        case MessageIcon::Warning:
            return QMessageBox::Warning;
        case MessageIcon::Error:
            return QMessageBox::Critical;
        case MessageIcon::Question:
            return QMessageBox::Question;
        case MessageIcon::None:
            break;
    }
    return QMessageBox::NoIcon;
}

// A value outside the listed ones falls back to a lone Ok button.
QMessageBox::StandardButtons ButtonsFor(MessageButtons buttons) {
    switch (buttons) {
        case MessageButtons::Ok:
            return QMessageBox::Ok;
        case MessageButtons::OkCancel:
            return QMessageBox::Ok | QMessageBox::Cancel;
        case MessageButtons::YesNo:
            return QMessageBox::Yes | QMessageBox::No;
        case MessageButtons::YesNoCancel:
            return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    }
    return QMessageBox::Ok;
}

}  // namespace

QString QtNameFilter(const std::string& description, const std::string& pattern,
                     bool* hideDetails) {
    // The Windows form separates patterns with ";", Qt with blanks.
    QStringList patterns;
    // Empty pieces and pieces made only of blanks are dropped, so "*.ini; *.conf;" becomes (*.ini
    // *.conf).
    for (const QString& p : ToQt(pattern).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (!p.trimmed().isEmpty()) patterns << p.trimmed();
    }
    const QString qtPatterns =
        QLatin1Char('(') + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    const QString text = ToQt(description).trimmed();
    // For example, "Config (*.ini *.conf)" already ends in the patterns and is returned whole.
    // "Config" becomes "Config (*.ini *.conf)" with the details hidden, so the dialog shows only
    // "Config".
    if (text.endsWith(qtPatterns)) {
        *hideDetails = false;
        return text;
    }
    *hideDetails = true;
    return text + QLatin1Char(' ') + qtPatterns;
}

bool LoadQtTranslations(const QLocale& locale) {
    // The translator is parented to the application so it lives as long as the application does;
    // it is deleted again when no translation file for the locale loads.
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    return true;
}

MessageResult ShowConsoleMessage(QWidget* owner, const std::string& text,
                                 const std::string& caption, MessageStyle style) {
    QMessageBox box(IconFor(style.icon), ToQt(caption), DisplayText(text),
                    ButtonsFor(style.buttons), owner);
    // Plain text keeps markup-like characters in the message from being read as rich text.
    box.setTextFormat(Qt::PlainText);
    // Yes, No and Cancel map straight through; every other answer, Ok included, falls to the rule
    // below.
    switch (box.exec()) {
        case QMessageBox::Yes:
            return MessageResult::Yes;
        case QMessageBox::No:
            return MessageResult::No;
        case QMessageBox::Cancel:
            return MessageResult::Cancel;
        default:
            break;
    }
    // Closing a Yes/No box without answering means No, as Escape does.
    return style.buttons == MessageButtons::YesNo ? MessageResult::No
           : style.buttons == MessageButtons::Ok  ? MessageResult::Ok
                                                  : MessageResult::Cancel;
}

InputPromptDialog::InputPromptDialog(QWidget* owner, const QString& caption, const QString& prompt,
                                     bool password, float scale)
    : QDialog(owner) {
    setWindowTitle(caption);
    setModal(true);
    auto* label = new QLabel(prompt, this);
    label->setWordWrap(true);
    edit_ = new QLineEdit(this);
    edit_->setObjectName("InputText");
    if (password) edit_->setEchoMode(QLineEdit::Password);
    // The & marks the access key, so Alt+O accepts and Alt+C cancels.
    auto* ok = new QPushButton(QStringLiteral("确认输入(&O)"), this);
    ok->setObjectName("OK");
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("取消(&C)"), this);
    cancel->setObjectName("Cancel");
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addWidget(edit_);
    layout->addLayout(buttons);
    // Only the width is fixed, scaled by the display factor; the height follows the layout and
    // grows with a wrapped prompt.
    setFixedWidth(Scaled(320, scale));
    edit_->setFocus();
}

QString InputPromptDialog::text() const { return edit_->text(); }

QWidget* QtConsoleUi::Owner() const {
    // A box opened while a modal dialog is up sits over that dialog. main_ is a QPointer, so once
    // the main window is gone this gives null and the box has no owner.
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    return main_.data();
}

MessageResult QtConsoleUi::ShowConsoleMessage(const std::string& text, const std::string& caption,
                                              MessageStyle style) {
    return shell::ShowConsoleMessage(Owner(), text, caption, style);
}

std::optional<std::string> QtConsoleUi::InputPrompt(const std::string& caption,
                                                    const std::string& prompt, bool password) {
    InputPromptDialog dialog(Owner(), ToQt(caption), DisplayText(prompt), password, scale_);
    // Cancelling or closing gives nullopt, so a caller can tell these apart from an accepted empty
    // input, which gives "".
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return FromQt(dialog.text());
}

std::string QtConsoleUi::PickOpenFile(const std::string& title,
                                      const std::string& filterDescription,
                                      const std::string& pattern, const std::string& initialDir) {
    QFileDialog dialog(Owner(), ToQt(title), ToQt(initialDir));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    bool hideDetails = false;
    const QString filter = QtNameFilter(filterDescription, pattern, &hideDetails);
    dialog.setOption(QFileDialog::HideNameFilterDetails, hideDetails);
    dialog.setNameFilter(filter);
    // Cancelling gives an empty string, and so does accepting with no selection; ExistingFile mode
    // picks one existing file, taken as the first entry of the list.
    if (dialog.exec() != QDialog::Accepted) return {};
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? std::string() : FromQt(files.first());
}

std::string QtConsoleUi::PickFolder(const std::string& title, const std::string& initialDir) {
    // getExistingDirectory gives an empty string on cancel, and that comes back as "".
    return FromQt(QFileDialog::getExistingDirectory(Owner(), ToQt(title), ToQt(initialDir)));
}

}  // namespace korva::console::shell

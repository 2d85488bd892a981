#include "console/shell/process_launcher.h"

#include <QProcess>
#include <QStringList>

#include "console/shell/text.h"

namespace korva::console::shell {

namespace {

bool StartDetached(const QString& program, const QStringList& args) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached();
}

}  // namespace

bool QtProcessLauncher::Launch(const std::string& program, const std::vector<std::string>& args) {
    QStringList list;
    for (const auto& a : args) list << ToQt(a);
    // Launched side by side, "kill" of one restart could overtake the "start"
    // of the next and end the fresh server; run them one after another.
    QProcess process;
    process.setProgram(ToQt(program));
    process.setArguments(list);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(kCommandTimeoutMs)) return false;
    if (!process.waitForFinished(kCommandTimeoutMs)) {
        process.kill();
        process.waitForFinished(kCommandTimeoutMs);
    }
    return true;
}

bool QtProcessLauncher::OpenInTextEditor(const std::string& path) {
    const QString visual = qEnvironmentVariable("VISUAL").trimmed();
    if (!visual.isEmpty()) {
        QStringList command = QProcess::splitCommand(visual);
        if (!command.isEmpty()) {
            const QString program = command.takeFirst();
            command << ToQt(path);
            if (StartDetached(program, command)) return true;
        }
    }
    return StartDetached(QStringLiteral("xdg-open"), {ToQt(path)});
}

}  // namespace korva::console::shell

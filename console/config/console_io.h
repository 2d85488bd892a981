// The console's ways out to the user and the system, as small interfaces so
// that every editor decision can be tested without widgets or processes.
// Implementations are used from the console's UI thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korva::console {

enum class MessageIcon { None, Information, Warning, Error, Question };
enum class MessageButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class MessageResult { Ok, Cancel, Yes, No };

struct MessageStyle {
    MessageIcon icon = MessageIcon::None;
    MessageButtons buttons = MessageButtons::Ok;
};

inline constexpr MessageStyle kInfoBox{MessageIcon::Information, MessageButtons::Ok};
inline constexpr MessageStyle kWarningBox{MessageIcon::Warning, MessageButtons::Ok};
inline constexpr MessageStyle kErrorBox{MessageIcon::Error, MessageButtons::Ok};
inline constexpr MessageStyle kYesNoWarningBox{MessageIcon::Warning, MessageButtons::YesNo};

// Texts are UTF-8 (the system code page); "\r\n" marks a line break as the
// console's fixed messages spell it, the widgets turn it into their own.
class ConsoleUi {
  public:
    virtual ~ConsoleUi() = default;

    // A modal message box owned by the window in front; returns the button pressed.
    virtual MessageResult ShowConsoleMessage(const std::string& text, const std::string& caption,
                                             MessageStyle style) = 0;

    // A modal one-line prompt; the typed text, or nullopt when cancelled.
    virtual std::optional<std::string> InputPrompt(const std::string& caption,
                                                   const std::string& prompt, bool password) = 0;

    // The file chosen in an open-file dialog, empty when cancelled.
    virtual std::string PickOpenFile(const std::string& title, const std::string& filterDescription,
                                     const std::string& pattern, const std::string& initialDir) = 0;

    // The folder chosen in a folder picker, empty when cancelled.
    virtual std::string PickFolder(const std::string& title, const std::string& initialDir) = 0;
};

// Starts programs; output goes nowhere.
class ProcessLauncher {
  public:
    virtual ~ProcessLauncher() = default;

    // Runs a service command (korva-sc, korvad /install): such commands hand
    // their work to the service and return at once, and each is let finish
    // before the call returns, so that commands take effect in the order they
    // were given. The service itself is never waited for. False when the
    // program could not be started.
    virtual bool Launch(const std::string& program, const std::vector<std::string>& args) = 0;

    // Opens `path` in the desktop's text editor; false when none could be started.
    virtual bool OpenInTextEditor(const std::string& path) = 0;
};

// The server's service as the console reads it.
class ServiceBackend {
  public:
    virtual ~ServiceBackend() = default;

    // The service's state in the service manager's numbers (1 stopped,
    // 2 start pending, 3 stop pending, 4 running, ...), 0 when it cannot be
    // found or queried.
    virtual int QueryServiceState() = 0;
    // Whether this process may control the service.
    virtual bool HasRights() = 0;
};

// The service operations that editors use to make the server take up a change.
// Implemented by the shell's service control.
class ServiceCommands {
  public:
    virtual ~ServiceCommands() = default;

    // True when the console runs without the rights to control the service.
    virtual bool IsRestricted() const = 0;
    virtual void ServiceStop() = 0;
    virtual void ServiceStart() = 0;
    // The modeless "please wait" window shown around a restart.
    virtual void OpenWaitWindow() = 0;
    virtual void CloseWaitWindow() = 0;
};

}  // namespace korva::console

// Recording stand-ins for the console's interfaces, shared by the editor
// tests and the widget tests. Everything they see lands in one event log so
// that tests can check the order across boxes, service calls and launches.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/config/console_io.h"

namespace korva::console::testing {

using EventLog = std::vector<std::string>;

// Each fake implements one console interface and keeps what it receives in public vectors that
// tests read afterwards, while public fields such as answer, promptAnswers, result, restricted,
// state and rights script what the calls return. RecordingUi, RecordingLauncher and
// FakeServiceCommands also push tagged lines ("box:", "launch:", "stop", "start", "wait-open",
// "wait-close") into one shared EventLog, so a single vector shows their calls in the order they
// happened. The UI and launcher accept a null log and then record only locally. FakeServiceBackend
// logs nothing and only counts state queries.
class RecordingUi : public ConsoleUi {
  public:
    struct Message {
        std::string text;
        std::string caption;
        MessageStyle style;
    };

    explicit RecordingUi(EventLog* log = nullptr) : log_(log) {}

    MessageResult ShowConsoleMessage(const std::string& text, const std::string& caption,
                                     MessageStyle style) override {
        messages.push_back({text, caption, style});
        if (log_) log_->push_back("box:" + text);
        // onMessage runs after the message is recorded and logged but before the answer is
        // returned, so a test can inspect the window while the caller still waits on the box.
        if (onMessage) onMessage();
        return answer;
    }
    std::optional<std::string> InputPrompt(const std::string& caption, const std::string& prompt,
                                           bool password) override {
        prompts.push_back({caption + "|" + prompt, password});
        // Every prompt is recorded even when no answer is queued; answers are used front first,
        // and an empty queue returns nullopt, the same result as a cancelled prompt.
        if (promptAnswers.empty()) return std::nullopt;
        auto a = promptAnswers.front();
        promptAnswers.pop_front();
        return a;
    }
    // Both pickers ignore their arguments and return the scripted path, which stays empty unless a
    // test sets one.
    std::string PickOpenFile(const std::string&, const std::string&, const std::string&,
                             const std::string&) override {
        return pickedFile;
    }
    std::string PickFolder(const std::string&, const std::string&) override { return pickedFolder; }

    // Only the texts, in the order shown, so a test can compare them with a vector literal.
    std::vector<std::string> Texts() const {
        std::vector<std::string> t;
        for (const auto& m : messages) t.push_back(m.text);
        return t;
    }

    std::vector<Message> messages;
    std::function<void()> onMessage;  // runs while the box would be open
    // Returned for every box, whatever its style or buttons.
    MessageResult answer = MessageResult::Ok;
    // Each prompt as caption and prompt joined by '|', paired with its password flag.
    std::vector<std::pair<std::string, bool>> prompts;
    // An entry may itself be nullopt, to script a cancel partway through a sequence.
    std::deque<std::optional<std::string>> promptAnswers;
    std::string pickedFile;
    std::string pickedFolder;

  private:
    EventLog* log_;
};

class RecordingLauncher : public ProcessLauncher {
  public:
    explicit RecordingLauncher(EventLog* log = nullptr) : log_(log) {}

    bool Launch(const std::string& program, const std::vector<std::string>& args) override {
        // The recorded line is the program followed by each argument after a single space, e.g.
        // program "sc" with args {"stop", "x"} records "sc stop x".
        std::string line = program;
        for (const auto& a : args) line += " " + a;
        launches.push_back(line);
        if (log_) log_->push_back("launch:" + line);
        return result;
    }
    // Editor opens go into their own vector and never reach the event log, but they return the
    // same result flag as Launch.
    bool OpenInTextEditor(const std::string& path) override {
        opened.push_back(path);
        return result;
    }

    std::vector<std::string> launches;
    std::vector<std::string> opened;
    // Setting this to false makes both Launch and OpenInTextEditor report failure.
    bool result = true;

  private:
    EventLog* log_;
};

class FakeServiceCommands : public ServiceCommands {
  public:
    explicit FakeServiceCommands(EventLog* log) : log_(log) {}

    bool IsRestricted() const override { return restricted; }
    // These write through log_ with no null check, so this fake needs a live log for as long as it
    // is used.
    void ServiceStop() override { log_->push_back("stop"); }
    void ServiceStart() override { log_->push_back("start"); }
    void OpenWaitWindow() override { log_->push_back("wait-open"); }
    void CloseWaitWindow() override { log_->push_back("wait-close"); }

    bool restricted = false;

  private:
    EventLog* log_;
};

class FakeServiceBackend : public ServiceBackend {
  public:
    int QueryServiceState() override {
        // Counting each query lets a test show whether the window asked the backend for state at
        // all.
        ++queries;
        return state;
    }
    bool HasRights() override { return rights; }

    int state = 0;
    bool rights = true;
    int queries = 0;
};

}  // namespace korva::console::testing

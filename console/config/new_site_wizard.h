// The new site wizard's decisions: its seven states (welcome, five pages,
// finish), the check before each step, the summary, the duplicate checks and
// the one file it writes. The window shows what State() and Header() say.
// UI thread only.
#pragma once

#include <string>
#include <vector>

#include "console/config/config_model.h"
#include "console/config/console_io.h"
#include "console/config/editor_support.h"
#include "console/config/sites.h"

namespace korva::console::config {

inline constexpr std::string_view kWizardCaption = "新建网站向导";
inline constexpr std::string_view kDefaultPagesText =
    "index.php,index.asp,index.aspx,default.asp,default.aspx,index.html,index.htm";

class NewSiteWizard {
  public:
    static constexpr int kWelcome = 0;
    static constexpr int kFinish = 6;

    struct Fields {
        std::string name;
        std::string domain;
        std::string ip = "0.0.0.0";
        std::string port = "80";
        std::string docRoot;
        std::string defaultPages = std::string(kDefaultPagesText);
        bool allowPlugins = false;
    };

    struct StepHeader {
        std::string title;
        std::string description;
    };
    // The header band of pages 1 to 5.
    static StepHeader Header(int step);

    enum class Result { Stayed, Moved, Finished };

    // `siteRows` is the site list as it stands when the wizard opens.
    NewSiteWizard(ServerRoot root, std::vector<SiteRow> siteRows, ConsoleUi& ui,
                  ServiceCommands& service, ProfileWriter& writer = FileProfileWriter())
        : root_(std::move(root)),
          siteRows_(std::move(siteRows)),
          ui_(ui),
          service_(service),
          writer_(writer) {}

    Fields fields;

    int Step() const { return step_; }
    // "下一步(&N) >" or, on the finish page, "完成(&F)"; Finished means the
    // site was written and the wizard closes.
    Result Next();
    void Back();
    // The close box and "取消(&C)": true when the administrator confirms.
    bool ConfirmCancel();

    bool BackVisible() const { return step_ != kWelcome; }
    std::string NextCaption() const { return step_ == kFinish ? "完成(&F)" : "下一步(&N) >"; }
    // The finish page's overview, built when the finish page is entered.
    const std::string& Summary() const { return summary_; }

  private:
    bool CheckStep();
    bool Finish();
    void Fail(const char* text) {
        ui_.ShowConsoleMessage(text, std::string(kWizardCaption), kErrorBox);
    }

    ServerRoot root_;
    std::vector<SiteRow> siteRows_;
    ConsoleUi& ui_;
    ServiceCommands& service_;
    ProfileWriter& writer_;
    int step_ = kWelcome;
    std::string summary_;
};

}  // namespace korva::console::config

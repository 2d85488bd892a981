/*
 * Runs the new-site wizard as a step counter that goes from welcome (0) through pages 1 to 5 to
 * finish (6). Next checks the current page with CheckStep, moves forward, and builds the summary
 * text on reaching the finish page. On the finish page Next calls Finish instead. Finish refuses a
 * domain and port already in the site rows, a name that is not a plain file name, or a site file
 * that already exists. Otherwise it writes six keys to the site file and restarts the service.
 * Back only steps down and keeps every field.
 */
#include "console/config/new_site_wizard.h"

#include "console/config/global_settings.h"
#include "platform/paths.h"

namespace korva::console::config {

// Steps outside 1 to 5, which are the welcome and finish pages, get an empty header.
NewSiteWizard::StepHeader NewSiteWizard::Header(int step) {
    switch (step) {
        case 1:
            return {"键入站点名称", "站点名称方便您区别多个网站。"};
        case 2:
            return {"键入站点域名", "域名/主机头是网站的基本组成要素。"};
        case 3:
            return {"选择主目录", "网站主目录是您放置网站文件的目录。"};
        case 4:
            return {"默认页面", "请输入您网站的默认页面。"};
        case 5:
            return {"允许插件", "请选择该网站是否允许插件的执行。"};
        default:
            return {};
    }
}

bool NewSiteWizard::CheckStep() {
    const Fields& f = fields;
    switch (step_) {
        case 1:
            if (f.name.empty()) return Fail("站点名字不能为空！"), false;
            return true;
        case 2:
            // A port whose parsed value is zero is refused; the tests show that "", "0" and "http"
            // all fail. The IP is only checked for being non-empty. Step 5 has no check and falls
            // to the default.
            if (f.domain.empty() || ParseInteger(f.port) == 0 || f.ip.empty())
                return Fail("站点域名或IP端口不能为空！"), false;
            return true;
        case 3:
            if (f.docRoot.empty()) return Fail("网站主目录不能为空！"), false;
            return true;
        case 4:
            if (f.defaultPages.empty()) return Fail("默认页面不能为空！"), false;
            return true;
        default:
            return true;
    }
}

NewSiteWizard::Result NewSiteWizard::Next() {
    // On the finish page Next acts as "完成". Any refusal gives Stayed, so the administrator can go
    // Back, change a field and try again.
    if (step_ == kFinish) return Finish() ? Result::Finished : Result::Stayed;
    if (!CheckStep()) return Result::Stayed;
    // The summary is rebuilt every time the finish page is entered, so changes made after Back
    // show up in it.
    ++step_;
    if (step_ == kFinish) {
        const Fields& f = fields;
        summary_ = "名称: " + f.name + "\r\n域名: " + f.domain + "\r\n绑定IP: " + f.ip +
                   ", 端口: " + f.port + "\r\n主目录: " + f.docRoot +
                   "\r\n默认页面: " + f.defaultPages +
                   "\r\n允许插件: " + (f.allowPlugins ? "是" : "否") + "\r\n";
    }
    return Result::Moved;
}

void NewSiteWizard::Back() {
    // Back stops at welcome and never clears the fields.
    if (step_ > kWelcome) --step_;
}

bool NewSiteWizard::ConfirmCancel() {
    // Any answer other than Yes keeps the wizard open.
    return ui_.ShowConsoleMessage("确定要取消向导吗？\r\n注意：您所做的更改不会被保存！",
                                  std::string(kWizardCaption),
                                  kYesNoWarningBox) == MessageResult::Yes;
}

bool NewSiteWizard::Finish() {
    const Fields& f = fields;
    // The check compares beginnings: a listed domain or port that begins with
    // the entered text counts, and the port is looked for from the first row
    // whose domain matched downwards.
    for (std::size_t i = 0; i < siteRows_.size(); ++i) {
        // The comparison is by prefix. With rows other.org:80, example.org:8080 and zzz.org:443,
        // domain "example" matches row 1 first. Port "443" then matches row 2 below it, so the
        // site is refused.
        if (!siteRows_[i].columns[1].starts_with(f.domain)) continue;
        for (std::size_t j = i; j < siteRows_.size(); ++j) {
            if (siteRows_[j].columns[3].starts_with(f.port)) {
                Fail("该域名已经在其他配置文件中使用。请再确认一下。");
                return false;
            }
        }
        // Only the first row whose domain matches starts the downward scan. The rows above it are
        // never compared by port.
        break;
    }
    const char* writeFailed =
        "保存配置时发生了错误。\r\n请确保输入的信息中不包含非法字符或者管理器是否拥有权限。";
    // A name that is no plain file name ("../x", "a:b") would land outside
    // Hosts: refused as a write to it fails on Windows, before anything is written.
    if (!IsValidSiteName(f.name)) {
        Fail(writeFailed);
        return false;
    }
    const std::string path = root_.SiteFilePath(f.name);
    // This check runs before any write, so an existing file is never overwritten. A half-written
    // file left by an earlier failed Finish also blocks here.
    if (platform::FileExists(path)) {
        Fail("该网站已经存在，请再确认一下。");
        return false;
    }
    // Each later call is placed before `&& ok`, so all six writes are tried even after one fails.
    // A failure in the middle can therefore leave a partial file behind.
    bool ok = writer_.Write(path, kSiteSection, "authority", f.domain);
    ok = writer_.Write(path, kSiteSection, "doc_root", f.docRoot) && ok;
    ok = writer_.Write(path, kSiteSection, "default_pages", f.defaultPages) && ok;
    ok = writer_.Write(path, kSiteSection, "bind_port", f.port) && ok;
    ok = writer_.Write(path, kSiteSection, "bind_ip", f.ip) && ok;
    // When plugins are allowed the site gets run_level "exec"; otherwise it gets "static".
    ok = writer_.Write(path, kSiteSection, "run_level", f.allowPlugins ? "exec" : "static") && ok;
    if (!ok) {
        Fail(writeFailed);
        return false;
    }
    // The restart runs only after all six keys were written.
    RestartToApply(ui_, service_);
    ui_.ShowConsoleMessage("恭喜您，站点创建成功！", std::string(kWizardCaption), kInfoBox);
    return true;
}

}  // namespace korva::console::config

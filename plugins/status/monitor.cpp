#include "plugins/status/monitor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "plugins/status/format.h"
#include "plugins/status/texts.h"
#include "platform/instance.h"

namespace korva::status {
namespace {

// Larger sizes than this from GetVariable are taken for a broken answer, not
// allocated.
constexpr uint32_t kMaxVariableSize = 1 << 20;

// The host's variable protocol: 1024 bytes first, then once more with the
// size the host asked for; any other failure reads as the empty text.
std::string ReadVariable(KV_GET_VARIABLE_FN get, korva_server* block, const char* name) {
    if (get == nullptr) return {};
    std::vector<char> buffer(1024, '\0');
    uint32_t size = static_cast<uint32_t>(buffer.size());
    int32_t ok = get(block, name, buffer.data(), &size);
    if (ok != 1) {
        if (size == buffer.size() || size == 0 || size > kMaxVariableSize) return {};
        buffer.assign(size, '\0');
        uint32_t capacity = size;
        ok = get(block, name, buffer.data(), &capacity);
        if (ok != 1) return {};
    }
    // The value ends at its NUL, and never past the buffer, whatever the host did.
    std::size_t length = strnlen(buffer.data(), buffer.size());
    return std::string(buffer.data(), length);
}

}  // namespace

// What the cycles and the page need of one entry, copied under the lock so
// that host calls run without it: a host that holds its own lock while it
// calls the traffic hook can then never deadlock against us.
struct StatusMonitor::Snapshot {
    uintptr_t listener;
    int32_t up_speed;
    int32_t down_speed;
    int64_t up_total;
    int64_t down_total;
};

StatusMonitor::~StatusMonitor() { Stop(); }

bool StatusMonitor::Init(korva_server* init_block, KV_TRAFFIC_HOOK_FN hook, const Options& options) {
    if (init_block == nullptr) return false;
    {
        std::lock_guard<std::mutex> lk(ctl_mu_);
        if (running_) {
            Log(init_block, "korva_status: already initialised");
            return false;
        }
    }
    pid_ = platform::CurrentProcessId();
    // A record whose writer is another live server stays its own: replacing
    // it would blind the console to that server, and our exit would delete it.
    int owner = 0;
    if (auto text = platform::ReadSharedText(options.record_name)) {
        std::size_t bar = text->rfind('|');
        if (bar != std::string::npos) owner = std::atoi(text->c_str() + bar + 1);
    }
    if (owner > 0 && owner != pid_ && platform::SameProgramAlive(owner)) {
        Log(init_block, "korva_status: the shared memory \"" + options.record_name +
                            "\" belongs to the running server " + std::to_string(owner) +
                            "; this server's counters are not published there");
    } else if (!record_.Create(options.record_name, platform::kStatusRecordSize)) {
        Log(init_block, "korva_status: cannot create the shared memory \"" + options.record_name +
                            "\": " + std::generic_category().message(record_.error()));
        return false;
    }
    service_ = init_block->Service;
    get_variable_ = init_block->GetVariable;
    {
        std::lock_guard<std::mutex> lk(mu_);
        table_ = TrafficTable{};
        active_ = true;
    }
    if (service_ != nullptr) {
        KV_TRAFFIC_HOOK_FN fn = hook;
        service_(init_block, KV_REGISTER_HOOK, KV_HOOK_TRAFFIC_UP, &fn, 0);
        service_(init_block, KV_REGISTER_HOOK, KV_HOOK_TRAFFIC_DOWN, &fn, 0);
    }
    {
        std::lock_guard<std::mutex> lk(ctl_mu_);
        stop_ = false;
        running_ = true;
        manual_ = options.manual_cycles;
        period_ = options.period;
        std::fill(std::begin(completed_), std::end(completed_), 0);
        std::fill(std::begin(released_), std::end(released_), 0);
    }
    try {
        threads_[kSampler] = std::thread(&StatusMonitor::Loop, this, kSampler);
        threads_[kPublisher] = std::thread(&StatusMonitor::Loop, this, kPublisher);
    } catch (const std::system_error& e) {
        Log(init_block, std::string("korva_status: cannot start a thread: ") + e.what());
        Stop();
        return false;
    }
    return true;
}

void StatusMonitor::Stop() {
    {
        std::lock_guard<std::mutex> lk(ctl_mu_);
        if (!running_) return;
        stop_ = true;
    }
    ctl_cv_.notify_all();
    // A thread notices the flag only between cycles, so it never ends while
    // holding the table lock or inside a host call.
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    record_.Close();
    {
        std::lock_guard<std::mutex> lk(mu_);
        active_ = false;
        table_ = TrafficTable{};
    }
    std::lock_guard<std::mutex> lk(ctl_mu_);
    running_ = false;
    ctl_cv_.notify_all();
}

void StatusMonitor::Loop(Thread which) {
    for (;;) {
        if (which == kSampler)
            SampleCycle();
        else
            PublishCycle();
        std::unique_lock<std::mutex> lk(ctl_mu_);
        ++completed_[which];
        ctl_cv_.notify_all();
        if (manual_)
            ctl_cv_.wait(lk, [&] { return stop_ || released_[which] >= completed_[which]; });
        else
            ctl_cv_.wait_for(lk, period_, [&] { return stop_; });
        if (stop_) return;
    }
}

bool StatusMonitor::Step(Thread which) {
    std::unique_lock<std::mutex> lk(ctl_mu_);
    auto current_done = [&] { return stop_ || !running_ || completed_[which] > released_[which]; };
    ctl_cv_.wait(lk, current_done);
    if (stop_ || !running_ || !manual_) return false;
    ++released_[which];
    ctl_cv_.notify_all();
    ctl_cv_.wait(lk, current_done);
    return !stop_ && running_;
}

bool StatusMonitor::WaitIdle() {
    std::unique_lock<std::mutex> lk(ctl_mu_);
    ctl_cv_.wait(lk, [&] {
        return stop_ || !running_ ||
               (completed_[kSampler] > released_[kSampler] &&
                completed_[kPublisher] > released_[kPublisher]);
    });
    return !stop_ && running_;
}

void StatusMonitor::OnTraffic(uintptr_t listener, int32_t kind, int32_t bytes) {
    std::lock_guard<std::mutex> lk(mu_);
    if (active_) table_.Add(listener, kind, bytes);
}

void StatusMonitor::SampleCycle() {
    std::lock_guard<std::mutex> lk(mu_);
    table_.Sample();
}

void StatusMonitor::PublishCycle() {
    std::vector<Snapshot> entries;
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (const auto& e : table_.entries())
            entries.push_back({e.listener, e.up_speed, e.down_speed, e.up_total, e.down_total});
    }
    RecordSums sums;
    for (const auto& e : entries) {
        korva_server block{};
        block.listener = e.listener;
        int32_t count = 0;
        if (service_ != nullptr) service_(&block, KV_CONNECTION_COUNT, 0, &count, 0);
        sums.connections += count;
        sums.up_total += e.up_total;
        sums.down_total += e.down_total;
        sums.up_speed += e.up_speed;
        sums.down_speed += e.down_speed;
    }
    WriteRecord(FormatRecord(sums, pid_));
}

void StatusMonitor::WriteRecord(const std::string& text) {
    if (record_.data() == nullptr) return;
    // Whole text with its NUL in one copy; readers take no lock and may catch
    // it half written, which they detect by its field count.
    std::size_t n = std::min(text.size() + 1, record_.size());
    std::memcpy(record_.data(), text.c_str(), n);
}

int32_t StatusMonitor::ServePage(korva_server* request) {
    if (request == nullptr || service_ == nullptr) return 0;
    std::string uri = ReadVariable(get_variable_, request, "REQUEST_URI");
    if (uri != texts::kPagePath) {
        const char* fragment = texts::kRefusal;
        service_(request, KV_SEND_ERROR, 403, &fragment, 0);
        return 0;
    }
    std::vector<Snapshot> entries;
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (const auto& e : table_.entries())
            entries.push_back({e.listener, e.up_speed, e.down_speed, e.up_total, e.down_total});
    }
    std::string body;
    std::size_t number = 0;
    for (const auto& e : entries) {
        korva_server block{};
        block.listener = e.listener;
        block.GetVariable = get_variable_;
        PageEntry line;
        line.number = ++number;
        service_(&block, KV_CONNECTION_COUNT, 0, &line.connections, 0);
        line.address = ReadVariable(get_variable_, &block, "SERVER_ADDR");
        line.port = ReadVariable(get_variable_, &block, "SERVER_PORT");
        line.up_speed = e.up_speed;
        line.down_speed = e.down_speed;
        line.up_total = e.up_total;
        line.down_total = e.down_total;
        AppendPageEntry(&body, line);
    }
    std::string headers = PageHeaders(body.size());
    const char* header_text = headers.c_str();
    service_(request, KV_SEND_HEADERS, 0, &header_text, 0);
    if (request->WriteBody != nullptr)
        request->WriteBody(request, body.data(), static_cast<uint32_t>(body.size()));
    service_(request, KV_END_REQUEST, 0, nullptr, 0);
    return 1;
}

void StatusMonitor::Log(korva_server* block, const std::string& message) const {
    if (block == nullptr || block->Service == nullptr) return;
    const char* text = message.c_str();
    block->Service(block, KV_LOG, 0, &text, 0);
}

}  // namespace korva::status

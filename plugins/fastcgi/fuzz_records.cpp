// libFuzzer target: an application's answer, byte for byte, through the
// record reader and the header translation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugins/fastcgi/records.h"
#include "plugins/fastcgi/response.h"

namespace {

using namespace korva::fcgi;

class Source : public ByteSource {
public:
    Source(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    // Fails instead of giving a short read when fewer than n bytes remain, as a closed connection
    // would; pos_ never passes size_, so the subtraction cannot wrap.
    bool Read(void* buffer, std::size_t n) override {
        if (size_ - pos_ < n) return false;
        std::copy(data_ + pos_, data_ + pos_ + n, static_cast<uint8_t*>(buffer));
        pos_ += n;
        return true;
    }

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

class Output : public ResponseOutput {
public:
    bool SendHeaders(std::string_view block) override {
        // Headers sent twice, or a block that does not open with a Status line, become a fuzzer
        // crash.
        if (sent_ || block.substr(0, 8) != "Status: ") __builtin_trap();
        sent_ = true;
        return true;
    }
    bool WriteBody(std::string_view data) override {
        bytes_ += data.size();
        return true;
    }

private:
    bool sent_ = false;
    std::size_t bytes_ = 0;
};

class Sink : public RecordSink {
public:
    explicit Sink(ResponseOutput* out) : translator_(out) {}
    void Stdout(std::string_view part, std::size_t record_length) override {
        // Traps on a part larger than the kStdinPart buffer or larger than the record it claims to
        // come from.
        if (part.size() > kStdinPart || part.size() > record_length) __builtin_trap();
        translator_.Stdout(part, record_length);
    }
    void Stderr(std::string_view text) override {
        if (text.size() > kMaxContent) __builtin_trap();
    }

private:
    ResponseTranslator translator_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Source source(data, size);
    Output output;
    Sink sink(&output);
    // ReadResponse fills this buffer with each stdout part, so its size is the bound Sink::Stdout
    // checks.
    std::vector<char> buffer(kStdinPart);
    ReadResponse(source, sink, buffer.data());
    // The translation alone, on the raw bytes as one part.
    Output direct;
    ResponseTranslator translator(&direct);
    // A fresh translator takes the same bytes as one part whose record length is its size, so
    // header parsing runs even where the record framing is invalid.
    translator.Stdout(std::string_view(reinterpret_cast<const char*>(data), size), size);
    HeaderBlockFor(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

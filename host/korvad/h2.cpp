#include "host/korvad/h2.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/strings.h"

namespace korva::korvad {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kWriteCoalesce = 64 * 1024;
// A stream's response body parsed and waiting for the client's window: one
// DATA frame's worth. What its writer hands over beyond that is not copied:
// the writer waits until the window has taken it (its own queue, memory then
// disk, holds the rest), so a stream whose window stays closed holds this
// block and the writer's one.
constexpr std::size_t kStreamOutLimit = 16 * 1024;

bool IsConnectionSpecific(std::string_view name) {
    for (std::string_view n : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"})
        if (platform::EqualsNoCase(name, n)) return true;
    return false;
}

class Session;

class Stream : public H2Stream, public std::enable_shared_from_this<Stream> {
public:
    Stream(std::weak_ptr<Session> session, asio::any_io_executor executor, int32_t id)
        : session_(std::move(session)), executor_(std::move(executor)), id_(id) {}

    // ---- the request, from the session
    bool AddHeader(std::string_view name, std::string_view value) {
        header_bytes_ += name.size() + value.size() + 32;
        if (header_bytes_ > H2Limits::kHeaderListBytes) return false;
        if (name == ":method") {
            method_.assign(value);
        } else if (name == ":path") {
            path_.assign(value);
        } else if (name == ":authority") {
            authority_.assign(value);
        } else if (!name.empty() && name.front() == ':') {
            // :scheme, checked by nghttp2; nothing of it reaches a module.
        } else if (name == "cookie") {
            // Split for compression; one field again for HTTP/1.1.
            cookie_ += (cookie_.empty() ? "" : "; ") + std::string(value);
        } else if (name == "host") {
            if (host_.empty()) host_.assign(value);
        } else if (name == "te" || name == "expect" || IsConnectionSpecific(name)) {
            // HTTP/2 has no such hop-by-hop fields and no 100-continue dance.
        } else {
            if (name == "content-length") has_length_ = true;
            fields_ += name;
            fields_ += ": ";
            fields_ += value;
            fields_ += "\r\n";
        }
        return true;
    }

    // The header block is complete: the request line and fields as HTTP/1.1.
    void HeadersDone(bool end_stream) {
        chunked_ = !end_stream && !has_length_;
        request_ = method_ + " " + path_ + " HTTP/1.1\r\nHost: " + (authority_.empty() ? host_ : authority_) + "\r\n";
        if (!cookie_.empty()) request_ += "cookie: " + cookie_ + "\r\n";
        request_ += fields_;
        if (chunked_) request_ += "Transfer-Encoding: chunked\r\n";
        request_ += "\r\n";
        head_method_ = method_ == "HEAD";
        fields_.clear();
        fields_.shrink_to_fit();
        if (end_stream) request_ended_ = true;
        Wake();
    }

    void Data(const uint8_t* data, std::size_t length) {
        if (length == 0) return;
        if (chunked_) {
            char prefix[24];
            int n = std::snprintf(prefix, sizeof prefix, "%zx\r\n", length);
            request_.append(prefix, static_cast<std::size_t>(n));
        }
        request_.append(reinterpret_cast<const char*>(data), length);
        if (chunked_) request_ += "\r\n";
        unconsumed_ += length;
        Wake();
    }

    void RequestEnded() {
        if (request_ended_) return;
        request_ended_ = true;
        if (chunked_) request_ += "0\r\n\r\n";
        Wake();
    }

    // The stream is gone (reset by either side, or the session ended).
    void Gone() {
        gone_ = true;
        Wake();
        pending_ = {};
        if (write_handler_) Post(std::exchange(write_handler_, nullptr), asio::error::connection_reset, 0);
    }

    // ---- the response, pulled by nghttp2
    ssize_t ReadResponse(uint8_t* buffer, std::size_t length, uint32_t* flags) {
        if (out_pos_ == out_.size()) Refill();
        const std::size_t n = std::min(length, out_.size() - out_pos_);
        std::memcpy(buffer, out_.data() + out_pos_, n);
        out_pos_ += n;
        if (out_pos_ == out_.size()) {
            out_.clear();
            out_pos_ = 0;
        }
        Refill();
        if (out_.size() == out_pos_ && response_done_) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        }
        if (n == 0) {
            deferred_ = true;
            return NGHTTP2_ERR_DEFERRED;
        }
        return static_cast<ssize_t>(n);
    }

    int32_t id() const { return id_; }
    bool response_done() const { return response_done_; }
    bool request_ended() const { return request_ended_; }
    // The response's last frame went out; a client still sending may be
    // told to stop once it has (RST_STREAM ahead of queued DATA would cut it).
    bool end_sent = false;
    bool reset_when_sent = false;

    // ---- H2Stream, for the request's connection
    void AsyncRead(asio::mutable_buffer buffer, Handler handler) override {
        read_buffer_ = buffer;
        read_handler_ = std::move(handler);
        Wake();
    }

    void AsyncWrite(asio::const_buffer buffer, Handler handler) override;
    void Cancel() override {
        if (read_handler_) Post(std::exchange(read_handler_, nullptr), asio::error::operation_aborted, 0);
        pending_ = {};  // the writer's buffer is its own again
        if (write_handler_) Post(std::exchange(write_handler_, nullptr), asio::error::operation_aborted, 0);
    }
    void Close() override;

private:
    void Post(Handler handler, ErrorCode ec, std::size_t n) {
        asio::post(executor_, [h = std::move(handler), ec, n] { h(ec, n); });
    }

    // Completes a pending read when there is something to say.
    void Wake();

    // Runs the connection's HTTP/1.1 response through the parser until a
    // block of body waits in out_; returns how much of `data` it took.
    std::size_t Feed(const char* data, std::size_t length, bool* failed);
    // Takes more of the pending write as the window empties out_.
    void Refill();
    void SubmitHead();

    std::weak_ptr<Session> session_;
    asio::any_io_executor executor_;
    int32_t id_;

    std::string method_, path_, authority_, host_, cookie_, fields_;
    std::size_t header_bytes_ = 0;
    bool has_length_ = false;
    bool chunked_ = false;
    bool head_method_ = false;
    std::string request_;        // request bytes not read yet
    std::size_t unconsumed_ = 0;  // body bytes received but not yet credited to the client
    bool request_ended_ = false;
    bool gone_ = false;
    bool closed_ = false;
    asio::mutable_buffer read_buffer_;
    Handler read_handler_;

    std::optional<http::response_parser<http::buffer_body>> parser_;
    std::string in_;  // response bytes the parser has not taken
    bool head_submitted_ = false;
    bool response_done_ = false;
    bool deferred_ = false;
    std::string out_;  // response body for DATA frames
    std::size_t out_pos_ = 0;
    Handler write_handler_;
    std::size_t write_size_ = 0;
    asio::const_buffer pending_;  // the part of the writer's buffer not taken yet
    bool broken_ = false;         // the response did not parse
};

class Session : public Stoppable, public std::enable_shared_from_this<Session> {
public:
    Session(Server& server, ListenerSlot& slot, std::unique_ptr<TlsStream> tls, Peer peer)
        : server_(server), slot_(slot), tls_(std::move(tls)), peer_(std::move(peer)),
          executor_(tls_->get_executor()), timer_(executor_) {}

    ~Session() override {
        if (session_) nghttp2_session_del(session_);
        server_.Closed(this);
        slot_.listener.connections.fetch_sub(1);
    }

    void Start() {
        server_.Opened(shared_from_this());
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Session::OnBeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::OnHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::OnFrame);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Session::OnData);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::OnStreamClose);
        nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &Session::OnBeginFrame);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Session::OnFrameSent);
        nghttp2_option* options = nullptr;
        nghttp2_option_new(&options);
        // Window credit is given back as the request's connection reads the
        // body, so a client cannot push more than a window ahead of it.
        nghttp2_option_set_no_auto_window_update(options, 1);
        nghttp2_option_set_max_settings(options, 32);
        // Our own bound on a CONTINUATION run comes first, so that the client
        // hears why (GOAWAY) and the log says so; nghttp2's would end the
        // connection without a word.
        nghttp2_option_set_max_continuations(options, 2 * H2Limits::kContinuations);
        nghttp2_session_server_new2(&session_, callbacks, this, options);
        nghttp2_option_del(options);
        nghttp2_session_callbacks_del(callbacks);
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, H2Limits::kMaxStreams},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(H2Limits::kStreamWindow)},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, H2Limits::kHeaderListBytes},
        };
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
        nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, H2Limits::kConnectionWindow);
        idle_since_ = Clock::now();
        Tick();
        Read();
        Flush();
    }

    void Stop(bool force) override {
        asio::post(executor_, [self = shared_from_this(), force] {
            if (self->closed_) return;
            if (force) return self->Shut();
            self->stopping_ = true;
            nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE,
                                  nghttp2_session_get_last_proc_stream_id(self->session_), NGHTTP2_NO_ERROR, nullptr,
                                  0);
            self->Flush();
        });
    }

    // ---- for streams
    void Consume(int32_t id, std::size_t n) {
        if (closed_ || n == 0) return;
        nghttp2_session_consume(session_, id, n);
        Flush();
    }

    void SubmitResponse(Stream& stream, int status, const std::vector<std::pair<std::string, std::string>>& fields,
                        bool with_body) {
        if (closed_) return;
        std::vector<nghttp2_nv> nva;
        const std::string status_text = std::to_string(status);
        auto nv = [](const std::string& name, const std::string& value) {
            return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                              reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                              NGHTTP2_NV_FLAG_NONE};
        };
        static const std::string kStatus = ":status";
        nva.push_back(nv(kStatus, status_text));
        for (const auto& [name, value] : fields) nva.push_back(nv(name, value));
        nghttp2_data_provider provider{};
        provider.source.ptr = &stream;
        provider.read_callback = &Session::ReadResponse;
        if (nghttp2_submit_response(session_, stream.id(), nva.data(), nva.size(), with_body ? &provider : nullptr) != 0)
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id(), NGHTTP2_INTERNAL_ERROR);
        Flush();
    }

    void Resume(int32_t id) {
        if (closed_) return;
        nghttp2_session_resume_data(session_, id);
        Flush();
    }

    // The request's connection let go of a stream.
    void Release(Stream& stream) {
        if (closed_) return;
        if (!stream.response_done()) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id(), NGHTTP2_INTERNAL_ERROR);
        } else if (!stream.request_ended()) {
            // Answered before the client finished sending: it may stop, once
            // the whole answer is out.
            if (stream.end_sent) {
                nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id(), NGHTTP2_NO_ERROR);
            } else {
                stream.reset_when_sent = true;
            }
        }
        Flush();
    }

private:
    static Session& Of(void* user) { return *static_cast<Session*>(user); }

    Stream* Find(int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
        Session& s = Of(user);
        if (hd->type == NGHTTP2_CONTINUATION) {
            if (++s.continuations_ > H2Limits::kContinuations) return s.Calm("too many CONTINUATION frames");
        } else {
            s.continuations_ = 0;
        }
        return 0;
    }

    static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        Session& s = Of(user);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        if (s.stopping_) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
            return 0;
        }
        ++s.opened_;
        s.streams_.emplace(frame->hd.stream_id,
                           std::make_shared<Stream>(s.weak_from_this(), s.executor_, frame->hd.stream_id));
        return 0;
    }

    static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, std::size_t name_length,
                        const uint8_t* value, std::size_t value_length, uint8_t, void* user) {
        Session& s = Of(user);
        Stream* stream = s.Find(frame->hd.stream_id);
        if (!stream) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
        if (!stream->AddHeader(std::string_view(reinterpret_cast<const char*>(name), name_length),
                               std::string_view(reinterpret_cast<const char*>(value), value_length)))
            return s.Calm("a header list over " + std::to_string(H2Limits::kHeaderListBytes) + " bytes");
        return 0;
    }

    static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        Session& s = Of(user);
        if (frame->hd.type == NGHTTP2_RST_STREAM) {
            // Streams opened and reset at once cost us a request each and
            // the client nothing (the "rapid reset" attack).
            if (++s.client_resets_ > H2Limits::kResetsAllowed && s.client_resets_ * 2 > s.opened_)
                return s.Calm("streams reset as fast as they open");
            return 0;
        }
        Stream* stream = s.Find(frame->hd.stream_id);
        if (!stream) return 0;
        const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            stream->HeadersDone(end);
            auto shared = s.streams_[frame->hd.stream_id];
            s.server_.Counted(s.slot_);
            asio::post(s.executor_, [&server = s.server_, &slot = s.slot_, executor = s.executor_, shared,
                                     peer = s.peer_] { StartStreamConnection(server, slot, executor, shared, peer); });
        } else if (end && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
            stream->RequestEnded();
        }
        return 0;
    }

    static int OnFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        Session& s = Of(user);
        if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
            // nghttp2's own verdict (ours is logged already).
            std::string why = nghttp2_http2_strerror(frame->goaway.error_code);
            if (frame->goaway.opaque_data_len > 0)
                why += " (" + std::string(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                                          std::min<std::size_t>(frame->goaway.opaque_data_len, 200)) + ")";
            s.LogCut(why);
            return 0;
        }
        if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
        Stream* stream = s.Find(frame->hd.stream_id);
        if (!stream) return 0;
        stream->end_sent = true;
        if (stream->reset_when_sent) {
            asio::post(s.executor_, [self = s.shared_from_this(), id = frame->hd.stream_id] {
                if (self->closed_ || !self->Find(id)) return;
                nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
                self->Flush();
            });
        }
        return 0;
    }

    static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, std::size_t length, void* user) {
        if (Stream* stream = Of(user).Find(id)) stream->Data(data, length);
        return 0;
    }

    static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
        Session& s = Of(user);
        auto it = s.streams_.find(id);
        if (it == s.streams_.end()) return 0;
        it->second->Gone();
        s.streams_.erase(it);
        if (s.streams_.empty()) s.idle_since_ = Clock::now();
        return 0;
    }

    static ssize_t ReadResponse(nghttp2_session*, int32_t, uint8_t* buffer, std::size_t length, uint32_t* flags,
                                nghttp2_data_source* source, void*) {
        return static_cast<Stream*>(source->ptr)->ReadResponse(buffer, length, flags);
    }

    // Ends the connection for a client that attacks it: GOAWAY with
    // ENHANCE_YOUR_CALM, then close.
    int Calm(const std::string& why) {
        LogCut(why);
        nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }

    // One line for a connection cut for what its client sent, whoever cut it.
    void LogCut(const std::string& why) {
        if (cut_) return;
        cut_ = true;
        server_.log().Error("HTTP/2 client " + peer_.remote_addr + " cut off: " + why);
    }

    void Read() {
        tls_->async_read_some(asio::buffer(read_buffer_), [self = shared_from_this()](ErrorCode ec, std::size_t n) {
            if (self->closed_) return;
            if (ec) return self->Shut();
            const ssize_t used =
                nghttp2_session_mem_recv(self->session_, reinterpret_cast<const uint8_t*>(self->read_buffer_), n);
            if (used < 0) {
                // A protocol error: nghttp2 queued a GOAWAY, or for some
                // (a flood, a bad preface) ends without one: then we say it.
                if (!self->cut_) {
                    const bool flood = used == NGHTTP2_ERR_FLOODED || used == NGHTTP2_ERR_TOO_MANY_SETTINGS ||
                                       used == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
                    self->LogCut(nghttp2_strerror(static_cast<int>(used)));
                    nghttp2_session_terminate_session(self->session_,
                                                      flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
                }
                self->reading_ = false;
                self->FlushNow();
                return self->EndSoon();
            }
            self->Flush();
            if (nghttp2_session_want_read(self->session_)) return self->Read();
            self->reading_ = false;
            self->EndSoon();
        });
    }

    // Frames go out once per turn of the event loop, so that the answers of
    // all streams that became ready together share TLS records and a write.
    void Flush() {
        if (flush_posted_ || closed_) return;
        flush_posted_ = true;
        asio::post(executor_, [self = shared_from_this()] {
            self->flush_posted_ = false;
            self->FlushNow();
        });
    }

    void FlushNow() {
        if (closed_ || writing_) return;
        write_buffer_.clear();
        while (write_buffer_.size() < kWriteCoalesce) {
            const uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) return Shut();
            if (n == 0) break;
            write_buffer_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (write_buffer_.empty()) {
            if (!reading_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) ||
                (stopping_ && streams_.empty()))
                EndSoon();
            return;
        }
        writing_ = true;
        write_deadline_ = Clock::now() + server_.timeouts().io;
        asio::async_write(*tls_, asio::buffer(write_buffer_), [self = shared_from_this()](ErrorCode ec, std::size_t) {
            self->writing_ = false;
            self->write_deadline_ = Clock::time_point::max();
            if (self->closed_) return;
            if (ec) return self->Shut();
            self->FlushNow();
        });
    }

    // Nothing more to read: close once what is queued went out.
    void EndSoon() {
        if (writing_ || closed_) return;
        if (cut_) return Linger();
        Shut();
    }

    // A client cut off is likely still sending: closing at once would reset
    // the connection and could destroy the GOAWAY before it reads it. So
    // half-close, and read and drop what still comes, for a moment.
    void Linger() {
        if (lingering_) return;
        lingering_ = true;
        linger_until_ = Clock::now() + std::chrono::seconds(2);
        ErrorCode ignored;
        tls_->next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        Drain(0);
    }

    void Drain(std::size_t dropped) {
        tls_->next_layer().async_read_some(
            asio::buffer(read_buffer_), [self = shared_from_this(), dropped](ErrorCode ec, std::size_t n) {
                if (self->closed_) return;
                if (ec || dropped + n > (1u << 20)) return self->Shut();
                self->Drain(dropped + n);
            });
    }

    void Tick() {
        timer_.expires_after(std::chrono::seconds(1));
        timer_.async_wait([self = shared_from_this()](ErrorCode ec) {
            if (ec || self->closed_) return;
            const auto now = Clock::now();
            const auto& t = self->server_.timeouts();
            if (now >= self->write_deadline_) return self->Shut();  // a client that does not read
            if (self->lingering_ && now >= self->linger_until_) return self->Shut();
            if (self->streams_.empty() && now - self->idle_since_ >= t.idle) {
                nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
                self->stopping_ = true;
                self->FlushNow();
                if (!self->writing_) return self->Shut();
            }
            self->Tick();
        });
    }

    void Shut() {
        if (closed_) return;
        closed_ = true;
        timer_.cancel();
        ErrorCode ignored;
        SSL_set_shutdown(tls_->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);  // the session stays resumable
        tls_->next_layer().close(ignored);
        auto streams = std::move(streams_);
        streams_.clear();
        for (auto& [id, stream] : streams) stream->Gone();
        server_.Closed(this);
    }

    Server& server_;
    ListenerSlot& slot_;
    std::unique_ptr<TlsStream> tls_;
    Peer peer_;
    asio::any_io_executor executor_;
    asio::steady_timer timer_;
    nghttp2_session* session_ = nullptr;
    std::map<int32_t, std::shared_ptr<Stream>> streams_;
    char read_buffer_[kReadSize];
    std::string write_buffer_;
    bool writing_ = false;
    bool flush_posted_ = false;
    bool reading_ = true;
    bool closed_ = false;
    bool stopping_ = false;
    Clock::time_point idle_since_{};
    Clock::time_point write_deadline_ = Clock::time_point::max();
    int continuations_ = 0;
    bool cut_ = false;  // logged as cut off
    bool lingering_ = false;
    Clock::time_point linger_until_{};
    uint64_t opened_ = 0;
    uint64_t client_resets_ = 0;

    friend class Stream;
};

void Stream::Wake() {
    if (!read_handler_) return;
    if (!request_.empty()) {
        const std::size_t n = std::min(read_buffer_.size(), request_.size());
        std::memcpy(read_buffer_.data(), request_.data(), n);
        request_.erase(0, n);
        // Credit the client for body bytes as they are taken (framing
        // counted with them: a few bytes early at most).
        const std::size_t credit = request_.empty() ? unconsumed_ : std::min(n, unconsumed_);
        unconsumed_ -= credit;
        if (credit > 0) {
            // Not from inside nghttp2's own callbacks, which may have called here.
            asio::post(executor_, [session = session_, id = id_, credit] {
                if (auto s = session.lock()) s->Consume(id, credit);
            });
        }
        Post(std::exchange(read_handler_, nullptr), {}, n);
    } else if (gone_ && !response_done_) {
        Post(std::exchange(read_handler_, nullptr), asio::error::connection_reset, 0);
    } else if (response_done_ && request_ended_) {
        Post(std::exchange(read_handler_, nullptr), asio::error::eof, 0);
    } else if (gone_) {
        Post(std::exchange(read_handler_, nullptr), asio::error::eof, 0);
    }
    // Otherwise the read waits: the request's connection watches its client.
}

void Stream::AsyncWrite(asio::const_buffer buffer, Handler handler) {
    if (gone_ || closed_ || broken_) return Post(std::move(handler), asio::error::connection_reset, 0);
    bool failed = false;
    const std::size_t taken = Feed(static_cast<const char*>(buffer.data()), buffer.size(), &failed);
    if (failed) return Post(std::move(handler), asio::error::connection_reset, 0);
    if (deferred_ && (out_.size() > out_pos_ || response_done_)) {
        deferred_ = false;
        if (auto s = session_.lock()) s->Resume(id_);
    }
    if (taken == buffer.size()) return Post(std::move(handler), {}, buffer.size());
    // The rest stays in the writer's buffer, valid until its handler runs.
    pending_ = buffer + taken;
    write_handler_ = std::move(handler);
    write_size_ = buffer.size();
}

void Stream::Refill() {
    if (out_.size() - out_pos_ >= kStreamOutLimit) return;
    bool failed = false;
    if (!write_handler_) {
        // What in_ still holds (a write that ended while out_ was full).
        if (!in_.empty()) Feed(nullptr, 0, &failed);
        if (failed) {
            in_.clear();
            broken_ = true;  // the next write hears of it
        }
        return;
    }
    const std::size_t taken = Feed(static_cast<const char*>(pending_.data()), pending_.size(), &failed);
    if (failed) {
        pending_ = {};
        return Post(std::exchange(write_handler_, nullptr), asio::error::connection_reset, 0);
    }
    pending_ += taken;
    if (pending_.size() == 0) Post(std::exchange(write_handler_, nullptr), {}, write_size_);
}

std::size_t Stream::Feed(const char* data, std::size_t length, bool* failed) {
    if (response_done_) return length;  // nothing follows a complete response
    if (!parser_) {
        parser_.emplace();
        parser_->header_limit(64 * 1024);
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // ours, bounded upstream
        parser_->eager(true);
        if (head_method_) parser_->skip(true);
    }
    std::size_t taken = 0;
    while (!parser_->is_done()) {
        const std::size_t held = out_.size() - out_pos_;
        if (parser_->is_header_done() && held >= kStreamOutLimit) break;  // the window must take some first
        // in_ holds what the parser could not use alone (part of a header
        // or of a chunk's size line); it goes first.
        const bool from_in = !in_.empty();
        const char* source = from_in ? in_.data() : data + taken;
        const std::size_t size = from_in ? in_.size() : length - taken;
        if (size == 0) break;
        if (out_pos_ > 0) {
            out_.erase(0, out_pos_);
            out_pos_ = 0;
        }
        const std::size_t before = out_.size();
        const std::size_t room = kStreamOutLimit - std::min(held, kStreamOutLimit);
        out_.resize(before + room);
        auto& body = parser_->get().body();
        body.data = out_.data() + before;
        body.size = room;
        body.more = true;
        boost::beast::error_code ec;
        const std::size_t used = parser_->put(asio::buffer(source, size), ec);
        const std::size_t got = room - body.size;
        body.data = nullptr;
        body.size = 0;
        out_.resize(before + got);
        if (from_in)
            in_.erase(0, used);
        else
            taken += used;
        if (!head_submitted_ && parser_->is_header_done()) SubmitHead();
        if (ec == http::error::need_buffer) continue;
        if (ec && ec != http::error::need_more) {
            *failed = true;
            return length;
        }
        if (ec == http::error::need_more || (used == 0 && got == 0)) {
            // The parser needs more than this source holds: gather it.
            if (taken == length) break;
            const std::size_t add = from_in ? std::min<std::size_t>(length - taken, 4096) : length - taken;
            in_.append(data + taken, add);
            taken += add;
        }
    }
    if (!head_submitted_ && parser_->is_header_done()) SubmitHead();
    if (parser_->is_done()) {
        response_done_ = true;
        in_.clear();
        taken = length;
        Wake();
    }
    return taken;
}

void Stream::SubmitHead() {
    head_submitted_ = true;
    auto& head = parser_->get();
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& field : head) {
        const std::string_view name(field.name_string().data(), field.name_string().size());
        if (IsConnectionSpecific(name)) continue;
        fields.emplace_back(platform::AsciiLowered(name), std::string(field.value()));
    }
    // Without a body the HEADERS frame ends the stream; a response that
    // turns out empty later still ends with an empty DATA frame.
    const bool no_body = (parser_->is_done() && out_.size() == out_pos_) || head_method_ || head.result_int() == 204 ||
                         head.result_int() == 304;
    if (no_body) response_done_ = true;
    if (auto s = session_.lock()) s->SubmitResponse(*this, static_cast<int>(head.result_int()), fields, !no_body);
}

void Stream::Close() {
    if (closed_) return;
    closed_ = true;
    read_handler_ = nullptr;
    write_handler_ = nullptr;
    pending_ = {};
    if (gone_) return;
    if (auto s = session_.lock()) s->Release(*this);
}

}  // namespace

void StartH2Session(Server& server, ListenerSlot& slot, std::unique_ptr<TlsStream> tls, const Peer& peer) {
    server.Counted(slot);
    auto session = std::make_shared<Session>(server, slot, std::move(tls), peer);
    session->Start();
}

}  // namespace korva::korvad

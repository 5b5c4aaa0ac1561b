#pragma once
// A WebSocket server on 127.0.0.1 for tests of DevTools clients. It runs on a
// thread of its own; each accepted connection is a Peer that the test drives
// with blocking calls (read the next message, send text or binary, ping,
// close, drop the TCP connection), or answers automatically through a
// responder. Header-only: include it where it is used.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qn::testing {

class WsTestServer {
 public:
  using Clock = std::chrono::steady_clock;

  // Turns one received text into the messages to send back (in order).
  using Responder = std::function<std::vector<std::string>(const std::string& received)>;

  class Peer : public std::enable_shared_from_this<Peer> {
   public:
    explicit Peer(boost::asio::ip::tcp::socket socket) : ws_(std::move(socket)) {
      ws_.read_message_max(std::uint64_t{1} << 31);
      ws_.auto_fragment(false);
    }

    // The next message the client sent (text or binary), or nullopt when the
    // client closed / the time ran out.
    std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, limit, [&] { return !inbox_.empty() || ended_; });
      if (inbox_.empty()) return std::nullopt;
      auto out = std::move(inbox_.front());
      inbox_.pop_front();
      return out;
    }

    // True once the client's side ended (close frame, EOF or error).
    bool wait_ended(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
      std::unique_lock lock(mu_);
      return cv_.wait_for(lock, limit, [&] { return ended_; });
    }

    std::size_t received_count() {
      std::lock_guard lock(mu_);
      return received_;
    }

    void set_responder(Responder responder) {
      run([this, r = std::move(responder)]() mutable { responder_ = std::move(r); });
    }

    void send_text(std::string text) { send(std::move(text), false); }
    void send_binary(std::string bytes) { send(std::move(bytes), true); }

    // Sends a raw WebSocket ping (after the messages queued before it).
    void ping() { control(Out::ping); }

    // Sends a close frame (normal closure), after the messages queued before it.
    void close() { control(Out::close); }

    // Drops the TCP connection without a close frame.
    void drop() {
      run([this] {
        boost::system::error_code ec;
        auto& sock = boost::beast::get_lowest_layer(ws_);
        sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        sock.close(ec);
      });
    }

   private:
    friend class WsTestServer;

    // One entry of the write queue.
    struct Out {
      enum Kind : int { text, binary, ping, close };
      int kind;
      std::string data;
      std::function<void()> done;  // called once written (or failed)
    };

    // Answers the handshake; `opened` runs once it is done, before any
    // message can be written (the stream takes no write while it accepts).
    void start(std::function<void()> opened) {
      auto self = shared_from_this();
      ws_.async_accept([self, opened = std::move(opened)](boost::system::error_code ec) {
        if (ec) return self->end();
        opened();
        self->read_loop();
      });
    }

    void read_loop() {
      auto self = shared_from_this();
      ws_.async_read(buffer_, [self](boost::system::error_code ec, std::size_t) {
        if (ec) return self->end();
        std::string message = boost::beast::buffers_to_string(self->buffer_.data());
        self->buffer_.consume(self->buffer_.size());
        if (self->responder_) {
          {
            std::lock_guard lock(self->mu_);
            ++self->received_;
          }
          for (auto& reply : self->responder_(message)) self->queue_write(std::move(reply), false);
        } else {
          std::lock_guard lock(self->mu_);
          ++self->received_;
          self->inbox_.push_back(std::move(message));
          self->cv_.notify_all();
        }
        self->read_loop();
      });
    }

    void end() {
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    }

    // Messages, pings and the close frame all go through one queue on the
    // server thread: the WebSocket stream allows one write at a time, and a
    // ping or close frame is a write too.
    void queue_write(std::string data, bool binary) {
      queue_out(Out{binary ? Out::binary : Out::text, std::move(data), {}});
    }

    void queue_out(Out out) {
      outbox_.push_back(std::move(out));
      if (outbox_.size() == 1) write_next();
    }

    void write_next() {
      auto self = shared_from_this();
      auto after = [self](boost::system::error_code, std::size_t = 0) {
        auto done = std::move(self->outbox_.front().done);
        self->outbox_.pop_front();
        if (done) done();
        if (!self->outbox_.empty()) self->write_next();
      };
      Out& out = outbox_.front();
      switch (out.kind) {
        case Out::text:
        case Out::binary:
          ws_.binary(out.kind == Out::binary);
          ws_.async_write(boost::asio::buffer(out.data), after);
          break;
        case Out::ping:
          ws_.async_ping({}, after);
          break;
        case Out::close: {
          // The close frame (normal closure) written as bytes: the stream's
          // own close would race the pending read of read_loop, which then
          // answers the client's close and ends the connection.
          static constexpr char kCloseFrame[] = {'\x88', '\x02', '\x03', '\xE8'};
          boost::asio::async_write(boost::beast::get_lowest_layer(ws_),
                                   boost::asio::buffer(kCloseFrame, sizeof kCloseFrame), after);
          break;
        }
      }
    }

    void send(std::string data, bool binary) {
      run([this, d = std::move(data), binary]() mutable { queue_write(std::move(d), binary); });
    }

    // Queues a ping or the close frame and waits (at most 10 s) until it was written.
    void control(int kind) {
      auto written = std::make_shared<std::promise<void>>();
      auto future = written->get_future();
      boost::asio::post(ws_.get_executor(), [self = shared_from_this(), kind, written] {
        self->queue_out(Out{kind, {}, [written] { written->set_value(); }});
      });
      future.wait_for(std::chrono::seconds(10));
    }

    template <class F>
    void run(F f) {
      std::promise<void> done;
      boost::asio::post(ws_.get_executor(), [&] {
        f();
        done.set_value();
      });
      done.get_future().wait();
    }


    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    boost::beast::flat_buffer buffer_;
    Responder responder_;
    std::deque<Out> outbox_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> inbox_;
    std::size_t received_ = 0;
    bool ended_ = false;
  };

  WsTestServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept_loop();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~WsTestServer() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      for (auto& weak : all_) {
        if (auto p = weak.lock()) boost::beast::get_lowest_layer(p->ws_).close(ec);
      }
    });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(port()) + "/devtools/browser/test";
  }

  // Set before the client connects: every new peer gets this responder.
  void set_default_responder(Responder responder) {
    std::lock_guard lock(mu_);
    default_responder_ = std::move(responder);
  }

  // The next accepted connection whose WebSocket handshake is done.
  std::shared_ptr<Peer> accept(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return !accepted_.empty(); });
    if (accepted_.empty()) return nullptr;
    auto p = accepted_.front();
    accepted_.pop_front();
    return p;
  }

 private:
  void accept_loop() {
    acceptor_.async_accept(boost::asio::make_strand(io_), [this](boost::system::error_code ec,
                                                                 boost::asio::ip::tcp::socket s) {
      if (ec) return;
      s.set_option(boost::asio::ip::tcp::no_delay(true));
      auto peer = std::make_shared<Peer>(std::move(s));
      {
        std::lock_guard lock(mu_);
        peer->responder_ = default_responder_;
        all_.push_back(peer);
      }
      // The test gets the peer once its handshake is done.
      peer->start([this, weak = std::weak_ptr<Peer>(peer)] {
        std::lock_guard lock(mu_);
        if (auto p = weak.lock()) accepted_.push_back(std::move(p));
        cv_.notify_all();
      });
      accept_loop();
    });
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Peer>> accepted_;
  std::vector<std::weak_ptr<Peer>> all_;
  Responder default_responder_;
};

}  // namespace qn::testing

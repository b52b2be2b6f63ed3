/*
 * Lets a client find a server's port by UDP broadcast, using single 16-byte AES blocks under a key
 * derived from a shared text. The client encrypts a random nonce and check_value into a probe; the
 * server decrypts it, verifies check_value, writes its reported port over the last four bytes and
 * sends the block back encrypted. The client accepts a reply whose first 12 bytes match its probe
 * and hands the sender's address with that port to its callback. On both sides the handlers run on
 * a strand and own their object, so a pending operation keeps it alive.
 */
#include "comm/udp_finder.hpp"

#include "applog/logger.hpp"
#include "stdext/managed_ptr.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/make_shared.hpp>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <utility>

namespace comm {

using udp = boost::asio::ip::udp;

namespace {

// Larger than the 16 bytes accepted, so that a longer datagram shows a different size. In a
// 16-byte buffer, one of 40 bytes could be cut to 16 and pass the size check.
constexpr std::size_t receive_buffer_size = 512;
constexpr std::size_t key_text_length = 12;
// Has 64 characters, so the low six bits of a random byte pick each one with equal chance: 0xC1
// gives index 1, which is B. Twelve characters carry 72 random bits.
constexpr char key_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Holds a reference only, so it is for use within the log statement that creates it.
struct endpoint_text {
    udp::endpoint const& e;
};
std::ostream& operator<<(std::ostream& os, endpoint_text t) {
    return os << t.e.address().to_string() << ':' << t.e.port();
}

// An MD5 digest is 16 bytes long, exactly one AES-128 key, so a key text of whatever length fits.
udp_finder::block md5_key(std::string const& text) {
    udp_finder::block key{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), key.data(), &length, EVP_md5(), nullptr) != 1 ||
        length != key.size())
        throw std::runtime_error("udp_finder: failed to initialize AES");
    return key;
}

// One AES-128 block in electronic-codebook form, without padding. Answers OpenSSL's result code of the
// key preparation (1 on success) or 0 when the block itself fails.
int aes_block(udp_finder::block const& key, unsigned char const* in, unsigned char* out, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    if (!ctx) return 0;
    int const rc = EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt);
    if (rc != 1) return rc;
    // With padding on, decryption would hold the block back for a final call, and n would be 0.
    // Without it, the single update yields all 16 bytes.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int n = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &n, in, 16) != 1 || n != 16) return 0;
    return 1;
}

void log_key_failure(int rc) {
    APPLOG(applog::log_level::error) << "udp_finder: failed to set aes key (" << rc << ")";
}

std::string make_key_text() {
    unsigned char bytes[key_text_length];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("udp_finder: key generation failed");
    std::string text;
    for (unsigned char b : bytes)
        text += key_alphabet[b & 0x3f];
    return text;
}

// Most significant byte first: 00 00 1F 90 reads as 8080. write_be32 is the inverse.
std::uint32_t read_be32(unsigned char const* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void write_be32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

} // namespace

// ----- server ----------------------------------------------------------------------------------------

struct udp_finder::receive_handler {
    // Asio may copy or move the handler while the receive is pending. Its copies share the buffer
    // and the sender through these pointers, so the addresses given to the socket stay valid.
    boost::shared_ptr<udp_finder> self;
    boost::shared_ptr<std::string> buffer;
    boost::shared_ptr<udp::endpoint> sender;

    void operator()(boost::system::error_code const& ec, std::size_t size) const {
        self->handle_receive(ec, size, *this);
    }
};

// The key is computed from the member key_text_, since the parameter has been moved from;
// key_text_ must therefore stay declared before aes_key_. Port 0 lets the system choose the port,
// which local_port() then tells.
udp_finder::udp_finder(service_pool const& pool, unsigned reported_port, std::string key_text,
                       udp_finder_server_options const& options)
    : io_service_(pool.get_io_service()), reported_port_(reported_port), key_text_(std::move(key_text)),
      aes_key_(md5_key(key_text_)), socket_(*io_service_, udp::endpoint(udp::v4(), 0)), strand_(*io_service_),
      options_(options), summary_timer_(*io_service_) {}

udp_finder::~udp_finder() {
    APPLOG(applog::log_level::debug) << "udp_finder: destructed";
}

// The pending receive owns the server too, so dropping the returned pointer does not end it;
// stop() does.
boost::shared_ptr<udp_finder> udp_finder::start_server(service_pool const& pool, unsigned reported_port,
                                                       udp_finder_server_options const& options) {
    auto server = boostx::managed_object_constructor::construct<udp_finder>(pool, reported_port,
                                                                            make_key_text(), options);
    // The first receive starts on the strand, like every later one.
    boost::asio::dispatch(server->strand_, [server] { server->start_receive(); });
    return server;
}

// Throws once the socket is closed, so it is to be read before stop().
unsigned short udp_finder::local_port() const {
    return socket_.local_endpoint().port();
}

void udp_finder::stop() {
    // Set first: a probe that arrives before the strand has closed the socket is not answered.
    stopped_ = true;
    auto self = shared_from_this();
    // Closing the socket completes the pending receive with an error; handle_receive then returns
    // without starting another, which gives up the handler's ownership of the server.
    boost::asio::dispatch(strand_, [self] {
        boost::system::error_code ec;
        self->socket_.cancel(ec);
        self->socket_.close(ec);
        self->summary_timer_.cancel();
    });
}

// Tells whether the caller should log this packet itself. Each address gets one line until
// max_logged_senders are known; everything else is only counted. With a limit of 2, packets from
// A, A, B, C log A and B, and the summary reports 2 more. The port of the sender does not matter.
bool udp_finder::log_ignored(endpoint const& from) {
    bool const known = logged_senders_.count(from.address()) != 0;
    if (!known && logged_senders_.size() < options_.max_logged_senders) {
        logged_senders_.insert(from.address());
        return true;
    }
    // Only the first uncounted packet arms the timer. report_ignored sets the count back to 0, so
    // the next ignored packet starts a new period.
    if (unlogged_ignored_++ == 0) {
        // The timer holds the server weakly: a server let go without stop is not kept for the period.
        boost::weak_ptr<udp_finder> weak = shared_from_this();
        summary_timer_.expires_after(options_.ignored_summary_period);
        summary_timer_.async_wait(
            boost::asio::bind_executor(strand_, [weak](boost::system::error_code const& ec) {
                if (ec) return;
                if (auto self = weak.lock()) self->report_ignored();
            }));
    }
    return false;
}

void udp_finder::report_ignored() {
    if (stopped_ || unlogged_ignored_ == 0) return;
    APPLOG(applog::log_level::info) << "udp_finder: ignored " << unlogged_ignored_ << " more packets";
    unlogged_ignored_ = 0;
}

void udp_finder::start_receive() {
    if (stopped_) return;
    receive_handler h{shared_from_this(), boost::make_shared<std::string>(receive_buffer_size, '\0'),
                      boost::make_shared<udp::endpoint>()};
    // The socket gets plain references into the buffer and endpoint that h owns, and the bound
    // copy of h keeps both alive until completion.
    socket_.async_receive_from(boost::asio::buffer(h.buffer->data(), h.buffer->size()), *h.sender,
                               boost::asio::bind_executor(strand_, h));
}

void udp_finder::handle_receive(boost::system::error_code const& ec, std::size_t size,
                                receive_handler const& h) {
    if (ec) {
        if (ec != boost::asio::error::operation_aborted && !stopped_)
            APPLOG(applog::log_level::warning) << "udp_finder: (receive) " << ec.message();
        return;
    }
    if (stopped_) return;
    auto const& from = *h.sender;
    auto* data = reinterpret_cast<unsigned char*>(h.buffer->data());
    // Called on the spot, so that each early return inside still reaches start_receive below. A
    // bad packet or a failed reply thus does not end the loop.
    [&] {
        if (size != 16) {
            if (log_ignored(from))
                APPLOG(applog::log_level::info)
                    << "udp_finder: ignore packet of size " << size << " bytes from " << endpoint_text{from};
            return;
        }
        block plain{};
        if (int rc = aes_block(aes_key_, data, plain.data(), false); rc != 1) return log_key_failure(rc);
        // A probe encrypted under another key decrypts to unrelated bytes and is dropped here
        // without an answer.
        if (!std::equal(check_value.begin(), check_value.end(), plain.begin() + 8)) {
            if (log_ignored(from))
                APPLOG(applog::log_level::info)
                    << "udp_finder: ignoring invalid packet from" << endpoint_text{from};
            return;
        }
        // Only bytes 12 to 15 change; the first 12 go back as they came, for the client to compare
        // with its own.
        write_be32(plain.data() + 12, reported_port_);
        // The receive buffer can be reused for the reply, as the probe was decrypted into a
        // separate block.
        if (int rc = aes_block(aes_key_, plain.data(), data, true); rc != 1) return log_key_failure(rc);
        APPLOG(applog::log_level::info) << "udp_finder: sending reply to " << endpoint_text{from};
        boost::system::error_code send_error;
        socket_.send_to(boost::asio::buffer(data, 16), from, 0, send_error);
        if (send_error) APPLOG(applog::log_level::warning) << "udp_finder: (send) " << send_error.message();
    }();
    start_receive();
}

// ----- search ----------------------------------------------------------------------------------------

class udp_finder::client_state : public boost::enable_shared_from_this<client_state> {
  public:
    struct receive_handler {
        boost::shared_ptr<client_state> self;
        boost::shared_ptr<std::string> buffer;
        boost::shared_ptr<udp::endpoint> sender;
        void operator()(boost::system::error_code const& ec, std::size_t size) const {
            self->handle_receive(ec, size, *this);
        }
    };
    struct timer_handler {
        boost::shared_ptr<client_state> self;
        void operator()(boost::system::error_code const& ec) const { self->handle_timer(ec); }
    };
    // Its destruction cancels the search.
    struct cancel_token {
        explicit cancel_token(boost::shared_ptr<client_state> s) : state(std::move(s)) {}
        // Not copyable, because destroying a copy would cancel the search while the other is still
        // held.
        cancel_token(cancel_token const&) = delete;
        cancel_token& operator=(cancel_token const&) = delete;
        boost::shared_ptr<client_state> state;
        ~cancel_token() {
            // An exception leaving a destructor would end the process, so failures of cancel are
            // logged here.
            try {
                state->cancel();
            } catch (boost::exception const& e) {
                APPLOG(applog::log_level::error) << "udp_finder: " << boost::diagnostic_information(e);
            } catch (std::exception const& e) {
                APPLOG(applog::log_level::error) << "udp_finder: " << e.what();
            }
        }
    };

    client_state(service_pool const& pool, unsigned server_port, std::string const& key_text, callback cb)
        : io_service_(pool.get_io_service()), target_port_(server_port), callback_(std::move(cb)),
          socket_(*io_service_, udp::endpoint(udp::v4(), 0)), timer_(*io_service_), strand_(*io_service_) {
        // Without this option the system refuses to send to the broadcast address.
        socket_.set_option(boost::asio::socket_base::broadcast(true));
        std::copy(check_value.begin(), check_value.end(), plain_.begin() + 8);
        // The random first 8 bytes make each probe different, so a reply to an earlier search does
        // not match this one.
        if (RAND_bytes(plain_.data(), 8) != 1)
            throw std::runtime_error("udp_finder: nonce generation failed");
        aes_key_ = md5_key(key_text);
        if (aes_block(aes_key_, plain_.data(), probe_.data(), true) != 1)
            throw std::runtime_error("udp_finder: failed to initialize AES");
    }

    ~client_state() { APPLOG(applog::log_level::debug) << "udp_finder: client_state destructed"; }

    // Sends the probe on the calling thread (no handler exists yet, so nothing else uses the socket),
    // then arms the receive and the deadline on the strand. A failed send throws and leaves no handler
    // behind: the search ends with its socket and its callback is never called.
    void start() {
        // A reply that arrives before the receive is armed waits in the socket's own queue, as the
        // socket is already bound. Only the low 16 bits of the port are used.
        socket_.send_to(boost::asio::buffer(probe_),
                        udp::endpoint(boost::asio::ip::address_v4::broadcast(),
                                      static_cast<unsigned short>(target_port_ & 0xffff)));
        auto self = shared_from_this();
        boost::asio::dispatch(strand_, [self] {
            // Covers a cancel that reached the strand first: the socket is closed by then, and the
            // callback still gets its empty result.
            if (self->cancelled_) return self->finish(boost::none, boost::asio::error::operation_aborted);
            self->start_receive();
            self->timer_.expires_after(std::chrono::seconds(search_seconds));
            self->timer_.async_wait(boost::asio::bind_executor(self->strand_, timer_handler{self}));
        });
    }

    // Does not call the callback itself. Closing the socket completes a pending receive with an
    // error, and handle_receive then finishes the search with no endpoint. After a finished search
    // the callback is already gone, so nothing more is reported.
    void cancel() {
        auto self = shared_from_this();
        boost::asio::dispatch(strand_, [self] {
            self->cancelled_ = true;
            boost::system::error_code ec;
            self->timer_.cancel(ec);
            self->socket_.cancel(ec);
            self->socket_.close(ec);
        });
    }

  private:
    void start_receive() {
        receive_handler h{shared_from_this(), boost::make_shared<std::string>(receive_buffer_size, '\0'),
                          boost::make_shared<udp::endpoint>()};
        socket_.async_receive_from(boost::asio::buffer(h.buffer->data(), h.buffer->size()), *h.sender,
                                   boost::asio::bind_executor(strand_, h));
    }

    // The deadline only cancels the receive; its handler sees the error and reports that nothing
    // was found. An aborted timer means that cancel() ran, which closes the socket itself.
    void handle_timer(boost::system::error_code const& ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (ec) {
            APPLOG(applog::log_level::warning) << "udp_finder: (timer) " << ec.message();
            return;
        }
        boost::system::error_code ignored;
        socket_.cancel(ignored);
    }

    void handle_receive(boost::system::error_code const& ec, std::size_t size, receive_handler const& h) {
        if (ec) return finish(boost::none, ec);
        auto const& from = *h.sender;
        if (size != 16) {
            APPLOG(applog::log_level::info)
                << "udp_finder: ignore reply of size " << size << " bytes from " << endpoint_text{from};
            // A stray datagram does not end the search; listening goes on until a valid reply, an
            // error, the deadline or a cancel.
            return start_receive();
        }
        block plain{};
        if (int rc = aes_block(aes_key_, reinterpret_cast<unsigned char const*>(h.buffer->data()),
                               plain.data(), false);
            rc != 1) {
            log_key_failure(rc);
            return finish(boost::none, {});
        }
        std::uint32_t const port = read_be32(plain.data() + 12);
        // The range check makes the later cast to 16 bits lossless: 00 01 00 00 reads as 65536 and
        // is refused instead of becoming 0.
        if (!std::equal(plain.begin(), plain.begin() + 12, plain_.begin()) || port == 0 || port > 65535) {
            APPLOG(applog::log_level::info)
                << "udp_finder: ignore invalid reply from " << endpoint_text{from};
            return start_receive();
        }
        // The address comes from the datagram and the port from its content; the UDP port that the
        // reply was sent from is not used.
        finish(udp::endpoint(from.address(), static_cast<unsigned short>(port)), {});
    }

    // Takes the callback out and calls it; only the first completion of a search gets here with it.
    void finish(boost::optional<udp::endpoint> const& found, boost::system::error_code const& ec) {
        if (ec) APPLOG(applog::log_level::warning) << "udp_finder: (client receive) " << ec.message();
        callback cb;
        // The member is emptied before the call, so a completion that comes later finds no
        // callback and only logs.
        cb.swap(callback_);
        if (!cb) {
            APPLOG(applog::log_level::info) << "udp_finder: (client) done";
            return;
        }
        cb(found);
    }

    boost::shared_ptr<boost::asio::io_context> io_service_;
    unsigned target_port_;
    block aes_key_{};
    callback callback_;
    // The probe before encryption, kept to compare replies with.
    block plain_{};
    block probe_{};
    udp::socket socket_;
    boost::asio::steady_timer timer_;
    boost::asio::io_context::strand strand_;
    bool cancelled_ = false; // touched on the strand only
};

boost::shared_ptr<void const> udp_finder::start_client(service_pool const& pool, unsigned server_port,
                                                       std::string const& key_text, callback cb) {
    auto state = boost::make_shared<client_state>(pool, server_port, key_text, std::move(cb));
    state->start();
    // The caller must keep this pointer for as long as the search should run. Although it is typed
    // void, releasing its last copy runs the token's destructor, which cancels. If start() throws,
    // no token is made.
    return boost::make_shared<client_state::cancel_token const>(state);
}

} // namespace comm

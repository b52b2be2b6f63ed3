#pragma once
// A stream adapter that counts the bytes crossing it: a completed read adds what it read to the in count,
// a completed write-some what it wrote to the out count. Everything else goes to the stream uncounted.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <utility>

namespace comm::detail {

template <class Stream, class Counter> class byte_counted_socket {
  public:
    using executor_type = typename Stream::executor_type;
    using lowest_layer_type = typename Stream::lowest_layer_type;

    template <class... A>
    explicit byte_counted_socket(Counter* counter, A&&... a)
        : stream(std::forward<A>(a)...), counter(counter) {}

    executor_type get_executor() noexcept { return stream.get_executor(); }
    lowest_layer_type& lowest_layer() noexcept { return stream.lowest_layer(); }

    template <class Handler> struct read_some_handler {
        Handler handler;
        Counter* counter;
        void operator()(boost::system::error_code const& ec, std::size_t n) {
            if (!ec) counter->add_in(n);
            handler(ec, n);
        }
    };

    template <class Handler> struct write_some_handler {
        Handler handler;
        Counter* counter;
        void operator()(boost::system::error_code const& ec, std::size_t n) {
            counter->add_out(n);
            handler(ec, n);
        }
    };

    // The wrapped handlers keep the caller's executor (a strand stays a strand).
    template <class Buffers, class Handler> void async_read_some(Buffers const& buffers, Handler&& handler) {
        auto ex = boost::asio::get_associated_executor(handler, stream.get_executor());
        stream.async_read_some(buffers,
                               boost::asio::bind_executor(ex, read_some_handler<std::decay_t<Handler>>{
                                                                  std::forward<Handler>(handler), counter}));
    }

    template <class Buffers, class Handler> void async_write_some(Buffers const& buffers, Handler&& handler) {
        auto ex = boost::asio::get_associated_executor(handler, stream.get_executor());
        stream.async_write_some(buffers,
                                boost::asio::bind_executor(ex, write_some_handler<std::decay_t<Handler>>{
                                                                   std::forward<Handler>(handler), counter}));
    }

    Stream stream;
    Counter* counter;
};

} // namespace comm::detail

#pragma once

// Record buffers that let one stream be read again from its first piece.
//
// repush_buffer: installed as the value handler of a text or byte pusher, it records every piece
// pushed and whether the stream has ended. restart_stream() returns a new pusher (no announced size)
// that first receives every recorded piece, then the end when the stream has ended, otherwise each
// later piece as it is pushed and then the end. Copies share the record, which has a lock of its own,
// so a stream may be restarted on one thread while its producer pushes on another.
//
// repull_buffer: holds a puller, every piece pulled from it so far and whether it has ended.
// restart_stream() returns a new puller (no announced size) whose pulls replay the recorded pieces in
// order, then pull further pieces from the source (recording them for later restarts), then end.
// Copies share the record; like pullers, it is used by one thread at a time.

#include "json/puller.hpp"
#include "json/pusher.hpp"

#include <memory>

namespace json {

template <class PUSHER> class repush_buffer {
  public:
    using pusher_type = PUSHER;
    using piece_type = typename PUSHER::piece_type;

    // Becomes the value handler of `source` (which must have none).
    explicit repush_buffer(PUSHER source);

    PUSHER restart_stream() const;
    // Whether the source stream has ended.
    bool complete() const;

    struct record;

  private:
    std::shared_ptr<record> m_record;
};

template <class PULLER> class repull_buffer {
  public:
    using puller_type = PULLER;
    using piece_type = typename PULLER::piece_type;

    explicit repull_buffer(PULLER source);

    PULLER restart_stream() const;

    struct record;

  private:
    std::shared_ptr<record> m_record;
};

extern template class repush_buffer<string_pusher>;
extern template class repush_buffer<binary_pusher>;
extern template class repull_buffer<string_puller>;
extern template class repull_buffer<binary_puller>;

} // namespace json

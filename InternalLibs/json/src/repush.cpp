#include "json/repush.hpp"

#include <boost/optional.hpp>

#include <mutex>
#include <vector>

namespace json {

template <class PUSHER> struct repush_buffer<PUSHER>::record {
    std::mutex mutex;
    std::vector<piece_type> pieces;
    bool ended = false;
    // Restarted streams still waiting for pieces; released once they have had the end.
    std::vector<PUSHER> followers;

    void push(boost::optional<piece_type> const& piece) {
        std::lock_guard<std::mutex> lock(mutex);
        if (ended) return;
        if (piece) {
            pieces.push_back(*piece);
            for (auto& f : followers)
                f(*piece);
        } else {
            ended = true;
            for (auto& f : followers)
                f();
            followers.clear();
        }
    }
};

namespace {

// The source owns the record through its handler, so streams restarted from it keep receiving pieces
// after every buffer has gone; the record never owns the source.
template <class R, class T> struct record_handler {
    std::shared_ptr<R> rec;
    void operator()(boost::optional<T> const& piece) const { rec->push(piece); }
};

} // namespace

template <class PUSHER>
repush_buffer<PUSHER>::repush_buffer(PUSHER source) : m_record(std::make_shared<record>()) {
    // The source's pieces so far arrive during the installation.
    source.set_value_handler(record_handler<record, piece_type>{m_record});
}

template <class PUSHER> PUSHER repush_buffer<PUSHER>::restart_stream() const {
    PUSHER out;
    std::lock_guard<std::mutex> lock(m_record->mutex);
    for (auto const& p : m_record->pieces)
        out(p);
    if (m_record->ended)
        out();
    else
        m_record->followers.push_back(out);
    return out;
}

template <class PUSHER> bool repush_buffer<PUSHER>::complete() const {
    std::lock_guard<std::mutex> lock(m_record->mutex);
    return m_record->ended;
}

template <class PULLER> struct repull_buffer<PULLER>::record {
    PULLER source;
    std::vector<piece_type> pieces;
    bool ended = false;
};

template <class PULLER>
repull_buffer<PULLER>::repull_buffer(PULLER source) : m_record(std::make_shared<record>()) {
    m_record->source = std::move(source);
}

template <class PULLER> PULLER repull_buffer<PULLER>::restart_stream() const {
    PULLER out;
    out.set_handler([rec = m_record, next = std::size_t(0)]() mutable -> boost::optional<piece_type> {
        if (next < rec->pieces.size()) return rec->pieces[next++];
        if (rec->ended) return boost::none;
        boost::optional<piece_type> piece = rec->source();
        if (!piece) {
            rec->ended = true;
            // Nothing more comes from the source: let it go.
            rec->source = PULLER();
            return boost::none;
        }
        rec->pieces.push_back(*piece);
        ++next;
        return piece;
    });
    return out;
}

template class repush_buffer<string_pusher>;
template class repush_buffer<binary_pusher>;
template class repull_buffer<string_puller>;
template class repull_buffer<binary_puller>;

} // namespace json

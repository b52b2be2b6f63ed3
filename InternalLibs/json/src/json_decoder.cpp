// The streaming JSON decoder. The open path from the top-level value to the innermost unfinished one is
// kept as an explicit stack of container frames plus the state of the innermost string or scalar token,
// so that deep nesting costs heap, not stack, and is bounded by max_json_depth.
//
// A value is handed to its parent (pushed into the containing array or object, or given to the
// callback) as soon as its kind is known, but only after it has consumed what the current chunk holds
// of it: a string or container that completes inside the chunk it began in arrives complete, and one
// that goes on in a later chunk is handed over, with what it holds so far, when the chunk ends.

#include "json/json_decoder.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "segmented_table.hpp"
#include "json/errors.hpp"
// The stream machinery is visible only where the compiler inlines it; an unoptimised build calls the
// instances that pusher.cpp and puller.cpp make.
#ifdef __OPTIMIZE__
#include "puller_impl.hpp"
#endif

namespace json {

namespace {

inline bool is_space(unsigned char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
inline bool is_token_end(unsigned char c) noexcept {
    return c == ',' || c == ']' || c == '}' || is_space(c);
}

// The first quote or backslash in [p, e), or e.
inline char const* find_special(char const* p, char const* e) noexcept {
    while (p != e) {
        char const c = *p;
        if (c == '"' || c == '\\') return p;
        ++p;
    }
    return e;
}

void append_utf8(std::string& out, unsigned long code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | code >> 6));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | code >> 12));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | code >> 18));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

[[noreturn]] void bad_number(std::type_info const& target) {
    throw boost::bad_lexical_cast(typeid(std::string), target);
}

long long read_integer(char const* s, std::size_t n) {
    long long v = 0;
    auto r = std::from_chars(s, s + n, v);
    if (r.ec != std::errc() || r.ptr != s + n) bad_number(typeid(long long));
    return v;
}

// A JSON number has no NaN or infinity: only digits, signs, a point and an exponent mark go on to
// std::from_chars, which would take "nan(...)" and "inf" after the sign.
inline bool number_characters(char const* s, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        char const c = s[i];
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'))
            return false;
    }
    return true;
}

double read_real(char const* s, std::size_t n) {
    if (!number_characters(s, n)) bad_number(typeid(double));
    double v = 0;
    auto r = std::from_chars(s, s + n, v);
    if (r.ptr != s + n) bad_number(typeid(double));
    if (r.ec == std::errc()) return v;
    if (r.ec != std::errc::result_out_of_range) bad_number(typeid(double));
    // Out of range: an underflow reads as the nearest tiny value or zero, an overflow is refused.
    std::string copy(s, n);
    errno = 0;
    double const d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) bad_number(typeid(double));
    return d;
}

template <class Item> Item read_scalar(char const* s, std::size_t n) {
    if (n == 0) throw parse_error("json value decoder failed (premature end)");
    if (n == 4 && std::memcmp(s, "null", 4) == 0) return Item();
    if (n == 4 && std::memcmp(s, "true", 4) == 0) return Item(true);
    if (n == 5 && std::memcmp(s, "false", 5) == 0) return Item(false);
    unsigned char const c = static_cast<unsigned char>(s[0]);
    if (c == '-' || (c >= '0' && c <= '9')) {
        for (std::size_t i = 0; i < n; ++i) {
            if (s[i] == '.' || s[i] == 'e' || s[i] == 'E') return Item(read_real(s, n));
        }
        return Item(read_integer(s, n));
    }
    std::string hex = "json: invalid data:";
    for (std::size_t i = 0; i < n && i < 16; ++i) {
        char b[4];
        std::snprintf(b, sizeof b, " %02x", static_cast<unsigned char>(s[i]));
        hex += b;
    }
    APPLOG(applog::log_level::warning) << hex;
    throw parse_error("json value decoder failed (invalid json value)");
}

// Object keys repeat (an array of records has the same few keys in every element, and one message after
// another has the same keys): a key is shared with an equal key made shortly before, by this decoder or
// an earlier one on the same thread, instead of being made again. A small table indexed by a hash of
// the bytes; each set keeps the last two keys that fell into it, so that two keys of one record that
// share a set do not keep replacing each other.
class key_cache {
  public:
    json::string get(char const* p, std::size_t n) {
        if (n == 0 || n > max_length) return json::string(p, n);
        std::size_t h = n;
        for (std::size_t i = 0; i < n; ++i)
            h = h * 31 + static_cast<unsigned char>(p[i]);
        // The top bits of a multiplicative mix: the low bits of the sum follow the last bytes only.
        std::size_t const index = static_cast<std::size_t>(
            (static_cast<unsigned long long>(h) * 0x9E3779B97F4A7C15ULL) >> (64 - set_bits));
        json::string* const set = slots_ + index * 2;
        if (equal(set[0], p, n)) return set[0];
        if (equal(set[1], p, n)) return set[1];
        set[1] = std::move(set[0]);
        set[0] = json::string(p, n);
        return set[0];
    }

  private:
    static bool equal(json::string const& s, char const* p, std::size_t n) noexcept {
        return s.size() == n && s.compare(p, n) == 0;
    }

    static constexpr std::size_t max_length = 64;
    static constexpr unsigned set_bits = 6;
    static constexpr std::size_t set_count = std::size_t(1) << set_bits;
    json::string slots_[set_count * 2];
};

// The keys of the decoders of one thread (a const string may be shared between threads, but the table
// itself is not locked).
key_cache& thread_keys() {
    thread_local key_cache keys;
    return keys;
}

// Texts that were collected with escapes up to this length are copied into a string of their own size,
// so that the collecting buffer keeps its room for the next one; longer ones hand over the buffer.
constexpr std::size_t copy_collected_max = 256;

// Streamed (Direct false): every value becomes a pusher that is handed on while it fills. Direct: the
// values are built as json::value at once; the whole-text decoder uses it, since nothing but its own
// final assembly could observe the pushers, and the assembled value is the same.
template <bool Direct> class basic_json_decoder {
  public:
    using item = std::conditional_t<Direct, json::value, value_pusher>;

    basic_json_decoder(std::function<void(value_pusher const&)> cb,
                       std::shared_ptr<detail::exception_handler_base> h)
        : callback_(std::move(cb)), handler_(std::move(h)) {}

    basic_json_decoder(basic_json_decoder const&) = delete;
    basic_json_decoder& operator=(basic_json_decoder const&) = delete;

    // The decoded value (Direct).
    json::value const& result() const noexcept { return root_; }

    ~basic_json_decoder() {
        if (complete_) return;
        for (frame const& f : stack_) {
            if (!f.announced) log_destructed("value known");
            log_destructed(f.object ? "object complete" : "array complete");
        }
        if (in_token_) log_destructed("value known");
        if (in_string_) {
            if (!string_is_key_ && !string_announced_) log_destructed("value known");
            log_destructed("string complete");
        }
        if (stack_.empty() && !in_token_ && !in_string_ && !root_announced_) log_destructed("value known");
        if constexpr (!Direct) {
            // A container's pusher reports its own unfinished end: make those not made yet.
            try {
                for (frame& f : stack_)
                    make_pusher(f);
            } catch (...) {
                // Out of memory while going away: those ends go unreported.
            }
        }
    }

    void push_input(decoder_input_type& in) {
        if (complete_) APPLOG_ASSERT(!"push_input called on complete stream");
        if (!in.data) {
            end_of_stream();
            return;
        }
        std::string& chunk = *in.data;
        char const* const base = chunk.data();
        char const* p = base + (in.pos - chunk.cbegin());
        char const* const e = base + chunk.size();
        if (in_string_ && esc_len_ == 0 && !pending_high_ && p == base && p != e && find_special(p, e) == e) {
            // The whole chunk is plain string content: take its byte string without copying.
            in.data = nullptr;
            if (string_is_key_) {
                sacc_.append(chunk);
                chunk.clear();
                return;
            }
            json::string piece(std::move(chunk));
            chunk.clear();
            string_pusher& sp = *spusher_;
            guard([&] { sp(piece); });
            return;
        }
        if (feed(p, e)) {
            in.pos = chunk.cbegin() + (p - base);
        } else {
            in.data = nullptr;
        }
    }

    // Decodes from [p, e); true when the value completed (p then stands after it), false when the
    // bytes ran out first.
    bool feed(char const*& p, char const* e) {
        for (;;) {
            if (in_string_) {
                if (!scan_string(p, e)) break;
                if (complete_) return true;
                continue;
            }
            if (in_token_) {
                char const* q = p;
                while (q != e && !is_token_end(static_cast<unsigned char>(*q)))
                    ++q;
                if (token_.size() + static_cast<std::size_t>(q - p) > max_json_token)
                    throw parse_error("json value decoder failed (token too long)");
                if (q == e) {
                    token_.append(p, e);
                    p = e;
                    break;
                }
                in_token_ = false;
                json::value v;
                if (token_.empty()) {
                    v = read_scalar<json::value>(p, static_cast<std::size_t>(q - p));
                } else {
                    token_.append(p, q);
                    v = read_scalar<json::value>(token_.data(), token_.size());
                    token_.clear();
                }
                p = q;
                complete_value_done(std::move(v));
                if (complete_) return true;
                continue;
            }
            if (stack_.empty()) {
                while (p != e && is_space(static_cast<unsigned char>(*p)))
                    ++p;
                if (p == e) break;
                start_value(p);
                continue;
            }
            frame& f = stack_.back();
            if (!f.object) {
                while (p != e && (*p == ',' || is_space(static_cast<unsigned char>(*p))))
                    ++p;
                if (p == e) break;
                if (*p == ']') {
                    ++p;
                    close_container();
                    if (complete_) return true;
                    continue;
                }
                start_value(p);
                continue;
            }
            while (p != e && (*p == ',' || *p == ':' || is_space(static_cast<unsigned char>(*p))))
                ++p;
            if (p == e) break;
            if (*p == '}') {
                ++p;
                close_container();
                if (complete_) return true;
                continue;
            }
            if (f.key_complete) {
                start_value(p);
                continue;
            }
            if (*p != '"') throw parse_error("json string decoder failed (open quotes expected)");
            ++p;
            begin_string(true);
        }
        chunk_end();
        return false;
    }

    bool complete() const noexcept { return complete_; }

  private:
    // Direct: the elements and members of every open container lie on two stacks shared by all
    // levels, each container's from `start` on; its value is made at its end in one piece of its own
    // size. Nothing of a frame is allocated per container.
    struct direct_frame {
        bool object = false;
        bool announced = false;
        bool key_complete = false;
        std::size_t start = 0;
        json::string key;
    };

    struct stream_frame {
        bool object = false;
        bool announced = false;
        bool key_complete = false; // objects: a key was read and waits for its value
        // Every element was pushed as a complete value: the container, if it completes before anyone saw
        // it, is handed on as a complete value, with the order of its members where that is not their
        // key order, so that its pusher delivers the same pieces in the same order.
        bool plain = true;
        std::optional<array_pusher> ap;
        std::optional<object_pusher> op;
        // Direct: the elements. Streamed: the complete elements that came before the container's pusher
        // was made (it is made only when someone may see it), in text order.
        std::vector<json::value> items;
        json::object::base_type members;                         // Direct
        std::vector<std::pair<json::string, json::value>> pairs; // streamed objects, like items
        std::vector<detail::text_order> orders;                  // streamed: the orders within items or pairs
        json::string key;

        value_pusher pusher() const { return object ? value_pusher(*op) : value_pusher(*ap); }
    };

    using frame = std::conditional_t<Direct, direct_frame, stream_frame>;

    // Makes the pusher of a container that has none yet and gives it the complete elements kept so far,
    // exactly as they would have been pushed into it.
    void make_pusher(frame& f) {
        if (f.object) {
            if (f.op) return;
            object_pusher& op = f.op.emplace();
            if (f.pairs.empty()) return;
            guard([&] { op.push_run(std::move(f.pairs), std::move(f.orders)); });
            f.pairs = {};
            f.orders = {};
        } else {
            if (f.ap) return;
            array_pusher& ap = f.ap.emplace();
            if (f.items.empty()) return;
            guard([&] { ap.push_run(std::move(f.items), std::move(f.orders)); });
            f.items = {};
            f.orders = {};
        }
    }

    static void log_destructed(char const* what) {
        APPLOG(applog::log_level::error) << "push_decode_json: destructed before " << what;
    }

    // Every push into a pusher goes through here: a failure is logged, then offered to the handler.
    template <class F> void guard(F&& f) {
        try {
            f();
        } catch (std::exception const& e) {
            APPLOG(applog::log_level::warning) << "push_decode_json: " << e.what();
            if (handler_ && handler_->handle(e)) return;
            throw;
        } catch (boost::exception const& e) {
            APPLOG(applog::log_level::warning) << "push_decode_json: " << boost::diagnostic_information(e);
            if (handler_ && handler_->handle(e)) return;
            throw;
        }
    }

    // Hands a value to the parent of level `depth` (0: the callback).
    void deliver_at(std::size_t depth, item&& v) {
        if constexpr (Direct) {
            if (depth == 0) {
                root_announced_ = true;
                root_ = std::move(v);
                return;
            }
            frame& parent = stack_[depth - 1];
            // Members usually come in key order or close to it: the end is tried first.
            if (parent.object)
                members_.push_back({std::move(parent.key), std::move(v)});
            else
                items_.push_back(std::move(v));
            return;
        } else {
            if (depth == 0) {
                root_announced_ = true;
                auto cb = std::move(callback_);
                callback_ = nullptr;
                if (cb) cb(v);
                return;
            }
            frame& parent = stack_[depth - 1];
            make_pusher(parent);
            if (parent.object) {
                object_pusher& op = *parent.op;
                guard([&] { op(member_pusher(parent.key, std::move(v))); });
            } else {
                array_pusher& ap = *parent.ap;
                guard([&] { ap(std::move(v)); });
            }
        }
    }

    // A value of the innermost open level completed (announced: already handed to its parent).
    void value_done(item&& v, bool announced) {
        if (!announced) {
            if constexpr (!Direct) {
                if (!stack_.empty()) stack_.back().plain = false;
            }
            deliver_at(stack_.size(), std::move(v));
        }
        after_value();
    }

    // A scalar or a string that completed in the chunk it began in, or a plain container: its parent
    // keeps the value itself until a consumer asks for the pieces.
    // order: where the value holds objects whose members came out of key order (else null).
    void complete_value_done(json::value&& v, detail::text_order* order = nullptr) {
        if constexpr (Direct) {
            deliver_at(stack_.size(), std::move(v));
        } else if (stack_.empty()) {
            deliver_at(0, detail::ordered_pusher(v, order));
        } else {
            frame& parent = stack_.back();
            if (parent.object) {
                if (!parent.op) {
                    if (parent.pairs.capacity() == 0) parent.pairs.reserve(object_reserve);
                    parent.pairs.emplace_back(std::move(parent.key), std::move(v));
                    keep_order(parent, parent.pairs.size() - 1, order);
                } else {
                    object_pusher& op = *parent.op;
                    if (order)
                        guard([&] { op.push(parent.key, std::move(v), std::move(*order)); });
                    else
                        guard([&] { op.push(parent.key, std::move(v)); });
                }
            } else if (!parent.ap) {
                if (parent.items.capacity() == 0) parent.items.reserve(array_reserve);
                parent.items.push_back(std::move(v));
                keep_order(parent, parent.items.size() - 1, order);
            } else {
                array_pusher& ap = *parent.ap;
                if (order)
                    guard([&] { ap.push(std::move(v), std::move(*order)); });
                else
                    guard([&] { ap.push(std::move(v)); });
            }
        }
        after_value();
    }

    static void keep_order(frame& f, std::size_t index, detail::text_order* order) {
        if (!order) return;
        order->index = index;
        f.orders.push_back(std::move(*order));
    }

    // The complete value of an object of which nobody has seen anything, assembled as its pusher would
    // assemble it, and in `order` the order of its members where that is not their key order. False,
    // leaving the members as they are, when a key repeats: only the object's pusher delivers both.
    static bool keys_rising(frame const& f) {
        for (std::size_t i = 1; i < f.pairs.size(); ++i)
            if (!(f.pairs[i - 1].first < f.pairs[i].first)) return false;
        return true;
    }

    bool assemble_object(frame& f, json::value& out, detail::text_order& order) {
        auto& ps = f.pairs;
        std::size_t const n = ps.size();
        json::object obj = json::object::with_capacity(json::key_ordering(), n);
        json::object::base_type& m = obj.base_map();
        if (keys_rising(f)) {
            for (auto& c : ps)
                m.emplace_hint(m.end(), std::move(c.first), std::move(c.second));
        } else {
            // As in the whole-text decoder, records with the very same keys in the same text order take
            // the order found for the one before.
            std::vector<std::uint32_t>& by_key = stream_sorted_.by_key;
            if (!same_keys_as_last_sorted(ps)) {
                stream_sorted_.keys.clear();
                by_key.resize(n);
                for (std::size_t i = 0; i < n; ++i)
                    by_key[i] = static_cast<std::uint32_t>(i);
                std::sort(by_key.begin(), by_key.end(),
                          [&ps](std::uint32_t a, std::uint32_t b) { return ps[a].first < ps[b].first; });
                for (std::size_t j = 1; j < n; ++j)
                    if (!(ps[by_key[j - 1]].first < ps[by_key[j]].first)) return false;
                stream_sorted_.keys.reserve(n);
                for (auto const& c : ps)
                    stream_sorted_.keys.push_back(c.first);
            }
            order.ranks.resize(n);
            for (std::size_t j = 0; j < n; ++j) {
                order.ranks[by_key[j]] = static_cast<std::uint32_t>(j);
                auto& c = ps[by_key[j]];
                m.emplace_hint(m.end(), std::move(c.first), std::move(c.second));
            }
        }
        f.pairs = {};
        order.children = std::move(f.orders);
        out = json::value(std::move(obj));
        return true;
    }

    // Whether the members' keys are the very strings, in the same order, of the last object sorted
    // without a repeated key.
    bool same_keys_as_last_sorted(std::vector<std::pair<json::string, json::value>> const& ps) const {
        auto const& keys = stream_sorted_.keys;
        if (keys.size() != ps.size()) return false;
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (!ps[i].first.shares_with(keys[i])) return false;
        return true;
    }

    void after_value() {
        if (stack_.empty()) {
            complete_ = true;
            return;
        }
        frame& f = stack_.back();
        if (f.object) {
            f.key_complete = false;
            f.key = json::string();
        }
    }

    void start_value(char const*& p) {
        char const c = *p;
        if (c == '[' || c == '{') {
            if (stack_.size() >= max_json_depth)
                throw parse_error("json value decoder failed (nesting too deep)");
            stack_.emplace_back();
            frame& f = stack_.back();
            f.object = c == '{';
            if constexpr (Direct) f.start = f.object ? members_.size() : items_.size();
            ++p;
            return;
        }
        if (c == '"') {
            ++p;
            begin_string(false);
            return;
        }
        in_token_ = true;
        token_.clear();
    }

    void close_container() {
        if constexpr (Direct) {
            bool const object = stack_.back().object;
            std::size_t const start = stack_.back().start;
            stack_.pop_back();
            if (object) {
                // Members usually come in key order: each is then appended. Otherwise they are sorted
                // once; of two members with the same key the later one stays.
                std::size_t const n = members_.size() - start;
                json::object obj = json::object::with_capacity(json::key_ordering(), n);
                json::object::base_type& m = obj.base_map();
                std::size_t rising = 1;
                while (rising < n && members_[start + rising - 1].first < members_[start + rising].first)
                    ++rising;
                if (rising >= n) {
                    for (std::size_t i = start; i < members_.size(); ++i)
                        m.try_emplace(std::move(members_[i].first), std::move(members_[i].second));
                } else {
                    if (!same_keys_as_sorted(start, n)) sort_keys(start, n);
                    for (std::size_t j = 0; j < n; ++j) {
                        if (!sorted_.keep[j]) continue;
                        auto& c = members_[start + sorted_.by_key[j]];
                        m.try_emplace(std::move(c.first), std::move(c.second));
                    }
                }
                members_.resize(start);
                value_done(json::value(std::move(obj)), false);
            } else {
                json::array::base_type a;
                a.reserve(items_.size() - start);
                for (std::size_t i = start; i < items_.size(); ++i)
                    a.push_back(std::move(items_[i]));
                items_.resize(start);
                value_done(json::value(json::array(std::move(a))), false);
            }
        } else {
            frame f = std::move(stack_.back());
            stack_.pop_back();
            if (!f.announced && f.plain && !f.op && !f.ap && stack_.empty() &&
                !(f.orders.empty() && (!f.object || keys_rising(f)))) {
                // The top-level value is handed on as a pusher anyway: its own pusher keeps the order.
                f.plain = false;
            }
            if (!f.announced && f.plain && !f.op && !f.ap) {
                // Nobody has seen the container: its complete value stands for it, assembled as its
                // pusher would have assembled it, with the order of its members.
                detail::text_order order;
                if (f.object) {
                    json::value v;
                    if (assemble_object(f, v, order)) {
                        complete_value_done(std::move(v), order.empty() ? nullptr : &order);
                        return;
                    }
                    f.plain = false; // a repeated key: the object's pusher delivers both members
                } else {
                    order.children = std::move(f.orders);
                    complete_value_done(json::value(json::array(std::move(f.items))),
                                        order.empty() ? nullptr : &order);
                    return;
                }
            }
            make_pusher(f);
            if (f.object) {
                object_pusher& op = *f.op;
                guard([&] { op(); });
            } else {
                array_pusher& ap = *f.ap;
                guard([&] { ap(); });
            }
            if (!f.announced && f.plain) {
                // Nobody has seen the container: its complete value stands for it.
                if (f.object)
                    complete_value_done(json::value(f.op->final_value()));
                else
                    complete_value_done(json::value(f.ap->final_value()));
            } else {
                value_done(f.pusher(), f.announced);
            }
        }
    }

    // Records of one array mostly repeat the keys of the one before, in the same text order, and keys
    // made shortly before are shared (see key_cache): the order found for the last sorted object is
    // taken again when its keys are the very same strings.
    bool same_keys_as_sorted(std::size_t start, std::size_t n) const {
        if (sorted_.keys.size() != n) return false;
        for (std::size_t i = 0; i < n; ++i)
            if (!members_[start + i].first.shares_with(sorted_.keys[i])) return false;
        return true;
    }

    // The members from `start` in key order; of two members with the same key the later one stays.
    void sort_keys(std::size_t start, std::size_t n) {
        sorted_.by_key.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            sorted_.by_key[i] = static_cast<std::uint32_t>(i);
        auto const& ms = members_;
        // Equal keys stay in text order (the index decides), so the later one comes last.
        std::sort(sorted_.by_key.begin(), sorted_.by_key.end(),
                  [&ms, start](std::uint32_t a, std::uint32_t b) {
                      int const c = ms[start + a].first.compare(ms[start + b].first);
                      return c < 0 || (c == 0 && a < b);
                  });
        sorted_.keep.resize(n);
        sorted_.keys.resize(n);
        for (std::size_t j = 0; j < n; ++j) {
            sorted_.keep[j] = j + 1 == n || members_[start + sorted_.by_key[j]].first <
                                                members_[start + sorted_.by_key[j + 1]].first;
            sorted_.keys[j] = members_[start + j].first;
        }
    }

    void begin_string(bool key) {
        in_string_ = true;
        string_is_key_ = key;
        string_announced_ = false;
        spusher_.reset();
        sacc_.clear();
        esc_len_ = 0;
        pending_high_ = 0;
    }

    // Scans string content; true when the closing quote was read.
    bool scan_string(char const*& p, char const* e) {
        for (;;) {
            if (esc_len_) {
                if (!continue_escape(p, e)) return false;
                continue;
            }
            char const* q = find_special(p, e);
            if (q != e && *q == '"' && sacc_.empty() && !pending_high_ && !spusher_) {
                // The whole string lies in this chunk without escapes: one copy of its bytes (none for
                // a key made shortly before).
                std::size_t const n = static_cast<std::size_t>(q - p);
                json::string s = string_is_key_ ? keys_.get(p, n) : json::string(p, n);
                p = q + 1;
                close_string(&s);
                return true;
            }
            if (q != p) {
                flush_high();
                sacc_.append(p, q);
            }
            if (q == e) {
                p = e;
                return false;
            }
            p = q + 1;
            if (*q == '"') {
                close_string(nullptr);
                return true;
            }
            esc_[0] = '\\';
            esc_len_ = 1;
        }
    }

    bool continue_escape(char const*& p, char const* e) {
        while (p != e) {
            char const c = *p++;
            esc_[esc_len_++] = c;
            if (esc_len_ == 2 && c != 'u') {
                apply_simple_escape(c);
                esc_len_ = 0;
                return true;
            }
            if (esc_len_ == 6) {
                apply_unicode_escape();
                esc_len_ = 0;
                return true;
            }
        }
        return false;
    }

    void apply_simple_escape(char c) {
        flush_high();
        switch (c) {
        case 'b':
            sacc_.push_back('\x08');
            break;
        case 'f':
            sacc_.push_back('\x0C');
            break;
        case 'n':
            sacc_.push_back('\x0A');
            break;
        case 'r':
            sacc_.push_back('\x0D');
            break;
        case 't':
            sacc_.push_back('\x09');
            break;
        default:
            sacc_.push_back(c);
            break;
        }
    }

    void apply_unicode_escape() {
        // The four bytes after "u" as a hexadecimal number, as far as they allow: a leading run of hex
        // digits after optional white space; nothing at all without one.
        char const* h = esc_ + 2;
        char const* const he = esc_ + 6;
        while (h != he && is_space(static_cast<unsigned char>(*h)))
            ++h;
        unsigned long code = 0;
        bool any = false;
        for (; h != he; ++h) {
            unsigned const c = static_cast<unsigned char>(*h);
            unsigned d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                break;
            code = code * 16 + d;
            any = true;
        }
        if (!any) {
            flush_high();
            return;
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            // A high surrogate waits for the low one that may follow.
            flush_high();
            pending_high_ = code;
            return;
        }
        if (code >= 0xDC00 && code <= 0xDFFF && pending_high_) {
            append_utf8(sacc_, 0x10000 + ((pending_high_ - 0xD800) << 10) + (code - 0xDC00));
            pending_high_ = 0;
            return;
        }
        flush_high();
        append_utf8(sacc_, code);
    }

    void flush_high() {
        if (pending_high_) {
            append_utf8(sacc_, pending_high_);
            pending_high_ = 0;
        }
    }

    // The collected text as a string; the buffer is left empty.
    json::string take_collected() {
        if (sacc_.size() > copy_collected_max) {
            json::string r(std::move(sacc_));
            sacc_.clear();
            return r;
        }
        json::string r(sacc_.data(), sacc_.size());
        sacc_.clear();
        return r;
    }

    // direct: the whole text when it was taken straight from the chunk (taken over from there).
    void close_string(json::string* direct) {
        flush_high();
        in_string_ = false;
        if (string_is_key_) {
            frame& f = stack_.back();
            if (direct) {
                f.key = std::move(*direct);
            } else {
                f.key = keys_.get(sacc_.data(), sacc_.size());
                sacc_.clear();
            }
            f.key_complete = true;
            return;
        }
        if constexpr (Direct) {
            if (direct)
                value_done(json::value(std::move(*direct)), false);
            else
                value_done(json::value(take_collected()), false);
        } else {
            if (!spusher_ && direct && !direct->empty()) {
                complete_value_done(json::value(std::move(*direct)));
                return;
            }
            if (!spusher_ && !direct && !sacc_.empty()) {
                complete_value_done(json::value(take_collected()));
                return;
            }
            value_pusher v;
            if (spusher_) {
                string_pusher sp = *spusher_;
                spusher_.reset();
                if (!sacc_.empty()) {
                    json::string piece = take_collected();
                    guard([&] { sp(piece); });
                }
                guard([&] { sp(); });
                v = sp;
            } else if (direct && !direct->empty()) {
                v = string_pusher(*direct);
            } else if (!direct && !sacc_.empty()) {
                v = string_pusher(take_collected());
            } else {
                string_pusher sp;
                sp();
                v = sp;
            }
            value_done(std::move(v), string_announced_);
        }
    }

    // The chunk is consumed: push what the open string holds and hand every value begun in this
    // chunk to its parent, innermost first.
    void chunk_end() {
        if constexpr (Direct) {
            // Nothing is handed on before it completes; the marks keep the logs of an unfinished
            // text those of the streamed decoder.
            if (in_string_ && !string_is_key_) string_announced_ = true;
            for (frame& f : stack_)
                f.announced = true;
        } else {
            if (in_string_ && !string_is_key_) {
                if (!spusher_) spusher_.emplace();
                if (!sacc_.empty()) {
                    json::string piece = take_collected();
                    string_pusher& sp = *spusher_;
                    guard([&] { sp(piece); });
                }
                if (!string_announced_) {
                    string_announced_ = true;
                    deliver_at(stack_.size(), value_pusher(*spusher_));
                }
            }
            for (std::size_t i = stack_.size(); i-- > 0;) {
                if (stack_[i].announced) break;
                stack_[i].announced = true;
                make_pusher(stack_[i]);
                deliver_at(i, stack_[i].pusher());
            }
        }
    }

    void end_of_stream() {
        if (!stack_.empty()) {
            throw parse_error(stack_.front().object ? "json object decoder failed (close brace expected)"
                                                    : "json array decoder failed (close bracket expected)");
        }
        if (in_string_) throw parse_error("json string decoder failed (close quotes expected)");
        if (in_token_) {
            in_token_ = false;
            json::value v = read_scalar<json::value>(token_.data(), token_.size());
            token_.clear();
            complete_value_done(std::move(v));
            return;
        }
        throw std::runtime_error("json value decoder failed (premature end)");
    }

    // First storage of the complete elements kept before a container's pusher is made (as the pushers'
    // own stores reserve).
    static constexpr std::size_t array_reserve = 4;
    static constexpr std::size_t object_reserve = 8;

    std::function<void(value_pusher const&)> callback_;
    std::shared_ptr<detail::exception_handler_base> handler_;
    std::vector<frame> stack_;
    // Direct. Stacks that grow in blocks: a vector doubling to the size of a large array would free
    // large blocks while the text is read (see segmented_table.hpp).
    detail::segmented_table<json::value> items_;
    detail::segmented_table<std::pair<json::string, json::value>> members_;
    // Direct: the last object whose members had to be sorted: its keys in text order, the text
    // positions in key order, and which of those stay (the last of equal keys).
    struct sorted_keys {
        std::vector<json::string> keys;
        std::vector<std::uint32_t> by_key;
        std::vector<bool> keep;
    };
    sorted_keys sorted_;
    // Streamed: the last object whose members had to be sorted and had no repeated key: its keys in
    // text order and the text positions in key order.
    struct stream_sorted_keys {
        std::vector<json::string> keys;
        std::vector<std::uint32_t> by_key;
    };
    stream_sorted_keys stream_sorted_;
    json::value root_;
    bool complete_ = false;
    bool root_announced_ = false;

    bool in_token_ = false;
    std::string token_;

    bool in_string_ = false;
    bool string_is_key_ = false;
    bool string_announced_ = false;
    std::optional<string_pusher> spusher_;
    std::string sacc_;
    key_cache& keys_ = thread_keys();
    char esc_[6] = {};
    std::size_t esc_len_ = 0;
    unsigned long pending_high_ = 0;
};

} // namespace

push_input_fn push_decode_json(std::function<void(value_pusher const&)> callback,
                               std::shared_ptr<detail::exception_handler_base> handler) {
    auto d = std::make_shared<basic_json_decoder<false>>(std::move(callback), std::move(handler));
    return [d](decoder_input_type& in) { d->push_input(in); };
}

value decode_json(char const* p, std::size_t n) {
    basic_json_decoder<true> d(nullptr, nullptr);
    char const* at = p;
    if (!d.feed(at, p + n)) {
        APPLOG(applog::log_level::debug) << "decode_json: sending end-of-stream";
        decoder_input_type end;
        d.push_input(end);
    }
    return d.result();
}

value decode_json(string const& text) {
    return decode_json(text.data(), text.size());
}

} // namespace json

/*
 * Turns the outcome of a call into one HTTP reply, from a result that is read on demand or one
 * that is still being produced. An object with a string Content-Type and a Content member can set
 * headers and body itself; other results go out as JSON. Each path ends in write, which gives up
 * the link to the protocol, so a context answers at most once. If the context is destroyed with
 * the link still in place, the destructor reports an interrupted call.
 */
#include "comm/detail/http_context.hpp"

#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "comm/protocol_http_server.hpp"
#include "json/encode.hpp"
#include "json/json_encoder.hpp"

#include <memory>

namespace comm::detail {

namespace {

json::string const content_key("Content");
json::string const content_type_key("Content-Type");
json::string const content_length_key("Content-Length");

bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return std::string(s);
}

bool clean_text(std::string_view s) noexcept {
    // The length 3 is given explicitly because the string_view would otherwise end before the NUL
    // and not search for it.
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Each member of the table becomes a header: the key trimmed, a string value as it is, any other value
// as its JSON text. A name that is empty or holds ':' gives no header; a name or value holding CR, LF
// or NUL would split the head and is dropped with a warning.
void add_headers(http_reply& reply, json::object const& table) {
    for (auto const& [key, value] : table) {
        std::string const name = trimmed(key.str());
        if (name.empty() || name.find(':') != std::string::npos) continue;
        std::string const text = value.is_type<json::string>() ? std::string(value.get<json::string>().str())
                                                               : std::string(json::encode_json(value).str());
        if (!clean_text(name) || !clean_text(text)) {
            APPLOG(applog::log_level::warning)
                << "http_context: header dropped (line break in name or value)";
            continue;
        }
        reply.set_header(name, text);
    }
}

// Only a member stored as an integer counts; a length given as the text "12" yields none.
boost::optional<long long> integer_member(json::object const& table, json::string const& key) {
    auto it = table.find(key);
    if (it == table.end() || !it->second.is_type<long long>()) return boost::none;
    return it->second.get<long long>();
}

bool string_member(json::object const& table, json::string const& key) {
    auto it = table.find(key);
    return it != table.end() && it->second.is_type<json::string>();
}

} // namespace

// The protocol is held weakly, so a context waiting for its result does not keep the protocol
// alive.
http_context::http_context(boost::shared_ptr<protocol_http_server> const& protocol, http_request const&,
                           json::value id)
    : m_protocol(protocol), m_id(std::move(id)) {}

// Handlers of an unfinished result share ownership of the context, so this runs once the last of
// them is gone. A link that still locks means that no reply was written. Exceptions are caught
// because one that leaves a destructor ends the process.
http_context::~http_context() {
    auto p = m_protocol.lock();
    if (!p) return;
    try {
        call_interrupted const e;
        m_reply.set_status(e.status());
        m_reply.set_content(json::string(e.html_what()), std::string("text/html"));
        p->write_http_reply(m_reply, false);
    } catch (std::exception const& e) {
        APPLOG(applog::log_level::info) << "http_context: interrupted call not answered: " << e.what();
    }
}

boost::shared_ptr<protocol_http_server> http_context::lock_link() const {
    auto p = m_protocol.lock();
    if (!p) APPLOG(applog::log_level::warning) << "http_context: protocol not available";
    return p;
}

// The link is dropped after the write, not before: if write_http_reply throws, the destructor can
// still try to answer.
void http_context::write(protocol_http_server& p) {
    p.write_http_reply(m_reply, false);
    m_protocol.reset();
}

// Neither form of status writes anything, so the link remains for the final reply.
bool http_context::status(json::value_puller const&) {
    return false;
}

bool http_context::status(json::value_pusher const&) {
    return false;
}

void http_context::error(comm::exception const& e) {
    auto p = lock_link();
    if (!p) return;
    m_reply.set_status(e.status());
    m_reply.set_content(json::string(e.html_what()), std::string("text/html"));
    write(*p);
}

// {"Content-Type": "text/plain", "Content": "hi"} is sent as the two bytes hi with that header;
// {"Content": "hi"} lacks the type and is sent whole as JSON. The order of the members does not
// matter here.
void http_context::reply(json::value_puller const& result) {
    auto p = lock_link();
    if (!p) return;
    bool body_chosen = false;
    if (result.is_type<json::object_puller>()) {
        json::object_puller members = result.get<json::object_puller>();
        json::object table;
        boost::optional<json::value_puller> content;
        while (auto m = members()) {
            // Content is kept as a puller and not turned into a value, so a large body can be read
            // while it is sent.
            if (m->first == content_key)
                content = m->second;
            else
                table[m->first] = m->second.to_value();
        }
        if (content && string_member(table, content_type_key)) {
            json::binary_puller body;
            // The false makes this an empty optional; the zero is not a length.
            auto length = boost::make_optional(false, std::size_t{0});
            if (content->is_type<json::string_puller>()) {
                length = content->get<json::string_puller>().final_size();
                body = content->get_binary_puller(json::text_conversion::raw);
            } else if (content->is_type<json::binary_puller>()) {
                body = content->get<json::binary_puller>();
            } else {
                body = json::binary_puller(stdx::binary(json::encode_json(content->to_value())));
            }
            // The size of the content itself takes precedence. Content-Length is used only for a
            // body of unknown size, and only from 0 up, as -1 would turn into a huge size_t.
            if (!body.final_size()) {
                if (!length)
                    if (auto n = integer_member(table, content_length_key); n && *n >= 0)
                        length = static_cast<std::size_t>(*n);
                if (length) body.set_final_size(*length);
            }
            add_headers(m_reply, table);
            m_reply.set_pull_content(body);
            body_chosen = true;
        } else {
            // Content was held apart from the table and has to go back in, or the JSON would lack
            // it.
            if (content) table[content_key] = content->to_value();
            m_reply.set_content(json::encode_json(json::value(std::move(table))),
                                std::string(json_content_type));
            body_chosen = true;
        }
    }
    if (!body_chosen)
        m_reply.set_content(json::encode_json(result.to_value()), std::string(json_content_type));
    m_reply.set_status(200);
    write(*p);
}

// Receives the finished JSON text of a result that is no object, and keeps the context alive until
// then.
struct http_context::http_json_encode {
    boost::shared_ptr<http_context> context;
    void operator()(json::string const& text) const {
        auto p = context->lock_link();
        if (!p) return;
        context->m_reply.set_status(200);
        context->m_reply.set_content(text, std::string(json_content_type));
        context->write(*p);
    }
};

// Receives the members of an object in ranges as they are produced; an empty range marks the end.
// Headers must be known before the body starts, so unlike with a puller, Content-Type and
// Content-Length have to come before Content. If they do not, the whole object is collected and
// sent as JSON at the end.
struct http_context::http_object_handler {
    // Shared by the copies of the handler and by the final handlers of unfinished members, so that
    // all work on the same state.
    struct record {
        boost::shared_ptr<http_context> context;
        bool done = false;
        json::object members;
    };
    std::shared_ptr<record> rec;

    void operator()(stdx::forward_iterator<json::member_pusher> first,
                    stdx::forward_iterator<json::member_pusher> last) const {
        if (rec->done) return;
        auto& ctx = *rec->context;
        auto p = ctx.lock_link();
        if (!p) return;
        if (first == last) {
            APPLOG(applog::log_level::debug) << "http_context: json encode non-http object";
            ctx.m_reply.set_status(200);
            ctx.m_reply.set_content(json::encode_json(json::value(rec->members)),
                                    std::string(json_content_type));
            // Set before the write, so a range that arrives during it is ignored.
            rec->done = true;
            ctx.write(*p);
            return;
        }
        for (; first != last; ++first) {
            json::member_pusher const& m = *first;
            bool const bytes =
                m.second.is_type<json::string_pusher>() || m.second.is_type<json::binary_pusher>();
            // Looked up again for each member, because an earlier one in the same range may have
            // supplied it.
            auto const length = integer_member(rec->members, content_length_key);
            if (!rec->done && m.first == content_key && bytes &&
                string_member(rec->members, content_type_key) && length && *length >= 0) {
                ctx.m_reply.set_status(200);
                add_headers(ctx.m_reply, rec->members);
                json::binary_pusher body = m.second.get_binary_pusher(json::text_conversion::raw);
                if (!body.final_size()) body.set_final_size(static_cast<std::size_t>(*length));
                ctx.m_reply.set_push_content(body);
                APPLOG(applog::log_level::debug) << "http_context: streaming content";
                rec->done = true;
                ctx.write(*p);
                continue;
            }
            // A finished value is stored at once; an unfinished one is stored by its own final
            // handler. Until then it is missing from the table, so a Content-Type still in
            // progress does not count for a Content that follows it.
            if (m.second.is_complete()) {
                rec->members[m.first] = m.second.to_value();
            } else {
                json::string const key = m.first;
                std::shared_ptr<record> keep = rec;
                m.second.visit([&](auto const& pusher) {
                    using P = std::remove_cvref_t<decltype(pusher)>;
                    if constexpr (std::is_same_v<P, json::string_pusher> ||
                                  std::is_same_v<P, json::binary_pusher> ||
                                  std::is_same_v<P, json::array_pusher> ||
                                  std::is_same_v<P, json::object_pusher>) {
                        // The visitor sees a const pusher, and set_final_handler is called on a
                        // copy of it.
                        P copy = pusher;
                        copy.set_final_handler([keep, key](typename P::final_type const& v) {
                            keep->members[key] = json::value(v);
                        });
                    }
                });
            }
        }
    }
};

void http_context::reply(json::value_pusher const& result) {
    auto p = lock_link();
    if (!p) return;
    if (result.is_type<json::object_pusher>()) {
        auto rec = std::make_shared<http_object_handler::record>();
        rec->context = shared_from_this();
        json::object_pusher o = result.get<json::object_pusher>();
        // Nothing is written here for an object; the handler does it later. It owns the context
        // through shared_from_this, so the context must itself be held by a shared_ptr.
        o.set_range_handler(http_object_handler{rec});
        return;
    }
    APPLOG(applog::log_level::debug) << "http_context: json encode non-object";
    // The empty optional leaves the size open, since the length of the JSON text is not known
    // before encoding ends.
    json::string_pusher text{boost::optional<std::size_t>()};
    // Installed before encoding starts, because a result that is already complete may finish the
    // text within the next call.
    text.set_final_handler(http_json_encode{shared_from_this()});
    json::push_encode_json(text, result, json::json_encoder_settings{4096, 1024});
}

} // namespace comm::detail

/*
 * Prints pullers to a stream for people to read, without taking anything out of them. A
 * value_puller writes scalars directly; strings, arrays and objects go through describe_streamed,
 * which shows the buffered pieces or, when there are none, passes the call to the handler.
 * Containers call describe on their elements again with a deeper indent. The stream itself carries
 * the settings for indent step, string length and item count, so nested calls obey the same
 * limits.
 */
#include "json/describe.hpp"

#include <iterator>
#include <ostream>
#include <sstream>

#include "puller_impl.hpp"
#include "json/encode.hpp"
#include "json/print.hpp"

namespace json {

namespace {

// Indexed by which(), so the order must match the puller's alternatives. The object printer uses
// only entries from 2 on.
char const* const mask_names[] = {"<NULL>",   "<BOOLEAN>", "<INTEGER>", "<REAL>",
                                  "<STRING>", "<BINARY>",  "<ARRAY>",   "<OBJECT>"};

// An empty result means one-line output: the callers test it before each line break. Without a
// step the outer indent is returned unchanged, so breaks continue if that was not empty.
std::string inner_indent(std::ostream& os, std::string const& outer) {
    char const* step = detail::indent_of(os);
    return step ? outer + step : outer;
}

void line_break(std::ostream& os, std::string const& indent) {
    os << std::endl;
    os << indent;
}

// The buffer of a puller is read, never changed: the queue offers only non-const iteration.
template <class State> auto& buffer_of(State const& state) {
    return const_cast<State&>(state).buffer;
}

// True while the end has not been reached or a handler is still attached; the printers then mark
// the output as incomplete.
template <class Puller> bool more_of(Puller const& p) {
    auto const& s = p.get_state();
    return !s.final || s.handler;
}

template <class Puller> void describe_streamed(std::ostream& os, std::string const& indent, Puller const& p) {
    auto const& s = p.get_state();
    auto& buffer = buffer_of(s);
    // The handler is asked only when nothing is buffered; otherwise the buffered pieces are shown
    // and the handler merely counts as more to come.
    if (buffer.empty() && s.handler) {
        s.handler->describe(os, indent);
        return;
    }
    Puller::ops_type::describe_buffer(os, indent, buffer.begin(), buffer.end(), more_of(p));
}

} // namespace

// The rest of an existing array, as the value printer prints an array.
void array_puller::const_array::describe(std::ostream& os, std::string const& indent) const {
    bool simple = true;
    // Stops at the first element that is not simple; an empty rest stays simple and is encoded on
    // one line.
    for (auto i = m_pos; i != m_end && simple; ++i)
        simple = detail::is_simple(*i);
    if (simple)
        encode_array(os, m_pos, m_end);
    else
        format_array(os, m_pos, m_end, indent);
}

void object_puller::const_object::describe(std::ostream& os, std::string const& indent) const {
    // One line only for no members or a single simple one; two simple members are already
    // formatted over several lines.
    bool const simple = m_pos == m_end || (std::next(m_pos) == m_end && detail::is_simple(m_pos->second));
    if (simple)
        encode_object(os, m_pos, m_end);
    else
        format_object(os, m_pos, m_end, indent);
}

namespace detail {

void string_puller_ops::describe_buffer(std::ostream& os, std::string const& indent,
                                        piece_queue<json::string>::iterator first,
                                        piece_queue<json::string>::iterator last, bool more) {
    if (first == last) {
        os << (more ? "<STRING>" : "\"\"");
        return;
    }
    json::string const& piece = *first;
    // Only the first piece is printed, so a second piece counts as continuation just as unread
    // input does.
    bool continued = std::next(first) != last || more;
    std::size_t length = piece.size();
    long const max_length = max_length_of(os);
    // The limit counts bytes before escaping, and zero or less means no limit. With a limit of 5,
    // abcdefgh prints as "abcde"++.
    if (max_length > 0 && static_cast<std::size_t>(max_length) < length) {
        length = static_cast<std::size_t>(max_length);
        continued = true;
    }
    std::string text;
    escape(text, piece.data(), length);
    os << '"' << text << '"';
    if (continued) os << "++";
}

void array_puller_ops::describe_buffer(std::ostream& os, std::string const& indent,
                                       piece_queue<value_puller>::iterator first,
                                       piece_queue<value_puller>::iterator last, bool more) {
    if (first == last) {
        os << (more ? "<ARRAY>" : "[]");
        return;
    }
    long limit = max_items_of(os);
    if (limit < 0) limit = 0;
    std::string const inner = inner_indent(os, indent);
    os << '[';
    if (!inner.empty()) os << std::endl;
    os << inner;
    first->describe(os, inner);
    bool cut = false;
    long count = 1;
    for (auto i = std::next(first); i != last; ++i) {
        // The first element was printed before the loop, hence count starts at 1. With a limit of
        // 3, the fourth element raises count to 4 and ends the loop; a limit of 0 prints all that
        // is buffered.
        if (limit > 0 && ++count > limit) {
            cut = true;
            break;
        }
        os << ',';
        if (!inner.empty()) line_break(os, inner);
        i->describe(os, inner);
    }
    // One "..." stands both for buffered elements cut by the limit and for those not yet received.
    if (cut || more) {
        os << ',';
        if (!inner.empty()) line_break(os, inner);
        os << "...";
    }
    if (!inner.empty()) line_break(os, indent);
    os << ']';
}

void object_puller_ops::describe_buffer(std::ostream& os, std::string const& indent,
                                        piece_queue<member_puller>::iterator first,
                                        piece_queue<member_puller>::iterator last, bool more) {
    if (first == last) {
        os << (more ? "<OBJECT>" : "{}");
        return;
    }
    std::string const inner = inner_indent(os, indent);
    os << '{';
    for (auto i = first; i != last; ++i) {
        if (i != first) os << ',';
        if (!inner.empty()) line_break(os, inner);
        encode(os, json::value(i->first));
        os << ':';
        if (!inner.empty()) os << ' ';
        value_puller const& v = i->second;
        // Under a secret key the value is replaced by its type name, so a string prints as
        // <STRING>. Alternatives 0 and 1 are printed as they are.
        if (v.which() >= 2 && is_secret_key(i->first))
            os << mask_names[v.which()];
        else
            v.describe(os, inner);
    }
    if (more) {
        os << ',';
        if (!inner.empty()) line_break(os, inner);
        os << "...";
    }
    if (!inner.empty()) line_break(os, indent);
    os << '}';
}

} // namespace detail

void value_puller::describe(std::ostream& os, std::string const& indent) const {
    auto const& var = v_;
    switch (kind()) {
    case kind::null:
        os << "null";
        break;
    case kind::boolean:
        os << (std::get<bool>(var) ? "true" : "false");
        break;
    case kind::integer:
        os << std::get<long long>(var);
        break;
    case kind::real:
        os << std::get<double>(var);
        break;
    case kind::string:
        describe_streamed(os, indent, std::get<string_puller>(var));
        break;
    case kind::binary: {
        auto const& s = std::get<binary_puller>(var).get_state();
        // Binary content is never written here, only the placeholder, whatever the buffer holds.
        if (buffer_of(s).empty() && s.handler)
            s.handler->describe(os, indent);
        else
            os << "<BINARY>";
        break;
    }
    case kind::array:
        describe_streamed(os, indent, std::get<array_puller>(var));
        break;
    default:
        describe_streamed(os, indent, std::get<object_puller>(var));
        break;
    }
}

std::ostream& operator<<(std::ostream& os, value_puller const& v) {
    v.describe(os, std::string());
    return os;
}

} // namespace json

/*
 * Owns the one logging state of the process and the steps by which threads enter modules and sinks
 * come and go. A module_guard calls enter, which pushes an entry on the calling thread's stack and
 * may write an enter line; once the guard's token dies, a later current_thread call pops the
 * entry. The registry mutex covers sinks and module links, a second mutex the list of thread
 * names. Counters and watermarks mark cached levels as out of date when the stack, the links or
 * the sinks change. The static objects at the end fix the order of start and shutdown.
 */
#include "applog/logger.hpp"
#include "logging_state.hpp"

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

namespace applog {

namespace {

// The two holders of the state. Never destroyed, so that threads still running at exit can ask.
struct state_holders {
    std::once_flag once;
    // The long-term reference, dropped by a static destructor at exit. From then on weak yields
    // the state just as long as someone else still holds it, and null afterwards.
    std::shared_ptr<logging_state> owner;
    std::weak_ptr<logging_state> weak;
};

state_holders& holders() {
    static state_holders* h = new state_holders;
    return *h;
}

// The state if it exists, without making it.
std::shared_ptr<logging_state> existing_state() {
    return holders().weak.lock();
}

std::string address_form(const void* p) {
    // Room for "0x", two hex digits per byte and the terminator: 19 characters with 8-byte
    // pointers.
    char buffer[2 + 2 * sizeof(void*) + 1];
    std::snprintf(buffer, sizeof buffer, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
    return buffer;
}

void pad_name(std::string& name) {
    // Keeps the columns of log lines aligned: "MAIN" gets four blanks, while a name of eight or
    // more characters stays as it is.
    if (name.size() < 8) name.append(8 - name.size(), ' ');
}

void log_line(log_level level, const char* text) {
    // Callers let go of the registry lock before they come here.
    logger l(level);
    if (l) {
        l() << text;
        l.flush();
    }
}

void destroy_record(void* p) {
    delete static_cast<logging_state::thread_record*>(p);
}

// Per-name running numbers of numbered modules.
struct numbering {
    std::mutex mutex;
    std::unordered_map<std::string, std::uint64_t> counters;
};

// Allocated once and not freed, so numbered modules can still be made while static objects are
// being destroyed.
numbering& module_numbers() {
    static numbering* n = new numbering;
    return *n;
}

struct lock_object {
    // Declared first and so destroyed last: the mutex lives inside the state, and both locks must
    // be released before this reference may end it.
    std::shared_ptr<logging_state> state;
    std::shared_lock<std::shared_mutex> shared;
    std::unique_lock<std::shared_mutex> exclusive;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// The state

logging_state::logging_state() : m_root() {
    if (int rc = pthread_key_create(&m_key, &destroy_record); rc != 0)
        throw std::system_error(rc, std::generic_category(), "applog: thread slot");
}

logging_state::~logging_state() {
    s_level_changes.fetch_add(1, std::memory_order_acq_rel);
    // The record of the thread that ends the state goes with it; it leaves the list alone, since
    // the state can no longer be reached. Records of other threads go when their threads end. The
    // key is kept so that those threads still clean up.
    if (auto* r = static_cast<thread_record*>(pthread_getspecific(m_key))) {
        // With the slot still set, the key's destructor could delete the same record again when
        // the thread ends.
        pthread_setspecific(m_key, nullptr);
        delete r;
    }
}

std::shared_ptr<logging_state> logging_state::instance() {
    auto& h = holders();
    // The state is made once per process. After it has ended, call_once does not run again and the
    // lock below gives null, which callers must expect during exit.
    std::call_once(h.once, [&h] {
        h.owner = std::make_shared<logging_state>();
        h.weak = h.owner;
    });
    return h.weak.lock();
}

lock_holder logging_state::lock_shared() {
    auto state = instance();
    if (!state) return {};
    auto holder = std::make_shared<lock_object>();
    // The mutex is reached through state, so the pointer moves into the holder only after the lock
    // is taken.
    holder->shared = std::shared_lock(state->m_registry_mutex);
    holder->state = std::move(state);
    return holder;
}

lock_holder logging_state::lock_exclusive() {
    auto state = instance();
    if (!state) return {};
    auto holder = std::make_shared<lock_object>();
    holder->exclusive = std::unique_lock(state->m_registry_mutex);
    holder->state = std::move(state);
    return holder;
}

// Makes the record on a thread's first call. On later calls it first drops ended modules from the
// top of the stack, so callers work on a current stack.
logging_state::thread_record& logging_state::current_thread() {
    auto* r = static_cast<thread_record*>(pthread_getspecific(m_key));
    if (!r) {
        // Owned here until the slot has accepted it; if that fails, the record is deleted and its
        // destructor takes the name off the thread list again.
        auto made = std::make_unique<thread_record>(*this);
        if (int rc = pthread_setspecific(m_key, made.get()); rc != 0)
            throw std::system_error(rc, std::generic_category(), "applog: thread slot");
        r = made.release();
    } else {
        r->cleanup();
    }
    return *r;
}

logging_state::thread_list::iterator logging_state::add_thread(std::string name) {
    std::lock_guard g(m_threads_mutex);
    return m_threads.insert(m_threads.end(), std::move(name));
}

void logging_state::erase_thread(thread_list::iterator position) {
    std::lock_guard g(m_threads_mutex);
    m_threads.erase(position);
}

std::string logging_state::active_threads() {
    std::lock_guard g(m_threads_mutex);
    std::string result;
    for (const auto& entry : m_threads) {
        // Names are stored padded, so the blanks are trimmed: "MAIN    " and "worker  " give "MAIN
        // worker". Blank entries are skipped.
        auto first = entry.find_first_not_of(" \t\r\n\f\v");
        if (first == std::string::npos) continue;
        auto last = entry.find_last_not_of(" \t\r\n\f\v");
        if (!result.empty()) result += ' ';
        result.append(entry, first, last - first + 1);
    }
    return result;
}

// Returns the word for the guard's leave line, "thread" or "section". An empty result means that
// no enter line was attempted, and the guard then stays silent too.
std::string logging_state::enter(thread_record& r, const applog::module& m, log_level level,
                                 std::weak_ptr<const void> token) {
    std::shared_lock lock(m_registry_mutex);
    const auto& record = m.record();
    // Without a live token the module's own record stands in as the sign of life, as it does for
    // the root entry.
    if (token.expired()) token = record;
    const stack_entry entry{record, std::move(token)};
    if (record->flags & applog::module::thread) {
        if (!r.m_thread_module.ended()) {
            lock.unlock();
            log_line(log_level::error, "additional thread module entered");
            throw std::logic_error("cannot enter two thread modules in single thread");
        }
        r.m_thread_module = entry;
        r.m_modules.push_back(entry);
        ++r.m_stack_version;
        std::string old_name = r.m_name;
        r.m_name = record->name;
        // An unnamed thread module is on the stack by now but writes nothing. The emptied m_name
        // makes thread_name fall back to the record's address, and the list of active threads
        // keeps its former entry.
        if (r.m_name.empty()) return {};
        pad_name(r.m_name);
        std::string new_name = r.m_name;
        lock.unlock();

        // A thread that logged before it was named already carries its address as old_name, so its
        // first named entry counts as a rename. Both names are padded here, which makes the
        // comparison fair.
        if (!old_name.empty() && old_name != new_name)
            log_line(level, ("thread enter (rename from " + old_name + ")").c_str());
        else
            log_line(level, "thread enter");
        // The list has its own mutex, since active_threads reads these names from other threads
        // without the registry lock.
        std::lock_guard g(m_threads_mutex);
        *r.m_position = new_name;
        return "thread";
    }

    r.m_modules.push_back(entry);
    ++r.m_stack_version;
    if (record->name.empty()) return {};
    // A text built now already holds the new section, which then enters silently.
    r.module_text();
    // A module linked to one already in the text is covered as well: entering it adds no text and
    // writes neither an enter nor a leave line.
    if (r.m_covered.count(record)) return {};
    *r.m_module_text += record->name;
    *r.m_module_text += ' ';
    for (const auto& linked : record->linked)
        r.m_covered.insert(linked);
    r.m_covered.insert(record);
    lock.unlock();
    log_line(level, "section enter");
    return "section";
}

// Needs the exclusive registry lock. The sink gets a new slot number, so levels that threads
// cached under the old number are no longer found, and the new generation lets drop_stale_levels
// remove them.
bool logging_state::reset(const sink_ptr& s) {
    auto it = m_registry.find(s);
    if (it == m_registry.end()) return false;
    it->second.reset_levels();
    ++m_generation;
    s_level_changes.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Thread records

logging_state::thread_record::thread_record(logging_state& state) {
    // The root sits at the bottom of the stack and is not popped, so the stack is never empty and
    // back() is valid.
    m_modules.push_back({state.root().record(), state.root().record()});
    m_position = state.add_thread(address_form(this));
}

logging_state::thread_record::~thread_record() {
    forget_thread_record(this);
    if (auto state = existing_state()) state->erase_thread(m_position);
}

void logging_state::thread_record::cleanup() {
    // Stops at the first live entry. With root, A and B on the stack, A ending first changes
    // nothing here; once B ends too, both are popped.
    while (m_modules.size() > 1 && m_modules.back().ended()) {
        m_modules.pop_back();
        m_module_text.reset();
        ++m_stack_version;
    }
    // Marks how much of the cached level stacks still holds. If depth 3 drops to 2 and another
    // module is pushed, the size is 3 again, but the watermark of 2 makes get_levels compute the
    // third level anew.
    if (m_watermark > m_modules.size()) m_watermark = m_modules.size();
}

const std::string& logging_state::thread_record::thread_name() {
    if (m_name.empty()) {
        m_name = address_form(this);
        pad_name(m_name);
    }
    return m_name;
}

bool logging_state::thread_record::covered(const std::shared_ptr<applog::module::detail>& m) const {
    return m_covered.count(m) != 0;
}

void logging_state::thread_record::cover(const std::shared_ptr<applog::module::detail>& m) {
    for (const auto& linked : m->linked)
        m_covered.insert(linked);
    m_covered.insert(m);
}

// Goes from the outermost module inwards, so a section linked to an outer one is left out as
// covered. Thread modules are skipped because they show up as the thread's name.
void logging_state::thread_record::build_module_text() {
    m_module_text.emplace();
    m_covered.clear();
    for (const auto& entry : m_modules) {
        auto m = entry.live();
        if (!m || (m->flags & applog::module::thread) || covered(m) || m->name.empty()) continue;
        *m_module_text += m->name;
        *m_module_text += ' ';
        cover(m);
    }
}

const std::string& logging_state::thread_record::module_text() {
    if (!m_module_text) build_module_text();
    return *m_module_text;
}

std::string logging_state::thread_record::module_text_for(const applog::module& m) {
    // Called for its side effect: m_covered is up to date only after the text has been built.
    module_text();
    if (covered(m.record()) || m.name().empty()) return {};
    return m.name() + ' ';
}

std::vector<log_level>& logging_state::thread_record::level_stack(std::uint64_t slot) {
    for (auto& [id, stack] : m_level_stacks)
        if (id == slot) return stack;
    return m_level_stacks.emplace_back(slot, std::vector<log_level>{}).second;
}

// The caller must hold the registry lock, at least shared, because the registry and its generation
// are read here. Slot numbers are not reused, so a slot missing from the registry belongs to a
// removed or reset sink.
void logging_state::thread_record::drop_stale_levels(const logging_state& state) {
    if (m_levels_generation == state.m_generation) return;
    std::erase_if(m_level_stacks, [&state](const auto& entry) {
        for (const auto& [s, record] : state.m_registry)
            if (record.slot() == entry.first) return false;
        return true;
    });
    m_levels_generation = state.m_generation;
}

// ---------------------------------------------------------------------------------------------
// Modules

applog::module::detail::detail(std::string name_, int flags_) : name(std::move(name_)), flags(flags_) {
    if (flags & numbered) {
        auto& n = module_numbers();
        std::uint64_t number;
        {
            std::lock_guard g(n.mutex);
            // Counts from 0 per name: two numbered modules called "job" become "job0" and "job1".
            number = n.counters[name]++;
        }
        name += std::to_string(number);
    }
}

applog::module::module() : m_detail(std::make_shared<detail>(std::string(), 0)) {}

applog::module::module(std::string name, int flags)
    : m_detail(std::make_shared<detail>(std::move(name), flags)) {}

applog::module::module(std::shared_ptr<detail> record) : m_detail(std::move(record)) {}

namespace {
// Follows links to any depth. The recursion ends because attach refuses cycles.
bool reaches_record(const applog::module::detail& from, const applog::module::detail* target) {
    for (const auto& linked : from.linked)
        if (linked.get() == target || reaches_record(*linked, target)) return true;
    return false;
}
} // namespace

bool applog::module::reaches(const applog::module& other) const {
    auto state = existing_state();
    std::shared_lock<std::shared_mutex> lock;
    if (state) lock = std::shared_lock(state->m_registry_mutex);
    return reaches_record(*m_detail, other.m_detail.get());
}

// Adds this module to the host's links. After A.attach(B), B reaches A, so B.attach(A) finds the
// cycle and throws.
void applog::module::attach(const applog::module& host) const {
    auto state = existing_state();
    {
        std::unique_lock<std::shared_mutex> lock;
        if (state) lock = std::unique_lock(state->m_registry_mutex);
        // Checked under the lock, so that two attachments cannot make a cycle together.
        bool cycle = m_detail == host.m_detail || reaches_record(*m_detail, host.m_detail.get());
        if (!cycle) {
            host.m_detail->linked.insert(m_detail);
            if (state) {
                auto& r = state->current_thread();
                // Makes the calling thread recompute its levels from the root up, since a new link
                // can change the level of a module already on its stack.
                r.m_watermark = 0;
                ++r.m_stack_version;
                logging_state::s_level_changes.fetch_add(1, std::memory_order_acq_rel);
            }
            return;
        }
    }
    log_line(log_level::error, "module: cycle in hierarchy");
    throw std::logic_error("module: cycle in hierarchy");
}

void applog::module::rename(std::string name) const {
    auto state = existing_state();
    std::unique_lock<std::shared_mutex> lock;
    if (state) lock = std::unique_lock(state->m_registry_mutex);
    m_detail->name = std::move(name);
}

module_guard::module_guard(const applog::module& m, log_level level)
    : m_state(logging_state::instance()), m_module(m), m_level(level) {
    if (!m_state) return;
    // The stack holds this token weakly, so the guard's end is what ends the entry; nothing has to
    // be popped here or in the destructor.
    m_token = std::make_shared<char>(0);
    m_kind = m_state->enter(m_state->current_thread(), m_module, level, m_token);
}

module_guard::~module_guard() {
    // The token is a member and outlives this body, so the leave line is still written with the
    // module on the stack.
    if (m_kind.empty()) return;
    // An exception leaving a destructor would terminate the program, so a failing sink costs just
    // the leave line.
    try {
        logger l(m_level);
        if (l) {
            l() << m_kind << " leave";
            l.flush();
        }
    } catch (...) {
    }
}

std::string active_threads() {
    auto state = existing_state();
    return state ? state->active_threads() : std::string();
}

// ---------------------------------------------------------------------------------------------
// Registry

void register_sink(const std::shared_ptr<sink>& s) {
    if (!s) return;
    auto state = logging_state::instance();
    if (!state) return;
    std::unique_lock lock(state->m_registry_mutex);
    // Registering a sink twice changes nothing, and the generation then stays as it is.
    if (state->m_registry.try_emplace(s).second) {
        ++state->m_generation;
        logging_state::s_level_changes.fetch_add(1, std::memory_order_acq_rel);
    }
}

void remove_sink(const std::shared_ptr<sink>& s) {
    auto state = existing_state();
    if (!state || !s) return;
    logging_state::registry_type::node_type removed;
    {
        std::unique_lock lock(state->m_registry_mutex);
        removed = state->m_registry.extract(s);
        if (removed) {
            ++state->m_generation;
            logging_state::s_level_changes.fetch_add(1, std::memory_order_acq_rel);
        }
    }
    // The sink may go with this reference; its destructor runs outside the registry lock.
}

// A non-empty result means success and keeps the registry locked exclusively until the caller
// drops it, so the sink's levels can be changed meanwhile. An unknown sink gives an empty holder,
// and the lock is released on return.
lock_holder reset_sink(const std::shared_ptr<sink>& s) {
    auto state = existing_state();
    if (!state) return {};
    auto holder = logging_state::lock_exclusive();
    if (!holder) return {};
    if (!state->reset(s)) return {};
    return holder;
}

// The first call makes and registers the sink. Later calls just return it, so once removed it has
// to be registered again by hand.
std::shared_ptr<ostream_sink>& console_sink() {
    static std::shared_ptr<ostream_sink>* holder =
        new std::shared_ptr<ostream_sink>(ostream_sink::add_sink(std::cerr, log_level::error));
    return *holder;
}

// ---------------------------------------------------------------------------------------------
// Objects made during static initialisation, in this order, before those of any other file.

namespace {

// The main thread's guard comes first: it makes the state and names the main thread. It reaches no
// sink on entry, and at exit writes its leave line and lets the state go.
struct main_thread_guard {
    applog::module_guard guard{applog::module("MAIN", applog::module::thread), log_level::info};
};
__attribute__((init_priority(101))) main_thread_guard main_guard;

struct internal_state_init_t {
    internal_state_init_t() { logging_state::instance(); }
    // Static objects go in reverse order of construction, so this runs before main_guard's
    // destructor. The guard still holds a reference, which keeps the state alive for its leave
    // line.
    ~internal_state_init_t() { holders().owner.reset(); }
};
__attribute__((init_priority(102))) internal_state_init_t internal_state_init;

struct console_sink_init_t {
    console_sink_init_t() { console_sink(); }
};
__attribute__((init_priority(103))) console_sink_init_t cerr_init_fn;

} // namespace

} // namespace applog

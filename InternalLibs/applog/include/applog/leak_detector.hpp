#pragma once
// Live-instance counters. A counted class carries a leak_detector for itself (member or base):
//
//     class connection : applog::leak_detector<connection> { ... };
//
// At process exit a count other than zero is logged at ERROR:
// "leak_detector: <count> objects of type <typeid(T).name()>".

#include <cstdint>
#include <typeinfo>

namespace applog {

class leak_counter {
  public:
    constexpr explicit leak_counter(const std::type_info& type) noexcept : m_type(&type) {}
    // Reports a count other than zero.
    ~leak_counter();
    leak_counter(const leak_counter&) = delete;
    leak_counter& operator=(const leak_counter&) = delete;

    void increment() noexcept;
    void decrement() noexcept;
    std::int32_t count() const noexcept;
    const std::type_info& type() const noexcept { return *m_type; }

  private:
    const std::type_info* m_type;
    std::int32_t m_count = 0;
};

template <class T> class leak_detector {
  public:
    leak_detector() noexcept { refcount.increment(); }
    leak_detector(const leak_detector&) noexcept { refcount.increment(); }
    leak_detector& operator=(const leak_detector&) noexcept { return *this; }
    ~leak_detector() { refcount.decrement(); }

    static leak_counter refcount;
};

// Constant-initialised, so objects made during static initialisation are counted too.
template <class T> constinit leak_counter leak_detector<T>::refcount{typeid(T)};

} // namespace applog

#pragma once

// A key order chosen at run time: a copyable function object that wraps any function taking two keys
// and returning whether the first goes before the second. Made without arguments it is the key type's
// own less-than (byte order for const strings), called directly without any indirection.

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace stdx {

template <class K> class runtime_binary_predicate {
    struct base {
        virtual ~base() = default;
        virtual bool call(K const& a, K const& b) const = 0;
    };
    template <class F> struct impl final : base {
        explicit impl(F g) : f(std::move(g)) {}
        bool call(K const& a, K const& b) const override { return static_cast<bool>(f(a, b)); }
        F f;
    };

  public:
    using first_argument_type = K;
    using second_argument_type = K;
    using result_type = bool;

    runtime_binary_predicate() noexcept = default;

    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, runtime_binary_predicate> &&
             std::is_invocable_r_v<bool, F const&, K const&, K const&>) runtime_binary_predicate(F f)
        : f_(std::make_shared<impl<std::remove_cvref_t<F>> const>(std::move(f))) {}

    bool operator()(K const& a, K const& b) const {
        if (!f_) return a < b;
        return f_->call(a, b);
    }

    // Whether this is the key type's own order.
    bool is_default() const noexcept { return !f_; }

  private:
    std::shared_ptr<base const> f_;
};

} // namespace stdx

#pragma once

// An interface whose implementations convert implicitly to a target type through one virtual
// conversion returning `Result` (by default a constant reference to the target).

namespace stdx {

template <class Target, class Result = Target const&> class convertible_to {
  public:
    using target_type = Target;
    virtual operator Result() const = 0;
    virtual ~convertible_to() = default;
};

} // namespace stdx

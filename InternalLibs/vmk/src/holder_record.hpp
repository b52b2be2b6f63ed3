#pragma once
// The record of a list holder as the wrappers hand it out: a pointer to the record that shares the
// holder's ownership.

#include <boost/shared_ptr.hpp>

namespace vmk::detail {

template <class Record, class Holder>
boost::shared_ptr<Record> record_of(boost::shared_ptr<Holder> const& ptr) {
    return boost::shared_ptr<Record>(ptr, static_cast<Record*>(ptr.get()));
}

} // namespace vmk::detail

#pragma once

// Errors of the value library.

#include <stdexcept>
#include <string>

#include <boost/variant/get.hpp>

namespace json {

// Typed access to a kind the value does not hold:
// "json::bad_get: expected <name> but found <name>".
class bad_get : public boost::bad_get {
  public:
    explicit bad_get(std::string message) : msg_(std::move(message)) {}
    char const* what() const noexcept override { return msg_.c_str(); }

  private:
    std::string msg_;
};

// Malformed base64 text: "invalid base64 character" or "invalid base64 string".
class invalid_base64 : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

// Bytes that do not form a value (JSON and AMF3 decoders).
class parse_error : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

} // namespace json

#pragma once
// The reply channel of one received call. Copies share one implementation; whoever finishes the call,
// on whatever thread, answers through a copy: any number of statuses, then one reply or one error.
// Later answers go nowhere, and a call that is never answered is answered with call_interrupted when
// the last copy goes.

#include "json/puller.hpp"
#include "json/pusher.hpp"
#include "json/value.hpp"

#include <boost/shared_ptr.hpp>

namespace comm {

class exception;

class call_context {
  public:
    class internal {
      public:
        virtual ~internal() = default;
        virtual json::value id() const = 0;
        // True when the status message was queued.
        virtual bool status(json::value_puller const& value) = 0;
        virtual bool status(json::value_pusher const& value) = 0;
        virtual void reply(json::value_puller const& result) = 0;
        virtual void reply(json::value_pusher const& result) = 0;
        virtual void error(comm::exception const& e) = 0;
    };

    explicit call_context(boost::shared_ptr<internal> impl) : m_impl(std::move(impl)) {}

    json::value id() const { return m_impl->id(); }
    bool status(json::value_puller const& value) const { return m_impl->status(value); }
    bool status(json::value_pusher const& value) const { return m_impl->status(value); }
    void reply(json::value_puller const& result) const { m_impl->reply(result); }
    void reply(json::value_pusher const& result) const { m_impl->reply(result); }
    void reply(json::value const& result) const { m_impl->reply(json::value_puller(result)); }
    void error(comm::exception const& e) const { m_impl->error(e); }

    boost::shared_ptr<internal> const& get_internal() const noexcept { return m_impl; }

  private:
    boost::shared_ptr<internal> m_impl;
};

} // namespace comm

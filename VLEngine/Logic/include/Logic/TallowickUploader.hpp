#pragma once
// The client of the upload service engine, as the account link's invitations use it: it offers an
// invitation's photos to the service and sends the invitation through it.
//
// The service client itself is not built into this engine: send_invite fails with
// comm::connection_failure, so an invitation ends with its "inviteRequest" and sends no photos. Tests put
// in a double.

#include "json/value.hpp"

#include <boost/shared_ptr.hpp>

#include <functional>
#include <set>
#include <string>

namespace Logic {

class TallowickUploader {
  public:
    using factory = std::function<boost::shared_ptr<TallowickUploader>()>;

    static boost::shared_ptr<TallowickUploader> construct();
    // Replaces what construct makes (empty: the built-in client); for tests.
    static void set_factory(factory f);

    virtual ~TallowickUploader() = default;

    // {"hash": the photo set's hash text, "photos_uploaded": boolean}, or null when the service will not
    // take more invitations for this address; comm::connection_failure when the service cannot be
    // reached, the comm::exception of a failed reply.
    virtual json::value send_invite(std::set<std::string> const& file_hashes, std::string const& email);

  protected:
    TallowickUploader() = default;
};

} // namespace Logic

// The client certificate of the account connection and its issuer's certificate.

#include "Logic/RegConnection.hpp"

#include "Data/ConfigKeys.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserEvents.hpp"
#include "RegConnectionInternal.hpp"
#include "applog/logger.hpp"
#include "comm/event_pool.hpp"
#include "comm/ssl.hpp"
#include "dba/transaction.hpp"
#include "json/print.hpp"

#include <algorithm>
#include <sstream>

namespace Logic {

using applog::log_level;
namespace keys = Data::User::ConfigKeys;

namespace {

// The validity bound as a time: its first 8 characters, a T, the next 6 ("20261201101010Z").
std::optional<std::chrono::system_clock::time_point> cert_bound(std::string const& text) {
    // Characters past the 14th, such as the Z, are ignored. A bound with a two-digit year, such as
    // 261201101010Z, has only 13 characters and gives no time.
    if (text.size() < 14) return std::nullopt;
    return reg_detail::parse_iso_basic(text.substr(0, 8) + "T" + text.substr(8, 6));
}

} // namespace

void RegConnection::request_certificate(hold_token const& token) {
    // An own copy keeps the link held for the whole call, even if the caller's token is reset
    // meanwhile.
    hold_token const copy = token;
    get_client_certificate(copy);
}

// The stored username picks the call: with one, the certificate is simply fetched; without one,
// setUsername is sent with a null name. Both answers go to certificate_reply(), so either call
// must bring back a certificate as its data.
void RegConnection::get_client_certificate(hold_token const& token) {
    json::value username;
    {
        // The inner block lets go of the database before the call is issued.
        auto const db = Data::UserDB::get();
        Data::User::Config config(*db);
        username = config.getValue(keys::remote_username, json::value());
    }
    if (!username.is_null()) {
        call_async("getClientCertificate", json::object(),
                   make_handler(&RegConnection::certificate_reply, token), log_level::info);
        APPLOG(log_level::debug) << "RegConnection: getClientCertificate call issued";
    } else {
        json::object args;
        args[json::string("Username")] = json::value();
        call_async("setUsername", args, make_handler(&RegConnection::certificate_reply, token),
                   log_level::info);
        APPLOG(log_level::debug) << "RegConnection: setUsername call issued";
    }
}

// Checks the reply, compares it with the stored certificate, decodes it, and then stores it and
// announces it. A failed call, data of the wrong type or an undecodable certificate leaves the
// stored one as it was.
void RegConnection::certificate_reply(hold_token const& token, json::object const& reply) {
    if (!reg_detail::reply_ok(reply)) {
        reg_detail::log_failed("certificate", reply);
        return;
    }
    json::value const data = reg_detail::member(reply, "data");
    if (!data.is_type<json::string>() && !data.is_type<json::binary>()) {
        std::ostringstream text;
        text << data;
        APPLOG(log_level::warning) << "RegConnection: invalid reply from certificate call: " << text.str();
        return;
    }

    // The clock and validity checks only report: the certificate is kept either way.
    auto const local = std::chrono::time_point_cast<std::chrono::seconds>(m_periods.now());
    // server_time() throws when the text is not a date. That happens before the transaction opens,
    // so nothing has been written by then.
    auto const server = reg_detail::server_time(server_date());
    // Tested in both directions because either clock may be ahead. A difference of exactly 48
    // hours still passes.
    if (server - local > std::chrono::hours(48) || local - server > std::chrono::hours(48)) {
        APPLOG(log_level::error) << "invalid local clock\n\tlocal:  " << reg_detail::time_text(local)
                                 << "\n\tserver: " << reg_detail::time_text(server);
    } else {
        APPLOG(log_level::debug) << "local clock:  " << reg_detail::time_text(local);
        APPLOG(log_level::debug) << "server clock: " << reg_detail::time_text(server);
    }

    std::string const text = data.to_string().str();
    auto const db = Data::UserDB::get();
    // Declared outside the transaction block because the event posted after it needs the decoded
    // bytes.
    stdx::binary der;
    {
        // Starts as a reader that can become a writer, so the early returns below leave without a
        // write.
        dba::upgrade_transaction t(*db);
        Data::User::Config config(*db);
        json::value const stored = config.getValue(keys::remote_certificate, json::value());
        // The same text again means no write and no event. The issuer's certificate is then asked
        // for only if none is stored yet.
        if (stored.is_type<json::string>() && stored.get<json::string>().str() == text) {
            APPLOG(log_level::info) << "certificate has not changed";
            if (config.getValue(keys::remote_issuer_certificate, json::value()).is_null())
                get_issuer_certificate(token);
            return;
        }

        comm::ssl::x509_ptr certificate;
        try {
            der = json::value(text).to_binary();
            certificate = comm::ssl::read_x509(der);
        } catch (std::exception const&) {
            // A decoding error and an empty result end alike in the test below.
            certificate.reset();
        }
        if (!certificate) {
            APPLOG(log_level::error) << "failed to decode certificate";
            return;
        }

        auto const begin = cert_bound(comm::ssl::x509_not_before(certificate));
        auto const end = cert_bound(comm::ssl::x509_not_after(certificate));
        std::string const begin_text = begin ? reg_detail::time_text(*begin) : std::string("not-a-date-time");
        std::string const end_text = end ? reg_detail::time_text(*end) : std::string("not-a-date-time");
        // A bound that could not be read counts as invalid. The comparison uses the server's
        // clock, not the local one, and both bounds are inclusive.
        if (!begin || !end || server < *begin || server > *end) {
            APPLOG(log_level::error) << "invalid certificate\n\tserver: " << reg_detail::time_text(server)
                                     << "\n\tbegin:  " << begin_text << "\n\texpire: " << end_text;
        } else {
            APPLOG(log_level::debug) << "certificiate start: " << begin_text;
            APPLOG(log_level::debug) << "certificiate end:   " << end_text;
        }

        // From here on the transaction writes, so a cleared username and the new certificate are
        // committed together.
        dba::unique_transaction w(t);
        std::string const username = config.getValue(keys::remote_username, json::value())
                                         .get_safe<json::string>(json::string())
                                         .str();
        if (!username.empty()) {
            // The certificate carries the username as a SHA-1 hex text among its alternative
            // names, so the hash is looked up and not the name.
            std::string const hash = comm::ssl::sha1_to_hex(username);
            auto const names = comm::ssl::x509_alt_names(certificate);
            if (std::find(names.begin(), names.end(), hash) == names.end()) {
                APPLOG(log_level::warning) << "username '" << username << "' not found in new certificate";
                // With the name cleared, the next get_client_certificate() takes the setUsername
                // path.
                config.setValue(keys::remote_username, json::value());
            }
        }
        config.setValue(keys::remote_certificate, json::value(text));
        w.commit();
    }
    // Posted after the commit and outside the transaction, so a handler that reads the
    // configuration finds the new certificate.
    Data::User::NewCertificate const event{der};
    comm::global_event_pool().internal_post(&event);
    get_issuer_certificate(token);
}

void RegConnection::get_issuer_certificate(hold_token const&) {
    // A plain reply function: the work does not wait for the issuer's certificate.
    call_async("getIssuerCertificate", json::object(), &RegConnection::issuer_certificate_reply,
               log_level::info);
}

// Needs no connection object, so it can finish even when the connection that asked is gone. It
// replaces the stored issuer certificate without comparing and posts no event.
void RegConnection::issuer_certificate_reply(json::object const& reply) {
    if (!reg_detail::reply_ok(reply)) {
        reg_detail::log_failed("issuer certificate", reply);
        return;
    }
    json::value const data = reg_detail::member(reply, "data");
    if (!data.is_type<json::string>() && !data.is_type<json::binary>()) {
        std::ostringstream text;
        text << data;
        APPLOG(log_level::warning) << "RegConnection: invalid reply from issuer certificate call: "
                                   << text.str();
        return;
    }
    auto const db = Data::UserDB::get();
    dba::unique_transaction t(*db);
    Data::User::Config config(*db);
    // Stored as text whichever of the two types arrived.
    config.setValue(keys::remote_issuer_certificate, json::value(data.to_string()));
    t.commit();
}

} // namespace Logic

// The support request of the local interface: a small JSON document named after the current second,
// sent at once over the account connection or queued in the outbox, and, by level, the engine's log
// files queued beside it for the account connection to upload later.

#include "Logic/UI.hpp"

#include "../RegConnectionInternal.hpp"
#include "Args.hpp"

#include "Data/RuntimeSettings.hpp"
#include "Data/UserDB.hpp"
#include "Data/UserTables.hpp"
#include "Logic/RegManager.hpp"
#include "applog/file_sink.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/transaction.hpp"
#include "json/print.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace Logic {

using applog::log_level;
using arguments::arg;

namespace {

bool is_updater_log(std::string const& name) {
    std::string const prefix = "vlupdater";
    std::string const suffix = ".log";
    return name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The log files of a level, in the order they are queued.
std::vector<std::string> log_files(applog::file_sink const& sink, long long level) {
    std::vector<std::string> files;
    if (level < 1) return files;
    std::string const current = sink.current_file();
    files.push_back(current);
    std::set<std::string> const earlier = sink.earlier_files();
    if (level >= 2) files.insert(files.end(), earlier.begin(), earlier.end());
    if (level >= 3) {
        std::set<std::string> others = sink.list_files(sink.prefix());
        for (std::string const& name : sink.list_files(""))
            if (is_updater_log(name)) others.insert(name);
        others.erase(current);
        for (std::string const& name : earlier)
            others.erase(name);
        files.insert(files.end(), others.begin(), others.end());
    }
    return files;
}

} // namespace

json::value UI::submitSupportRequest(json::object const& args) {
    bool const wait_for_send = arg(args, "WaitForSend").get_safe<bool>(false);
    long long const level = std::clamp(arg(args, "SubmitLogs").get_safe<long long>(0), 0LL, 3LL);
    std::string const name = "fsr" + reg_detail::iso_basic(std::chrono::system_clock::now()) + ".json";

    using S = Data::RuntimeSettings;
    std::shared_ptr<applog::file_sink> sink;
    if (Data::is_set(S::file_logger)) sink = S::get(S::file_logger);

    json::object document = args;
    document.erase(json::string("WaitForSend"));
    document[json::string("SubmitLogs")] = json::value(level);
    if (sink) {
        document[json::string("CurrentLogfile")] = json::value(sink->current_file());
        json::array session;
        std::set<std::string> const earlier = sink->earlier_files();
        for (auto it = earlier.rbegin(); it != earlier.rend(); ++it)
            session.push_back(json::value(*it));
        document[json::string("SessionLogfiles")] = json::value(std::move(session));
    }

    auto manager = RegManager::lock_instance();
    auto const db = Data::UserDB::get();
    std::optional<dba::unique_transaction> t;
    if (wait_for_send) {
        RegConnectionHandle const handle = manager->get_connection();
        if (!handle) throw comm::connection_failure("connection to server failed");
        std::ostringstream text;
        text << json::indent("  ") << json::value(document);
        std::string const bytes = text.str();
        json::object call;
        call[json::string("Filename")] = json::value(name);
        call[json::string("Complete")] = json::value(true);
        call[json::string("Data")] = json::value(json::binary(bytes.data(), bytes.size()));
        json::value const result = handle.json_call("startFileUpload", call);
        if (!result.is_null()) {
            std::ostringstream printed;
            printed << result;
            APPLOG(log_level::warning) << "startFileUpload returned non-null value: " << printed.str();
        }
    } else {
        t.emplace(*db);
        Data::User::RegOutbox row(*db);
        row.file_name.set(name);
        row.file_data.set(json::value(document));
        row.insert();
    }
    if (sink && level >= 1) {
        if (!t) t.emplace(*db);
        for (std::string const& file : log_files(*sink, level)) {
            Data::User::RegOutbox row(*db);
            row.file_name.set(file);
            row.file_data.set(json::value());
            if (row.insertOrIgnore() == 0) APPLOG(log_level::warning) << "failed to queue file: " << file;
        }
    }
    if (t) {
        t->commit();
        manager->files_queued();
    }
    return json::value();
}

} // namespace Logic
